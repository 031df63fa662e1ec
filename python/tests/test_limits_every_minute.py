"""One answer of a day's limits at every minute of a gold-benchmark backtest: from Thursday
2024-01-04 20:00 through its night session past midnight, Friday's day session, Friday's night
session and the Saturday small hours that belong to Monday. At each minute, for sqau2406 (a night
session to 02:30), zsSR405 (one to 23:00, added to a copy of the sample store with its first
stored trading day 2024-01-05, whose first bars carry their own open as pre_close) and sh600000:
GetPriceLimit's row of the moment's trading day (GetTradeDate) equals get_current_data's limits,
and the snapshot's previous close is the trade module's reference: the last close before the
trading day, or on the store's first day the pre_close of its first minute. A stock on Saturday
reads Friday as it closed. The trade module's own band: in each of sugar's sessions a limit buy at the
upper limit and a limit sale (opening) at the lower one, placed the minute before a bar that closes
at that limit and one that closes a tick inside it, are held at the first and filled at the second.
With `end` = `Now()` in a night session, GetPriceLimit's last row is the day just ended."""
import datetime
import math
import os
import shutil
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, make_install, result_db, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
STORE = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
CODES = ("sqau2406", "zsSR405", "sh600000")
SUGAR = "zsSR405"


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


# Sugar's band: 6 % either side of the reference on whole yuan (the upper limit rounded down, the
# lower one up); its trading days' references: the first minute's pre_close (the store's first day),
# then the last close of the day before.
SUGAR_PERCENT = 6
# The minutes (China time) before each pair of probe bars of sugar, one in each of its sessions of the
# run: an order placed at the minute, then a bar at the limit and one a tick inside it. (trading day,
# minute, side): "1" a buy (opening) at the upper limit, "2" a sale (closing it) at the lower one.
# The trading day the run stores is Friday 01-05, so its four sessions; Friday's night session
# trades for Monday, past the run's last stored day, whose orders the engine refuses.
PROBES = [(china(2024, 1, 5), china(2024, 1, 4, 21, 30), "1"), (china(2024, 1, 5), china(2024, 1, 4, 22, 10), "2"),
          (china(2024, 1, 5), china(2024, 1, 5, 9, 20), "1"), (china(2024, 1, 5), china(2024, 1, 5, 10, 40), "2"),
          (china(2024, 1, 5), china(2024, 1, 5, 14, 0), "1")]


def band(ref):
    """(upper, lower) of a sugar reference."""
    return ref * (100 + SUGAR_PERCENT) // 100, -(-ref * (100 - SUGAR_PERCENT) // 100)


def sugar_rows(probes=True):
    """(code, unit, time, open, close, low, high, volume, money, pre_close) of zsSR405: trading days
    01-05 (night of Thursday 01-04) and 01-08 (night of Friday 01-05), 21:01-23:00 and the day
    sessions, whole yuan; the first bar's pre_close is its own open. With probes, the two bars after
    each probe minute close at its day's limit and a tick inside it."""
    days = {china(2024, 1, 5): china(2024, 1, 4), china(2024, 1, 8): china(2024, 1, 5)}
    day_minutes = [(9 * 60, 75), (10 * 60 + 30, 60), (13 * 60 + 30, 90)]
    probe_closes = {}
    if probes:
        plain = sugar_rows(False)
        refs = {china(2024, 1, 5): plain[0][9], china(2024, 1, 8): [r for r in plain if r[1] == 2][0][4]}
        for day, minute, side in PROBES:
            up, down = band(refs[day])
            limit, inside = (up, up - 1) if side == "1" else (down, down + 1)
            probe_closes[minute + 60], probe_closes[minute + 120] = limit, inside
    rows, prev, k = [], None, 0
    for day, evening in days.items():
        stamps = [evening + (21 * 60 + i + 1) * 60 for i in range(120)]
        stamps += [day + (begin + i + 1) * 60 for begin, n in day_minutes for i in range(n)]
        mins = []
        for t in stamps:
            o = 6200 + (k * 7) % 41 - 20 if prev is None else prev
            c = probe_closes.get(t, 6200 + ((k + 1) * 7) % 41 - 20)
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
        self.orders = []  # (status, text) of each order placed
        self.rows_up_to_now = {}  # now: the days of GetPriceLimit's rows of sugar and gold up to now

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
            for day, minute, side in PROBES:
                if minute == now:
                    price = [r for r in self.seen if r[0] == now and r[1] == SUGAR][0][4 if side == "1" else 5]
                    ans = tl.TradeOrderB("s_py", "bt_limits", "2", now, "zs", "", "1", "", "%d" % round(price), "1",
                                         side, "", "", SUGAR[2:], "open" if side == "1" else "close", "")
                    self.orders.append((bytes(ans["errMsg"]["status"][0]), bytes(ans["errMsg"]["text"][0]).decode()))
            if now in (china(2024, 1, 4, 21, 30), china(2024, 1, 5, 22, 30)):
                self.rows_up_to_now[now] = [int(r[0]) for r in tl.GetPriceLimit([SUGAR, "sqau2406"], now - 4 * 86400,
                                                                                 now, 0)]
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
                           backtest_id="bt_limits", trade_time_notice=True)
    assert tl.runpy(s, strategy_text(), params) == 0
    assert not s.errors, s.errors[:5]
    assert [status for status, _ in s.orders] == [b"S"] * len(PROBES), s.orders
    with sqlite3.connect(f"file:{store}?mode=ro", uri=True) as con:
        daily = con.execute("SELECT code, time, close, pre_close FROM bars WHERE unit = 2 AND code IN (?, ?, ?) "
                            "ORDER BY code, time", CODES).fetchall()
        firsts = {code: con.execute("SELECT time, pre_close FROM bars WHERE code = ? AND unit = 1 ORDER BY time LIMIT 1",
                                    (code,)).fetchone() for code in CODES}
        gold = [t for (t,) in con.execute("SELECT time FROM bars WHERE code = 'sqau2406' AND unit = 1 AND time > ? "
                                          "AND time <= ? ORDER BY time", (china(2024, 1, 4, 20), china(2024, 1, 6, 3)))]
    with sqlite3.connect(f"file:{result_db(inst, 's_py', 'bt_limits')}?mode=ro", uri=True) as con:
        # (offset "open" or "close", the fill's time in seconds, its price)
        fills = [(offset, int(t) // 1000, float(price)) for offset, t, price in con.execute(
            "SELECT offset_flag, update_time, traded_price FROM qmx_entrust WHERE order_status = 'F'")]
    return s.seen, daily, firsts, gold, fills, s.rows_up_to_now


def reference(daily, firsts, code, day):
    """The trade module's reference of code's trading day: the close of the last daily bar before
    it; without one (the store's first day) the day's first minute's pre_close; a stock's is its
    own bar's pre_close (no ex-date here)."""
    if code == "sh600000":
        return next(pre for c, t, _, pre in daily if c == code and t == day)
    before = [close for c, t, close, _ in daily if c == code and t < day]
    return before[-1] if before else firsts[code][1]


def test_every_minute_one_band_from_one_reference(seen):
    rows, daily, firsts, gold, _, _ = seen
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
    rows = seen[0]
    saturday = [(round(pre, 2), round(hi, 2), round(lo, 2), round(last, 2), round(day_open, 2))
                for now, code, _, pre, hi, lo, last, day_open, _ in rows
                if code == "sh600000" and now >= china(2024, 1, 6)]
    assert len(saturday) == 151  # 00:00 to 02:30
    assert set(saturday) == {(112.19, 123.41, 100.97, 111.63, 112.87)}


def test_the_trade_module_holds_an_order_at_the_band_and_fills_it_a_tick_inside(seen):
    rows, daily, firsts, _, fills, _ = seen
    want = []
    for day, minute, side in PROBES:
        up, down = band(round(reference(daily, firsts, SUGAR, day)))
        # The band the module holds to is the one the functions answered at the order's minute.
        at = [r for r in rows if r[0] == minute and r[1] == SUGAR][0]
        assert (round(at[4]), round(at[5])) == (up, down), minute
        want.append(("open" if side == "1" else "close", minute + 120, float(up - 1 if side == "1" else down + 1)))
    assert sorted(fills) == sorted(want)


def test_with_now_as_end_in_a_night_session_the_last_row_is_the_day_just_ended(seen):
    # Thursday 21:30 trades for Friday 01-05, Friday 22:30 for Monday 01-08: the rows end with the
    # calendar day of now, the day just ended.
    ups = seen[5]
    assert sorted(ups) == [china(2024, 1, 4, 21, 30), china(2024, 1, 5, 22, 30)]
    for now, days in ups.items():
        assert days and max(days) == now - (now + 8 * 3600) % 86400, (now, days)
