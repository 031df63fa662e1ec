"""The snapshot of a futures trading day inside OnBar of a backtest over the futures fixture
(sqau2406's minute bars with night sessions, qmx_futures_fixture): get_current_data, the daily bar
in progress of get_price_new and GetTotalFzNum read the trading day that began the evening before,
instant by instant, against the user's own arithmetic over the store."""
import datetime
import os
import sqlite3
import subprocess

import pytest

import tactic_link as tl
from conftest import backtest_text, make_install, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
CODE = "sqau2406"


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


# Through trading day 2024-01-04: its night session (01-03 evening, past midnight) and day sessions.
INSTANTS = [china(2024, 1, 3, 21, 1), china(2024, 1, 3, 21, 30), china(2024, 1, 3, 21, 31), china(2024, 1, 3, 23, 59),
            china(2024, 1, 4, 0, 30), china(2024, 1, 4, 2, 30), china(2024, 1, 4, 9, 1),
            china(2024, 1, 4, 10, 31), china(2024, 1, 4, 14, 0), china(2024, 1, 4, 15, 0)]


# Daily requests with include_now beside the plain one: (first day, unit, fill_paused). "2d" from
# 01-02 groups 01-02 with 01-03 and leaves the trading day alone; from 01-03 the trading day joins
# 01-03.
REQUESTS = {"fill_paused": ("2024-01-02", "1d", True), "2d alone": ("2024-01-02", "2d", False),
            "2d joined": ("2024-01-03", "2d", False)}


class Snapshots(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = {}  # Now -> (snapshot, last daily bar with include_now, trading minutes)
        self.last_bars = {}  # Now -> {request: its last bar with include_now}
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        ctx.SetParams("exParams", "sys_benchmark", CODE)

    def OnBar(self, ctx, bar):
        now = tl.GetStrategyEngine().Now()
        if now in INSTANTS:
            text = datetime.datetime.fromtimestamp(now, CHINA).strftime("%Y-%m-%d %H:%M:%S")
            days = tl.get_price_new("2024-01-02", text, CODE, "1d", "none", 0, False, False, True, 0)
            self.seen[now] = (tl.get_current_data(CODE, now), days[-1] if len(days) else None,
                              tl.GetTotalFzNum(CODE, now))
            self.last_bars[now] = {}
            for key, (begin, unit, fill_paused) in REQUESTS.items():
                got = tl.get_price_new(begin, text, CODE, unit, "none", 0, False, fill_paused, True, 0)
                self.last_bars[now][key] = got[-1] if len(got) else None

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))


@pytest.fixture(scope="module")
def futures_install(tmp_path_factory):
    inst = make_install(tmp_path_factory.mktemp("qmx"))
    subprocess.run([os.path.join(os.environ["QMX_BINARY_DIR"], "bin", "qmx_futures_fixture"), str(inst)], check=True)
    return inst


def test_the_snapshot_reads_the_trading_day(futures_install):
    s = Snapshots()
    params = backtest_text(futures_install, strategy_mode=3, start_time="2024-01-03 09:00:00",
                           end_time="2024-01-04 15:30:00",
                           backtest_id="bt_fut")
    assert tl.runpy(s, strategy_text(), params) == 0
    assert sorted(s.seen) == INSTANTS, s.errors
    db = futures_install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        minutes = con.execute("SELECT time, open, close, low, high, volume FROM bars WHERE code = ? AND unit = 1 "
                              "AND time > ? AND time <= ? ORDER BY time",
                              (CODE, china(2024, 1, 3, 15), china(2024, 1, 4, 15))).fetchall()
        pre, day3_open, day3_low, day3_high = con.execute(
            "SELECT close, open, low, high FROM bars WHERE code = ? AND unit = 2 AND time = ?",
            (CODE, china(2024, 1, 3))).fetchone()
    assert minutes[0][0] == china(2024, 1, 3, 21, 1)  # the trading day opens the evening before
    for now in INSTANTS:
        d, day, total = s.seen[now]
        so_far = [m for m in minutes if m[0] <= now]
        at = datetime.datetime.fromtimestamp(now, CHINA)
        # The previous trading day's last close all day long, the night session's first open, the
        # latest close (never 0 inside a session), the limits of that reference (6 %, tick 0.02).
        assert (d.pre_close, d.day_open, d.last_price) == pytest.approx((pre, minutes[0][1], so_far[-1][2])), at
        # On gold's 0.02 grid inside the band: the upper one rounded down, the lower one up.
        pre_fen = round(pre * 100)
        assert d.high_limit == pytest.approx(pre_fen * 106 // 200 * 2 / 100, abs=1e-4), at
        assert d.low_limit == pytest.approx(-(-pre_fen * 94 // 200) * 2 / 100, abs=1e-4), at
        assert (d.paused, d.price_paces) == (0, 2), at
        # The daily bar in progress is the trading day's: stamped 01-04, from its night session on
        # (at 15:00 the stored one, whose volume the fixture does not add up).
        assert day is not None, at
        assert int(day["time"]) == china(2024, 1, 4), at
        assert (day["open"], day["close"], day["low"], day["high"]) == pytest.approx(
            (so_far[0][1], so_far[-1][2], min(m[3] for m in so_far), max(m[4] for m in so_far))), at
        if now < china(2024, 1, 4, 15):
            assert day["volume"] == pytest.approx(sum(m[5] for m in so_far)), at
        assert total == 555, at  # 330 minutes of the night session and 225 of the day
        # Every daily request with include_now ends with the trading day's bar, whatever its
        # fill_paused and units.
        last = s.last_bars[now]
        for key in ("fill_paused", "2d alone", "2d joined"):
            assert last[key] is not None and int(last[key]["time"]) == china(2024, 1, 4), (at, key)
        for key in ("fill_paused", "2d alone"):
            assert [last[key][f] for f in ("open", "close", "low", "high")] == pytest.approx(
                [day[f] for f in ("open", "close", "low", "high")]), (at, key)
        joined = last["2d joined"]
        assert (joined["open"], joined["close"], joined["low"], joined["high"]) == pytest.approx(
            (day3_open, day["close"], min(day3_low, day["low"]), max(day3_high, day["high"]))), at
