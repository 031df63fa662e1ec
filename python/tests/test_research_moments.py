"""get_price_new in research mode against a backtest at the same moments. A daily request whose end
carries a time of day reads what OnBar reads with the engine's clock there: no daily bar that ends
after it, and with include_now the day in progress up to it (a futures code's trading day from the
evening before). An end that is a date alone reads that whole day, its 15:00 close included. A daily
series holds one bar per trading day of its code, at every moment: the weekend and a holiday too;
its weeks and months are made of those days (after a Friday night session, the Monday's counts in
the next week's bar).
One process: the backtest first (sqau2406 on one-minute bars, night sessions included), then
research mode over the same installation."""
import datetime
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, minute_backtest, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
GOLD, STOCK = "sqau2406", "sh600000"


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


def text(t):
    return datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d %H:%M:%S")


def parse(t):
    """Seconds of a text "YYYY-MM-DD HH:MM:SS" in China time."""
    return china(*map(int, t.replace("-", " ").replace(":", " ").split()))


# The moments asked at, and the codes asked for there: a day session, the night session's midnight
# and its small hours (trading day 2024-01-04 began on the evening of 01-03).
MOMENTS = {china(2024, 1, 3, 10): (GOLD, STOCK), china(2024, 1, 4, 0): (GOLD, STOCK),
           china(2024, 1, 4, 1): (GOLD,), china(2024, 1, 4, 10): (GOLD, STOCK)}
# Ends that are a date alone, asked in the backtest at its last moment (after the day has ended).
DATES = ("2024-01-03", "20240103")

# The moments that differ for a daily series: (moment, the trading day gold's bar in progress
# belongs to, the stock's). Gold trades 21:00-02:30 in the evening before its trading day when that
# evening holds a night session (a Friday's: for the Monday); the evening of Friday 2023-12-29,
# before the New Year holiday, holds none. The backtest's clock stops at the first five.
SERIES_MOMENTS = [
    ("2024-01-03 23:00:00", "2024-01-04", "2024-01-03"),  # a night session before midnight
    ("2024-01-04 01:00:00", "2024-01-04", "2024-01-04"),  # and after it
    ("2024-01-04 10:00:00", "2024-01-04", "2024-01-04"),  # a weekday's day session
    ("2024-01-05 23:00:00", "2024-01-08", "2024-01-05"),  # a Friday night before midnight
    ("2024-01-06 01:00:00", "2024-01-08", "2024-01-05"),  # and after it, a Saturday
    ("2024-01-06 10:00:00", "2024-01-08", "2024-01-05"),
    ("2024-01-06 14:59:00", "2024-01-08", "2024-01-05"),
    ("2024-01-06 15:00:00", "2024-01-08", "2024-01-05"),
    ("2024-01-07 21:00:00", "2024-01-08", "2024-01-05"),  # a Sunday evening
    ("2023-12-29 21:30:00", "2023-12-29", "2023-12-29"),  # the evening before a holiday
    ("2023-12-31 21:30:00", "2023-12-29", "2023-12-29"),
    ("2024-01-01 10:00:00", "2023-12-29", "2023-12-29"),  # the holiday's daytime
]
SERIES_CLOCKED = {m for m, _, _ in SERIES_MOMENTS[:5]}


def series_requests(end, code):
    """{name: the arguments of get_price_new} of the daily series asked at end, and of the weeks and
    months made of it."""
    out = {}
    for inc in (False, True):
        for freq in ("1d", "2d", "1w", "1M"):
            out[(freq, "newest 3", inc)] = ("", end, code, freq, "none", 3, False, False, inc, 0)
            out[(freq, "window", inc)] = ("2023-12-27", end, code, freq, "none", 0, False, False, inc, 0)
    return out


def ask_series(end, code):
    return {name: tl.get_price_new(*args) for name, args in series_requests(end, code).items()}


def requests(end, code):
    """{name: the arguments of get_price_new} of the daily requests at end."""
    out = {}
    for inc in (False, True):
        out[("newest 2", inc)] = ("", end, code, "1d", "none", 2, False, False, inc, 0)
        out[("window", inc)] = ("2023-12-27", end, code, "1d", "none", 0, False, False, inc, 0)
    return out


def ask(end, code):
    return {name: tl.get_price_new(*args) for name, args in requests(end, code).items()}


class AtMoments(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = {}  # (end text, code) -> {request name: answer}
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        ctx.SetParams("exParams", "sys_benchmark", GOLD)

    def OnBar(self, ctx, bar):
        now = tl.GetStrategyEngine().Now()
        for code in MOMENTS.get(now, ()):
            self.seen[(text(now), code)] = ask(text(now), code)
        if now == max(MOMENTS):
            for end in DATES:
                for code in (GOLD, STOCK):
                    self.seen[(end, code)] = ask(end, code)
        if text(now) in SERIES_CLOCKED:
            for code in (GOLD, STOCK):
                self.seen[("series", text(now), code)] = ask_series(text(now), code)

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))


def stored_day(install, code, day):
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        return con.execute("SELECT time, close, volume FROM bars WHERE code = ? AND unit = 2 AND time = ?",
                           (code, day)).fetchone()


def minute_close(install, code, t):
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        return con.execute("SELECT close FROM bars WHERE code = ? AND unit = 1 AND time = ?", (code, t)).fetchone()[0]


@pytest.fixture(scope="module")
def backtest_seen(install):
    """What the backtest's OnBar saw; research mode runs in this process afterwards."""
    s = AtMoments()
    minute_backtest(install, s, "2024-01-03 09:00:00", "2024-01-06 03:00:00", "bt_moments")
    want = {(text(t), code) for t, codes in MOMENTS.items() for code in codes}
    want |= {(end, code) for end in DATES for code in (GOLD, STOCK)}
    want |= {("series", end, code) for end in SERIES_CLOCKED for code in (GOLD, STOCK)}
    assert set(s.seen) == want, s.errors
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    return s.seen


def test_research_mode_answers_what_the_backtest_answers_at_the_same_moment(install, backtest_seen):
    moments_seen = {key: v for key, v in backtest_seen.items() if key[0] != "series"}

    # What the backtest saw: at 10:00 the day's bar is not there yet, and with include_now the day
    # so far ends at that minute's close; at 01:00 gold's day in progress is trading day 01-04's.
    for (end, code), answers in moments_seen.items():
        if len(end) == 19:
            t = parse(end)
            day = china(2024, 1, 4) if t >= china(2024, 1, 3, 21) and code == GOLD else t - (t + 8 * 3600) % 86400
            assert all(int(b["time"]) < day for b in answers[("newest 2", False)]), end
            last = answers[("newest 2", True)][0]
            if t >= day + 9 * 3600 + 60 or code == GOLD:
                assert int(last["time"]) == day, (end, code)
                assert last["close"] == pytest.approx(minute_close(install, code, t)), (end, code)
        else:  # the whole day 01-03, its stored bar, with or without include_now
            for name, got in answers.items():
                bar = got[0] if name[0] == "newest 2" else got[-1]
                assert (int(bar["time"]), bar["close"], bar["volume"]) == pytest.approx(
                    stored_day(install, code, china(2024, 1, 3))), (end, code, name)

    for (end, code), seen in sorted(moments_seen.items()):
        got = ask(end, code)
        for name in seen:
            assert len(seen[name]) > 0, (end, code, name)
            assert got[name].tobytes() == seen[name].tobytes(), (end, code, name, got[name], seen[name])


def store_bars(install, code, unit, first, last):
    """[(time, open, close, low, high, volume)] of code's bars of unit stamped in [first, last]."""
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        return con.execute("SELECT time, open, close, low, high, volume FROM bars WHERE code = ? AND unit = ? "
                           "AND time BETWEEN ? AND ? ORDER BY time", (code, unit, first, last)).fetchall()


def merged(bars):
    """One bar of consecutive bars: the first open, the last close and stamp, the extremes, the sums."""
    return (bars[-1][0], bars[0][1], bars[-1][2], min(b[3] for b in bars), max(b[4] for b in bars),
            sum(b[5] for b in bars))


def series_of(days, minutes, moment, trading_day, include_now):
    """A code's daily series at moment from the store: its daily bars ended by then (15:00 of their
    day) and, with include_now, the bar of the trading day in progress, from its minutes since the
    close of the trading day before (the night session of the evening before, for gold)."""
    out = [d for d in days if d[0] + 15 * 3600 <= moment]
    if include_now and moment < trading_day + 15 * 3600:
        before = max(d[0] for d in days if d[0] < trading_day)
        so_far = [m for m in minutes if before + 15 * 3600 < m[0] <= moment]
        if so_far:
            out.append((trading_day,) + merged(so_far)[1:])
    return out


def period_of(freq, t):
    """The first and last day (dates) of the calendar week ("1w") or month ("1M") of a bar stamped t."""
    day = datetime.datetime.fromtimestamp(t, CHINA).date()
    if freq == "1w":
        first = day - datetime.timedelta(days=day.weekday())
        return first, first + datetime.timedelta(days=6)
    first = day.replace(day=1)
    return first, (first + datetime.timedelta(days=31)).replace(day=1) - datetime.timedelta(days=1)


def expected_answer(series, freq, count, start, include_now, moment):
    """What get_price_new answers for such a series: "2d" runs of two days from the window's first
    (an unfinished last run only with include_now), "1w" and "1M" the days of each calendar week
    or month (the last one, before 15:00 of its last trading day, only with include_now: at these
    moments that is its last weekday; test_period_edges.py asks at closures), the last `count`
    newest first."""
    bars = [b for b in series if start == "" or b[0] >= parse(start + " 00:00:00")]
    if freq == "2d":
        runs = [bars[i:i + 2] for i in range(0, len(bars), 2)]
        if runs and len(runs[-1]) < 2 and not include_now:
            runs.pop()
        bars = [merged(r) for r in runs]
    elif freq in ("1w", "1M"):
        runs = []
        for b in bars:
            if runs and period_of(freq, runs[-1][-1][0]) == period_of(freq, b[0]):
                runs[-1].append(b)
            else:
                runs.append([b])
        if runs and not include_now:
            last = period_of(freq, runs[-1][-1][0])[1]
            while last.weekday() > 4:
                last -= datetime.timedelta(days=1)
            if moment < china(last.year, last.month, last.day, 15):
                runs.pop()
        bars = [merged(r) for r in runs]
    return bars[::-1][:count] if count else bars


def test_a_daily_series_holds_one_bar_per_trading_day_at_every_moment(install, backtest_seen):
    # The moments without a backtest's clock (the weekend, the holiday) are asked in research mode
    # only; where both have one, research mode answers the backtest's bytes.
    days = {code: store_bars(install, code, 2, 0, china(2025, 1, 1)) for code in (GOLD, STOCK)}
    minutes = {code: store_bars(install, code, 1, china(2023, 12, 28), china(2024, 1, 9)) for code in (GOLD, STOCK)}
    for end, gold_day, stock_day in SERIES_MOMENTS:
        moment = parse(end)
        for code, day in ((GOLD, gold_day), (STOCK, stock_day)):
            got = ask_series(end, code)
            if end in SERIES_CLOCKED:
                seen = backtest_seen[("series", end, code)]
                for name in got:
                    assert got[name].tobytes() == seen[name].tobytes(), (end, code, name)
            for (freq, kind, inc), args in series_requests(end, code).items():
                series = series_of(days[code], minutes[code], moment, parse(day + " 00:00:00"), inc)
                want = expected_answer(series, freq, args[5], args[0], inc, moment)
                answer = got[(freq, kind, inc)]
                where = (end, code, freq, kind, inc)
                assert [int(b["time"]) for b in answer] == [w[0] for w in want], where
                assert [float(b[f]) for b in answer for f in ("open", "close", "low", "high")] == pytest.approx(
                    [p for w in want for p in w[1:5]]), where
                assert [float(b["volume"]) for b in answer] == pytest.approx([w[5] for w in want], rel=1e-5), where


def test_the_day_in_progress_is_the_codes_own_at_its_moment(install, backtest_seen):
    # Asked in turn: one moment for a code without a night session and then for one with it, then
    # another moment for the same code, then the first again. Each newest bar is the trading day of
    # that code at that moment (gold's Friday night trades for the Monday).
    asks = (("2024-01-05 23:00:00", STOCK, china(2024, 1, 5)), ("2024-01-05 23:00:00", GOLD, china(2024, 1, 8)),
            ("2024-01-05 10:00:00", GOLD, china(2024, 1, 5)), ("2024-01-05 23:00:00", GOLD, china(2024, 1, 8)))
    for end, code, day in asks:
        for freq in ("1d", "1w"):
            got = tl.get_price_new("", end, code, freq, "none", 1, False, False, True, 0)
            assert len(got) == 1, (end, code, freq)
            assert int(got[0]["time"]) == day, (end, code, freq)
