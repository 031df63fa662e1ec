"""The fill rule and the valuation over whole runs of the sample store, checked by SQL against the
store: every fill takes the close of the first bar of its code that ended after the order (the
next minute bar where the store has minute bars after it, else that day's daily bar), never a
bar that ended at or before the order; each day is valued at its own closes; the positions'
`daily_pnl` adds up to the change in total asset; the books are kept in whole fen. Two runs, each in
a process of its own: a daily one over every day of the store, ordering at 09:30 (with the three
dividend payers sh600000, sh601318 and sz300750), and a one-minute one over every day with minute
bars, ordering in every `OnBar`."""
import datetime
import json
import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import backtest_text, make_install, result_db, strategy_text
from fen_books import check_books

STORE = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
DAY_END = 15 * 3600  # a daily bar is stamped 00:00 China time and ends at 15:00
CHINA = 8 * 3600


def day_text(t):
    """The China day of seconds t as "YYYY-MM-DD"."""
    return datetime.datetime.fromtimestamp(t, datetime.timezone(datetime.timedelta(hours=8))).strftime("%Y-%m-%d")


def china_day(text):
    """00:00 China time of the day "YYYY-MM-DD", in seconds."""
    return int(datetime.datetime.strptime(text, "%Y-%m-%d").replace(
        tzinfo=datetime.timezone(datetime.timedelta(hours=8))).timestamp())

STRATEGY = r'''
import datetime, json, sys
import tactic_link as tl
CHINA = datetime.timezone(datetime.timedelta(hours=8))
S, B, MINUTE = sys.argv[3], sys.argv[4], sys.argv[5] == "1"
CODES = [("600000", "sh"), ("000001", "sz")] + ([] if MINUTE else [("601318", "sh"), ("300750", "sz")])

class Trader(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.n = 0
        self.errors = []

    def OnInit(self, ctx):
        if MINUTE:
            ctx.SetParams("exParams", "frequency", "60000")
        for key, value in {"securityOpenRateAmt": "0.0003", "securityCloseRateAmt": "0.0003",
                           "securityStampRate": "0.0005", "minCommission": "5"}.items():
            ctx.SetParams("exParams", "stock_cost_" + key, value)

    def OnBar(self, ctx, bar):
        try:
            now = tl.GetStrategyEngine().Now()
            day = datetime.datetime.fromtimestamp(now, CHINA).strftime("%Y-%m-%d")
            self.n += 1
            held = {bytes(p["secCd"]).decode(): int(p["availableQty"])
                    for p in tl.TradeQryTakePositionB(S, B, "1", "1", now)}
            for code, market in CODES:
                # Buy on two bars of four (and on the first days after the minute bars), sell what
                # may be sold on the fourth: positions open, grow and close again.
                if self.n % 4 in (0, 1) or day in ("2024-07-01", "2024-07-02"):
                    side, qty = "1", 100
                elif self.n % 4 == 3 and held.get(code, 0) > 0:
                    side, qty = "2", held[code]
                else:
                    continue
                tl.TradeOrderB(S, B, "1", now, market, "", "2", "", "", str(qty), side, "", "", code, "", "")
        except Exception as e:  # kept for the test: nothing may leave a callback
            self.errors.append(repr(e))

s = Trader()
rc = tl.runpy(s, sys.argv[1], sys.argv[2])
print(json.dumps({"rc": rc, "errors": s.errors[:5], "bars": s.n}))
'''


def run_strategy(root, sid, bid, minute, start, end):
    inst = make_install(root)
    script = root / "trader.py"
    script.write_text(STRATEGY, encoding="utf-8")
    bt = backtest_text(inst, strategy_mode=3, backtest_id=bid, trade_time_notice=True, start_time=start,
                       end_time=end, initial_cash=10000000)
    done = subprocess.run([sys.executable, str(script), strategy_text(sid), bt, sid, bid, "1" if minute else "0"],
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["rc"] == 0 and not seen["errors"], seen
    # No fill is warned about; the only warnings are the lapses of the orders of a day's last bar
    # (15:00), which no bar of their day can fill.
    warnings = [line for line in done.stderr.splitlines() if "fillworks: warning" in line]
    assert all(" 15:00:00 lapsed at " in line and "no bar of" in line for line in warnings), warnings[:5]
    con = sqlite3.connect(f"file:{result_db(inst, sid, bid)}?mode=ro", uri=True)
    con.execute("ATTACH DATABASE ? AS store", (f"file:{STORE}?mode=ro",))
    return con


# Each fill with the close the fill rule gives it, from the store: the first minute bar of the
# code that ended after the order and by 15:00 of its day, else the daily bar of that day.
FILLS_WITH_RULE = """
WITH f AS (
  SELECT lower(exchange_id) || instrument_id AS code, CAST(insert_time AS INTEGER) / 1000 AS t, CAST(traded_price AS REAL) AS price,
         direction, CAST(trade_amount AS REAL) AS amount, CAST(commission AS REAL) AS fee,
         (CAST(insert_time AS INTEGER) / 1000 + {china}) / 86400 * 86400 - {china} AS day
  FROM qmx_entrust WHERE order_status = 'F')
SELECT f.code, f.t, f.price, f.day,
  COALESCE((SELECT close FROM store.bars b WHERE b.code = f.code AND b.unit = 1 AND b.time > f.t
              AND b.time <= f.day + {end} ORDER BY b.time LIMIT 1),
           (SELECT close FROM store.bars b WHERE b.code = f.code AND b.unit = 2 AND b.time = f.day)) AS rule,
  (SELECT max(close) FROM store.bars b WHERE b.code = f.code AND b.unit = 1 AND b.time = f.t / 60 * 60) AS own
FROM f ORDER BY f.t
""".format(china=CHINA, end=DAY_END)


def whole_run(tmp_path_factory, minute):
    """A run over every day the store has bars of its kind for (sh000001's daily bars, sh600000's
    minute bars), as a connection to its result database with the store attached."""
    code, unit = ("sh600000", 1) if minute else ("sh000001", 2)
    first, last = sqlite3.connect(STORE).execute(
        "SELECT min(time), max(time) FROM bars WHERE code = ? AND unit = ?", (code, unit)).fetchone()
    kind = "m" if minute else "d"
    return run_strategy(tmp_path_factory.mktemp(kind), "s_fill_" + kind, "bt_fill_" + kind, minute,
                        day_text(first) + " 09:00:00", day_text(last) + " 15:00:00")


@pytest.fixture(scope="module")
def daily(tmp_path_factory):
    con = whole_run(tmp_path_factory, False)
    yield con
    con.close()


@pytest.fixture(scope="module")
def minute(tmp_path_factory):
    con = whole_run(tmp_path_factory, True)
    yield con
    con.close()


@pytest.mark.parametrize("which", ["daily", "minute"])
def test_every_fill_takes_the_first_bar_ended_after_its_order(request, which):
    con = request.getfixturevalue(which)
    fills = con.execute(FILLS_WITH_RULE).fetchall()
    assert len(fills) > 500
    wrong = [f for f in fills if f[4] is None or round(f[2], 2) != round(f[4], 2)]
    assert not wrong, wrong[:5]
    if which == "minute":
        # Orders at every bar: a fill at the close of the order's own bar would show here
        # (the 10:05 bar's close for an order at 10:05) wherever the next close differs.
        differs = [f for f in fills if f[5] is not None and round(f[5], 2) != round(f[4], 2)]
        assert len(differs) > 100
        # Orders at 09:30, 11:30 and 13:00 fill at 09:31, 13:01 and 13:01.
        times = {(f[1] + CHINA) % 86400 for f in fills}
        assert {9 * 3600 + 30 * 60, 11 * 3600 + 30 * 60, 13 * 3600} <= times


def test_daily_orders_without_minute_bars_fill_at_their_own_days_close(daily):
    rows = daily.execute("""
        SELECT count(*), sum(abs(CAST(e.traded_price AS REAL) - b.close) < 0.005)
        FROM qmx_entrust e JOIN store.bars b ON b.code = lower(e.exchange_id) || e.instrument_id AND b.unit = 2
          AND b.time = (CAST(e.insert_time AS INTEGER) / 1000 + {china}) / 86400 * 86400 - {china}
        WHERE e.order_status = 'F' AND CAST(e.insert_time AS INTEGER) < 1672502400000""".format(china=CHINA)).fetchone()
    assert rows[0] > 100 and rows[0] == rows[1], rows  # every fill of 2022 at that day's close


def test_a_daily_fill_comes_at_the_15_00_notice_before_the_trade_end(daily):
    """The engine sends the 15:00 notice before "TradeOrderEnd" at the same instant: every order of
    2022 (daily bars only) fills then; the other order would lapse them all."""
    states = daily.execute("""
        SELECT order_status, (CAST(update_time AS INTEGER) / 1000 + {china}) % 86400, count(*) FROM qmx_entrust
        WHERE CAST(insert_time AS INTEGER) < 1672502400000 GROUP BY 1, 2""".format(china=CHINA)).fetchall()
    assert len(states) == 1 and states[0][:2] == ("F", DAY_END) and states[0][2] > 100, states


def test_days_after_the_minute_bars_are_valued_at_their_own_closes(daily):
    for d in ("2024-07-01", "2024-07-02"):
        day = china_day(d)
        rows = daily.execute("""
            SELECT p.instrument_id, CAST(p.close_price AS REAL), b.close FROM qmx_daily_position_profit p
            JOIN store.bars b ON b.code = lower(p.exchange_id) || p.instrument_id AND b.unit = 2 AND b.time = ?
            WHERE CAST(p.date AS INTEGER) = ? * 1000""", (day, day)).fetchall()
        assert rows and all(round(a, 2) == round(b, 2) for _, a, b in rows), (d, rows)
        fills = daily.execute("""
            SELECT e.traded_price, b.close FROM qmx_entrust e JOIN store.bars b ON b.code = lower(e.exchange_id) || e.instrument_id
              AND b.unit = 2 AND b.time = ? WHERE e.order_status = 'F'
              AND CAST(e.insert_time AS INTEGER) / 1000 BETWEEN ? AND ? + 86400""", (day, day, day)).fetchall()
        assert fills and all(round(float(p), 2) == round(c, 2) for p, c in fills), (d, fills)


def test_daily_pnl_adds_up_to_the_change_in_total_asset(daily):
    """On each day of 2023 the positions' daily_pnl plus the profit of the positions closed that
    day (what their sales brought in less their value at the previous close) is the change in
    total asset."""
    totals = dict(daily.execute("SELECT CAST(date AS INTEGER), CAST(total_asset AS REAL) FROM qmx_backtest_profit_detail"))
    days = sorted(totals)
    pnl = dict(daily.execute("SELECT CAST(date AS INTEGER), sum(CAST(daily_pnl AS REAL)) FROM qmx_daily_position_profit "
                             "GROUP BY date"))
    held = {}
    for d, code, value in daily.execute("SELECT CAST(date AS INTEGER), instrument_id, CAST(market_value AS REAL) "
                                        "FROM qmx_daily_position_profit"):
        held.setdefault(d, {})[code] = value
    flows = {}
    for t, code, direction, amount, fee in daily.execute(
            "SELECT CAST(insert_time AS INTEGER), instrument_id, direction, CAST(trade_amount AS REAL), "
            "CAST(commission AS REAL) FROM qmx_entrust WHERE order_status = 'F'"):
        d = ((t // 1000 + CHINA) // 86400 * 86400 - CHINA) * 1000
        flows.setdefault(d, {}).setdefault(code, 0.0)
        flows[d][code] += (amount - fee) if direction == "2" else -(amount + fee)
    checked = 0
    for before, d in zip(days, days[1:]):
        if not 1672502400000 <= d < 1704038400000:  # 2023
            continue
        closed = sum(flows.get(d, {}).get(code, 0.0) - value for code, value in held.get(before, {}).items()
                     if code not in held.get(d, {}))
        assert pnl.get(d, 0.0) + closed == pytest.approx(totals[d] - totals[before], abs=0.05), d
        checked += 1
    assert checked > 200


def test_the_books_are_in_whole_fen_and_cash_is_rebuilt_from_fills_and_dividends(daily):
    days, dividends = check_books(daily, 10000000)
    assert days > 700 and dividends >= 5, (days, dividends)
