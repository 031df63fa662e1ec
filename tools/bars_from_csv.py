#!/usr/bin/env python3
"""Loads one-minute bars from CSV files into a bar store (the SQLite format of sample/README.md,
"Bar store"), and writes each day's daily bar as their aggregate, as the sample store has them.

    /usr/bin/python3 tools/bars_from_csv.py [--xrxd XRXD_DB] STORE CSV [CSV ...]

Each CSV has a header line and the columns code,time,open,high,low,close,volume,money:
  code   the security with its market, as the runtime writes it: sh600000, sz000001
  time   the minute bar's end in China time, "YYYY-MM-DD HH:MM" (09:31 to 11:30, 13:01 to 15:00)
  open, high, low, close in yuan; volume in shares; money in yuan
The store is made when it does not exist; a bar already stored under the same code and time is
replaced. pre_close is computed over the store's minute bars of each code: the previous minute's
close; for a day's first minute and for the daily bar, the previous day's close; the bar's own
open for the code's first bar.

Without --xrxd the previous day's close is written as it is, also on an ex-date (the runtime then
takes that plain close as the day's previous close, and the day's price limits from it, once the
day's first bar exists). With --xrxd, the installation's ex-rights records
(Public/quantdata/ruledesk_data/db/xrxd.db3, table xrxd), a day with records dated after the
previous day with bars (up to the day) gets the ex-rights reference price instead, on its first
minute and its daily bar: the previous close at the tick (0.001 yuan for funds, Shanghai B
shares and bonds, codes sh5..., sh9..., sh11..., sz12..., sz15..., sz16..., sz18...; 0.01 for the others)
taken through each record, (close - cash/10 + rights price x rights/10) / (1 + bonus/10 +
rights/10) rounded half up to the tick, exactly from the ratios as their stored doubles read:
the figure the runtime works out for the day before its first bar.

A row that cannot be read, or a record the arithmetic cannot take, stops the load naming it, and
nothing of that run is written (one transaction)."""
import csv
import datetime
import fractions
import math
import sqlite3
import struct
import sys

SCHEMA = """CREATE TABLE IF NOT EXISTS bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL,
  open REAL NOT NULL, close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL,
  volume REAL NOT NULL, money REAL NOT NULL, pre_close REAL NOT NULL,
  status INTEGER NOT NULL DEFAULT 0, open_interest REAL NOT NULL DEFAULT 0,
  PRIMARY KEY (code, unit, time)) WITHOUT ROWID"""
CHINA = datetime.timezone(datetime.timedelta(hours=8))
COLUMNS = ("code", "time", "open", "high", "low", "close", "volume", "money")


def minute_row(path, line, row):
    code = row["code"].strip()
    if len(code) < 3 or not code[:2].isalpha():
        raise ValueError(f"{path}:{line}: code {code!r} has no market prefix (sh600000)")
    end = datetime.datetime.strptime(row["time"].strip(), "%Y-%m-%d %H:%M").replace(tzinfo=CHINA)
    hhmm = end.hour * 100 + end.minute
    if not (931 <= hhmm <= 1130 or 1301 <= hhmm <= 1500):
        raise ValueError(f"{path}:{line}: {row['time']} is not the end of a trading minute (09:31-11:30, 13:01-15:00)")
    prices = [float(row[k]) for k in ("open", "high", "low", "close")]
    if min(prices) <= 0 or prices[2] > min(prices) or prices[1] < max(prices):
        raise ValueError(f"{path}:{line}: prices must be positive with low <= open, close <= high")
    return code, int(end.timestamp()), prices, float(row["volume"]), float(row["money"])


def f32(x):
    """x as the store's 4-byte float hands it to the runtime."""
    return struct.unpack("f", struct.pack("f", x))[0]


def places_of(code):
    """The decimals of the code's price tick, as the market rules give them: 3 for funds, Shanghai
    B shares and bonds (sh5..., sh9..., sh11..., sz12..., sz15..., sz16..., sz18...), else 2."""
    return 3 if code[:3] in ("sh5", "sh9") or code[:4] in ("sh11", "sz12", "sz15", "sz16", "sz18") else 2


def ratio(x):
    """A record's ratio as the runtime takes it: the decimal its stored double reads as (repr, the
    shortest round-trip text: 3.3333333333333335 for 10/3), within [0, 10^6) and 20 decimals."""
    x = 0.0 if x is None else float(x)
    if not 0 <= x < 1e6:
        return None
    r = fractions.Fraction(repr(x))
    return r if (r * 10 ** 20).denominator == 1 else None


def read_records(path):
    """{code: [(YYYYMMDD, bonus, cash, rights, rights price), ...] by date} from an xrxd.db3."""
    con = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        rows = con.execute("SELECT symbol, exec_date, stock_div_ratio, cash_div_ratio, allot_ratio, allot_px "
                           "FROM xrxd ORDER BY symbol, exec_date").fetchall()
    finally:
        con.close()
    out = {}
    for code, date, bonus, cash, rights, price in rows:
        ratios = [ratio(v) for v in (bonus, cash, rights)]
        px = int(float(price or 0))  # the rights price's whole yuan, as the market rules read it
        if None in ratios or not 0 <= px < 1000000:
            raise ValueError(f"{path}: the ex-rights record of {code} on {date} has a ratio or price beyond "
                             f"the runtime's arithmetic ({bonus}, {cash}, {rights}, {price})")
        out.setdefault(code, []).append((int(date),) + tuple(ratios) + (px,))
    return out


def reference(code, close, records):
    """The ex-rights reference price from the previous close through the records, in their order,
    each step rounded half up to the tick (as the runtime's exrights::ReferenceTicks)."""
    places = places_of(code)
    scale = 10 ** places
    ticks = math.floor(f32(close) * 10.0 ** places + 0.5)
    for date, bonus, cash, rights, px in records:
        num = 10 * ticks - cash * scale + rights * px * scale
        if ticks <= 0 or num <= 0:
            raise ValueError(f"the ex-rights record of {code} on {date} takes the previous close {close} to no price")
        ticks = math.floor(num / (10 + bonus + rights) + fractions.Fraction(1, 2))
    return ticks / scale


def load(store, paths, records=None):
    con = sqlite3.connect(store)
    try:
        with con:  # one transaction: all rows or none
            con.execute(SCHEMA)
            codes = set()
            for path in paths:
                with open(path, newline="", encoding="utf-8") as f:
                    reader = csv.DictReader(f)
                    missing = [c for c in COLUMNS if c not in (reader.fieldnames or [])]
                    if missing:
                        raise ValueError(f"{path}: the header lacks {', '.join(missing)}")
                    for line, row in enumerate(reader, start=2):
                        try:
                            code, t, (o, h, l, c), volume, money = minute_row(path, line, row)
                        except (KeyError, TypeError, ValueError) as e:
                            raise ValueError(str(e) if str(e).startswith(path) else f"{path}:{line}: {e}") from None
                        con.execute("INSERT OR REPLACE INTO bars (code, unit, time, open, close, low, high, volume, "
                                    "money, pre_close) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, 0)",
                                    (code, t, o, c, l, h, volume, money))
                        codes.add(code)
            for code in sorted(codes):
                rebuild(con, code, (records or {}).get(code, []))
    finally:
        con.close()
    return codes


def rebuild(con, code, records):
    """pre_close of every minute bar of the code, and its daily bars from the minute bars; on a
    day with records since the previous day with bars, the reference price through them."""
    rows = con.execute("SELECT time, open, close, low, high, volume, money FROM bars WHERE code = ? AND unit = 1 "
                       "ORDER BY time", (code,)).fetchall()
    days = {}
    previous = None  # (the previous minute's close, its China date YYYYMMDD)
    for t, o, c, l, h, volume, money in rows:
        day = datetime.datetime.fromtimestamp(t, CHINA).replace(hour=0, minute=0)
        ymd = day.year * 10000 + day.month * 100 + day.day
        if previous is None:
            pre = o
        else:
            since = [r for r in records if previous[1] < r[0] <= ymd]
            pre = reference(code, previous[0], since) if since else previous[0]
        con.execute("UPDATE bars SET pre_close = ? WHERE code = ? AND unit = 1 AND time = ?", (pre, code, t))
        previous = (c, ymd)
        d = days.get(day)
        if d is None:
            days[day] = [o, c, l, h, volume, money, pre]
        else:
            d[1], d[2], d[3] = c, min(d[2], l), max(d[3], h)
            d[4] += volume
            d[5] += money
    for day in sorted(days):
        o, c, l, h, volume, money, pre = days[day]
        con.execute("INSERT OR REPLACE INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
                    "VALUES (?, 2, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (code, int(day.timestamp()), o, c, l, h, volume, money, pre))


def main(argv):
    args = argv[1:]
    xrxd = None
    if args[:1] == ["--xrxd"] and len(args) >= 2:
        xrxd, args = args[1], args[2:]
    if len(args) < 2 or args[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    try:
        records = read_records(xrxd) if xrxd else None
        codes = load(args[0], args[1:], records)
    except (OSError, sqlite3.Error, ValueError) as e:
        print(f"bars_from_csv: {e}; nothing written", file=sys.stderr)
        return 1
    print(f"bars_from_csv: {len(codes)} code(s) loaded into {args[0]}: {' '.join(sorted(codes))}"
          + (f" (previous closes through the ex-rights records of {xrxd})" if xrxd else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
