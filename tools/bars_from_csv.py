#!/usr/bin/env python3
"""Loads one-minute bars from CSV files into a bar store (the SQLite format of sample/README.md,
"Bar store"), and writes each trading day's daily bar as their aggregate, as the sample store has
them.

    /usr/bin/python3 tools/bars_from_csv.py [--install INSTALL_DIR [--build BUILD_DIR]] STORE CSV [CSV ...]

Each CSV has a header line (a UTF-8 byte-order mark before it, as spreadsheets write, is read past)
and the columns code,time,open,high,low,close,volume,money, named in any case (Code,Time,...):
  code   the security with its market: sh600000, sz000001, sqau2406. It is stored as the runtime
         writes it, whatever the case of its letters: SH600000 as sh600000, and with --install a
         futures product's letters in the market rules' case (zssr501 as zsSR501)
  time   the minute bar's end in China time, written "YYYY-MM-DD HH:MM" or "YYYY/MM/DD HH:MM"
         (as a spreadsheet in a Chinese locale writes it), month, day and hour with or without a
         leading zero, and ":SS" after the minutes when the seconds are 00: "2024-04-19 21:01",
         "2024/4/19 21:01", "2024/4/19 9:01:00"
  open, high, low, close in yuan; volume in shares (lots for futures); money in yuan
The store is made when it does not exist; a bar already stored under the same code and time is
replaced. pre_close is computed over the store's minute bars of each code: the previous minute's
close; for a trading day's first minute and for the daily bar, the previous trading day's close;
the bar's own open for the code's first bar.

Without --install every code trades as a stock: minute ends 09:31 to 11:30 and 13:01 to 15:00,
one trading day per calendar day; a futures code (markets zj, sq, ds, zs, gq) is refused, its
sessions and trading days being the market rules'. The previous day's close is written as it is,
also on an ex-date (the runtime then takes that plain close as the day's previous close, and the
day's price limits from it, once the day's first bar exists).

With --install the installation's market rules (INSTALL_DIR/Public/quantdata/ruledesk_data) give
each code its minutes and trading days: a minute is one of a continuous-trading or closing-auction
session of the code's trading-time rule on its date (a futures night session 21:01-02:30, its day
sessions from 09:01; a code no rule matches trades the stock sessions), and it belongs to the trading day the runtime books it to: a night session
with the day session that follows it (a Friday night with the Monday after; an evening before a
holiday closure has no session). The daily bar of a trading day is stamped at that day's 00:00
China time, as the runtime's daily bars are. A day's first minute and its daily bar get the
runtime's reference price of the day: the previous trading day's close at the security's tick (its
trade rule's) taken through the ex-rights records dated after the previous day with bars, up to
the day (futures have none; the store carries no settlement price). The runtime's own code works
both out: the tool qmx_day_reference of the build (BUILD_DIR/bin, BUILD_DIR by default build/ of
this checkout), so the figures are the ones get_current_data, GetPriceLimit and the fills take.

With --install a minute of a dated futures contract (sqag2406, zsSR405) is taken only within the
contract's life: its trading day lies from the contract's listing day to its last trading day, as
the market rules give them to the runtime at the minute's time (their security of the code then:
a zs code carries one digit of its year, the year with that digit within two years of the
minute's year, so zsSR405 is the 2014 contract in 2014 and the 2024 one in 2024; further away,
the year of the minute's decade moved ten years towards it). The evening session of the last trading day belongs to
the next trading day, outside it; the one of the evening before the listing day to the listing
day, inside it (the trade module trades the contract by trading day).

A file that is not UTF-8 text, a row that cannot be read (more or fewer fields than the header:
a decimal comma, "470,5", splits a price in two; a price, volume or money that is no finite
number: "inf", "nan"; a time in none of the forms above), a minute given twice in one load (both
lines named), a minute outside its code's sessions or outside its contract's life (the
contract's listing and last trading days named), or a record the arithmetic cannot take stops the
load naming the file and the line, and nothing of that run is written (one transaction; a store
the run would have made is not left behind). A contract's life is checked on the rows of the
files given: minutes a store holds already are not checked against it, and stay stored."""
import codecs
import csv
import datetime
import io
import math
import os
import re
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


FUTURES_MARKETS = ("zj", "sq", "ds", "zs", "gq")
# The forms of the time column, as the help gives them.
TIME_FORMS = ('"YYYY-MM-DD HH:MM" or "YYYY/MM/DD HH:MM" (as a spreadsheet in a Chinese locale writes it), month, '
              'day and hour with or without a leading zero, and ":SS" after the minutes when the seconds are 00')
TIME = re.compile(r"(\d{4})([-/])(\d{1,2})\2(\d{1,2}) (\d{1,2}):(\d\d)(?::00)?")


def minute_end(text):
    """The China time of the time column's text (TIME_FORMS); ValueError naming the forms when it
    is none of them or no date and time."""
    m = TIME.fullmatch(text.strip())
    try:
        if m:
            y, _, mo, d, h, mi = m.groups()
            return datetime.datetime(int(y), int(mo), int(d), int(h), int(mi), tzinfo=CHINA)
    except ValueError:
        pass
    raise ValueError(f"time {text.strip()!r} is not read: the times read are {TIME_FORMS}")


def stock_minute(code, t):
    """Whether t ends a minute of the stock sessions (09:31-11:30, 13:01-15:00 China time), for a
    code that is no futures code."""
    end = datetime.datetime.fromtimestamp(t, CHINA)
    hhmm = end.hour * 100 + end.minute
    return code[:2].lower() not in FUTURES_MARKETS and (931 <= hhmm <= 1130 or 1301 <= hhmm <= 1500)


def minute_row(path, line, row, stock_sessions):
    code = row["code"].strip()
    if len(code) < 3 or not code[:2].isalpha():
        raise ValueError(f"{path}:{line}: code {code!r} has no market prefix (sh600000)")
    end = minute_end(row["time"])
    if stock_sessions:
        if code[:2].lower() in FUTURES_MARKETS:
            raise ValueError(f"{path}:{line}: {code} is a futures code: its sessions and trading days come from "
                             "the market rules (give --install INSTALL_DIR)")
        if not stock_minute(code, int(end.timestamp())):
            raise ValueError(f"{path}:{line}: {row['time']} is not the end of a trading minute (09:31-11:30, 13:01-15:00)")
    prices = [finite(row, k) for k in ("open", "high", "low", "close")]
    if min(prices) <= 0 or prices[2] > min(prices) or prices[1] < max(prices):
        raise ValueError(f"{path}:{line}: prices must be positive with low <= open, close <= high")
    return code, int(end.timestamp()), prices, finite(row, "volume"), finite(row, "money")


def finite(row, key):
    """The number of column key; ValueError naming it when it is none or not finite ("inf", "nan")."""
    v = float(row[key])
    if not math.isfinite(v):
        raise ValueError(f"{key} {row[key].strip()!r} is no finite number")
    return v


def f32(x):
    """x as the store's 4-byte float hands it to the runtime."""
    return struct.unpack("f", struct.pack("f", x))[0]


def ask(tool, install, lines):
    """The answer lines of the runtime's tool to the question lines, over the installation's
    market rules; ValueError when it cannot answer them all."""
    try:
        r = subprocess.run([tool, install], input="".join(q + "\n" for q in lines), capture_output=True, text=True,
                           timeout=600)
    except OSError as e:
        raise ValueError(f"cannot run {tool} (build it first: make demo): {e}") from None
    answers = r.stdout.splitlines()
    if r.returncode != 0 or len(answers) != len(lines):
        raise ValueError(f"{tool} {install}: {r.stderr.strip() or 'no answer'}")
    return answers


def day_references(tool, install, questions):
    """{(code, previous close, previous date, date): the reference price} for the questions, as the
    runtime's tool answers them over the installation's market rules; ValueError naming a question
    without one."""
    if not questions:
        return {}
    answers = ask(tool, install, [f"{code} {close!r} {prev} {day}" for code, close, prev, day in questions])
    out = {}
    for q, a in zip(questions, answers):
        if a.startswith("!"):
            raise ValueError(a[1:].strip())
        out[q] = float(a)
    return out


def china_midnight(ymd):
    return int(datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, tzinfo=CHINA).timestamp())


def trading_minutes(tool, install, pairs, known, asked, lives=None):
    """Adds to known[code] {minute end (seconds): its trading day YYYYMMDD} for each (code, China
    date YYYYMMDD) of pairs not in asked yet, as the runtime's tool reads the code's sessions and
    the calendar from the installation's market rules. A code no rule entry matches (no session
    that day) trades the stock sessions of its own calendar day, unless it is a futures code.
    With lives (a dict), asked in the same run of the tool: adds to it {(code, date): (listing day,
    last trading day)} of each of those pairs whose code is a dated futures contract, the contract
    the code names at that date (None when the rules give it no dates)."""
    pairs = sorted(set(pairs) - asked)
    if not pairs:
        return
    futures = [p for p in pairs if p[0][:2].lower() in FUTURES_MARKETS] if lives is not None else []
    answers = ask(tool, install, [f"minutes {code} {ymd}" for code, ymd in pairs] +
                  [f"life {code} {ymd}" for code, ymd in futures])
    if any(a.startswith("!") for a in answers):
        raise ValueError(next(a for a in answers if a.startswith("!"))[1:].strip())
    for pair, answer in zip(futures, answers[len(pairs):]):
        if answer != "-":
            lives[pair] = tuple(int(w) for w in answer.split()) if answer != "?" else None
    for (code, ymd), answer in zip(pairs, answers):
        asked.add((code, ymd))
        minutes = known.setdefault(code, {})
        base = china_midnight(ymd)
        if answer == "?":
            minutes.update((t, ymd) for t in range(base + 60, base + 86400, 60) if stock_minute(code, t))
            continue
        for run in answer.split() if answer != "-" else ():
            span, day = run.split("=")
            first, last = (int(x[:2]) * 60 + int(x[2:]) for x in span.split("-"))
            for k in range(first, last + 1):
                minutes[base + 60 * k] = int(day)


def ymd_text(ymd):
    return f"{ymd // 10000:04d}-{ymd // 100 % 100:02d}-{ymd % 100:02d}"


def load(store, paths, install=None, tool=None):
    made = not os.path.exists(store)
    try:
        return load_into(store, paths, install, tool)
    except BaseException:
        if made:  # the store this run made: nothing of it stays
            for leftover in (store, store + "-journal"):
                if os.path.exists(leftover):
                    os.remove(leftover)
        raise


def utf8_text(path):
    """The text of the file at path; ValueError naming the line of the first byte that is not UTF-8."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(codecs.BOM_UTF8):  # a spreadsheet's mark of UTF-8: no part of the header
        data = data[len(codecs.BOM_UTF8):]
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError as e:
        line = data.count(b"\n", 0, e.start) + 1
        raise ValueError(f"{path}:{line}: not UTF-8 text (byte 0x{data[e.start]:02x}): save the file as UTF-8") from None


def field_count_fault(row, header):
    """Why row (of csv.DictReader) does not have the header's fields, or None."""
    extra = row.get(None) or []
    missing = sum(1 for k in header if row.get(k) is None)
    if not extra and not missing:
        return None
    got = len(header) + len(extra) - missing
    return f"{got} fields where the header has {len(header)}" + (
        " (a decimal comma, as in 470,5? write 470.5)" if extra else "")


def plain_spelling(code):
    """code as the runtime writes it, without the market rules: the market in lower case, and a code
    of the stock markets in lower case throughout (SH600000 is sh600000)."""
    if code[:2].lower() in FUTURES_MARKETS:
        return code[:2].lower() + code[2:]
    return code.lower()


def spellings(codes, tool=None, install=None):
    """{code: the code as the runtime writes it} for the codes: the market rules' spelling given
    them (a futures product's letters in its exchange's case: zsSR501, sqau2406), else
    plain_spelling. The bar store is read by that spelling: a code spelt otherwise would be one the
    runtime never asks for."""
    codes = sorted(codes)
    answers = ask(tool, install, [f"code {c}" for c in codes]) if install and codes else ["?"] * len(codes)
    return {c: a if a not in ("?", "") and not a.startswith("!") else plain_spelling(c) for c, a in zip(codes, answers)}


def read_csv(paths, stock_sessions, spell=spellings):
    """(path, line, time text, code, time, (open, high, low, close), volume, money) of every row, its
    code as the runtime writes it (spell: {code: spelling} of a set of codes)."""
    out = []
    for path in paths:
        reader = csv.DictReader(io.StringIO(utf8_text(path), newline=""))
        names = [name.lower() for name in reader.fieldnames or []]
        twice = sorted({name for name in names if name in COLUMNS and names.count(name) > 1})
        if twice:
            raise ValueError(f"{path}: the header names {', '.join(twice)} twice (names are read in any case)")
        reader.fieldnames = names
        missing = [c for c in COLUMNS if c not in names]
        if missing:
            raise ValueError(f"{path}: the header lacks {', '.join(missing)}")
        for row in reader:
            line = reader.line_num
            try:
                fault = field_count_fault(row, reader.fieldnames)
                if fault:
                    raise ValueError(fault)
                read = minute_row(path, line, row, stock_sessions)
            except (KeyError, TypeError, ValueError) as e:
                raise ValueError(str(e) if str(e).startswith(path) else f"{path}:{line}: {e}") from None
            out.append((path, line, row["time"]) + read)
    spelt = spell({r[3] for r in out})
    out = [r[:3] + (spelt[r[3]],) + r[4:] for r in out]
    first = {}  # (code, minute end): "path:line" of the row that gave it
    for path, line, text, code, t, *_ in out:
        here = f"{path}:{line}"
        given = first.setdefault((code, t), here)
        if given != here:
            raise ValueError(f"{here}: {code} {text.strip()} repeats the minute of {given}: which row holds the bar?")
    return out


def load_into(store, paths, install, tool):
    read = read_csv(paths, install is None, lambda codes: spellings(codes, tool, install))
    known, asked = {}, set()  # with --install: {code: {minute end: trading day}}, the (code, date) asked
    if install:
        # A dated contract's minutes lie within its life: the trading days from its listing day to
        # its last trading day, the contract's dates asked at each minute's time.
        lives = {}
        trading_minutes(tool, install, {(r[3], china_day(r[4])[1]) for r in read}, known, asked, lives)
        for path, line, text, code, t, *_ in read:
            if t not in known.get(code, {}):
                raise ValueError(f"{path}:{line}: {text} is not the end of a trading minute of {code} "
                                 f"(its sessions and trading days in the market rules of {install})")
            pair = (code, china_day(t)[1])
            day = known[code][t]
            if pair not in lives or (lives[pair] and lives[pair][0] <= day <= lives[pair][1]):
                continue
            where = f"{path}:{line}: {code} {text.strip()} (trading day {ymd_text(day)})"
            if lives[pair] is None:
                raise ValueError(f"{where}: the market rules of {install} know no contract {code} then")
            raise ValueError(f"{where} is outside the contract's life in the market rules of {install}: "
                             f"listed {ymd_text(lives[pair][0])}, last trading day {ymd_text(lives[pair][1])}")
    con = sqlite3.connect(store)
    try:
        with con:  # one transaction: all rows or none
            con.execute(SCHEMA)
            for path, line, text, code, t, (o, h, l, c), volume, money in read:
                con.execute("INSERT OR REPLACE INTO bars (code, unit, time, open, close, low, high, volume, "
                            "money, pre_close) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, 0)",
                            (code, t, o, c, l, h, volume, money))
            codes = {r[3] for r in read}
            minutes = {code: minute_bars(con, code) for code in sorted(codes)}
            if install:
                # Minutes an earlier run stored count in their trading days too.
                trading_minutes(tool, install, {(code, china_day(r[0])[1]) for code, rows in minutes.items()
                                                for r in rows}, known, asked)
                for code, rows in minutes.items():
                    for r in rows:
                        if r[0] not in known.get(code, {}):
                            raise ValueError(f"{store}: the stored minute {code} "
                                             f"{datetime.datetime.fromtimestamp(r[0], CHINA):%Y-%m-%d %H:%M} is not "
                                             f"a trading minute in the market rules of {install}")

            def day_of(code, t):
                return known[code][t] if install else china_day(t)[1]

            questions = sorted({q for code, rows in minutes.items() for q in day_questions(code, rows, day_of)})
            references = day_references(tool, install, questions) if install else {}
            for code, rows in minutes.items():
                rebuild(con, code, rows, references, day_of)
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


def day_questions(code, rows, day_of):
    """(code, previous close as the runtime reads it, its trading day, the trading day) of each
    trading day's first minute after the code's first day."""
    out, previous = [], None
    for t, o, c, *_ in rows:
        ymd = day_of(code, t)
        if previous is not None and previous[1] < ymd:
            out.append((code, f32(previous[0]), previous[1], ymd))
        previous = (c, ymd)
    return out


def rebuild(con, code, rows, references, day_of):
    """pre_close of every minute bar of the code, and its daily bars from the minute bars, one per
    trading day (day_of) stamped at its 00:00 China time; a day's first minute takes the day's
    reference price when references has it."""
    days = {}
    previous = None  # (the previous minute's close, its trading day YYYYMMDD)
    for t, o, c, l, h, volume, money in rows:
        ymd = day_of(code, t)
        if previous is None:
            pre = o
        elif previous[1] < ymd:
            pre = references.get((code, f32(previous[0]), previous[1], ymd), previous[0])
        else:
            pre = previous[0]
        con.execute("UPDATE bars SET pre_close = ? WHERE code = ? AND unit = 1 AND time = ?", (pre, code, t))
        previous = (c, ymd)
        d = days.get(ymd)
        if d is None:
            days[ymd] = [o, c, l, h, volume, money, pre]
        else:
            d[1], d[2], d[3] = c, min(d[2], l), max(d[3], h)
            d[4] += volume
            d[5] += money
    for ymd in sorted(days):
        o, c, l, h, volume, money, pre = days[ymd]
        con.execute("INSERT OR REPLACE INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
                    "VALUES (?, 2, ?, ?, ?, ?, ?, ?, ?, ?)",
                    (code, china_midnight(ymd), o, c, l, h, volume, money, pre))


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
