#!/usr/bin/python3
"""Generate the sample bar store (a SQLite file) for the data-center stand-in.

Writes one database with the table `bars` (format in sample/README.md):
  - daily bars of every sample stock, fund and index from 2022-01-04 to 2024-12-31, one per
    trading day of the sample calendar from the security's listing day on, none on the days a
    security is suspended (from the status events of gen_marketrule.py);
  - one-minute bars of the same securities from 2024-01-02 to 2024-06-28 (240 a day, stamped at
    their end: 09:31-11:30 and 13:01-15:00 China time); on those days the daily bar is the
    aggregate of the day's minutes (open, close, low, high, volume, money);
  - the table `ticks`: 3-second ticks of TICK_CODES on TICK_DAYS (see ticks());
  - the table `factors`: the price adjustment factors of the sample ex-rights records (factors());
  - a futures set: gold contract sqau2406 and its continuous codes, one-minute bars of night and
    day sessions and daily bars by trading day (FUTURES_SERIES, futures_bars()).

The output is a pure function of this file and gen_marketrule.py: prices come from a seeded
Mersenne Twister per security, no clock, zone or locale is read.

Usage: gen_bars.py --out FILE
       gen_bars.py --check FILE   regenerate into a temporary file; fail when FILE differs
"""

import argparse
import datetime
import fractions
import math
import os
import random
import sqlite3
import struct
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
TICK_CODES = ("sh600000", "sh600519", "sz000001", "sz000858")
TICK_DAYS = (datetime.date(2024, 1, 2), datetime.date(2024, 1, 3), datetime.date(2024, 1, 4))
# Two stock-days whose call-auction window does not start with the opening price: on the first
# the match is published three ticks late (the first window ticks keep open 0), on the second only
# at the first tick of continuous trading (every tick of 09:25-09:30 has open 0).
LATE_OPEN = {("sz000001", datetime.date(2024, 1, 3)): 3, ("sz000858", datetime.date(2024, 1, 4)): 101}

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


def f32(x):
    """x as the store's 4-byte float hands it over (a bar's close and pre_close in DCBarAns)."""
    return struct.unpack("f", struct.pack("f", x))[0]


def ticks_of(price, places):
    """A price (the store's 4-byte float of it) at the nearest tick of 10^-places yuan, as
    exrights::TicksOf (include/marketrule/ExRights.cpp) takes a bar's price."""
    return math.floor(f32(price) * 10.0 ** places + 0.5)


def exact_ratio(x):
    """The decimal a stored double reads as, exactly: its shortest round-trip text (repr), as the
    ex-rights arithmetic takes a record's ratio (3.3333333333333335 for 10/3)."""
    return fractions.Fraction(repr(float(x)))


def ex_reference(prev, entry, places):
    """The ex-rights reference price of a security whose previous close is prev on the ex-date of
    the XRXD entry (symbol, date, type, bonus/10, cash/10, rights/10, rights price): (prev - cash/10
    + rights price x rights/10) / (1 + bonus/10 + rights/10) from the previous close at the tick,
    in exact arithmetic over the ratios as recorded, rounded half up to the tick. The day's bars
    start from it and it is the day's pre_close, so a holder credited the dividend and bonus shares
    on that day keeps the value of the previous close. The figure of exrights::ReferenceTicks
    (include/marketrule/ExRights.cpp), which the trade stand-in and the Python current-data and
    price-limit functions use; a test holds the two equal on every ex-date of the sample
    (standins/fillworks/tests/exchange_rules_test.cpp)."""
    _, _, _, bonus, cash, rights, rights_price = entry
    scale = 10 ** places
    b, c, r = exact_ratio(bonus), exact_ratio(cash), exact_ratio(rights)
    ref = (ticks_of(prev, places) - c / 10 * scale + int(rights_price) * r / 10 * scale) / (1 + b / 10 + r / 10)
    return math.floor(ref + fractions.Fraction(1, 2)) / scale


def day_limits(pre_close, pct, places):
    """The (lower, upper) price limits of a day whose reference price is pre_close under a pct %
    limit, as the market-rule library computes them (RoundToTick in
    marketrule/queries/rules_queries.cpp, from the reference at the tick in 1e-5 yuan as the trade
    stand-in and the Python functions hand it over): the reference times the limit's factor,
    cut to 1e-5 yuan, rounded half up to the price tick."""
    ref = ticks_of(pre_close, places) * 10 ** (5 - places)
    tick = 10 ** (5 - places)

    def at(factor):
        v = int(float(ref) * float(factor) / 100000.0)
        return (v + tick // 2) // tick * tick / 100000.0

    return at(int((1 - pct / 100) * 100000)), at(int((pct / 100 + 1) * 100000))


def ex_entries(code):
    """The XRXD entries of code by YYYYMMDD ex-date."""
    return {e[1]: e for e in mr.XRXD if e[0] == code}


def security_bars(code, kind, listed, days):
    """(unit, time, open, close, low, high, volume, money, pre_close) rows of one security. On an
    ex-rights day (gen_marketrule.XRXD) the previous close gives way to the ex-rights reference
    price (ex_reference): the day's bars, its pre_close and its price limits start from it; an
    ex-date on which the security is suspended adjusts the previous close of its next bar."""
    rng = random.Random(int("".join(ch for ch in code if ch.isdigit())) * 1000003 + 17)
    places = 3 if kind == "etf" else 2
    prev = mr.sample_price(code) / 1e5
    lots = 100.0 if kind != "index" else 10000.0
    spans = suspended_days(code)
    ex = ex_entries(code)
    rows = []
    pending = []  # ex-rights entries since the last bar (one dated on a suspended day waits)
    for day in days:
        d = ymd(day)
        if d < listed:
            continue
        if d in ex and rows:
            pending.append(ex[d])
        if any(a <= d < b for a, b in spans):
            continue
        for entry in pending:
            prev = ex_reference(prev, entry, places)
        pending = []
        # Every price of the day within the day's limits as the market rules compute them (a
        # security under special treatment has narrower ones); a security without limits (an
        # index) moves at most 10 % a day.
        pct = mr.limit_percent(code, kind, d)
        if pct:
            lo_lim, hi_lim = day_limits(round(prev, places), pct, places)
        else:
            lo_lim, hi_lim = prev * 0.9, prev * 1.1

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


# The futures set: gold (sqau, market rule 沪金, tick 0.02 yuan, 1000 g a lot, sessions
# 21:00-02:30, 09:00-10:15, 10:30-11:30, 13:30-15:00) over FUTURES_FIRST to FUTURES_LAST, trading
# days of the sample calendar: the dated contract sqau2406 and the product's continuous codes as
# the market rules register them, sqaul8 (主连: the main contract, sqau2406 throughout, so the same
# rows), sqaul7 (次连) and sqaul9 (指数) with series of their own. A trading day's minutes are its
# night session (the evening before, when that evening trades) and its day session: 555 minutes,
# 225 on a day without a night session (after the Friday before the New Year holiday).
FUTURES_FIRST = datetime.date(2023, 12, 25)
FUTURES_LAST = datetime.date(2024, 1, 31)
FUTURES_SERIES = (("sqau2406", 478.00, 1), ("sqaul8", 478.00, 1), ("sqaul7", 481.50, 2), ("sqaul9", 476.80, 3))
FUTURES_TICK = 0.02
FUTURES_LOT = 1000.0
FUTURES_DAY = ((9 * 60, 75), (10 * 60 + 30, 60), (13 * 60 + 30, 90))  # (begin in minutes, count)
FUTURES_NIGHT = (21 * 60, 330)  # 21:00 to 02:30 the next calendar day


def night_before(day, closed):
    """The calendar day whose evening session belongs to the trading day day, or None: the trading
    day before it, when the weekday after that one trades (no evening session before a closed
    weekday)."""
    prev = day - datetime.timedelta(days=1)
    while prev in closed:
        prev -= datetime.timedelta(days=1)
    following = prev + datetime.timedelta(days=1)
    while following.weekday() >= 5:
        following += datetime.timedelta(days=1)
    return prev if following not in closed else None


def futures_minute_stamps(day, closed):
    """Minute-bar end times of the futures trading day day: its night session, then its day."""
    out = []
    evening = night_before(day, closed)
    if evening is not None:
        base = mr.china_midnight(ymd(evening))
        out += [base + (FUTURES_NIGHT[0] + k + 1) * 60 for k in range(FUTURES_NIGHT[1])]
    base = mr.china_midnight(ymd(day))
    for start, n in FUTURES_DAY:
        out += [base + (start + k + 1) * 60 for k in range(n)]
    return out


def futures_bars(seed, first_close):
    """(unit, time, open, close, low, high, volume, money, pre_close) rows of one futures series:
    one-minute bars and a daily bar per trading day (at its 00:00 China time, the aggregate of the
    night and day minutes); every price on the tick, within 5 % of the day's pre_close (the
    previous trading day's last close; the store holds no settlement price)."""
    rng = random.Random(seed * 1000003 + 4242)
    closed = set(mr.non_trading_days(FUTURES_FIRST.year - 1, FUTURES_LAST.year + 1))

    def on_tick(x):
        return round(round(x / FUTURES_TICK) * FUTURES_TICK, 2)

    prev, rows = first_close, []
    d = FUTURES_FIRST
    while d <= FUTURES_LAST:
        if d not in closed:
            lo_lim, hi_lim = prev * 0.95, prev * 1.05

            def clamp(x):
                return on_tick(min(max(x, lo_lim), hi_lim))

            px, mins = clamp(prev * (1 + rng.gauss(0, 0.002))), []
            for t in futures_minute_stamps(d, closed):
                o = px
                c = clamp(o * (1 + rng.gauss(0, 0.0004)))
                h = clamp(max(o, c) + FUTURES_TICK * int(abs(rng.gauss(0, 1.5))))
                low = clamp(min(o, c) - FUTURES_TICK * int(abs(rng.gauss(0, 1.5))))
                v = float(int(rng.uniform(20, 900)))
                m = round(v * FUTURES_LOT * (o + c + h + low) / 4, 2)
                mins.append((UNIT_MINUTE, t, o, c, low, h, v, m, mins[-1][3] if mins else prev))
                px = c
            rows += mins
            rows.append((UNIT_DAY, mr.china_midnight(ymd(d)), mins[0][2], mins[-1][3], min(r[4] for r in mins),
                         max(r[5] for r in mins), sum(r[6] for r in mins), round(sum(r[7] for r in mins), 2), prev))
            prev = mins[-1][3]
        d += datetime.timedelta(days=1)
    return rows


TICK_SCHEMA = (
    "CREATE TABLE ticks (code TEXT NOT NULL, time INTEGER NOT NULL, open REAL NOT NULL, "
    "current REAL NOT NULL, high REAL NOT NULL, low REAL NOT NULL, volume REAL NOT NULL, "
    "money REAL NOT NULL, "
    + "".join("%s%d_%s REAL NOT NULL, " % (side, k, f) for side in "ab" for f in "vp" for k in range(1, 6))
    + "status INTEGER NOT NULL DEFAULT 0, num_trades REAL NOT NULL DEFAULT 0, "
    "PRIMARY KEY (code, time)) WITHOUT ROWID"
)
TICK_COLUMNS = ["code", "time", "open", "current", "high", "low", "volume", "money"] + [
    "%s%d_%s" % (side, k, f) for side in "ab" for f in "vp" for k in range(1, 6)] + ["status", "num_trades"]


def day_ticks(code, day, minutes, pre_close, places):
    """Tick rows (without the code) of one stock-day, every 3 seconds from 09:15:00 to 11:30:00
    and from 13:00:03 to 15:00:00, built from the day's 240 minute rows so that they agree: the
    tick at a minute's end carries the minute's close and the day's running volume and money
    (the sums of the minutes so far, the first minute holding the 09:25 match), the ticks of a
    minute reach its high and low, and the day's high and low are those of its minutes. Before the
    09:25 match open, high, low, volume and money are 0 and current is the indicative price."""
    rng = random.Random(int("".join(ch for ch in code if ch.isdigit())) * 7919 + day.toordinal())
    tick = 10 ** -places
    base = mr.china_midnight(ymd(day)) * 1000
    day_open = minutes[0][2]
    late = LATE_OPEN.get((code, day), 0)
    first_v, first_m = minutes[0][6], minutes[0][7]
    match_v = float(int(first_v * 0.3 / 100) * 100)
    match_m = round(match_v * day_open, 2)
    rows, trades = [], 0.0
    state = {"high": 0.0, "low": 0.0}

    def book(px, vol_seed):
        asks = [round(px + tick * (k + 1), places) for k in range(5)]
        bids = [round(px - tick * k, places) for k in range(5)]
        av = [float((vol_seed * (k + 3) % 97 + 1) * 100) for k in range(5)]
        bv = [float((vol_seed * (k + 5) % 89 + 1) * 100) for k in range(5)]
        return av + asks + bv + bids

    def emit(ms, opened, px, vol, money):
        if opened:
            state["high"] = max(state["high"], px) if state["high"] else px
            state["low"] = min(state["low"], px) if state["low"] else px
        seed = len(rows) * 31 + int(px * 100)
        rows.append((base + ms, day_open if opened and len(rows) >= first_open_row[0] else 0.0, px,
                     state["high"] if opened else 0.0, state["low"] if opened else 0.0,
                     vol, money) + tuple(book(px, seed)) + (0, trades))

    # 09:15:00 to 09:30:00: the call auction (indicative price until the 09:25 match).
    match_row = (25 - 15) * 20
    first_open_row = [match_row + late]
    for k in range(301):
        ms = (9 * 3600 + 15 * 60 + 3 * k) * 1000
        if k < match_row:
            px = round(pre_close + (day_open - pre_close) * k / match_row + rng.choice((-1, 0, 1)) * tick, places)
            emit(ms, False, px, 0.0, 0.0)
        else:
            if k == match_row:
                trades = float(int(match_v / 100 // 7) + 1)
            emit(ms, True, day_open, match_v, match_m)
    # Continuous trading: 20 ticks a minute, the last at the minute's end.
    vol, money = match_v, match_m
    prev_v, prev_m = 0.0, 0.0
    for i, (_, t, o, c, low, h, v, m, _) in enumerate(minutes):
        start_ms = (t - 60) * 1000 - base
        v_from = match_v if i == 0 else prev_v
        m_from = match_m if i == 0 else prev_m
        v_to, m_to = prev_v + v, round(prev_m + m, 2)
        for k in range(20):
            f = (k + 1) / 20.0
            if k == 5:
                px = h
            elif k == 12:
                px = low
            else:
                px = round(o + (c - o) * f, places)
            vol = float(int((v_from + (v_to - v_from) * f) / 100) * 100) if k < 19 else v_to
            money = round(m_from + (m_to - m_from) * f, 2) if k < 19 else m_to
            trades += 1.0 + (k % 3)
            emit(start_ms + 3000 * (k + 1), True, px, vol, money)
        prev_v, prev_m = v_to, m_to
    return rows


def ticks(rows_of):
    """Tick rows of TICK_CODES on TICK_DAYS; rows_of(code) gives the security's bar rows."""
    out = []
    for code, _, _, _, kind, _, _, _ in mr.UNIVERSE:
        if code not in TICK_CODES:
            continue
        places = 3 if kind == "etf" else 2
        rows = rows_of(code)
        for day in TICK_DAYS:
            lo, hi = mr.china_midnight(ymd(day)), mr.china_midnight(ymd(day)) + 86400
            minutes = [r for r in rows if r[0] == UNIT_MINUTE and lo <= r[1] < hi]
            daily = [r for r in rows if r[0] == UNIT_DAY and r[1] == lo]
            if len(minutes) != 240 or not daily:
                continue
            out += [(code,) + t for t in day_ticks(code, day, minutes, daily[0][8], places)]
    return out


FACTOR_SCHEMA = ("CREATE TABLE factors (code TEXT NOT NULL, time INTEGER NOT NULL, factor REAL NOT NULL, "
                 "PRIMARY KEY (code, time)) WITHOUT ROWID")


def factors(code, rows, places):
    """(time, factor) rows of code: on each ex-rights day of the sample records (gen_marketrule.XRXD)
    that the store's daily bars cover, the product of the ratios of the previous close to the
    ex-rights reference price (ex_reference: the price the day's bars start from, its pre_close)
    up to that day. Prices of a day times its factor (the last row at or before it, 1 before the
    first) are backward-adjusted."""
    closes = sorted((r[1], r[3]) for r in rows if r[0] == UNIT_DAY)
    out, factor = [], 1.0
    for entry in sorted(e for e in mr.XRXD if e[0] == code):
        day = mr.china_midnight(entry[1])
        before = [c for t, c in closes if t < day]
        if not before or not any(t == day for t, _ in closes):
            continue
        prev = before[-1]
        factor *= prev / ex_reference(prev, entry, places)
        out.append((day, round(factor, 8)))
    return out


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
        con.execute(TICK_SCHEMA)
        con.execute(FACTOR_SCHEMA)
        days = trading_days()
        kept = {}
        for code, _, _, listed, kind, _, _, _ in mr.UNIVERSE:
            if code in mr.DELISTED_ON and mr.DELISTED_ON[code] <= ymd(FIRST_DAY):
                continue
            rows = security_bars(code, kind, listed, days)
            if code in TICK_CODES:
                kept[code] = rows
            con.executemany("INSERT INTO factors (code, time, factor) VALUES (?, ?, ?)",
                            ((code,) + f for f in factors(code, rows, 3 if kind == "etf" else 2)))
            con.executemany(
                "INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, "
                "pre_close) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                ((code,) + r for r in rows))
        for code, first_close, seed in FUTURES_SERIES:
            con.executemany(
                "INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, "
                "pre_close) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                ((code,) + r for r in futures_bars(seed, first_close)))
        con.executemany(
            "INSERT INTO ticks (%s) VALUES (%s)" % (", ".join(TICK_COLUMNS), ", ".join("?" * len(TICK_COLUMNS))),
            ticks(lambda c: kept.get(c, [])))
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
            a = sqlite3.connect(fresh)
            b = sqlite3.connect("file:%s?mode=ro" % os.path.abspath(args.check), uri=True)
            try:
                for table, order in (("bars", "code, unit, time"), ("ticks", "code, time"), ("factors", "code, time")):
                    query = "SELECT * FROM %s ORDER BY %s" % (table, order)
                    for x, y in zip(a.execute(query), b.execute(query)):
                        if x != y:
                            raise SystemExit("%s differs from the generator: %r != %r" % (args.check, y, x))
                    na = a.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0]
                    nb = b.execute("SELECT COUNT(*) FROM %s" % table).fetchone()[0]
                    if na != nb:
                        raise SystemExit("%s holds %d %s rows, the generator %d" % (args.check, nb, table, na))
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
