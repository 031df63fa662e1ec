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
the bar's own open for the code's first bar, and for a dated futures contract's first bar within
its own life (with --install: zsSR405 of 2024 in a store, or a file, that holds zsSR405 of 2014
too takes no close of the 2014 contract). The store is the same whether the files are loaded in one
run or one by one, product by product or in parts, in any order of their rows.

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
the year of the minute's decade moved ten years towards it). A minute outside that life is
refused quoting the dates of the contract of the minute's own decade (a 2019 minute of zsSR409,
which the rules read as the 2024 contract then, with the 2014 contract's). The evening session of
the last trading day belongs to the next trading day, outside it; the one of the evening before
the listing day to the listing day, inside it (the trade module trades the contract by trading day).

A file that is not UTF-8 text, a row that cannot be read (more or fewer fields than the header:
a decimal comma, "470,5", splits a price in two; a price, volume or money that is no finite
number: "inf", "nan"; a time in none of the forms above; a code holding a NUL byte, which the
runtime would never read), a minute given twice in one load (both
lines named), a minute outside its code's sessions or outside its contract's life (the
contract's listing and last trading days named), or a record the arithmetic cannot take stops the
load naming the file and the line, and nothing of that run is written (one transaction; a store
the run would have made is not left behind). A contract's life is checked on the rows of the
files given: minutes a store holds already are not checked against it, and stay stored.

The rows stream: each is checked as it is read, and the memory the load takes stays flat whatever
the size of the files and whatever their order (make bench, bars_loader_bench, gives the figures),
so ten years of minutes load in one run as well as in many. A code's rows in time order in the
files (codes may alternate) are written as they are read; a row before a later one of its code
already read is held in a temporary table (SQLite's temporary files: disk room for those rows, in
the first of SQLITE_TMPDIR, TMPDIR, /var/tmp, /usr/tmp and /tmp that can be written) and
written at the end with the others held, in time order, so rows in any order load in at most a few
times the time of the same rows in time order. The rows of a code the store does not hold yet,
all in time order, get their pre_close and daily bars as they are read; any others are worked out
again from the store at the end, which takes longer and gives the same rows. On a terminal the
load shows the rows read and the rows a second on standard error as it goes.

What keeps a refusal from writing anything is the store's own transaction, rolled back: SQLite's
journal beside the store (STORE-journal) holds the store's pages the run changes until it ends,
so loading into a large store needs disk room for them (a new store needs next to none). A disk
that fills stops the load naming the store ("database or disk is full"), nothing written: a write
that fails as SQLite's cache spills pages into the store leaves the store changed beside its
journal, which the tool rolls back before it exits (should that fail too, it says so: the next run
of the tool on the store rolls it back). When it is SQLite's temporary files that find no room
while they hold the rows out of order, their directory is named; when they sort them at the end,
on a file system other than the store's, both rooms are named. A load
killed on its way can leave that journal, which only a writer rolls back: a run then refuses the
store saying so (research mode warns so, and every read of the store says so), until the tool runs
on the store again, which rolls the killed load back before it loads (the store as it was before
the killed load)."""
import array
import codecs
import csv
import datetime
import math
import os
import re
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time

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
# The stock sessions by minute end, in minutes after midnight: 09:31-11:30, 13:01-15:00.
STOCK_RUNS = ((9 * 60 + 31, 11 * 60 + 30), (13 * 60 + 1, 15 * 60))
STOCK_MINUTES = frozenset(k for first, last in STOCK_RUNS for k in range(first, last + 1))
# Calendar days asked of the market rules at once, from the one a row needs on.
AHEAD = 16
# Rows written to the store in one statement; the repeat of a minute is looked for batch by batch.
BATCH = 4096
# A minute bar this load writes for a code the store held already carries, until its pre_close is
# worked out, a mark in pre_close naming the file and the line that gave it: -(file number * LINES + line), below any price.
LINES = 1 << 32
INSERT = ("INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
          "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?)")
UPSERT = ("INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
          "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (code, unit, time) DO UPDATE SET "
          "open = excluded.open, close = excluded.close, low = excluded.low, high = excluded.high, "
          "volume = excluded.volume, money = excluded.money, pre_close = excluded.pre_close, status = 0, "
          "open_interest = 0 WHERE bars.pre_close > -1")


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


def f32(x):
    """x as the store's 4-byte float hands it to the runtime."""
    return struct.unpack("f", struct.pack("f", x))[0]


def china_midnight(ymd):
    return int(datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, tzinfo=CHINA).timestamp())


def ymd_text(ymd):
    return f"{ymd // 10000:04d}-{ymd // 100 % 100:02d}-{ymd % 100:02d}"


def plain_spelling(code):
    """code as the runtime writes it, without the market rules: the market in lower case, and a code
    of the stock markets in lower case throughout (SH600000 is sh600000)."""
    if code[:2].lower() in FUTURES_MARKETS:
        return code[:2].lower() + code[2:]
    return code.lower()


class Rules:
    """The runtime's answers over an installation's market rules: the build's tool qmx_day_reference,
    one process for the whole load, asked as the rows come and each answer kept."""

    def __init__(self, tool, install):
        self.tool, self.install = tool, install
        self.kept = {}  # one copy of the runs of a date: the codes of one product share them (some dates)
        self.errors = tempfile.TemporaryFile()  # its load report: read only when it fails
        try:
            self.proc = subprocess.Popen([tool, install], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                         stderr=self.errors, text=True, encoding="utf-8")
        except OSError as e:
            self.errors.close()
            raise ValueError(f"cannot run {tool} (build it first: make demo): {e}") from None

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=60)
        except (OSError, subprocess.SubprocessError):
            self.proc.kill()
            self.proc.wait()
        self.errors.close()

    def ask(self, lines):
        """The answer lines to the question lines; ValueError when the tool stops answering."""
        out = []
        for i in range(0, len(lines), 256):  # a few at a time: neither side waits on a full pipe
            part = lines[i:i + 256]
            try:
                self.proc.stdin.write("".join(q + "\n" for q in part))
                self.proc.stdin.flush()
                answers = [self.proc.stdout.readline() for _ in part]
            except OSError:
                answers = [""]
            if not all(answers):
                self.errors.seek(0)
                said = self.errors.read().decode("utf-8", "replace").strip().splitlines()
                raise ValueError(f"{self.tool} {self.install}: {said[-1] if said else 'no answer'}")
            out += (a.rstrip("\n") for a in answers)
        return out

    def spelling(self, code):
        """code as the runtime writes it: the market rules' spelling (a futures product's letters in
        its exchange's case: zsSR501, sqau2406), else plain_spelling. The bar store is read by that
        spelling: a code spelt otherwise would be one the runtime never asks for."""
        a = self.ask([f"code {code}"])[0]
        return a if a not in ("?", "") and not a.startswith("!") else plain_spelling(code)

    def day(self, code, ymd, known):
        """(runs, life) of code on the China date ymd, kept in known ({YYYYMMDD: (runs, life)} of the
        code), with those of the dates after it: runs ((first, last, trading day), ...) the
        minute ends (minutes after the date's midnight) that are trading minutes of the code, with
        the trading day each belongs to (a code no rule entry matches trades the stock sessions of
        its own day, unless it is a futures code); life (listing day, last trading day) of the
        dated futures contract the code names at that date, None when the rules give it no dates,
        0 for any other code."""
        got = known.get(ymd)
        if got is not None:
            return got
        # The dates after it are asked with it: rows mostly come in time order, and one exchange of
        # questions and answers costs as much as working out many.
        start = datetime.date(ymd // 10000, ymd // 100 % 100, ymd % 100)
        dates = [int(d.strftime("%Y%m%d")) for d in (start + datetime.timedelta(days=i) for i in range(AHEAD))]
        dates = [d for d in dates if d == ymd or d not in known]
        futures = code[:2].lower() in FUTURES_MARKETS
        answers = self.ask([f"{q} {code} {d}" for d in dates for q in (("minutes", "life") if futures else ("minutes",))])
        if any(a.startswith("!") for a in answers):
            raise ValueError(next(a for a in answers if a.startswith("!"))[1:].strip())
        step = 2 if futures else 1
        for i, d in enumerate(dates):
            minutes = answers[i * step]
            if minutes == "?":
                runs = () if futures else tuple((first, last, d) for first, last in STOCK_RUNS)
            else:
                runs = []
                for run in minutes.split() if minutes != "-" else ():
                    span, day = run.split("=")
                    a, b = (int(x[:2]) * 60 + int(x[2:]) for x in span.split("-"))
                    runs.append((a, b, int(day)))
                runs = tuple(runs)
                if len(self.kept) > 4096:
                    self.kept.clear()
                runs = self.kept.setdefault(runs, runs)
            life = answers[i * step + 1] if futures else "-"
            life = 0 if life == "-" else tuple(int(w) for w in life.split()) if life != "?" else None
            known[d] = (runs, life)
        return known[ymd]

    def life_in_decade(self, code, ymd):
        """The life of the contract code names in the decade of the date ymd: a code with one digit
        of its year (zsSR409) names one contract each decade, and a minute outside the life of the
        contract the rules read at its date is quoted with the contract of its own decade (a 2019
        minute of zsSR409 with the 2014 contract's dates)."""
        digits = re.fullmatch(r"[A-Za-z]+(\d+)", code)
        if not digits or len(digits.group(1)) != 3:
            return self.day(code, ymd, {})[1]
        year = ymd // 100000 * 10 + int(digits.group(1)[0])
        return self.day(code, year * 10000 + int(digits.group(1)[1:]) * 100 + 1, {})[1]

    def references(self, questions):
        """The reference price of each (code, previous close as the runtime reads it, its trading
        day, the trading day): the previous close at the security's tick taken through the ex-rights
        records; ValueError naming a question without one."""
        answers = self.ask([f"{code} {close!r} {prev} {day}" for code, close, prev, day in questions])
        for a in answers:
            if a.startswith("!"):
                raise ValueError(a[1:].strip())
        return [float(a) for a in answers]


def first_bad_byte(path):
    """(line, byte) of the first byte of the file at path that is not UTF-8; None when there is none."""
    line, rest, start = 1, b"", True
    with open(path, "rb") as f:
        while True:
            chunk = f.read(1 << 20)
            data = rest + chunk
            if start and data.startswith(codecs.BOM_UTF8):
                data = data[len(codecs.BOM_UTF8):]
            start = False
            cut = data.rfind(b"\n") + 1 if chunk else len(data)  # whole lines: a character never split
            piece, rest = data[:cut], data[cut:]
            try:
                piece.decode("utf-8")
            except UnicodeDecodeError as e:
                return line + piece.count(b"\n", 0, e.start), piece[e.start]
            line += piece.count(b"\n")
            if not chunk:
                return None


def field_count_fault(got, header):
    return f"{got} fields where the header has {len(header)}" + (
        " (a decimal comma, as in 470,5? write 470.5)" if got > len(header) else "")


def row_fault(path, line, row, columns, stock_sessions):
    """Why the row (its fields) of path:line is refused, by the checks of the rows one by one (the
    quick checks of Load.read_rows find that one fails; this names which); None when none does."""
    code, text = row[columns["code"]].strip(), row[columns["time"]]
    if len(code) < 3 or not code[:2].isalpha():
        return f"{path}:{line}: code {code!r} has no market prefix (sh600000)"
    if "\0" in code:
        return f"{path}:{line}: code {code!r} holds a NUL byte: the runtime would never read it"
    try:
        end = minute_end(text)
        if stock_sessions:
            if code[:2].lower() in FUTURES_MARKETS:
                return (f"{path}:{line}: {code} is a futures code: its sessions and trading days come from "
                        "the market rules (give --install INSTALL_DIR)")
            if end.hour * 60 + end.minute not in STOCK_MINUTES:
                return f"{path}:{line}: {text} is not the end of a trading minute (09:31-11:30, 13:01-15:00)"
        prices = [finite(row, columns, k) for k in ("open", "high", "low", "close")]
        if min(prices) <= 0 or prices[2] > min(prices) or prices[1] < max(prices):
            return f"{path}:{line}: prices must be positive with low <= open, close <= high"
        finite(row, columns, "volume")
        finite(row, columns, "money")
    except ValueError as e:
        return f"{path}:{line}: {e}"
    return None


def finite(row, columns, key):
    """The number of column key; ValueError naming it when it is none or not finite ("inf", "nan")."""
    v = float(row[columns[key]])
    if not math.isfinite(v):
        raise ValueError(f"{key} {row[columns[key]].strip()!r} is no finite number")
    return v


def sqlite_temp_dir():
    """The directory of SQLite's temporary files, by SQLite's own rule: the first of SQLITE_TMPDIR,
    TMPDIR, /var/tmp, /usr/tmp and /tmp that is a directory this process can write in, else the current
    directory."""
    for d in (os.environ.get("SQLITE_TMPDIR"), os.environ.get("TMPDIR"), "/var/tmp", "/usr/tmp", "/tmp"):
        if d and os.path.isdir(d) and os.access(d, os.W_OK | os.X_OK):
            return d
    return "."


def shares_disk(con, directory):
    """Whether directory lies on the file system of the store con has open (True when either cannot be
    looked at)."""
    store = next(row[2] for row in con.execute("PRAGMA database_list") if row[1] == "main")
    try:
        return os.stat(store).st_dev == os.stat(directory).st_dev
    except OSError:
        return True


def temporary_room(e, what, store_too=False):
    """e, or when it is SQLite's "database or disk is full" the same naming the room of SQLite's
    temporary files, which do what with the rows out of their code's time order (with store_too: the
    store's disk, or that room)."""
    if getattr(e, "sqlite_errorname", "") != "SQLITE_FULL":
        return e
    where = ": the store's disk, or" if store_too else " in"
    return sqlite3.OperationalError(
        f"database or disk is full{where} SQLite's temporary directory {sqlite_temp_dir()} (its temporary files "
        f"{what}; SQLITE_TMPDIR names a directory with more room)")


class Chain:
    """A code's minutes as one load writes them. For a code the store holds no minute of when the
    load first meets it (fresh), whose rows come in time order (a file sorted by code and time, or
    by time within each code), each row's pre_close and the daily bars are worked out as the rows
    are read; for any other code they are worked out from the store once every row is in
    (Load.rebuild)."""

    __slots__ = ("code", "fresh", "ordered", "by_date", "latest", "ymd", "first", "last", "day", "life", "last_t",
                 "close", "trading_day", "days", "sums", "first_t", "first_pre", "asked")

    def __init__(self, code, fresh):
        self.code, self.fresh, self.ordered = code, fresh, fresh
        self.by_date = {}  # {YYYYMMDD: (runs, life)} as Rules.day answers them (with --install)
        self.latest = 0  # the latest date asked
        self.restart()

    # The run of the last row (ymd, first, last, day, life); the previous minute's end, close and
    # trading day (0: none yet); flat arrays, a few bytes a day, so that years of minutes of many
    # contracts keep the memory flat: days the trading days in order, sums 7 a day (open, close,
    # low, high, volume, money, pre_close or -1 - its question), by question the day's first minute
    # first_t and its pre_close first_pre, and asked 3 by question (the previous close as the runtime
    # reads it, its trading day, the day).
    def restart(self):
        """Forgets the minutes stepped through: the next step is the code's first."""
        self.ymd, self.first, self.last, self.day, self.life = 0, 1, 0, 0, 0
        self.last_t = -1 << 62
        self.close, self.trading_day = 0.0, 0
        self.days, self.sums = array.array("l"), array.array("d")
        self.first_t, self.first_pre, self.asked = array.array("q"), array.array("d"), array.array("d")

    def step(self, t, o, c, l, h, volume, money, day, asks):
        """The pre_close of the minute ending at t, the code's next in time, with its daily bar's
        figures added (asks: the day's reference is the market rules' answer, asked at the end)."""
        previous = self.trading_day
        self.trading_day = day
        if previous == day:
            pre = self.close
            self.close = c
            sums = self.sums
            n = len(sums) - 7
            sums[n + 1] = c
            if l < sums[n + 2]:
                sums[n + 2] = l
            if h > sums[n + 3]:
                sums[n + 3] = h
            sums[n + 4] += volume
            sums[n + 5] += money
            return pre
        life = self.life
        if not previous or (life and previous < life[0]):
            pre = day_pre = o  # the contract's first bar: an earlier one's close is no reference
        else:
            pre = day_pre = self.close
            if asks:
                day_pre = -1 - len(self.first_t)
                self.first_t.append(t)
                self.first_pre.append(pre)
                self.asked.extend((f32(pre), previous, day))
        self.close = c
        self.days.append(day)
        self.sums.extend((o, c, l, h, volume, money, day_pre))
        return pre


def trading_run(chain, rules, ymd, k):
    """The trading day of the code's minute ending k minutes after the midnight of ymd (0: none),
    the chain's run and life set to that minute's."""
    got = chain.by_date.get(ymd)
    if got is None:
        # Rows in time order pass the dates kept: those go when the rows move past them all. Rows in
        # any other order keep every date asked, so that each is asked once.
        if ymd > chain.latest:
            chain.latest = ymd
            if len(chain.by_date) > 2 * AHEAD:
                chain.by_date.clear()
        got = rules.day(chain.code, ymd, chain.by_date)
    chain.ymd, chain.life = ymd, got[1]
    for first, last, day in got[0]:
        if first <= k <= last:
            chain.first, chain.last, chain.day = first, last, day
            return day
    chain.first, chain.last, chain.day = 1, 0, 0
    return 0


class Progress:
    """The rows read and the rows a second on standard error, at most once a second, when it is a
    terminal; nothing otherwise."""

    def __init__(self):
        try:
            self.out = sys.stderr if sys.stderr.isatty() else None
        except (AttributeError, ValueError):
            self.out = None
        self.began = self.shown = time.monotonic()
        self.rows = 0
        self.open = False  # a count shown, its line not ended

    def add(self, rows):
        self.rows += rows
        if self.out:
            now = time.monotonic()
            if now - self.shown >= 1:
                self.shown, self.open = now, True
                self.show(now, "")

    def show(self, now, end):
        self.out.write(f"\rbars_from_csv: {self.rows} rows read, {self.rows / max(now - self.began, 1e-3):.0f} "
                       f"rows a second{end}")
        self.out.flush()

    def done(self, codes):
        """The last count, as the pre_close chains and daily bars of the codes are worked out."""
        if self.out:
            self.show(time.monotonic(), f"; pre_close and daily bars of {codes} code(s)\n")
            self.open = False

    def end(self):
        """Ends the line of the count shown, before a refusal is written."""
        if self.open:
            self.out.write("\n")
            self.open = False


class Load:
    """One run of the tool over a store: the rows of the files written in one transaction, each
    checked as it is read; then each code's pre_close chain and daily bars."""

    def __init__(self, con, rules, install):
        self.con, self.rules, self.install = con, rules, install
        self.paths = []
        self.chains = {}  # {code as the runtime writes it: its Chain}
        self.spelt = {}  # {code as written: its Chain}
        self.dates = {}  # {date text: (its midnight, YYYYMMDD)}
        self.clocks = {}  # {clock text: the minute end in minutes after midnight}
        self.inserts, self.inserted = [], []  # rows of fresh codes, (line, time text) of each
        self.upserts, self.upserted = [], []  # rows of codes the store held, pre_close their mark
        self.progress = Progress()
        # Rows out of their code's time order: (code, time, open, close, low, high, volume, money,
        # mark of file and line, fresh), held apart in a temporary table (appended to, so that its
        # pages are written once) and written into the store in time order at the end (merge): rows
        # in random order would otherwise each change a page of the store anywhere in it.
        self.staged, self.held = [], 0

    def flush(self):
        """Writes the rows read since the last flush; ValueError naming both lines of a minute given
        twice."""
        con = self.con
        self.progress.add(len(self.inserts) + len(self.upserts) + len(self.staged))
        if self.staged:
            try:  # statements that write SQLite's temporary files alone
                if not self.held:
                    con.execute("CREATE TEMP TABLE staged (code TEXT, time INTEGER, open REAL, close REAL, low REAL, "
                                "high REAL, volume REAL, money REAL, mark INTEGER, fresh INTEGER)")
                con.executemany("INSERT INTO staged VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", self.staged)
            except sqlite3.OperationalError as e:
                raise temporary_room(e, "hold the rows that come after a later minute of their code until the "
                                        "load's end") from None
            self.held += len(self.staged)
            self.staged = []
        if self.inserts:
            con.execute("SAVEPOINT rows")
            try:
                con.executemany(INSERT, self.inserts)
            except sqlite3.IntegrityError:  # a fresh code's minute given twice: which?
                con.execute("ROLLBACK TO rows")
                for row, (line, text) in zip(self.inserts, self.inserted):
                    try:
                        con.execute(INSERT, row)
                    except sqlite3.IntegrityError:
                        self.repeated(row[0], line, text, self.first_line(row[0], row[1]))
                raise
            con.execute("RELEASE rows")
            self.inserts, self.inserted = [], []
        if self.upserts:
            before = con.total_changes
            con.executemany(UPSERT, self.upserts)
            if con.total_changes - before != len(self.upserts):  # one upsert found a row of this load
                for row, (line, text) in zip(self.upserts, self.upserted):
                    (stored,), = con.execute("SELECT pre_close FROM bars WHERE code = ? AND unit = 1 AND time = ?",
                                             row[:2]).fetchall()
                    if stored != row[-1]:
                        self.repeated(row[0], line, text, self.place(int(-stored)))
            self.upserts, self.upserted = [], []

    def merge(self):
        """Writes the rows held apart into the store, in time order; ValueError naming both lines of
        a minute given twice."""
        if not self.held:
            return
        con = self.con
        (kept,), = con.execute("SELECT count(*) FROM staged WHERE NOT fresh").fetchall()
        con.execute("SAVEPOINT merge")
        try:
            con.execute("INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
                        "SELECT code, 1, time, open, close, low, high, volume, money, 0.0 FROM staged "
                        "WHERE fresh ORDER BY code, time")
            before = con.total_changes
            con.execute(UPSERT.replace("VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?)",
                                       "SELECT code, 1, time, open, close, low, high, volume, money, -mark "
                                       "FROM staged WHERE NOT fresh ORDER BY code, time"))
            whole = con.total_changes - before == kept
        except sqlite3.IntegrityError:
            whole = False
        except sqlite3.OperationalError as e:  # the sort writes SQLite's temporary files, the merge the store
            if not shares_disk(con, sqlite_temp_dir()):
                raise temporary_room(e, "sort the rows that came after a later minute of their code",
                                     store_too=True) from None
            raise
        if not whole:
            con.execute("ROLLBACK TO merge")
            self.name_repeat()
        con.execute("RELEASE merge")
        con.execute("DELETE FROM staged")
        self.held = 0

    def name_repeat(self):
        """Raises the ValueError naming the first line held apart that repeats a minute of an
        earlier line, and that line."""
        con = self.con
        con.execute("CREATE INDEX IF NOT EXISTS temp.staged_minute ON staged (code, time, mark)")
        code, t, mark, earlier, stored = con.execute(
            "SELECT s.code, s.time, s.mark, (SELECT min(e.mark) FROM staged e WHERE e.code = s.code AND "
            "e.time = s.time AND e.mark < s.mark) AS earlier, (SELECT b.pre_close FROM bars b "
            "WHERE b.code = s.code AND b.unit = 1 AND b.time = s.time AND (s.fresh OR b.pre_close <= -1)) AS stored "
            "FROM staged s "
            "WHERE earlier IS NOT NULL OR stored IS NOT NULL ORDER BY s.mark LIMIT 1").fetchone()
        if earlier is not None:
            given = self.place(earlier)
        elif stored > -1:  # a row of a code new to the store: its line is looked for
            given = self.first_line(code, t)
        else:
            given = self.place(int(-stored))
        path, line = self.paths[mark // LINES], mark % LINES
        with open(path, encoding="utf-8-sig", newline="") as f:
            reader = csv.reader(f)
            it = [name.lower() for name in next(reader)].index("time")
            text = next(row[it] for row in reader if reader.line_num == line)
        raise ValueError(f"{path}:{line}: {code} {text.strip()} repeats the minute of {given}: "
                         "which row holds the bar?")

    def place(self, mark):
        return f"{self.paths[mark // LINES]}:{mark % LINES}"

    def repeated(self, code, line, text, given):
        raise ValueError(f"{self.paths[-1]}:{line}: {code} {text.strip()} repeats the minute of {given}: "
                         "which row holds the bar?")

    def first_line(self, code, t):
        """"path:line" of the first row read of the code's minute ending at t."""
        for path in self.paths:
            with open(path, encoding="utf-8-sig", newline="") as f:
                reader = csv.reader(f)
                names = [name.lower() for name in next(reader)]
                ic, it = names.index("code"), names.index("time")
                for row in reader:
                    chain = self.spelt.get(row[ic]) if len(row) == len(names) else None
                    if chain and chain.code == code and int(minute_end(row[it]).timestamp()) == t:
                        return f"{path}:{reader.line_num}"
        return "an earlier row"

    def chain_of(self, text):
        """The Chain of the code column's text; None when the text is refused (row_fault names why)."""
        code = text.strip()
        if len(code) < 3 or not code[:2].isalpha() or "\0" in code:
            return None
        code = self.rules.spelling(code) if self.rules else plain_spelling(code)
        chain = self.chains.get(code)
        if chain is None:
            stored = self.con.execute("SELECT 1 FROM bars WHERE code = ? AND unit = 1 LIMIT 1", (code,)).fetchall()
            chain = self.chains[code] = Chain(code, not stored)
        self.spelt[text] = chain
        return chain

    def when(self, text):
        """(midnight, YYYYMMDD, minute end in minutes after midnight) of the time column's text; None
        when it is not read."""
        try:
            end = minute_end(text)
        except ValueError:
            return None
        s = text.strip()
        sp = s.find(" ")
        day = self.dates[s[:sp]] = (int(end.replace(hour=0, minute=0).timestamp()),
                                    end.year * 10000 + end.month * 100 + end.day)
        k = self.clocks[s[sp + 1:]] = end.hour * 60 + end.minute
        return day + (k,)

    def read(self, path):
        """Writes the rows of the CSV file at path, each checked; ValueError naming the file and the
        line of the first refused."""
        self.paths.append(path)
        try:
            with open(path, encoding="utf-8-sig", newline="") as f:
                self.read_rows(path, csv.reader(f), (len(self.paths) - 1) * LINES)
        except UnicodeDecodeError:
            line, byte = first_bad_byte(path) or (0, 0)
            raise ValueError(f"{path}:{line}: not UTF-8 text (byte 0x{byte:02x}): save the file as UTF-8") from None
        self.flush()

    def read_rows(self, path, reader, mark_base):
        names = [name.lower() for name in next(reader, None) or []]
        twice = sorted({name for name in names if name in COLUMNS and names.count(name) > 1})
        if twice:
            raise ValueError(f"{path}: the header names {', '.join(twice)} twice (names are read in any case)")
        missing = [c for c in COLUMNS if c not in names]
        if missing:
            raise ValueError(f"{path}: the header lacks {', '.join(missing)}")
        columns = {c: names.index(c) for c in COLUMNS}
        ic, it, io, ih, il, icl, iv, im = (columns[c] for c in COLUMNS)
        width, install, rules = len(names), self.install, self.rules
        spelt, dates, clocks = self.spelt, self.dates, self.clocks
        inserts, inserted, upserts, upserted = self.inserts, self.inserted, self.upserts, self.upserted
        staged = self.staged
        for row in reader:
            if not row:
                continue  # a blank line
            line = reader.line_num
            try:
                if len(row) != width:
                    raise ValueError(f"{path}:{line}: {field_count_fault(len(row), names)}")
                chain = spelt.get(row[ic]) or self.chain_of(row[ic])
                text = row[it]
                sp = text.find(" ")
                at = dates.get(text[:sp]) if sp > 0 else None
                k = clocks.get(text[sp + 1:])
                if at is None or k is None:
                    at = self.when(text)
                    k = at[2] if at else None
                try:
                    midnight, ymd = at[0], at[1]
                    o, h, l, c = float(row[io]), float(row[ih]), float(row[il]), float(row[icl])
                    v, m = float(row[iv]), float(row[im])
                    s = o + h + l + c + v + m  # not finite when one is not (or, rarely, their sum)
                    quick = chain is not None and s - s == 0 and 0 < l <= o <= h and l <= c <= h and (
                        install is not None or (k in STOCK_MINUTES and chain.code[:2] not in FUTURES_MARKETS))
                except (TypeError, ValueError):
                    quick = False
                if not quick:
                    fault = row_fault(path, line, row, columns, install is None)
                    if fault:
                        raise ValueError(fault)
                if install is None:
                    day = ymd
                elif ymd == chain.ymd and chain.first <= k <= chain.last:
                    day = chain.day  # the run of the code's last row: checked
                else:
                    day = trading_run(chain, rules, ymd, k)
                    code = chain.code
                    if not day:
                        raise ValueError(f"{path}:{line}: {text} is not the end of a trading minute of {code} "
                                         f"(its sessions and trading days in the market rules of {install})")
                    life = chain.life
                    if life != 0 and not (life and life[0] <= day <= life[1]):
                        chain.ymd = 0  # not the run of a row taken
                        self.outside_life(path, line, code, text, ymd, day, life)
            except ValueError:
                self.flush()  # a minute given twice before this line is named first
                self.merge()
                raise
            t = midnight + 60 * k
            if t <= chain.last_t:  # out of the code's time order: held apart, written in order at the end
                if chain.ordered:
                    chain.ordered = False  # its chain worked out from the store at the end
                    chain.days = chain.sums = chain.first_t = chain.first_pre = chain.asked = None
                staged.append((chain.code, t, o, c, l, h, v, m, mark_base + line, chain.fresh))
            elif chain.fresh:
                chain.last_t = t
                pre = chain.step(t, o, c, l, h, v, m, day, rules is not None) if chain.ordered else 0.0
                inserts.append((chain.code, t, o, c, l, h, v, m, pre))
                inserted.append((line, text))
            else:
                chain.last_t = t
                upserts.append((chain.code, t, o, c, l, h, v, m, -float(mark_base + line)))
                upserted.append((line, text))
            if len(inserts) + len(upserts) + len(staged) >= BATCH:
                self.flush()
                inserts, inserted, upserts, upserted = self.inserts, self.inserted, self.upserts, self.upserted
                staged = self.staged

    def outside_life(self, path, line, code, text, ymd, day, life):
        where = f"{path}:{line}: {code} {text.strip()} (trading day {ymd_text(day)})"
        if life is None:
            raise ValueError(f"{where}: the market rules of {self.install} know no contract {code} then")
        life = self.rules.life_in_decade(code, ymd) or life
        raise ValueError(f"{where} is outside the contract's life in the market rules of {self.install}: "
                         f"listed {ymd_text(life[0])}, last trading day {ymd_text(life[1])}")

    def finish(self, chain, store):
        """Completes the code's pre_close chain and writes its daily bars: a chain not read in time
        order is worked out again from the store first."""
        if not chain.ordered:
            self.rebuild(chain, store)
        con, code, asked = self.con, chain.code, chain.asked
        answers = self.rules.references([(code, asked[i], int(asked[i + 1]), int(asked[i + 2]))
                                         for i in range(0, len(asked), 3)]) if asked else []
        con.executemany("UPDATE bars SET pre_close = ? WHERE code = ? AND unit = 1 AND time = ?",
                        [(a, code, t) for a, t, pre in zip(answers, chain.first_t, chain.first_pre) if a != pre])
        sums = chain.sums
        self.write_days(code, ((day, sums[7 * i:7 * i + 7]) for i, day in enumerate(chain.days)), answers)
        chain.restart()  # its days written: what they took is let go before the next code's

    def write_days(self, code, days, answers):
        """Writes the daily bars days, (trading day, (open, close, low, high, volume, money,
        pre_close or -1 - the number of its answer)) in order."""
        self.con.executemany(
            "INSERT OR REPLACE INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
            "VALUES (?, 2, ?, ?, ?, ?, ?, ?, ?, ?)",
            ((code, china_midnight(day), o, c, l, h, volume, money, pre if pre >= 0 else answers[int(-1 - pre)])
             for day, (o, c, l, h, volume, money, pre) in days))

    def rebuild(self, chain, store):
        """Runs every minute bar of the code the store holds through the chain (Chain.step) in time
        order, a batch at a time: each pre_close that differs from the stored one is written, and the
        chain holds the daily bars and the questions of the days' first minutes, as after a load in
        time order (their stored pre_close kept as first_pre, for finish)."""
        con, rules, code = self.con, self.rules, chain.code
        chain.restart()
        asks = rules is not None
        ymds = {}  # {days since 1970 in China time: YYYYMMDD}
        after = -1 << 62
        while True:
            rows = con.execute("SELECT time, open, close, low, high, volume, money, pre_close FROM bars "
                               "WHERE code = ? AND unit = 1 AND time > ? ORDER BY time LIMIT 8192",
                               (code, after)).fetchall()
            if not rows:
                break
            after = rows[-1][0]
            updates = []
            for t, o, c, l, h, volume, money, stored in rows:
                n, k = divmod(t + 28800, 86400)
                ymd = ymds.get(n)
                if ymd is None:
                    ymd = ymds[n] = int(datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y%m%d"))
                if asks:
                    day = trading_run(chain, rules, ymd, k // 60)
                    if not day:
                        raise ValueError(f"{store}: the stored minute {code} "
                                         f"{datetime.datetime.fromtimestamp(t, CHINA):%Y-%m-%d %H:%M} is not "
                                         f"a trading minute in the market rules of {self.install}")
                else:
                    day = ymd
                questions = len(chain.first_t)
                pre = chain.step(t, o, c, l, h, volume, money, day, asks)
                if len(chain.first_t) != questions:
                    chain.first_pre[-1] = stored  # the day's reference replaces it in finish
                elif pre != stored:
                    updates.append((pre, code, t))
            con.executemany("UPDATE bars SET pre_close = ? WHERE code = ? AND unit = 1 AND time = ?", updates)


class LeftToMend(Exception):
    """A failed load whose journal could not be rolled back: the store holds part of the load until
    the next load rolls it back."""


def load(store, paths, install=None, tool=None):
    made = not os.path.exists(store)
    try:
        return load_into(store, paths, install, tool)
    except BaseException as e:
        if made:  # the store this run made: nothing of it stays
            for leftover in (store, store + "-journal"):
                if os.path.exists(leftover):
                    os.remove(leftover)
        elif not rolled_back(store):
            raise LeftToMend(e) from e
        raise


def rolled_back(store):
    """Rolls back what a failed load left in the store: a write that fails as the cache spills pages
    into the store (a full disk) leaves SQLite unable to roll back in place, the store changed beside
    its journal, which only the next read of a writer rolls back (a run, which reads only, refuses
    the store until then). False when that read fails with the journal still there."""
    try:
        con = sqlite3.connect(store)
        try:
            con.execute("PRAGMA schema_version").fetchall()
        finally:
            con.close()
    except sqlite3.Error:
        return not os.path.exists(store + "-journal")
    return True


def load_into(store, paths, install, tool):
    rules = Rules(tool, install) if install else None
    try:
        con = sqlite3.connect(store, isolation_level=None)
        try:
            con.execute("BEGIN")  # one transaction: all rows or none
            try:
                con.execute(SCHEMA)
                run = Load(con, rules, install)
                try:
                    for path in paths:
                        run.read(path)
                    run.merge()
                except BaseException:
                    run.progress.end()
                    raise
                run.progress.done(len(run.chains))
                for code in sorted(run.chains):
                    run.finish(run.chains[code], store)
                con.execute("COMMIT")
            except BaseException:
                # SQLite rolls the whole transaction back itself on some faults (a full disk): the
                # fault is what is reported, not a rollback with nothing to roll back.
                if con.in_transaction:
                    con.execute("ROLLBACK")
                raise
        finally:
            con.close()
    finally:
        if rules:
            rules.close()
    return set(run.chains)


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
    except LeftToMend as e:
        print(f"bars_from_csv: {args[0]}: {e}; the store holds part of this load beside its journal: a run "
              "refuses it until this tool runs on it again, which rolls that part back first", file=sys.stderr)
        return 1
    except sqlite3.Error as e:  # its text names no file ("database or disk is full")
        print(f"bars_from_csv: {args[0]}: {e}; nothing written", file=sys.stderr)
        return 1
    except (OSError, ValueError, subprocess.SubprocessError) as e:
        print(f"bars_from_csv: {e}; nothing written", file=sys.stderr)
        return 1
    print(f"bars_from_csv: {len(codes)} code(s) loaded into {args[0]}: {' '.join(sorted(codes))}"
          + (f" (previous closes as the market rules of {install} give them)" if install else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
