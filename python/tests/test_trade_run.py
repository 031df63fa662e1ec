"""The trade functions inside a one-day backtest against the trade-matching stand-in: orders fill
at the next notice with the fees set, queries agree, T+1, cancels, cash, request views sent
through the trade API, forced answers and released answers; an order dated before the engine's
instant, one without a time and one placed in OnStop are refused (the run goes on into the next
morning for a back-dated order of a suspended code). One run per process: the strategy records
what it sees and the tests below read the record."""
import ctypes
import os

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

S, B = "s_py", "bt_py"
COSTS = {
    "stock_cost": {"securityOpenRateAmt": "0.0003", "securityOpenRateCount": "0",
                   "securityCloseRateAmt": "0.0003", "securityCloseRateCount": "0",
                   "securityCloseTodayRate": "0", "securityCloseTodayCount": "0",
                   "securityStampRate": "0.001", "minCommission": "5", "securityTransferRate": "0"},
    "futures_cost": {k: "0" for k in ("securityOpenRateAmt", "securityOpenRateCount", "securityCloseRateAmt",
                                      "securityCloseRateCount", "securityCloseTodayRate",
                                      "securityCloseTodayCount", "securityStampRate", "minCommission",
                                      "securityTransferRate")},
}


def fillworks():
    lib = ctypes.CDLL(os.environ["QMX_STANDIN_HOOKS"])  # the stand-ins' test hooks, preloaded
    lib.FillworksForceAnswer.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int32]
    lib.FillworksLiveAnswers.restype = ctypes.c_int64
    return lib


DAY2 = 1704245400  # 2024-01-03 09:30 China time


def outcome(ans):
    """(order id, status, text) of a TradeOrderB answer."""
    return bytes(ans["orderId"][0]), bytes(ans["errMsg"]["status"][0]), bytes(ans["errMsg"]["text"][0]).decode()


def order(now, code, market, side, qty):
    return tl.TradeOrderB(S, B, "1", now, market, "", "2", "", "", str(qty), side, "", "", code, "", "")


def raw_order(ctx, now, time_text):
    """outcome() of a "TradeOrderB" record of 100 sz000858 with the time text as given, sent
    through the context's trade API."""
    msg = tl.RPCMessage()
    req = tl.create_trade_order_reqs(msg)
    for field, value in (("orderTime", time_text), ("strategyId", S), ("backtestId", B), ("fundType", "1"),
                         ("marketType", "1"), ("market", "sz"), ("orderWtlb", "2"), ("orderQty", "100"),
                         ("orderSide", "1"), ("secCd", "000858")):
        req[field][0] = value.encode()
    del req
    answer = ctx.GetTradeApi().InvokeSync("TradeOrderB", msg)
    view = tl.create_trade_order_ans(answer)
    answer.Release()  # the view keeps the answer
    return outcome(view)


class Text(str):
    """A str of a subclass: a call holding one is served by the pybind11 overloads, not by the path
    for arguments of exact types."""


def position_calls(now):
    """Every kind of call of TradeQryTakePositionBForUser a strategy may make, answered or refused."""
    good = (S, B, "1", "1", now)
    return [good, (S, B, "1", "2", now), (S, B, "2", "1", now), ("other", B, "1", "1", now), (S, B, "1", "1", 0),
            (S, B, "1", "1", now - 86400), (S, B, "1", "1", -1), (S, B, "1", "1", 2 ** 31 - 1),
            (S, B, "1", "1", 2 ** 31), (S, B, "1", "1", True), (S, B, "1", "1", np.int32(now)),
            (S, B, "1", "1", float(now)), (S, B, "1", "1", None), (S, B + "\0", "1", "1", now),
            (S, B, "1", b"1", now), (S, B, "1", "1" * 40, now), (S, B, "1", "1"), good + (0,)]


def outcome_of(f, args):
    try:
        a = f(*args)
        return ("answer", str(a.dtype), a.shape, a.tobytes())
    except Exception as e:  # noqa: BLE001 (the kind and text are what is compared)
        return ("raised", type(e), str(e))


def cash(now):
    return float(tl.TradeQryAssetsBForUser(S, B, "1", "1", now)[0]["available_cash"])


class Trader(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.n = 0
        self.seen = {}
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        self.n += 1
        try:
            if self.n == 1:
                self.first(ctx)
            elif self.n == 3:
                self.later(ctx)
            elif tl.GetStrategyEngine().Now() > DAY2 and "suspended" not in self.seen:
                self.next_day()
        except Exception as e:  # kept for the tests: nothing may leave a callback
            self.errors.append(repr(e))

    def OnStop(self, ctx):
        now = tl.GetStrategyEngine().Now()
        self.seen["on_stop"] = outcome(order(now, "600000", "sh", "1", 100))

    def next_day(self):
        # sz000002 is suspended for the whole of 2024-01-03: a time of the day before gets round
        # nothing.
        self.seen["suspended"] = outcome(order(DAY2 - 86400 + 4 * 3600, "000002", "sz", "1", 100))
        self.seen["all_orders"] = sorted(bytes(o["secCd"]) for o in tl.TradeBatQryOrder(S, B, "1"))

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))

    def first(self, ctx):
        now = tl.GetStrategyEngine().Now()
        seen = self.seen
        seen["init"] = tl.TradeInit(S, B, "1", "0", "0", "", "", "", "", "", "", "", "")
        # A cost text that is no number as a whole: the module refuses the whole table.
        bad = dict(COSTS, stock_cost=dict(COSTS["stock_cost"], minCommission="5abc"))
        seen["bad_fees"] = tl.TradeFeeAndAmtInit(S, B, "0", bad)
        seen["fees"] = tl.TradeFeeAndAmtInit(S, B, "0", COSTS)
        seen["cash0"] = cash(now)
        buy = order(now, "600000", "sh", "1", 1000)
        seen["buy"] = (bytes(buy["orderId"][0]), bytes(buy["errMsg"]["xErrorID"][0]))
        # Dated a minute before the engine's instant (a price already seen), or without a time.
        seen["back_dated"] = outcome(order(now - 60, "600000", "sh", "1", 100))
        seen["no_time"] = outcome(order(0, "600000", "sh", "1", 100))
        # An order cancelled before its fill keeps the cash; an unknown order cannot be cancelled.
        other = order(now, "000001", "sz", "1", 100)
        seen["cancel"] = len(tl.TradeCancel(now, S, B, "1", "1", bytes(other["orderId"][0])))
        seen["cancel_unknown"] = len(tl.TradeCancel(now, S, B, "1", "1", "FW-none"))
        seen["cash_after_cancel"] = cash(now)
        # Raw records dated the day before whose time carries a sign or a blank: refused as the
        # trade module refuses them (one reading of an order's time), never filled.
        day_before = (now - 86400) * 1000
        seen["signed_times"] = [raw_order(ctx, now, text) for text in ("+%d" % day_before, " %d" % day_before)]
        # A request filled through a view and sent through the context's trade API.
        msg = tl.RPCMessage()
        req = tl.create_trade_order_reqs(msg)
        for field, value in (("orderTime", str(now * 1000)), ("strategyId", S), ("backtestId", B),
                             ("fundType", "1"), ("marketType", "1"), ("market", "sz"), ("orderWtlb", "2"),
                             ("orderQty", "100"), ("orderSide", "1"), ("secCd", "000858")):
            req[field][0] = value.encode()
        del req
        answer = ctx.GetTradeApi().InvokeSync("TradeOrderB", msg)
        view = tl.create_trade_order_ans(answer)
        answer.Release()  # the view keeps the answer
        seen["view_order"] = bytes(view["orderId"][0])
        # A text holding a NUL byte would be cut there into another order: refused naming its field,
        # nothing sent.
        before = len(tl.TradeBatQryOrder(S, B, "1"))
        refused = []
        for market, price, qty, code, offset in (("sh", "", "100", "600000", "open\0x"),
                                                 ("sh", "", "1\0 5", "600000", ""),
                                                 ("sh", "480\0.5", "100", "600000", ""),
                                                 ("sq", "", "1", "au2406\0x", "")):
            try:
                tl.TradeOrderB(S, B, "1", now, market, "", "1" if price else "2", "", price, qty, "1", "", "", code,
                               offset, "")
            except ValueError as e:
                refused.append(str(e))
        seen["nul"] = (len(tl.TradeBatQryOrder(S, B, "1")) - before, refused)
        # The other functions' texts likewise, named by their place.
        others = []
        for call in (lambda: tl.TradeCancel(now, S, B, "1", "1", "FW-1\0x"),
                     lambda: tl.TradeQryCollentB(S, B + "\0", "1", "1", "", 0, now),
                     lambda: tl.get_price_new("2024-01-02 09:30:00", "2024-01-02 10:00:00\0", "sh600000", "1m",
                                              "none", 0, False, False, False, 0),
                     lambda: tl.get_price_new("2024-01-02 09:30:00", "2024-01-02 10:00:00", "sh600000", "1m",
                                              "pre\0x", 0, False, False, False, 0),
                     lambda: tl.GetBlockId("沪深300\0x"),
                     lambda: tl.GetTradeDate("sh600000\0x", 20240102, 20240102, 0),
                     lambda: ctx.SetParams("exParams", "frequency\0", "60000"),
                     lambda: tl.RPCMessage().SetFuncName("dc/bar\0x")):
            try:
                call()
                others.append(None)
            except ValueError as e:
                others.append(str(e))
        seen["nul_others"] = others

    def later(self, ctx):
        now = tl.GetStrategyEngine().Now()
        seen = self.seen
        orders = tl.TradeQryCollentB(S, B, "1", "1", "", 0, now)
        seen["orders"] = {bytes(o["orderId"]): (bytes(o["orderStat"]), float(o["commission"]), bytes(o["secCd"]))
                          for o in orders}
        seen["bat_orders"] = sorted(bytes(o["orderId"]) for o in tl.TradeBatQryOrder(S, B, "1"))
        seen["fills"] = sorted((bytes(f["orderId"]), bytes(f["tradeQty"])) for f in tl.TradeQryTrnTradeB(now, S, B, "1", "1"))
        pos = tl.TradeQryTakePositionB(S, B, "1", "1", now)
        bat = tl.TradeBatQryPosition(S, B, "1")
        num = tl.TradeQryTakePositionBForUser(S, B, "1", "1", now)
        seen["positions"] = (sorted((bytes(p["secCd"]), int(p["holdQty"])) for p in pos),
                             sorted((bytes(p["secCd"]), int(p["holdQty"])) for p in bat),
                             sorted((bytes(p["security"])[2:], int(p["total_amount"])) for p in num))
        seen["exact"] = [(args, outcome_of(tl.TradeQryTakePositionBForUser, args),
                          outcome_of(tl.TradeQryTakePositionBForUser, (Text(args[0]),) + args[1:]))
                         for args in position_calls(now)]
        fund = tl.TradeBatQryFund(S, B, "1")
        seen["funds"] = (float(fund[0]["availableAmt"]), cash(now))
        sale = order(now, "600000", "sh", "2", 1000)
        seen["same_day_sale"] = bytes(sale["errMsg"]["xErrorID"][0])
        seen["set_cash"] = len(tl.TradeSetAccountCash(now, S, B, "1", "1", 0, 123456))
        seen["cash_set"] = cash(now)
        # Forced answers of the stand-in: sizes, item sizes and error numbers.
        fw = fillworks()
        cancel = lambda: len(tl.TradeCancel(now, S, B, "1", "1", "x"))
        forced = []
        for func, item, size, err, call in (
                ("TradeCancel", 349, 700, 0, cancel), ("TradeCancel", 349, 699, 0, cancel),
                ("TradeCancel", 350, 700, 0, cancel), ("TradeCancel", 349, 349, 5, cancel),
                ("TradeOrderB", 431, 431, 5, lambda: len(order(now, "600000", "sh", "1", 100))),
                ("TradeInit", 349, 349, 5, lambda: tl.TradeInit(*[S, B] + [""] * 11)),
                ("TradeBatQryFund", 637, 637, 0, lambda: (len(tl.TradeBatQryFund(S, B, "1")),
                                                           tl.TradeBatQryFund(S, B, "1").dtype.str))):
            fw.FillworksForceAnswer(func.encode(), item, size, err)
            forced.append(call())
            fw.FillworksForceAnswer(None, 0, 0, 0)
        seen["forced"] = forced
        # An answer lives exactly as long as its array and the views on it.
        base = fw.FillworksLiveAnswers()
        etf = tl.TradeOrderEtf(S, B, "", "", "", "", "", now, "1", "1")
        part = etf[:]
        seen["etf"] = (len(etf), bytes(etf["xErrorID"][0]) != b"0")
        del etf
        alive = fw.FillworksLiveAnswers() - base
        del part
        seen["live"] = (alive, fw.FillworksLiveAnswers() - base)


@pytest.fixture(scope="module")
def run(install):
    s = Trader()
    assert tl.runpy(s, strategy_text(S), backtest_text(install, strategy_mode=3, backtest_id=B, trade_time_notice=True,
                                                       end_time="2024-01-03 09:35:00")) == 0
    assert not [e for e in s.errors if not isinstance(e, tuple)], s.errors
    return s.seen


def test_without_an_engine_every_result_is_empty():
    assert tl.TradeInit(*[""] * 13) == 0
    assert len(tl.TradeQryCollentB(S, B, "1", "1", "", 0, 1)) == 0
    assert tl.TradeBatQryFund(S, B, "1").dtype == np.float64


def test_setup_functions_answer_one_and_keep_the_account(run):
    assert run["init"] == 1 and run["fees"] == 1
    assert run["bad_fees"] == 0
    assert run["cash0"] == 1000000


def test_an_order_fills_at_the_next_notice_with_fees(run):
    oid, err = run["buy"]
    assert oid and err == b"0"
    stat, fee, code = run["orders"][oid]
    assert (stat, code) == (b"F", b"600000")
    assert fee >= 5  # at least the minimum commission set by TradeFeeAndAmtInit


def test_cancel_before_the_fill_keeps_the_cash(run):
    assert run["cancel"] == 1 and run["cancel_unknown"] == 0
    assert run["cash_after_cancel"] == run["cash0"]
    assert sorted(stat for stat, _, _ in run["orders"].values()).count(b"C") == 1


def test_single_and_batch_queries_agree(run):
    single, batch, numbers = run["positions"]
    assert single == batch
    assert single == sorted(numbers)
    assert (b"600000", 1000) in single
    assert run["bat_orders"] == sorted(run["orders"])
    assert sorted(q for _, q in run["fills"]) == [b"100", b"1000"]
    available, numeric = run["funds"]
    assert available == pytest.approx(numeric, abs=1e-3)


def test_a_position_query_of_exact_types_answers_as_the_overloads_do(run):
    # The same call with its first text as a str subclass goes through pybind11's overloads: the
    # same answer, or the same error with the same text.
    for args, exact, through_overloads in run["exact"]:
        assert exact == through_overloads, args
    assert run["exact"][0][1][0] == "answer" and run["exact"][0][1][2][0] >= 1


def test_t_plus_one_refuses_a_same_day_sale(run):
    assert run["same_day_sale"] != b"0"


def test_set_account_cash_shows_in_the_assets(run):
    assert run["set_cash"] == 1 and run["cash_set"] == 123456


def test_a_request_filled_through_a_view_is_matched(run):
    oid = run["view_order"]
    assert oid
    assert run["orders"][oid][0] == b"F" and run["orders"][oid][2] == b"000858"


def test_forced_answers(run):
    assert run["forced"] == [2, 2, 0, 0, 1, 0, (0, "<f8")]


def test_dropping_an_array_and_its_views_releases_the_answer(run):
    assert run["etf"] == (1, True)
    assert run["live"] == (1, 0)


def test_an_order_before_the_engines_instant_or_without_a_time_is_refused_naming_both(run):
    assert run["back_dated"] == (b"", b"E", "委托时间 2024-01-02 09:30:00 早于引擎当前时间 2024-01-02 09:31:00: "
                                              "回测的委托不能早于当前时间")
    assert run["no_time"] == (b"", b"E", "委托没有时间 (0), 引擎当前时间 2024-01-02 09:31:00: "
                                          "回测的委托须带时间, 不早于当前时间")
    # No earlier bar filled them: the fills are those of the orders of the engine's instant.
    assert sorted(q for _, q in run["fills"]) == [b"100", b"1000"]


def test_a_time_with_a_sign_or_a_blank_is_refused_naming_it(run):
    for (oid, status, text), time in zip(run["signed_times"], ("+1704072660000", " 1704072660000")):
        assert (oid, status) == (b"", b"E")
        assert text.startswith('委托时间 "%s" 不是时间: 只能是数字 (1970 年以来的毫秒数)' % time), text


def test_a_back_dated_order_of_a_suspended_day_is_refused(run):
    oid, status, text = run["suspended"]
    assert (oid, status) == (b"", b"E")
    assert text.startswith("委托时间 2024-01-02 13:30:00 早于引擎当前时间 2024-01-03 09:"), text
    assert b"000002" not in run["all_orders"]


def test_a_text_holding_a_nul_is_refused_naming_its_field_and_nothing_is_sent(run):
    sent, refused = run["nul"]
    assert sent == 0
    tail = '" holds a NUL byte, which would cut the text there; the order is not sent'
    assert refused == ['TradeOrderB: offset (f283) "open\\0x' + tail, 'TradeOrderB: orderQty "1\\0 5' + tail,
                       'TradeOrderB: price (f197) "480\\0.5' + tail, 'TradeOrderB: secCd "au2406\\0x' + tail]


def test_the_texts_of_other_functions_holding_a_nul_are_refused_naming_them(run):
    tail = '" holds a NUL byte, which would cut the text there'
    assert run["nul_others"] == ['TradeCancel: argument 6 "FW-1\\0x' + tail,
                                 'TradeQryCollentB: argument 2 "' + B + '\\0' + tail,
                                 'get_price_new: argument 2 "2024-01-02 10:00:00\\0' + tail,
                                 'get_price_new: argument 5 "pre\\0x' + tail,
                                 'GetBlockId: argument 1 "沪深300\\0x' + tail,
                                 'security code "sh600000\\0x' + tail,
                                 'IStrategyContext.SetParams: argument 2 "frequency\\0' + tail,
                                 'IRPCMessage.SetFuncName: argument 1 "dc/bar\\0x' + tail]


def test_an_order_placed_in_on_stop_is_refused_never_lost(run):
    oid, status, text = run["on_stop"]
    assert (oid, status) == (b"", b"E")
    assert text.startswith("回测已结束 (引擎当前时间 2024-01-03 09:"), text
