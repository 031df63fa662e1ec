#!/usr/bin/env python3
"""Loads one-minute bars from CSV files into a bar store (the SQLite format of sample/README.md,
"Bar store"), and writes each day's daily bar as their aggregate, as the sample store has them.

    /usr/bin/python3 tools/bars_from_csv.py [--install INSTALL_DIR [--build BUILD_DIR]] STORE CSV [CSV ...]

Each CSV has a header line and the columns code,time,open,high,low,close,volume,money:
  code   the security with its market, as the runtime writes it: sh600000, sz000001
  time   the minute bar's end in China time, "YYYY-MM-DD HH:MM" (09:31 to 11:30, 13:01 to 15:00)
  open, high, low, close in yuan; volume in shares; money in yuan
The store is made when it does not exist; a bar already stored under the same code and time is
replaced. pre_close is computed over the store's minute bars of each code: the previous minute's
close; for a day's first minute and for the daily bar, the previous day's close; the bar's own
open for the code's first bar.

Without --install the previous day's close is written as it is, also on an ex-date (the runtime
then takes that plain close as the day's previous close, and the day's price limits from it, once
the day's first bar exists). With --install, a day's first minute and its daily bar get the
runtime's reference price of the day instead, as the installation's market rules
(INSTALL_DIR/Public/quantdata/ruledesk_data) give it: the previous close at the security's tick
(its trade rule's; 0.00001 yuan for a code the rules hold no rule for) taken through the ex-rights
records dated after the previous day with bars, up to the day. The runtime's own code works it
out: the tool qmx_day_reference of the build (BUILD_DIR/bin, BUILD_DIR by default build/ of this
checkout), so the figure is the one get_current_data, GetPriceLimit and the fills take at 09:30.

A row that cannot be read, or a record the arithmetic cannot take, stops the load naming it, and
nothing of that run is written (one transaction)."""
import csv
import datetime
import os
import sqlite3
import struct
import subprocess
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


def day_references(tool, install, questions):
    """{(code, previous close, previous date, date): the reference price} for the questions, as the
    runtime's tool answers them over the installation's market rules; ValueError naming a question
    without one."""
    if not questions:
        return {}
    text = "".join(f"{code} {close!r} {prev} {day}\n" for code, close, prev, day in questions)
    try:
        r = subprocess.run([tool, install], input=text, capture_output=True, text=True, timeout=600)
    except OSError as e:
        raise ValueError(f"cannot run {tool} (build it first: make build): {e}") from None
    answers = r.stdout.splitlines()
    if r.returncode != 0 or len(answers) != len(questions):
        raise ValueError(f"{tool} {install}: {r.stderr.strip() or 'no answer'}")
    out = {}
    for q, a in zip(questions, answers):
        if a.startswith("!"):
            raise ValueError(a[1:].strip())
        out[q] = float(a)
    return out


def load(store, paths, install=None, tool=None):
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
            minutes = {code: minute_bars(con, code) for code in sorted(codes)}
            questions = sorted({q for code, rows in minutes.items() for q in day_questions(code, rows)})
            references = day_references(tool, install, questions) if install else {}
            for code, rows in minutes.items():
                rebuild(con, code, rows, references)
    finally:
        con.close()
    return codes


def minute_bars(con, code):
    return con.execute("SELECT time, open, close, low, high, volume, money FROM bars WHERE code = ? AND unit = 1 "
                       "ORDER BY time", (code,)).fetchall()


def china_day(t):
    """(the China day's 00:00, its YYYYMMDD) of the time t."""
    day = datetime.datetime.fromtimestamp(t, CHINA).replace(hour=0, minute=0)
    return day, day.year * 10000 + day.month * 100 + day.day


def day_questions(code, rows):
    """(code, previous close as the runtime reads it, its date, the day) of each day's first minute
    after the code's first day."""
    out, previous = [], None
    for t, o, c, *_ in rows:
        ymd = china_day(t)[1]
        if previous is not None and previous[1] < ymd:
            out.append((code, f32(previous[0]), previous[1], ymd))
        previous = (c, ymd)
    return out


def rebuild(con, code, rows, references):
    """pre_close of every minute bar of the code, and its daily bars from the minute bars; a day's
    first minute takes the day's reference price when references has it."""
    days = {}
    previous = None  # (the previous minute's close, its China date YYYYMMDD)
    for t, o, c, l, h, volume, money in rows:
        day, ymd = china_day(t)
        if previous is None:
            pre = o
        elif previous[1] < ymd:
            pre = references.get((code, f32(previous[0]), previous[1], ymd), previous[0])
        else:
            pre = previous[0]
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
    install, build = None, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    while args[:1] in (["--install"], ["--build"]) and len(args) >= 2:
        if args[0] == "--install":
            install = args[1]
        else:
            build = args[1]
        args = args[2:]
    if len(args) < 2 or args[0].startswith("-"):
        print(__doc__, file=sys.stderr)
        return 2
    tool = os.path.join(build, "bin", "qmx_day_reference")
    try:
        codes = load(args[0], args[1:], install, tool)
    except (OSError, sqlite3.Error, ValueError, subprocess.SubprocessError) as e:
        print(f"bars_from_csv: {e}; nothing written", file=sys.stderr)
        return 1
    print(f"bars_from_csv: {len(codes)} code(s) loaded into {args[0]}: {' '.join(sorted(codes))}"
          + (f" (previous closes as the market rules of {install} give them)" if install else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
