"""GetCpuBarData in research mode over a generated store of N securities x M one-minute bars,
against a plain Python sqlite3 read of the same rows into numpy column arrays, measured in the same
run: rows/s of the first load (the data-center stand-in reads the store and builds its columns) and
of a repeat (answered from the columns already built), and the memory growth per bar of the first
load against the arrays' bytes per bar. Target: first load >= 1x the sqlite3 + numpy read.

Usage: gpu_loader_bench.py [N [M]] (default 100 x 50000)."""
import os
import pathlib
import sqlite3
import sys
import tempfile
import time

import numpy as np

import tactic_link as tl
from bench_support import make_install, replace_store, start_research

FIRST_MINUTE = 1577928660  # 2020-01-02 09:31 China time
COLUMNS = ["close", "open", "low", "high", "volume", "money", "pre_close"]


def codes_of(n):
    return [f"sh{600000 + i:06d}" for i in range(n)]


def write_bars(con, codes, m):
    rng = np.random.default_rng(11)
    times = FIRST_MINUTE + 60 * np.arange(m, dtype=np.int64)
    for code in codes:
        close = np.round(10 + np.cumsum(rng.normal(0, 0.01, m)), 2)
        con.executemany("INSERT INTO bars VALUES (?,1,?,?,?,?,?,?,?,?,0,0)",
                        zip([code] * m, times.tolist(), close.tolist(), close.tolist(), (close - 0.01).tolist(),
                            (close + 0.01).tolist(), [100.0] * m, (close * 100).tolist(), close.tolist()))


def plain_read(con, codes, start, end):
    """Per code: the time column (uint32) and the seven price columns (float32)."""
    out = []
    for code in codes:
        rows = con.execute("SELECT time, close, open, low, high, volume, money, pre_close FROM bars "
                           "WHERE code = ? AND unit = 1 AND time >= ? AND time <= ? ORDER BY time",
                           (code, start, end)).fetchall()
        a = np.array(rows, dtype=np.float64)
        out.append((a[:, 0].astype(np.uint32), a[:, 1:].T.astype(np.float32)))
    return out


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def column(addr, n, dtype):
    import ctypes
    return np.frombuffer((ctypes.c_char * (4 * n)).from_address(addr), dtype=dtype)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 50000
    codes = codes_of(n)
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        store = replace_store(inst, lambda con: write_bars(con, codes, m))
        if not start_research(inst):
            return 1
        start, end = FIRST_MINUTE, FIRST_MINUTE + 60 * (m - 1)
        rows = n * m

        rss0 = rss_bytes()
        t0 = time.perf_counter()
        first = tl.GetCpuBarData(codes, start, end, 0, "1m")
        t_first = time.perf_counter() - t0
        growth = rss_bytes() - rss0
        t0 = time.perf_counter()
        again = tl.GetCpuBarData(codes, start, end, 0, "1m")
        t_again = time.perf_counter() - t0

        con = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
        t0 = time.perf_counter()
        ref = plain_read(con, codes, start, end)
        t_plain = time.perf_counter() - t0
        con.close()

        if first.count != [m] * n or again.close != first.close:
            print(f"GetCpuBarData answered {first.count[:3]}... bars, not {m} for each of {n} codes")
            return 1
        for i in (0, n - 1):
            times, cols = ref[i]
            if not np.array_equal(column(first.time_ptr[i], m, np.uint32), times) or not all(
                    np.array_equal(column(getattr(first, c)[i], m, np.float32), cols[k])
                    for k, c in enumerate(COLUMNS)):
                print(f"the columns of {codes[i]} differ from the plain read")
                return 1
        array_bytes = sum(t.nbytes + c.nbytes for t, c in ref) / rows
        ratio = t_plain / t_first
        print(f"GetCpuBarData, {n} x {m} one-minute bars: first load {rows / t_first:12.0f} rows/s, repeat "
              f"{rows / t_again:14.0f} rows/s; sqlite3 + numpy read {rows / t_plain:12.0f} rows/s; "
              f"ratio {ratio:5.1f}x (target >= 1x: {'met' if ratio >= 1 else 'MISSED'})")
        print(f"memory growth of the first load: {growth / rows:6.1f} bytes/bar; "
              f"the numpy arrays: {array_bytes:6.1f} bytes/bar")
        return 0


if __name__ == "__main__":
    sys.exit(main())
