"""Trade functions timed inside a backtest of the sample installation against the trade-matching
stand-in, each against its reference measured in the same run:
- TradeOrderB (request built from 16 arguments, market class, answer array) against the same
  prepared request resent through ITradeApi.InvokeSync from Python (answer released): calls/s,
  target >= 0.8x;
- the array of a 10,000-order TradeQryCollentAns answer against that of a 10-order one (the
  records are viewed, not copied): calls/s, target >= 0.8x."""
import os
import sys
import tempfile
import pathlib
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import tactic_link as tl  # noqa: E402
from conftest import backtest_text, make_install, strategy_text  # noqa: E402

S, B = "s_bench", "bt_bench"
ORDERS = 2000
VIEWS = 20000


def rate(fn, n):
    t0 = time.perf_counter()
    fn(n)
    return n / (time.perf_counter() - t0)


def best_rates(fn, ref, n, rounds=9):
    """The best rate of each of fn and ref over rounds that alternate them (a shared machine's
    noise hits both alike)."""
    a = b = 0.0
    for _ in range(rounds):
        a = max(a, rate(fn, n))
        b = max(b, rate(ref, n))
    return a, b


class Bench(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.result = None
        self.error = None

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        if self.result is not None or self.error is not None:
            return
        try:
            self.result = self.measure(ctx)
        except Exception as e:  # reported after the run
            self.error = repr(e)

    def measure(self, ctx):
        now = tl.GetStrategyEngine().Now()
        api = ctx.GetTradeApi()

        def functions(n):
            for _ in range(n):
                tl.TradeOrderB(S, B, "1", now, "sh", "", "2", "", "", "100", "1", "", "", "600000", "", "")

        msg = tl.RPCMessage()
        req = tl.create_trade_order_reqs(msg)
        for field, value in (("orderTime", str(now * 1000)), ("strategyId", S), ("backtestId", B),
                             ("fundType", "1"), ("marketType", "1"), ("market", "sh"), ("orderWtlb", "2"),
                             ("orderQty", "100"), ("orderSide", "1"), ("secCd", "600000")):
            req[field][0] = value.encode()
        del req

        def resent(n):
            for _ in range(n):
                api.InvokeSync("TradeOrderB", msg).Release()

        order_rate, resend_rate = best_rates(functions, resent, ORDERS)
        tl.TradeCancelAll(now, S, B, "1", "1")

        big, small = tl.RPCMessage(), tl.RPCMessage()
        big.SetData(None, 10000 * 1011, 1011, True)
        small.SetData(None, 10 * 1011, 1011, True)
        assert len(tl.create_qry_collent_ans(big)) == 10000

        def view_big(n):
            for _ in range(n):
                tl.create_qry_collent_ans(big)

        def view_small(n):
            for _ in range(n):
                tl.create_qry_collent_ans(small)

        return (order_rate, resend_rate) + best_rates(view_big, view_small, VIEWS)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        inst = make_install(pathlib.Path(tmp))
        s = Bench()
        rc = tl.runpy(s, strategy_text(S), backtest_text(inst, strategy_mode=3, backtest_id=B, trade_time_notice=True))
    if rc != 0 or s.result is None:
        print(f"trade_bench: the run failed (rc {rc}): {s.error}")
        return 1
    order_rate, resend_rate, big_rate, small_rate = s.result
    ok = True
    for label, value, ref, target in (
            ("TradeOrderB calls/s vs the prepared request resent", order_rate, resend_rate, 0.8),
            ("10,000-order answer arrays/s vs 10-order arrays/s", big_rate, small_rate, 0.8)):
        ratio = value / ref
        ok = ok and ratio >= target
        print(f"{label}: {value:,.0f} vs {ref:,.0f}, ratio {ratio:.2f} (target >= {target})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
