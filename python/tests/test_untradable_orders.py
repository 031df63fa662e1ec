"""Orders of what cannot trade, in a one-day minute backtest of 2024-01-03 against the
trade-matching stand-in: sh000300 (an index), sh600087 (delisted 2014-06-05) and sz000002
(suspended for the whole day) are refused when ordered with TradeOrderB, skipped with their reasons
on standard error by TradeOrderBat, and never stored; an order of sh600000 at the same instant fills
at the next minute's close, and a TradeOrderBat order is stored in the same shape as a TradeOrderB
one. The batch backtest judges each item on its own days (2023-12-28 and 2023-12-29): it skips the
index, the delisted code and a futures code and runs sz000002, which traded then. One run per process: the strategy
records what it sees and the tests below read the record."""
import os
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, result_db, stderr_into, strategy_text
from test_batch_order import result_db as batch_result_db

S, B = "s_untradable", "bt_untradable"
UNTRADABLE = {
    "sh000300": "sh000300 is an index (security type 64): an index cannot be traded",
    "sh600087": "sh600087 is not listed on 2024-01-03: listed 1997-06-27, delisted 2014-06-05",
    "sz000002": "sz000002 is suspended for the whole of 2024-01-03",
}
CODES = list(UNTRADABLE) + ["sh600000"]
BATCH_ONLY = "sz000001"  # bought through TradeOrderBat alone: its holding's row is the batch order's
FUTURES = "sqau2406"  # the batch backtest keeps no futures account: refused like an untradable code
BATCH_CODES = CODES + [FUTURES]


class Orders(tl.IStrategy):
    def __init__(self, batch_db):
        super().__init__()
        self.batch_db = batch_db
        self.seen = {}
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        # The batch backtest at the run's start day, over two days before it (the data center
        # answers no later day): one buy signal per code, filled at the next bar's close.
        batch_result_db(self.batch_db)
        days = [1703746800000, 1703833200000]  # 2023-12-28 and 2023-12-29, 15:00 China time
        try:
            tl.PyTradeOrder(BATCH_CODES, [2] * len(BATCH_CODES), days * len(BATCH_CODES),
                            [1.0, 0.0] * len(BATCH_CODES), [10.0, 10.5] * len(BATCH_CODES), 2,
                            {"db_path": self.batch_db, "start": "2023-12-28", "end": "2023-12-29",
                             "backtest_id": "bt_batch", "init_cash": "1000000", "order_qty": "100"})
        except Exception as e:  # kept for the tests: nothing may leave a callback
            self.errors.append(repr(e))

    def OnBar(self, ctx, bar):
        if self.seen:
            return
        now = tl.GetStrategyEngine().Now()
        self.seen["now"] = now
        for code in CODES:
            ans = tl.TradeOrderB(S, B, "1", now, code[:2], "", "2", "", "", "100", "1", "", "", code[2:], "", "")
            self.seen[code] = (bytes(ans["orderId"][0]), bytes(ans["errMsg"]["status"][0]),
                               bytes(ans["errMsg"]["text"][0]).decode())
        codes = CODES + [BATCH_ONLY]
        tl.TradeOrderBat([str(now * 1000)] * len(codes), codes, ["1"] * len(codes), S, B, "1")


@pytest.fixture(scope="module")
def run(install, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("untradable")
    s = Orders(str(tmp / "batch.db"))
    err = tmp / "stderr.txt"
    with stderr_into(err):
        rc = tl.runpy(s, strategy_text(S), backtest_text(install, strategy_mode=3, backtest_id=B,
                                                          start_time="2024-01-03 09:30:00",
                                                          end_time="2024-01-03 15:00:00",
                                                          trade_time_notice=True))
    assert rc == 0 and not s.errors, s.errors
    with sqlite3.connect(result_db(install, S, B)) as c:
        entrust = c.execute("SELECT exchange_id, instrument_id, order_status, CAST(traded_price AS REAL), "
                            "insert_time, update_time FROM qmx_entrust ORDER BY CAST(insert_time AS INTEGER), rowid"
                            ).fetchall()
        held = c.execute("SELECT exchange_id, instrument_id FROM qmx_daily_position_profit "
                         "ORDER BY instrument_id").fetchall()
    with sqlite3.connect(s.batch_db) as c:
        batch = c.execute("SELECT instrument_id, exchange_id FROM qmx_entrust ORDER BY rowid").fetchall()
    return s.seen, entrust, batch, err.read_text(encoding="utf-8"), held


def test_trade_order_b_refuses_what_cannot_trade_with_its_reason(run):
    seen = run[0]
    for code, why in UNTRADABLE.items():
        assert seen[code] == (b"", b"E", "fillworks: " + why), code
    order_id, status, _ = seen["sh600000"]
    assert order_id and status == b"S"


def said(err, func):
    """What standard error says of the refused items of func's batches, after "item "."""
    prefix = "fillworks: warning: " + func + " item "
    return [line[len(prefix):] for line in err.splitlines() if line.startswith(prefix)]


def test_trade_order_bat_skips_what_cannot_trade_at_its_time_and_says_why(run):
    assert [line.split(" refused: ")[1] for line in said(run[3], "TradeOrderBat")] == list(UNTRADABLE.values())


def test_the_batch_backtest_judges_each_item_on_its_own_days(run):
    # sz000002, suspended on the run's day, traded on both days of the batch: it runs.
    assert said(run[3], "TradeOrderBat3") == [
        "0 of sh000300 at 2023-12-28 15:00:00 refused: " + UNTRADABLE["sh000300"] +
        " (and its bars of 1 more day, to 2023-12-29)",
        "1 of sh600087 at 2023-12-28 15:00:00 refused: sh600087 is not listed on 2023-12-28: listed 1997-06-27, "
        "delisted 2014-06-05 (and its bars of 1 more day, to 2023-12-29)",
        "4 of sqau2406 at 2023-12-28 15:00:00 refused: sqau2406 is a futures code: the batch backtest keeps cash "
        "and shares, no futures account (lots, margin, short positions); trade it with TradeOrderB "
        "(and its bars of 1 more day, to 2023-12-29)"]
    # The batch writer's own rows keep their layout: the whole code, its market beside it; nothing
    # of the futures code.
    assert run[2] == [("sz000002", "sz"), ("sh600000", "sh")]


def test_only_the_ordinary_orders_are_stored_in_one_shape_and_fill_at_the_next_minute(run):
    seen, entrust, held = run[0], run[1], run[4]
    # TradeOrderB's order, then TradeOrderBat's (which names the code with its market), all of the
    # first bar's instant, stored alike; so is the holding bought through TradeOrderBat alone.
    assert [row[:3] for row in entrust] == [("sh", "600000", "F"), ("sh", "600000", "F"), ("sz", "000001", "F")]
    assert held == [("sz", "000001"), ("sh", "600000")]
    placed = seen["now"] * 1000
    with sqlite3.connect(os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")) as c:
        close = {code: c.execute("SELECT close FROM bars WHERE code = ? AND unit = 1 AND time = ?",
                                 (code, seen["now"] + 60)).fetchone()[0] for code in ("sh600000", BATCH_ONLY)}
    for market, code, _, price, insert, update in entrust:
        assert (int(insert), int(update), price) == (placed, placed + 60000,
                                                     pytest.approx(close[market + code], abs=0.005))
