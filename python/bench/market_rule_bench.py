"""Per-call cost of the calendar, session and status functions in research mode on the sample, each
against a bare Python function taking the same arguments, measured in the same run; the pybind11
floor (a do-nothing bound function of the same signature) is reported beside them. GetFinanceDataPit
of many codes and unknown names is timed against an absolute target. The per-bar trade-date
calls (GetTradeDate, GetTotalFzNum, get_current_data of a stock and of a futures contract) are
timed side by side with a reference build's module when QMX_BENCH_REFERENCE_BUILD names its build
folder (the same script runs there in a process of its own, with "--trade-dates" alone)."""
import json
import os
import struct
import subprocess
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


def bench_finance_pit():
    """GetFinanceDataPit of 10,000 codes (the sample's, repeated) and 100,000 item names the
    statements do not hold (not UTF-8): no row, one error line per code (standard output goes to
    /dev/null meanwhile); its time should follow the rows, not codes x names. Reported beside the
    same call with no code (the arguments' conversion alone) and 10,000 codes with three known
    names."""
    import os
    codes = (["sh600519", "sz300750", "sh600000", "sz000002", "sh600010", "sh688001", "sh600087"] * 1429)[:10000]
    names = [b"\xff\xfe" + str(i).encode() for i in range(100000)]
    known = ["bs_total_assets", "is_op_rev", "bs_total_liabs"]

    def timed(*args):
        t0 = time.perf_counter()
        rows = tl.GetFinanceDataPit(*args)
        return time.perf_counter() - t0, len(rows)

    sys.stdout.flush()
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)
    try:
        unknown, rows = timed(codes, names, 3, 21001231, 0)
        args, _ = timed([], names, 3, 21001231, 0)
        good, good_rows = timed(codes, known, 3, 21001231, 0)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
        os.close(devnull)
    ok = rows == 0 and unknown <= 1.0
    print(f"GetFinanceDataPit, 10,000 codes x 100,000 unknown names: {unknown * 1000:7.0f} ms, {rows} rows "
          f"(target <= 1000 ms: {'met' if ok else 'MISSED'}); the arguments alone {args * 1000:5.0f} ms; "
          f"three known names: {good * 1000:5.0f} ms, {good_rows} rows")
    return 0 if ok else 1


def at(ymd, hh=0, mm=0):
    """Epoch seconds of a China time."""
    import datetime
    china = datetime.timezone(datetime.timedelta(hours=8))
    return int(datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, hh, mm, tzinfo=china).timestamp())


# The per-bar calendar calls: name, function name, arguments.
TRADE_DATE_CALLS = [
    ("GetTradeDate(sh600000), 10:00", "GetTradeDate", ("sh600000", 0, 20240110, at(20240110, 10))),
    ("GetTradeDate(sqau2406), 21:30", "GetTradeDate", ("sqau2406", 0, 20240110, at(20240110, 21, 30))),
    ("GetTotalFzNum(sh600000)", "GetTotalFzNum", ("sh600000", at(20240110, 10))),
    ("GetTotalFzNum(sqau2406)", "GetTotalFzNum", ("sqau2406", at(20240110, 21, 30))),
    ("get_current_data(sh600000)", "get_current_data", ("sh600000", at(20240110, 10, 31))),
    ("get_current_data(sqau2406)", "get_current_data", ("sqau2406", at(20240110, 10, 31))),
]


def trade_date_costs():
    """ns per call of each TRADE_DATE_CALLS row (best of rounds), research mode already started."""
    out = {}
    for name, fn, args in TRADE_DATE_CALLS:
        f = getattr(tl, fn)
        f(*args)  # caches filled
        out[name] = per_call_ns(f, args, 300)
    return out


def bench_trade_dates():
    """The per-bar calls here and, with QMX_BENCH_REFERENCE_BUILD, in the reference build's module
    (measured in the same run): GetTradeDate and GetTotalFzNum must not cost more there than here
    (target ratio <= 1.0, 10 % for noise); get_current_data is reported, futures against stock."""
    mine = trade_date_costs()
    ref = {}
    ref_dir = os.environ.get("QMX_BENCH_REFERENCE_BUILD")
    if ref_dir:
        lib = os.path.join(ref_dir, "lib")
        env = dict(os.environ, PYTHONPATH=lib + os.pathsep + os.path.join(ref_dir, "bench_py"),
                   QMX_BINARY_DIR=ref_dir)
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--trade-dates"], env=env,
                              capture_output=True, text=True, timeout=600)
        lines = [ln for ln in done.stdout.splitlines() if ln.startswith("{")]
        if done.returncode != 0 or not lines:
            print(f"reference build {ref_dir} answered nothing: {done.stderr.strip()[-300:]}")
            return 1
        ref = json.loads(lines[-1])
        mine = {k: min(v, trade_date_costs()[k]) for k, v in mine.items()}  # a round after theirs too
    over = 0
    for name, fn, _ in TRADE_DATE_CALLS:
        ns = mine[name]
        line = f"{name}: {ns:9.0f} ns"
        if name in ref:
            ratio = ns / ref[name]
            line += f"; reference build {ref[name]:9.0f} ns; ratio {ratio:5.2f}x"
            if fn != "get_current_data":
                ok = ratio <= 1.1
                over += 0 if ok else 1
                line += f" (target <= 1.0x: {'met' if ok else 'MISSED'})"
        print(line)
    stock, futures = mine["get_current_data(sh600000)"], mine["get_current_data(sqau2406)"]
    print(f"get_current_data, futures against stock: {futures / stock:5.2f}x")
    return over


def main():
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        if not start_research(inst):
            return 1
        if "--trade-dates" in sys.argv:
            print(json.dumps(trade_date_costs()))
            return 0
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
        over += bench_finance_pit()
        over += bench_trade_dates()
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
