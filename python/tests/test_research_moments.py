"""get_price_new in research mode against a backtest at the same moments. A daily request whose end
carries a time of day reads what OnBar reads with the engine's clock there: no daily bar that ends
after it, and with include_now the day in progress up to it (a futures code's trading day from the
evening before). An end that is a date alone reads that whole day, its 15:00 close included. One
process: the backtest first (sqau2406 on one-minute bars, night session included), then research
mode over the same installation."""
import datetime
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
GOLD, STOCK = "sqau2406", "sh600000"


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


def text(t):
    return datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d %H:%M:%S")


# The moments asked at, and the codes asked for there: a day session, the night session's midnight
# and its small hours (trading day 2024-01-04 began on the evening of 01-03).
MOMENTS = {china(2024, 1, 3, 10): (GOLD, STOCK), china(2024, 1, 4, 0): (GOLD, STOCK),
           china(2024, 1, 4, 1): (GOLD,), china(2024, 1, 4, 10): (GOLD, STOCK)}
# Ends that are a date alone, asked in the backtest at its last moment (after the day has ended).
DATES = ("2024-01-03", "20240103")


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


def test_research_mode_answers_what_the_backtest_answers_at_the_same_moment(install):
    s = AtMoments()
    params = backtest_text(install, strategy_mode=3, start_time="2024-01-03 09:00:00",
                           end_time="2024-01-04 10:00:00", backtest_id="bt_moments")
    assert tl.runpy(s, strategy_text(), params) == 0
    want = {(text(t), code) for t, codes in MOMENTS.items() for code in codes}
    want |= {(end, code) for end in DATES for code in (GOLD, STOCK)}
    assert set(s.seen) == want, s.errors

    # What the backtest saw: at 10:00 the day's bar is not there yet, and with include_now the day
    # so far ends at that minute's close; at 01:00 gold's day in progress is trading day 01-04's.
    for (end, code), answers in s.seen.items():
        if len(end) == 19:
            t = china(*map(int, end.replace("-", " ").replace(":", " ").split()))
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

    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    for (end, code), seen in sorted(s.seen.items()):
        got = ask(end, code)
        for name in seen:
            assert len(seen[name]) > 0, (end, code, name)
            assert got[name].tobytes() == seen[name].tobytes(), (end, code, name, got[name], seen[name])
