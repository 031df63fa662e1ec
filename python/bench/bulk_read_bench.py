"""GetBarDataFromGpu and GetPriceLimit over every code of an installation generated here (5,000
codes' daily bars of the trading days of 2024, market rules that list the codes), in research mode,
each against the same rows read by one prepared SQLite query per code in the same process (for
GetPriceLimit also each row's rule query on a market-rule handle loaded from the same files).
Target: at most 3x the reference. And GetPriceLimit over the sample's own codes in 2024 (their
daily bars copied from the sample store: securities listed for decades, suspensions, ex-dates)
against the same daily bars read alone by the prepared query: at most 5x.

The market rules list the codes by copies of a sample stock's records: its row of "SecTable"
(CodeTable.db3) and a listing entry in "status_hist" (status_hist.db) for each code; a code the
rules do not list would get no price-limit row.

Usage: bulk_read_bench.py [N] (default 5000 codes)."""
import calendar
import os
import pathlib
import sqlite3
import sys
import tempfile
import time

import numpy as np

import bulk_read_reference
import tactic_link as tl
from bench_support import make_install, replace_store, start_research

RULES = pathlib.Path("Public") / "quantdata" / "ruledesk_data"
TEMPLATE = "sh600000"  # the sample stock whose records the generated codes copy
TARGET = 3.0
SAMPLE_TARGET = 5.0
SAMPLE_STORE = pathlib.Path(os.environ.get("QMX_BINARY_DIR", ".")) / "sample" / "hqdata" / "bars.db"


def china_midnight(y, m, d):
    return calendar.timegm((y, m, d, 0, 0, 0)) - 8 * 3600


def trading_days(inst, year):
    """China midnights of the calendar's trading days of the year (the days notrade_day.txt leaves)."""
    closed = set((inst / RULES / "xml" / "notrade_day.txt").read_text().split())
    days = []
    t = china_midnight(year, 1, 1)
    while t < china_midnight(year + 1, 1, 1):
        if time.strftime("%Y%m%d", time.gmtime(t + 8 * 3600)) not in closed:
            days.append(t)
        t += 86400
    return days


def codes_of(n, taken):
    out, i = [], 0
    while len(out) < n:
        code = f"sh{603000 + i:06d}"
        if code not in taken:
            out.append(code)
        i += 1
    return out


def add_rules(inst, codes, listed):
    db = inst / RULES / "db"
    con = sqlite3.connect(db / "CodeTable.db3")
    cols = [r[1] for r in con.execute("PRAGMA table_info(SecTable)")]
    row = con.execute("SELECT * FROM SecTable WHERE SecurityID = ?", (TEMPLATE,)).fetchone()
    at = {c: i for i, c in enumerate(cols)}
    rows = []
    for i, code in enumerate(codes):
        r = list(row)
        r[at["SecurityID"]], r[at["Symbol"]], r[at["ListDate"]] = code, f"生成{i:04d}", 20230103
        rows.append(r)
    con.executemany(f"INSERT INTO SecTable VALUES ({','.join('?' * len(cols))})", rows)
    con.commit()
    con.close()
    con = sqlite3.connect(db / "status_hist.db")
    con.executemany("INSERT INTO status_hist (code, ts, map1, map2) VALUES (?, ?, 1, 0)",
                    [(code, listed) for code in codes])
    con.commit()
    con.close()


def write_bars(con, codes, days):
    rng = np.random.default_rng(5)
    m = len(days)
    for code in codes:
        close = np.round(10 + np.cumsum(rng.normal(0, 0.1, m)), 2)
        pre = np.concatenate(([10.0], close[:-1]))
        con.executemany("INSERT INTO bars VALUES (?,2,?,?,?,?,?,?,?,?,0,0)",
                        zip([code] * m, days, close.tolist(), close.tolist(), (close - 0.05).tolist(),
                            (close + 0.05).tolist(), [1000.0] * m, (close * 1000).tolist(), pre.tolist()))


def copy_sample_codes(con, first, last):
    """The sample store's daily bars of the days [first, last] (China midnights) into the store of
    con; the codes they are of, in order."""
    con.execute("ATTACH DATABASE ? AS sample", (str(SAMPLE_STORE),))
    con.execute("INSERT INTO bars SELECT * FROM sample.bars WHERE unit = 2 AND time BETWEEN ? AND ?", (first, last))
    codes = [r[0] for r in con.execute("SELECT DISTINCT code FROM sample.bars WHERE unit = 2 AND time BETWEEN ? AND ? "
                                       "ORDER BY code", (first, last))]
    con.commit()
    con.execute("DETACH DATABASE sample")
    return codes


def timed(fn, repeat):
    first = best = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        dt = time.perf_counter() - t0
        first = dt if first is None else first
        best = dt if best is None or dt < best else best
    return first, best, out


def report(name, rows, ours, ref, target=TARGET):
    ratio = ours / ref
    print(f"{name}: {rows} rows in {ours:7.3f} s ({rows / ours:11.0f} rows/s); reference {ref:7.3f} s "
          f"({rows / ref:11.0f} rows/s); ratio {ratio:5.2f}x (target <= {target:g}x: "
          f"{'met' if ratio <= target else 'MISSED'})")


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        days = trading_days(inst, 2024)
        con = sqlite3.connect(inst / RULES / "db" / "CodeTable.db3")
        taken = {r[0] for r in con.execute("SELECT SecurityID FROM SecTable")}
        con.close()
        codes = codes_of(n, taken)
        add_rules(inst, codes, china_midnight(2023, 1, 3))
        sample_codes = []

        def fill(con):
            write_bars(con, codes, days)
            sample_codes.extend(copy_sample_codes(con, days[0], days[-1]))

        store = replace_store(inst, fill)
        if not start_research(inst):
            return 1
        ref = bulk_read_reference.Reference(str(store), str(inst / RULES))
        first, last = days[0], days[-1]
        rows = n * len(days)

        # GetBarDataFromGpu: the first load reads the store (as the reference does); a repeat is
        # answered from the columns already built.
        start_text = time.strftime("%Y-%m-%d", time.gmtime(first + 8 * 3600))
        end_text = time.strftime("%Y-%m-%d 15:00:00", time.gmtime(last + 8 * 3600))
        t0 = time.perf_counter()
        bars = tl.GetBarDataFromGpu(codes, start_text, end_text, 0, "1d")
        ours_first = time.perf_counter() - t0
        _, ref_best, counts = timed(lambda: ref.Bars(codes, first, last), 3)
        if bars is None or list(bars.count) != counts or sum(counts) != rows:
            print(f"GetBarDataFromGpu answered {sum(bars.count) if bars else None} bars unlike the reference "
                  f"({sum(counts)} of {rows})")
            return 1
        report(f"GetBarDataFromGpu, {n} codes x {len(days)} daily bars, first load", rows, ours_first, ref_best)
        _, ours_again, _ = timed(lambda: tl.GetBarDataFromGpu(codes, start_text, end_text, 0, "1d"), 3)
        print(f"GetBarDataFromGpu, repeat: {ours_again:7.3f} s")

        # GetPriceLimit over the same days: one row per code and trading day.
        end_time = last + 15 * 3600
        ours_first, ours_best, limits = timed(lambda: tl.GetPriceLimit(codes, first, end_time, 0), 3)
        _, ref_best, (ref_rows, ref_sum) = timed(lambda: ref.Limits(codes, first, last), 3)
        got_sum = sum(float(r[2]) + float(r[3]) for r in limits)
        if len(limits) != ref_rows or ref_rows != rows or abs(got_sum - ref_sum) > 1e-6 * abs(ref_sum):
            print(f"GetPriceLimit answered {len(limits)} rows (limits summing to {got_sum}) unlike the reference "
                  f"({ref_rows} rows, {ref_sum})")
            return 1
        report(f"GetPriceLimit, {n} codes x {len(days)} days", rows, ours_best, ref_best)
        print(f"GetPriceLimit, first call: {ours_first:7.3f} s")

        # GetPriceLimit over the sample's codes against their daily bars read alone: interleaved
        # rounds, best of each, so that a busy machine slows both alike.
        ours = ref_bars = None
        for _ in range(7):
            o, _, limits = timed(lambda: tl.GetPriceLimit(sample_codes, first, end_time, 0), 1)
            r, _, counts = timed(lambda: ref.Bars(sample_codes, first, last), 1)
            ours = o if ours is None else min(ours, o)
            ref_bars = r if ref_bars is None else min(ref_bars, r)
        report(f"GetPriceLimit, the sample's {len(sample_codes)} codes x {len(days)} days ({sum(counts)} daily bars), "
               f"against the bars read alone", len(limits), ours, ref_bars, SAMPLE_TARGET)
        return 0


if __name__ == "__main__":
    sys.exit(main())
