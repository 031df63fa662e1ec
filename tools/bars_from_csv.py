#!/usr/bin/env python3
"""Loads one-minute bars from CSV files into a bar store (the SQLite format of sample/README.md,
"Bar store"), and writes each day's daily bar as their aggregate, as the sample store has them.

    /usr/bin/python3 tools/bars_from_csv.py STORE CSV [CSV ...]

Each CSV has a header line and the columns code,time,open,high,low,close,volume,money:
  code   the security with its market, as the runtime writes it: sh600000, sz000001
  time   the minute bar's end in China time, "YYYY-MM-DD HH:MM" (09:31 to 11:30, 13:01 to 15:00)
  open, high, low, close in yuan; volume in shares; money in yuan
The store is made when it does not exist; a bar already stored under the same code and time is
replaced. pre_close is computed over the store's minute bars of each code (the previous minute's
close; for a day's first minute and for the daily bar, the previous day's close; the bar's own
open for the code's first bar). A row that cannot be read stops the load naming its file and line,
and nothing of that run is written (one transaction)."""
import csv
import datetime
import sqlite3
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


def load(store, paths):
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
                rebuild(con, code)
    finally:
        con.close()
    return codes


def rebuild(con, code):
    """pre_close of every minute bar of the code, and its daily bars from the minute bars."""
    rows = con.execute("SELECT time, open, close, low, high, volume, money FROM bars WHERE code = ? AND unit = 1 "
                       "ORDER BY time", (code,)).fetchall()
    days = {}
    previous = None
    for t, o, c, l, h, volume, money in rows:
        con.execute("UPDATE bars SET pre_close = ? WHERE code = ? AND unit = 1 AND time = ?",
                    (o if previous is None else previous, code, t))
        previous = c
        day = datetime.datetime.fromtimestamp(t, CHINA).replace(hour=0, minute=0)
        d = days.get(day)
        if d is None:
            days[day] = [o, c, l, h, volume, money]
        else:
            d[1], d[2], d[3] = c, min(d[2], l), max(d[3], h)
            d[4] += volume
            d[5] += money
    previous = None
    for day in sorted(days):
        o, c, l, h, volume, money = days[day]
        con.execute("INSERT OR REPLACE INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
                    "VALUES (?, 2, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (code, int(day.timestamp()), o, c, l, h, volume, money, o if previous is None else previous))
        previous = c


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        codes = load(argv[1], argv[2:])
    except (OSError, sqlite3.Error, ValueError) as e:
        print(f"bars_from_csv: {e}; nothing written", file=sys.stderr)
        return 1
    print(f"bars_from_csv: {len(codes)} code(s) loaded into {argv[1]}: {' '.join(sorted(codes))}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
