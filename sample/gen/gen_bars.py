#!/usr/bin/python3
"""Generate the sample bar store (a SQLite file) for the data-center stand-in.

Writes one database with the table `bars` (format in sample/README.md):
  - daily bars of every sample stock, fund and index from 2022-01-04 to 2024-12-31, one per
    trading day of the sample calendar from the security's listing day on, none on the days a
    security is suspended (from the status events of gen_marketrule.py);
  - one-minute bars of the same securities from 2024-01-02 to 2024-06-28 (240 a day, stamped at
    their end: 09:31-11:30 and 13:01-15:00 China time); on those days the daily bar is the
    aggregate of the day's minutes (open, close, low, high, volume, money).

The output is a pure function of this file and gen_marketrule.py: prices come from a seeded
Mersenne Twister per security, no clock, zone or locale is read.

Usage: gen_bars.py --out FILE
       gen_bars.py --check FILE   regenerate into a temporary file; fail when FILE differs
"""

import argparse
import datetime
import os
import random
import sqlite3
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_marketrule as mr  # noqa: E402

FIRST_DAY = datetime.date(2022, 1, 1)
LAST_DAY = datetime.date(2024, 12, 31)
MINUTE_FIRST = datetime.date(2024, 1, 2)
MINUTE_LAST = datetime.date(2024, 6, 28)
UNIT_MINUTE = 1
UNIT_DAY = 2

SCHEMA = (
    "CREATE TABLE bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL, "
    "open REAL NOT NULL, close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL, "
    "volume REAL NOT NULL, money REAL NOT NULL, pre_close REAL NOT NULL, "
    "status INTEGER NOT NULL DEFAULT 0, open_interest REAL NOT NULL DEFAULT 0, "
    "PRIMARY KEY (code, unit, time)) WITHOUT ROWID"
)


def trading_days():
    closed = set(mr.non_trading_days(FIRST_DAY.year, LAST_DAY.year))
    d, out = FIRST_DAY, []
    while d <= LAST_DAY:
        if d not in closed:
            out.append(d)
        d += datetime.timedelta(days=1)
    return out


def ymd(d):
    return d.year * 10000 + d.month * 100 + d.day


def suspended_days(code):
    """YYYYMMDD days on which code does not trade: from a status event with a suspension bit
    (0x40 suspended, 0x80 suspended for the day) to the next event of the code."""
    events = sorted((d, m) for c, d, m in mr.STATUS_EVENTS if c == code)
    spans = []
    for i, (d, m) in enumerate(events):
        if m & 0xC0:
            end = events[i + 1][0] if i + 1 < len(events) else 99999999
            spans.append((d, end))
    return spans


def minute_stamps(day):
    """End times (seconds since 1970) of the 240 one-minute bars of a China trading day."""
    base = mr.china_midnight(ymd(day))
    out = []
    for start, n in ((9 * 60 + 30, 120), (13 * 60, 120)):
        out += [base + (start + k + 1) * 60 for k in range(n)]
    return out


def security_bars(code, kind, listed, days):
    """(unit, time, open, close, low, high, volume, money, pre_close) rows of one security."""
    rng = random.Random(int("".join(ch for ch in code if ch.isdigit())) * 1000003 + 17)
    places = 3 if kind == "etf" else 2
    pct = mr.limit_percent(code, kind) or 10
    prev = mr.sample_price(code) / 1e5
    lots = 100.0 if kind != "index" else 10000.0
    spans = suspended_days(code)
    rows = []
    for day in days:
        d = ymd(day)
        if d < listed or any(a <= d < b for a, b in spans):
            continue
        lo_lim, hi_lim = prev * (1 - pct / 100.0), prev * (1 + pct / 100.0)

        def clamp(x):
            return round(min(max(x, lo_lim), hi_lim), places)

        day_open = clamp(prev * (1 + rng.gauss(0, 0.006)))
        if MINUTE_FIRST <= day <= MINUTE_LAST:
            px, mins = day_open, []
            for t in minute_stamps(day):
                o = px
                c = clamp(o * (1 + rng.gauss(0, 0.0012)))
                h = clamp(max(o, c) * (1 + abs(rng.gauss(0, 0.0004))))
                low = clamp(min(o, c) * (1 - abs(rng.gauss(0, 0.0004))))
                v = float(int(rng.uniform(5, 400)) * lots)
                m = round(v * (o + c + h + low) / 4, 2)
                mins.append((UNIT_MINUTE, t, o, c, low, h, v, m, o if not mins else mins[-1][3]))
                px = c
            mins[0] = mins[0][:8] + (prev,)
            rows += mins
            bar = (day_open, mins[-1][3], min(r[4] for r in mins), max(r[5] for r in mins),
                   sum(r[6] for r in mins), round(sum(r[7] for r in mins), 2))
        else:
            c = clamp(day_open * (1 + rng.gauss(0, 0.015)))
            h = clamp(max(day_open, c) * (1 + abs(rng.gauss(0, 0.006))))
            low = clamp(min(day_open, c) * (1 - abs(rng.gauss(0, 0.006))))
            v = float(int(rng.uniform(2000, 60000)) * lots)
            bar = (day_open, c, low, h, v, round(v * (day_open + c + h + low) / 4, 2))
        rows.append((UNIT_DAY, mr.china_midnight(d)) + bar + (round(prev, places),))
        prev = bar[1]
    return rows


def write(path):
    if os.path.exists(path):
        os.remove(path)
    tmp = path + ".tmp"
    if os.path.exists(tmp):
        os.remove(tmp)
    con = sqlite3.connect(tmp)
    try:
        con.execute("PRAGMA page_size = 4096")
        con.execute("PRAGMA journal_mode = OFF")
        con.execute("PRAGMA synchronous = OFF")
        con.execute(SCHEMA)
        days = trading_days()
        for code, _, _, listed, kind, _, _, _ in mr.UNIVERSE:
            if code in mr.DELISTED_ON and mr.DELISTED_ON[code] <= ymd(FIRST_DAY):
                continue
            con.executemany(
                "INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, "
                "pre_close) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                ((code,) + r for r in security_bars(code, kind, listed, days)))
        con.commit()
    finally:
        con.close()
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = ap.add_mutually_exclusive_group(required=True)
    group.add_argument("--out", help="the database file to write")
    group.add_argument("--check", help="a store to compare with a fresh generation")
    args = ap.parse_args(argv)
    if args.check:
        with tempfile.TemporaryDirectory() as tmp:
            fresh = os.path.join(tmp, "bars.db")
            write(fresh)
            query = "SELECT * FROM bars ORDER BY code, unit, time"
            a = sqlite3.connect(fresh)
            b = sqlite3.connect("file:%s?mode=ro" % os.path.abspath(args.check), uri=True)
            try:
                for x, y in zip(a.execute(query), b.execute(query)):
                    if x != y:
                        raise SystemExit("%s differs from the generator: %r != %r" % (args.check, y, x))
                na = a.execute("SELECT COUNT(*) FROM bars").fetchone()[0]
                nb = b.execute("SELECT COUNT(*) FROM bars").fetchone()[0]
                if na != nb:
                    raise SystemExit("%s holds %d rows, the generator %d" % (args.check, nb, na))
            finally:
                a.close()
                b.close()
        return 0
    out = os.path.abspath(args.out)
    os.makedirs(os.path.dirname(out), exist_ok=True)
    write(out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
