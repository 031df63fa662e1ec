"""get_current_data inside OnBar of a backtest: the day so far from the minute bars ended by the
engine's clock, the previous close from the day's bar in progress. One run per process."""
import datetime
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


class Snapshots(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = []  # (Now, snapshot) from 10:00 on
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        now = tl.GetStrategyEngine().Now()
        if now >= china(2024, 1, 2, 10) and len(self.seen) < 2:
            self.seen.append((now, tl.get_current_data("sh600000", now)))

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))


def test_snapshot_in_on_bar_sees_the_day_so_far(install):
    s = Snapshots()
    params = backtest_text(install, strategy_mode=3, end_time="2024-01-02 10:05:00")
    assert tl.runpy(s, strategy_text(), params) == 0
    assert len(s.seen) == 2, s.errors
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        minutes = con.execute("SELECT time, open, close, pre_close FROM bars WHERE code = 'sh600000' AND unit = 1 "
                              "AND time > ? ORDER BY time", (china(2024, 1, 2),)).fetchall()
    pre = minutes[0][3]  # the day's previous close
    for now, d in s.seen:
        last = [m for m in minutes if m[0] <= now][-1]
        assert (d.day_open, d.last_price, d.pre_close) == pytest.approx((minutes[0][1], last[2], pre))
        assert d.high_limit == pytest.approx(round(pre * 1.1, 2), abs=1e-4)
        assert (d.paused, d.is_st, d.price_paces) == (0, 0, 2)
