"""GetIndustryBySecurity in research mode on the sample: the first call (which copies both industry
trees from the handle) reported on its own, then one call per sample stock against a bare Python
function taking the same arguments, measured in the same run (target <= 50x per code)."""
import pathlib
import sys
import tempfile
import time

import tactic_link as tl
from bench_support import make_install, start_research

STOCKS = ["sh600000", "sh600010", "sh600087", "sh600519", "sh601318", "sh688001", "sh688002", "sz000001",
          "sz000002", "sz000858", "sz300001", "sz300750", "bj830799"]


def bare(codes, n):
    return None


def per_code_ns(fn, rounds):
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        for code in STOCKS:
            fn([code], 0)
        dt = (time.perf_counter_ns() - t0) / len(STOCKS)
        best = dt if best is None or dt < best else best
    return best


def main():
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        if not start_research(inst):
            return 1
        t0 = time.perf_counter_ns()
        first = tl.GetIndustryBySecurity(STOCKS, 0)
        first_ns = time.perf_counter_ns() - t0
        assert len(first) == len(STOCKS) and first["sh600000"]
        # Interleaved rounds, best of each, so that a busy machine slows both alike.
        ns = ref = None
        for _ in range(7):
            r = per_code_ns(bare, 200)
            n = per_code_ns(tl.GetIndustryBySecurity, 20)
            ref = r if ref is None else min(ref, r)
            ns = n if ns is None else min(ns, n)
        ratio = ns / ref
        ok = ratio <= 50
        print(f"GetIndustryBySecurity, first call with tree copy ({len(STOCKS)} codes): {first_ns / 1000:9.1f} us")
        print(f"GetIndustryBySecurity([code], 0), per code after the first call: {ns:9.0f} ns; "
              f"bare Python call {ref:6.0f} ns; ratio {ratio:6.1f}x (target <= 50x: {'met' if ok else 'MISSED'})")
        return 0


if __name__ == "__main__":
    sys.exit(main())
