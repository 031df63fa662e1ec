"""getAuxdContents copying 1 MB for one code, against numpy.frombuffer(b, dtype).copy() over the
same bytes, measured in the same run (target: at least 50 % of the reference's speed). The set is
added to the "qmxAuxd" stand-in of a copy of the sample installation in research mode."""
import pathlib
import sys
import tempfile
import time

import numpy as np

import tactic_link as tl
from bench_support import make_install, start_research

FIELDS = [{"name": "day", "type": "<i8"}, {"name": "value", "type": "<f4"}]
DTYPE = np.dtype({"names": ["day", "value"], "formats": ["<i8", "<f4"], "offsets": [0, 8], "itemsize": 12})


def best_ns(fn, rounds=7, calls=20):
    best = None
    for _ in range(rounds):
        t0 = time.perf_counter_ns()
        for _ in range(calls):
            fn()
        dt = (time.perf_counter_ns() - t0) / calls
        best = dt if best is None or dt < best else best
    return best


def main():
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        if not start_research(inst):
            return 1
        count = (1 << 20) // 12
        records = np.zeros(count, dtype=DTYPE)
        records["day"] = np.arange(count, dtype=np.int64) + 1
        raw = records.tobytes()
        a = tl.ExDataAttr()
        a.category, a.name = "bench", "one_mb"
        if tl.addAuxdData(a, tl.AddDataReq(), raw, len(raw), 12, count, ["b1"], [], True) != b"":
            print("the add was refused")
            return 1
        got = tl.getAuxdContents(["b1"], a, 0, 0, FIELDS)["b1"]
        assert got.tobytes() == raw
        ours = best_ns(lambda: tl.getAuxdContents(["b1"], a, 0, 0, FIELDS))
        ref = best_ns(lambda: np.frombuffer(raw, DTYPE).copy())
        ratio = ref / ours
        print("getAuxdContents, 1 MB, one code: %.1f us; numpy.frombuffer(b, dtype).copy(): %.1f us;"
              " speed ratio %.2f (target >= 0.50)" % (ours / 1000, ref / 1000, ratio))
        return 0 if ratio >= 0.5 else 1


if __name__ == "__main__":
    sys.exit(main())
