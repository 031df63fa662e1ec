"""Per-call cost of the calendar, session and status functions in research mode on the sample, each
against a bare Python function taking the same arguments, measured in the same run; the pybind11
floor (a do-nothing bound function of the same signature) is reported beside them."""
import struct
import sys
import tempfile
import time
import pathlib

import mr_bench_floor as floor
import tactic_link as tl
from bench_support import make_install, start_research


def per_call_ns(fn, args, calls):
    best = None
    for _ in range(5):
        t0 = time.perf_counter_ns()
        for _ in range(calls):
            fn(*args)
        dt = (time.perf_counter_ns() - t0) / calls
        best = dt if best is None or dt < best else best
    return best


def bare2(a, b):
    return None


def bare3(a, b, c):
    return None


def bare4(a, b, c, d):
    return None


def bare5(a, b, c, d, e):
    return None


def bench_price_limit():
    """GetPriceLimit per row against one bare "dc/bar" request of the same shape sent from Python
    through the context's RPC client (the request each row makes)."""
    code = "sh600000"
    start = 1704124800  # 2024-01-02 00:00 China time
    end = start + 19 * 86400 + 36000
    rows = len(tl.GetPriceLimit([code], start, end, 0))
    assert rows > 10
    rpc = tl.GetContext().GetRPCClient()
    body = struct.pack("<QQIIIbbbbI", 0, (end - 36000) * 1000 + 57600000, 2, 1, 1, 1, 1, 1, 0, len(code))
    body += code.encode() + bytes(53 - 36)

    def bare():
        msg = tl.create_rpc_msg()
        msg.SetData(body, len(body), len(body), True)
        answer = rpc.InvokeSync("dc/bar", msg)
        assert answer.Size() >= 40
        answer.Release()

    # Both sides go through the service threads: interleaved rounds, best of each, so that a
    # busy machine slows both alike.
    ref = ns = None
    for _ in range(7):
        r = per_call_ns(bare, (), 40)
        n = per_call_ns(tl.GetPriceLimit, ([code], start, end, 0), 3) / rows
        ref = r if ref is None else min(ref, r)
        ns = n if ns is None else min(ns, n)
    ratio = ns / ref
    ok = ratio <= 1.5
    print(f"GetPriceLimit, {rows} rows (per row): {ns:9.0f} ns; bare dc/bar request from Python {ref:6.0f} ns; "
          f"ratio {ratio:6.2f}x (target <= 1.5x: {'met' if ok else 'MISSED'})")
    return 0 if ok else 1


def main():
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        if not start_research(inst):
            return 1
        tl.GetTradeTimeRule("sh600000", 0)  # cached from here on
        days = tl.PyGetTradeDays("", 20240102, 20240131, 20)
        start, end = str(days[0]), str(days[-1])
        assert len(tl.GetTradeDates("sh600000", start, end)["sh600000"]) == 20
        rows = [
            ("GetTradeTimeRule, cached", tl.GetTradeTimeRule, floor.GetTradeTimeRule, bare2,
             ("sh600000", 0), 20000, 1, 15),
            ("GetOffsetDays(code, d, 0, 1), trading day", tl.GetOffsetDays, floor.GetOffsetDays, bare4,
             ("sh600000", "20240110", 0, 1), 5000, 1, 60),
            ("GetTradeDates, 20 trading days (per day)", tl.GetTradeDates, floor.GetTradeDates, bare3,
             ("sh600000", start, end), 500, 20, 40),
            ("CountStatusDays([code], s, e, 2, 2), 30 days (per day)", tl.CountStatusDays,
             floor.CountStatusDays, bare5, (["sz000002"], "20240101", "20240130", 2, 2), 200, 30, 40),
        ]
        over = 0
        over += bench_price_limit()
        for name, fn, nothing, bare, args, calls, per, target in rows:
            ref = per_call_ns(bare, args, calls * 4)
            floor_ns = per_call_ns(nothing, args, calls * 4)
            ns = per_call_ns(fn, args, calls) / per
            ratio = ns / ref
            ok = ratio <= target
            over += 0 if ok else 1
            print(f"{name}: {ns:9.0f} ns; bare Python call {ref:6.0f} ns; ratio {ratio:6.1f}x "
                  f"(target <= {target}x: {'met' if ok else 'MISSED'}); pybind11 floor {floor_ns:6.0f} ns "
                  f"({floor_ns / ref:.1f}x)")
        return 0


if __name__ == "__main__":
    sys.exit(main())
