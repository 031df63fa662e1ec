"""One answer of a day's limits at every minute of a gold-benchmark backtest: from Thursday
2024-01-04 20:00 through its night session past midnight, Friday's day session, Friday's night
session and the Saturday small hours that belong to Monday. At each minute, for sqau2406 (a night
session to 02:30), zsSR405 (one to 23:00, added to a copy of the sample store with its first
stored trading day 2024-01-05, whose first bars carry their own open as pre_close) and sh600000:
GetPriceLimit's row of the moment's trading day (GetTradeDate) equals get_current_data's limits,
and the snapshot's previous close is the trade module's reference: the last close before the
trading day, or on the store's first day the pre_close of its first minute. A stock on Saturday
reads Friday as it closed."""
import datetime
import math
import os
import shutil
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, make_install, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
STORE = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
CODES = ("sqau2406", "zsSR405", "sh600000")
SUGAR = "zsSR405"


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


def sugar_rows():
    """(code, unit, time, open, close, low, high, volume, money, pre_close) of zsSR405: trading days
    01-05 (night of Thursday 01-04) and 01-08 (night of Friday 01-05), 21:01-23:00 and the day
    sessions, whole yuan; the first bar's pre_close is its own open."""
    days = {china(2024, 1, 5): china(2024, 1, 4), china(2024, 1, 8): china(2024, 1, 5)}
    day_minutes = [(9 * 60, 75), (10 * 60 + 30, 60), (13 * 60 + 30, 90)]
    rows, prev, k = [], None, 0
    for day, evening in days.items():
        stamps = [evening + (21 * 60 + i + 1) * 60 for i in range(120)]
        stamps += [day + (begin + i + 1) * 60 for begin, n in day_minutes for i in range(n)]
        mins = []
        for t in stamps:
            o = 6200 + (k * 7) % 41 - 20 if prev is None else prev
            c = 6200 + ((k + 1) * 7) % 41 - 20
            k += 1
            mins.append((SUGAR, 1, t, o, c, min(o, c), max(o, c), 10.0, 10.0 * 10 * c, o if prev is None else prev))
            prev = c
        rows += mins
        rows.append((SUGAR, 2, day, mins[0][3], mins[-1][4], min(m[5] for m in mins), max(m[6] for m in mins),
                     sum(m[7] for m in mins), sum(m[8] for m in mins), mins[0][9]))
    return rows


class Looker(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = []  # (now, code, trading day, pre_close, high, low, last, day_open, [rows of the day])
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        ctx.SetParams("exParams", "sys_benchmark", "sqau2406")

    def OnBar(self, ctx, bar):
        try:
            now = tl.GetStrategyEngine().Now()
            for code in CODES:
                td = tl.GetTradeDate(code, 0, 0, now)
                day = china(td // 10000, td // 100 % 100, td % 100)
                d = tl.get_current_data(code, now)
                rows = [(float(r[2]), float(r[3])) for r in tl.GetPriceLimit([code], day, day, 0) if int(r[0]) == day]
                self.seen.append((now, code, day, d.pre_close, d.high_limit, d.low_limit, d.last_price, d.day_open,
                                  rows))
        except Exception as e:  # kept for the test: nothing may leave a callback
            self.errors.append(repr(e))

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))


@pytest.fixture(scope="module")
def seen(tmp_path_factory):
    root = tmp_path_factory.mktemp("limits")
    store = root / "bars.db"
    shutil.copyfile(STORE, store)
    con = sqlite3.connect(store)
    with con:
        con.executemany("INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", sugar_rows())
    con.close()
    inst = make_install(root, store)
    s = Looker()
    params = backtest_text(inst, strategy_mode=3, start_time="2024-01-04 20:00:00", end_time="2024-01-06 03:00:00",
                           backtest_id="bt_limits")
    assert tl.runpy(s, strategy_text(), params) == 0
    assert not s.errors, s.errors[:5]
    with sqlite3.connect(f"file:{store}?mode=ro", uri=True) as con:
        daily = con.execute("SELECT code, time, close, pre_close FROM bars WHERE unit = 2 AND code IN (?, ?, ?) "
                            "ORDER BY code, time", CODES).fetchall()
        firsts = {code: con.execute("SELECT time, pre_close FROM bars WHERE code = ? AND unit = 1 ORDER BY time LIMIT 1",
                                    (code,)).fetchone() for code in CODES}
        gold = [t for (t,) in con.execute("SELECT time FROM bars WHERE code = 'sqau2406' AND unit = 1 AND time > ? "
                                          "AND time <= ? ORDER BY time", (china(2024, 1, 4, 20), china(2024, 1, 6, 3)))]
    return s.seen, daily, firsts, gold


def reference(daily, firsts, code, day):
    """The trade module's reference of code's trading day: the close of the last daily bar before
    it; without one (the store's first day) the day's first minute's pre_close; a stock's is its
    own bar's pre_close (no ex-date here)."""
    if code == "sh600000":
        return next(pre for c, t, _, pre in daily if c == code and t == day)
    before = [close for c, t, close, _ in daily if c == code and t < day]
    return before[-1] if before else firsts[code][1]


def test_every_minute_one_band_from_one_reference(seen):
    rows, daily, firsts, gold = seen
    # Every minute of gold's Thursday night (330), Friday day (225) and night (330) sessions.
    nows = sorted({r[0] for r in rows})
    assert len(rows) == 3 * len(nows)
    assert set(gold) <= set(nows) and len(gold) == 885, sorted(set(nows) - set(gold))
    days = {}
    for now, code, day, pre, hi, lo, last, day_open, limit_rows in rows:
        at = (datetime.datetime.fromtimestamp(now, CHINA), code)
        days.setdefault(code, set()).add(day)
        if now < firsts[code][0]:
            # The store's first day before its first minute has ended: no reference yet, anywhere.
            assert limit_rows == [] and math.isnan(hi) and math.isnan(lo), at
            continue
        assert len(limit_rows) == 1, at
        assert not math.isnan(hi) and hi > pre > lo > 0, at
        assert limit_rows[0] == pytest.approx((hi, lo), abs=1e-4), at
        assert pre == pytest.approx(reference(daily, firsts, code, day), abs=1e-4), at
    # The Saturday small hours belong to Monday for the futures, to Friday for the stock.
    assert days == {"sqau2406": {china(2024, 1, 5), china(2024, 1, 8)}, "zsSR405": {china(2024, 1, 5), china(2024, 1, 8)},
                    "sh600000": {china(2024, 1, 4), china(2024, 1, 5)}}
    # zsSR405's store begins with the trading day 01-05 (Thursday's night session).
    assert firsts[SUGAR][0] == china(2024, 1, 4, 21, 1)


def test_a_stock_on_saturday_reads_friday_as_it_closed(seen):
    rows, _, _, _ = seen
    saturday = [(round(pre, 2), round(hi, 2), round(lo, 2), round(last, 2), round(day_open, 2))
                for now, code, _, pre, hi, lo, last, day_open, _ in rows
                if code == "sh600000" and now >= china(2024, 1, 6)]
    assert len(saturday) == 151  # 00:00 to 02:30
    assert set(saturday) == {(112.19, 123.41, 100.97, 111.63, 112.87)}
