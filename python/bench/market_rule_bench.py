"""Per-call cost of the calendar and session functions in research mode on the sample, each
against a bare Python function taking the same arguments, measured in the same run; the pybind11
floor (a do-nothing bound function of the same signature) is reported beside them."""
import os
import sys
import tempfile
import time
import pathlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import mr_bench_floor as floor  # noqa: E402
import tactic_link as tl  # noqa: E402
from conftest import backtest_text, make_install, strategy_text  # noqa: E402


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


def main():
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        if tl.InitResearchMode(strategy_text(), backtest_text(inst)) is None:
            print("research mode did not start")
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
        ]
        over = 0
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
