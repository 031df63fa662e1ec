"""A Zhengzhou code names a new contract every ten years: one store holding zsSR405's bars of three
days of March 2014 (the contract of 2014, near 4,680) and of March 2024 (that of 2024, near 6,190,
night sessions included) answers each contract's reads from its own bars alone. A minute backtest
over 2024-03-04 to 03-06: the previous close, the limits of get_current_data and GetPriceLimit,
the daily, minute and weekly series, and orders on the contract's first days filled within its
own band; then research mode at moments of both decades, the column readers and the ticks too.
The store is written here directly, each contract's first daily and minute bar with its own open as
pre_close, as any store's first day."""
import contextlib
import datetime
import math
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, create_bars, make_install, result_db, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
CODE = "zsSR405"
DAYS_2014 = ("2014-03-03", "2014-03-04", "2014-03-05")  # day sessions only (no night trading then)
DAYS_2024 = ("2024-03-04", "2024-03-05", "2024-03-06")
DAY_SESSIONS = ((9 * 60, 75), (10 * 60 + 30, 60), (13 * 60 + 30, 90))  # (begin in minutes, count)
NIGHT = (21 * 60, 120)  # 21:00-23:00 of the evening before, from the contract's second day on


def china(text):
    fmt = "%Y-%m-%d %H:%M" if " " in text else "%Y-%m-%d"
    return int(datetime.datetime.strptime(text, fmt).replace(tzinfo=CHINA).timestamp())


def text(t):
    return datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d %H:%M:%S")


def day_of(t):
    return datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d")


def contract_rows(days, base, step, night):
    """The minute and daily rows (code, unit, time, open, close, low, high, volume, money, pre_close)
    of one contract: each minute opens at the close before it (its pre_close; the first its own
    open), each day's bar aggregates its night (with `night`) and day minutes. The closes cycle
    over 31 figures, which no day's count of minutes divides: every day closes apart."""
    rows, last, day_pre, i = [], float(base), None, 0
    for n, day in enumerate(days):
        start = china(day)
        ends = []
        if night and n > 0:
            evening = china(days[n - 1])
            ends += [evening + (NIGHT[0] + k) * 60 for k in range(1, NIGHT[1] + 1)]
        for begin, count in DAY_SESSIONS:
            ends += [start + (begin + k) * 60 for k in range(1, count + 1)]
        first_open, low, high, volume = last, last, last, 0.0
        for t in ends:
            close = float(base + (i * step) % 31 - 15)
            i += 1
            rows.append((CODE, 1, t, last, close, min(last, close), max(last, close), 10.0, close * 100, last))
            low, high, last, volume = min(low, close), max(high, close), close, volume + 10
        rows.append((CODE, 2, start, first_open, last, low, high, volume, volume * last * 10,
                     first_open if day_pre is None else day_pre))
        day_pre = last
    return rows


ROWS = contract_rows(DAYS_2014, 4680, 7, False) + contract_rows(DAYS_2024, 6190, 5, True)
DAILY = {day_of(r[2]): r for r in ROWS if r[1] == 2}
# Three ticks of each contract on its third day (milliseconds; `current` near its own price).
TICK_DAYS = {"2014-03-05": 4680.0, "2024-03-06": 6190.0}
TICKS = [(CODE, china(f"{day} 10:00") * 1000 + 3000 * k, price, price + k) + (1.0,) * 24 + (0, 1.0)
         for day, price in TICK_DAYS.items() for k in range(3)]


def band(pre):
    """SR's 6 % limits at its tick of 1 yuan: the upper rounded down, the lower up."""
    return math.floor(pre * 1.06 + 1e-9), math.ceil(pre * 0.94 - 1e-9)


@pytest.fixture(scope="module")
def two_decades(tmp_path_factory):
    root = tmp_path_factory.mktemp("life")
    store = root / "bars.db"
    with contextlib.closing(sqlite3.connect(store)) as con, con:
        create_bars(con, ROWS)
        levels = "".join(f"{side}{k}_{f} REAL NOT NULL, "
                         for side in "ab" for f in "vp" for k in range(1, 6))
        con.execute("CREATE TABLE ticks (code TEXT NOT NULL, time INTEGER NOT NULL, "
                    "open REAL NOT NULL, current REAL NOT NULL, high REAL NOT NULL, "
                    "low REAL NOT NULL, volume REAL NOT NULL, "
                    f"money REAL NOT NULL, {levels}status INTEGER NOT NULL DEFAULT 0, "
                    "num_trades REAL NOT NULL DEFAULT 0, PRIMARY KEY (code, time)) WITHOUT ROWID")
        con.executemany(f"INSERT INTO ticks VALUES ({', '.join('?' * 30)})", TICKS)
    return make_install(root, store)


# Backtest moments: the first day (no earlier bar of this contract), the second day, and the night
# session of the third.
FIRST, SECOND, NIGHT_OF_THIRD = china("2024-03-04 10:00"), china("2024-03-05 10:00"), china("2024-03-05 21:30")
ORDER_AT = {china("2024-03-04 09:31"), china("2024-03-05 09:31")}


def reads(end, now):
    """What a strategy reads of the contract at `end` (a text) and `now` (seconds)."""
    out = {}
    for name, (unit, count, include_now) in {"1d": ("1d", 10, False), "1d now": ("1d", 10, True),
                                              "1m": ("1m", 1000, False), "1w now": ("1w", 5, True),
                                              "1M now": ("1M", 5, True)}.items():
        got = tl.get_price_new("", end, CODE, unit, "none", count, False, False, include_now, 0)
        # Oldest first (a count answers newest first).
        out[name] = sorted((int(b["time"]), float(b["close"]), float(b["pre_close"])) for b in got)
    d = tl.get_current_data(CODE, now)
    out["current"] = (d.pre_close, d.high_limit, d.low_limit)
    out["limits"] = [(day_of(int(r[0])), float(r[2]), float(r[3]))
                     for r in tl.GetPriceLimit([CODE], china("2013-01-01"), now, 0)]
    # The row of the trading day `now` belongs to (after 21:00, the next one's), asked for alone.
    td = tl.GetTradeDate(CODE, 0, 0, now)
    day = china(f"{td // 10000}-{td // 100 % 100:02d}-{td % 100:02d}")
    out["day in progress"] = [(day_of(int(r[0])), float(r[2]), float(r[3]))
                              for r in tl.GetPriceLimit([CODE], day, day, 0)]
    return out


class Reader(tl.IStrategy):
    def __init__(self, sid, bid):
        super().__init__()
        self.sid, self.bid = sid, bid
        self.seen, self.orders, self.errors = {}, [], []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        ctx.SetParams("exParams", "sys_benchmark", CODE)

    def OnBar(self, ctx, bar):
        try:
            now = tl.GetStrategyEngine().Now()
            if now in (FIRST, SECOND, NIGHT_OF_THIRD):
                self.seen[now] = reads(text(now), now)
            if now in ORDER_AT:
                ans = tl.TradeOrderB(self.sid, self.bid, "1", now, "zs", "", "2", "", "", "1", "1", "", "",
                                     "SR405", "open", "")
                self.orders.append(bytes(ans["errMsg"]["status"][0]))
        except Exception as e:  # nothing may leave a callback
            self.errors.append(repr(e))


@pytest.fixture(scope="module")
def backtest(two_decades):
    sid, bid = "s_life", "bt_life"
    s = Reader(sid, bid)
    params = backtest_text(two_decades, strategy_mode=3, start_time="2024-03-04 09:00:00",
                           end_time="2024-03-06 15:00:00", backtest_id=bid, trade_time_notice=True)
    assert tl.runpy(s, strategy_text(sid), params) == 0
    assert not s.errors and sorted(s.seen) == [FIRST, SECOND, NIGHT_OF_THIRD], s.errors
    with contextlib.closing(sqlite3.connect(f"file:{result_db(two_decades, sid, bid)}?mode=ro", uri=True)) as con:
        fills = [(day_of(int(t) // 1000), float(p)) for t, p in con.execute(
            "SELECT update_time, traded_price FROM qmx_entrust WHERE order_status = 'F' ORDER BY update_time")]
    assert tl.InitResearchMode(strategy_text(), backtest_text(two_decades)) is not None
    return s, fills


def days_in(series):
    return [day_of(t) for t, _, _ in series]


def test_the_later_contract_reads_none_of_the_earlier_ones_bars(backtest):
    s, _ = backtest
    first, second, night = s.seen[FIRST], s.seen[SECOND], s.seen[NIGHT_OF_THIRD]
    # Daily series: the contract's own days only, never 2014's.
    assert days_in(first["1d"]) == []
    assert days_in(second["1d"]) == ["2024-03-04"]
    assert days_in(second["1d now"]) == ["2024-03-04", "2024-03-05"]
    # Minutes: 1000 asked on the second day, only the contract's own of 03-04 and 03-05 come.
    assert second["1m"][0][0] == china("2024-03-04 09:01") and len(second["1m"]) == 225 + 120 + 60
    # A week and a month in progress hold the contract's own days alone.
    for moment in (first, second):
        for name in ("1w now", "1M now"):
            assert len(moment[name]) == 1 and moment[name][0][1] > 6000, (name, moment[name])
    # The previous close and limits on the second day, and in the third day's night session: the
    # day before's close of this contract, its band.
    for moment, before in ((second, "2024-03-04"), (night, "2024-03-05")):
        pre = DAILY[before][4]
        assert moment["current"] == (pre, *band(pre)), moment["current"]
    # The first day: nothing of the 2014 contract; the day's stored pre_close, its first minute's
    # own open (6190), and the band around it.
    assert DAILY["2024-03-04"][9] == 6190.0 and first["current"] == (6190.0, 6561.0, 5819.0), first["current"]
    # GetPriceLimit's rows begin on the contract's first stored day, at its stored pre_close (its
    # own open), not on its listing day at the 2014 contract's close (4,6xx); the next day's at
    # the first day's close. The row of the trading day in progress is get_current_data's limits
    # at that moment, from 10:00 of each day and at the third day's night session alike.
    assert night["limits"] == [("2024-03-04", 6561.0, 5819.0),
                               ("2024-03-05", *band(DAILY["2024-03-04"][4]))], night["limits"]
    assert first["limits"] == night["limits"][:1], first["limits"]
    assert second["limits"] == night["limits"], second["limits"]
    for moment, day in ((first, "2024-03-04"), (second, "2024-03-05"), (night, "2024-03-06")):
        assert moment["day in progress"] == [(day, *moment["current"][1:])], (day, moment["day in progress"])


def test_orders_on_the_first_days_fill_within_the_contracts_own_band(backtest):
    s, fills = backtest
    assert s.orders == [b"S", b"S"]
    assert [d for d, _ in fills] == ["2024-03-04", "2024-03-05"], fills
    for day, price in fills:
        pre = DAILY[day][9]
        high, low = band(pre)
        assert low <= price <= high and price > 6000, (day, price)


def test_research_mode_reads_each_contract_at_the_moments_of_its_decade(backtest):
    early = reads("2014-03-05 15:00:00", china("2014-03-05 10:00"))
    assert days_in(early["1d"]) == list(DAYS_2014)
    assert all(day_of(t) in DAYS_2014 for t, _, _ in early["1m"]) and len(early["1m"]) == 3 * 225
    assert early["current"][0] == DAILY["2014-03-04"][4]
    # That contract's rows too begin on its first stored day at its stored pre_close (4680); the
    # day in progress's is get_current_data's band.
    assert early["limits"] == [("2014-03-03", 4960.0, 4400.0), ("2014-03-04", *band(DAILY["2014-03-03"][4])),
                               ("2014-03-05", *early["current"][1:])], early["limits"]
    assert early["day in progress"] == early["limits"][-1:], early["day in progress"]
    late = reads("2024-03-06 15:00:00", china("2024-03-06 10:00"))
    assert days_in(late["1d"]) == list(DAYS_2024)
    assert all(day_of(t) in DAYS_2024 for t, _, _ in late["1m"])
    assert len(late["1w now"]) == 1 and len(late["1M now"]) == 1
    assert late["current"][0] == DAILY["2024-03-05"][4]
    assert late["limits"][-1] == ("2024-03-06", *late["current"][1:]) == ("2024-03-06", *band(DAILY["2024-03-05"][4]))
    assert [d for d, _, _ in late["limits"]] == list(DAYS_2024) and late["day in progress"] == late["limits"][-1:]
    # The column readers (count mode and a window) hold the same bars.
    for end, days, minutes in ((china("2014-03-05 15:00"), 3, 3 * 225), (china("2024-03-06 15:00"), 3, 3 * 225 + 2 * 120)):
        assert tl.GetCpuBarData([CODE], 0, end, 10, "1d").count == [days]
        assert tl.GetCpuBarData([CODE], 0, end, 0, "1d").count == [days]
        assert tl.GetCpuBarData([CODE], 0, end, 2000, "1m").count == [minutes]


def test_ticks_plain_and_in_columns_are_each_contracts_own(backtest):
    # A window over both decades ending in one: that contract's three ticks alone, from get_ticks
    # and from the tick columns alike (a window and the whole store's series cut the same way).
    for day, price in TICK_DAYS.items():
        end = f"{day} 15:00:00"
        plain = tl.get_ticks(CODE, "2013-01-01 00:00:00", end, 0, False)
        days = [day_of(int(t) // 1000) for t in plain["time"]]
        assert days == [day] * 3, (day, list(plain["time"]))
        assert [float(c) for c in plain["current"]] == [price, price + 1, price + 2]
        cols = tl.GetTickDataFromGpu([CODE], "2013-01-01 00:00:00", end)
        assert cols.stocks == [CODE] and cols.count == [3], (day, cols.count)
    # A window of one decade ending in the other's answers none of the earlier contract's ticks.
    assert tl.get_ticks(CODE, "2014-03-05 00:00:00", "2024-03-05 15:00:00", 0, False).shape == (0,)
    assert tl.GetTickDataFromGpu([CODE], "2014-03-05 00:00:00", "2024-03-05 15:00:00").count == [0]
