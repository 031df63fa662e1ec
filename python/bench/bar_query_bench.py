"""get_price_new in research mode against a plain Python sqlite3 read of the same rows into a numpy
array of the same record type, measured in the same run over a generated store: 120,000
one-minute bars of one security (rows/s, target >= 2x the plain read) and a 20-bar daily query
(calls/s, target >= 1x)."""
import pathlib
import sqlite3
import sys
import tempfile
import time

import numpy as np

import tactic_link as tl
from bench_support import make_install, replace_store, start_research

CODE = "sh600000"
MINUTES = 120000
FIRST_MINUTE = 1577928660  # 2020-01-02 09:31 China time
FIRST_DAY = 1577894400     # 2020-01-02 00:00 China time
COLUMNS = "time, open, close, low, high, volume, money, pre_close, status, open_interest"


def write_bars(con):
    """One-minute bars stamped a minute apart and 40 daily bars a day apart, seeded prices."""
    rng = np.random.default_rng(7)
    for unit, n, first, step in ((1, MINUTES, FIRST_MINUTE, 60), (2, 40, FIRST_DAY, 86400)):
        close = np.round(10 + np.cumsum(rng.normal(0, 0.01, n)), 2)
        rows = [(CODE, unit, first + i * step, float(c), float(c), float(c) - 0.01, float(c) + 0.01,
                 100.0 * (i % 50 + 1), 1000.0 * c, float(c), 0, 0.0) for i, c in enumerate(close)]
        con.executemany("INSERT INTO bars VALUES (?,?,?,?,?,?,?,?,?,?,?,?)", rows)


def plain_read(con, dtype, unit, start, end):
    rows = con.execute(f"SELECT {COLUMNS} FROM bars WHERE code = ? AND unit = ? AND time >= ? AND time <= ? "
                       "ORDER BY time", (CODE, unit, start, end)).fetchall()
    code = CODE.encode()
    return np.array([(r[0], code) + r[1:] for r in rows], dtype=dtype)


def best_seconds(fn, repeat):
    best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        best = dt if best is None or dt < best else best
    return best, out


def main():
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        store = replace_store(inst, write_bars)
        if not start_research(inst):
            return 1
        con = sqlite3.connect(f"file:{store}?mode=ro", uri=True)
        end_minute = FIRST_MINUTE + (MINUTES - 1) * 60
        start_text = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(FIRST_MINUTE + 8 * 3600))
        end_text = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(end_minute + 8 * 3600))

        def ours_minutes():
            return tl.get_price_new(start_text, end_text, CODE, "1m", "none", 0, False, False, False, 0)

        probe = ours_minutes()
        dtype = probe.dtype
        ref = plain_read(con, dtype, 1, FIRST_MINUTE, end_minute)
        if len(probe) != MINUTES or not np.array_equal(probe, ref):
            print(f"get_price_new answered {len(probe)} rows unlike the plain read ({len(ref)})")
            return 1
        ours, _ = best_seconds(ours_minutes, 5)
        plain, _ = best_seconds(lambda: plain_read(con, dtype, 1, FIRST_MINUTE, end_minute), 5)
        ratio = plain / ours
        print(f"get_price_new, {MINUTES} one-minute bars: {MINUTES / ours:12.0f} rows/s; plain sqlite3 read "
              f"{MINUTES / plain:12.0f} rows/s; ratio {ratio:5.1f}x (target >= 2x: {'met' if ratio >= 2 else 'MISSED'})")

        day_start = FIRST_DAY + 10 * 86400
        day_end = day_start + 19 * 86400
        d0 = time.strftime("%Y-%m-%d", time.gmtime(day_start + 8 * 3600))
        d1 = time.strftime("%Y-%m-%d", time.gmtime(day_end + 8 * 3600))
        calls = 2000

        def ours_days():
            for _ in range(calls):
                out = tl.get_price_new(d0, d1, CODE, "1d", "none", 0, False, False, False, 0)
            return out

        def plain_days():
            for _ in range(calls):
                out = plain_read(con, dtype, 2, day_start, day_end)
            return out

        ours, got = best_seconds(ours_days, 3)
        plain, want = best_seconds(plain_days, 3)
        if len(got) != 20 or not np.array_equal(got, want):
            print(f"get_price_new answered {len(got)} daily bars unlike the plain read ({len(want)})")
            return 1
        ratio = plain / ours
        print(f"get_price_new, 20 daily bars: {calls / ours:10.0f} calls/s; plain sqlite3 read {calls / plain:10.0f} "
              f"calls/s; ratio {ratio:5.1f}x (target >= 1x: {'met' if ratio >= 1 else 'MISSED'})")
        con.close()
        return 0


if __name__ == "__main__":
    sys.exit(main())
