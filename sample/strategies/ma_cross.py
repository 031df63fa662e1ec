"""Moving-average timing on daily bars, the strategy of sample/run/strategy.json: buy a stock when
its 5-day average of closes crosses above its 20-day average, sell it when the 5-day crosses
below; each stock holds at most a quarter of the total assets. Bars come from get_price_new (only
days ended by the engine's clock), orders go out with TradeOrderB, and the account is read back
with the trade queries.

Run: python3 ma_cross.py INSTALL_DIR [STRATEGY_JSON BACKTEST_JSON]
(the JSON texts default to sample/run/; "install_path" is set to INSTALL_DIR). Prints the orders,
then the last evaluation row of the run's result tables: total and benchmark return, maximum
drawdown, Sharpe ratio, the order count and the result database path."""
import datetime
import json
import math
import os
import sqlite3
import sys

import tactic_link as tl

STOCKS = ("sh600000", "sh600519", "sz000001", "sz000858")
CHINA = datetime.timezone(datetime.timedelta(hours=8))
SHORT, LONG = 5, 20


def day_text(seconds):
    return datetime.datetime.fromtimestamp(seconds, CHINA).strftime("%Y-%m-%d %H:%M:%S")


class MaCross(tl.IStrategy):
    def __init__(self, strategy_id, backtest_id, benchmark, rates=None):
        super().__init__()
        self.sid, self.bid, self.benchmark = strategy_id, backtest_id, benchmark
        self.rates = rates or {}
        self.costs_set = 0
        self.day = None
        self.values = []      # (day, total assets) at each day's first bar
        self.bench = []       # (day, benchmark close of the last ended day)
        self.orders = []      # (time, code, side, quantity, order id)
        self.final_orders = []
        self.errors = []

    def set_costs(self):
        # Stock costs from the run's rates (futures are not traded here), set at the first bar: the
        # engine configures the trade module itself after OnInit.
        keys = ("securityOpenRateAmt", "securityOpenRateCount", "securityCloseRateAmt", "securityCloseRateCount",
                "securityCloseTodayRate", "securityCloseTodayCount", "securityStampRate", "minCommission",
                "securityTransferRate")
        stock = dict.fromkeys(keys, "0")
        stock.update(securityOpenRateAmt=str(self.rates.get("buy_commission", 0)),
                     securityCloseRateAmt=str(self.rates.get("close_today_commission", 0)),
                     securityStampRate=str(self.rates.get("stamp_duty_sell", 0)),
                     minCommission=str(self.rates.get("min_commission", 0)))
        self.costs_set = tl.TradeFeeAndAmtInit(self.sid, self.bid, "0",
                                               {"stock_cost": stock, "futures_cost": dict.fromkeys(keys, "0")})

    def OnBar(self, ctx, bar):
        try:
            self.on_bar()
        except Exception as e:  # nothing may leave a callback: kept and reported
            self.errors.append(repr(e))

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))

    def closes(self, code, now):
        # Unadjusted ("none"), the prices the trade module fills at, so order sizes fit the cash.
        bars = tl.get_price_new("", day_text(now), code, "1d", "none", LONG + 1, False, False, False, 0)
        return [float(c) for c in bars["close"][::-1]]  # oldest first; days ended by now

    def assets(self, now):
        a = tl.TradeQryAssetsBForUser(self.sid, self.bid, "1", "1", now)
        return float(a[0]["total_value"]) if len(a) else float("nan")

    def held(self, now):
        return {bytes(p["security"]).decode(): int(p["closeable_amount"])
                for p in tl.TradeQryTakePositionBForUser(self.sid, self.bid, "1", "1", now)}

    def on_bar(self):
        if self.day is None:
            self.set_costs()
        now = tl.GetStrategyEngine().Now()
        day = datetime.datetime.fromtimestamp(now, CHINA).date()
        if day == self.day:
            return
        self.day = day
        total = self.assets(now)
        self.values.append((day, total))
        bench = self.closes(self.benchmark, now)
        if bench:
            self.bench.append((day, bench[-1]))
        held = self.held(now)
        for code in STOCKS:
            c = self.closes(code, now)
            if len(c) < LONG + 1:
                continue
            short_now, long_now = sum(c[-SHORT:]) / SHORT, sum(c[-LONG:]) / LONG
            short_before, long_before = sum(c[-SHORT - 1:-1]) / SHORT, sum(c[-LONG - 1:-1]) / LONG
            if short_before <= long_before and short_now > long_now and code not in held:
                qty = int(total * 0.25 / c[-1] / 100) * 100
                if qty > 0:
                    self.order(now, code, "1", qty)
            elif short_before >= long_before and short_now < long_now and held.get(code, 0) > 0:
                self.order(now, code, "2", held[code])
        self.final_orders = [(bytes(o["secCd"]).decode(), bytes(o["orderStat"]).decode(), float(o["commission"]))
                             for o in tl.TradeBatQryOrder(self.sid, self.bid, "1")]

    def order(self, now, code, side, qty):
        ans = tl.TradeOrderB(self.sid, self.bid, "1", now, code[:2], "", "2", "", "", str(qty), side, "", "",
                             code[2:], "", "")
        oid = bytes(ans["orderId"][0]).decode() if len(ans) else ""
        self.orders.append((now, code, side, qty, oid))


def statistics(values, bench):
    series = [v for _, v in values if not math.isnan(v)]
    if len(series) < 2:
        return 0.0, 0.0, 0.0, 0.0
    ret = series[-1] / series[0] - 1
    bench_ret = bench[-1][1] / bench[0][1] - 1 if len(bench) >= 2 and bench[0][1] else 0.0
    peak, drawdown = series[0], 0.0
    for v in series:
        peak = max(peak, v)
        drawdown = max(drawdown, 1 - v / peak)
    daily = [b / a - 1 for a, b in zip(series, series[1:])]
    mean = sum(daily) / len(daily)
    sd = math.sqrt(sum((d - mean) ** 2 for d in daily) / len(daily))
    sharpe = mean / sd * math.sqrt(252) if sd > 0 else 0.0
    return ret, bench_ret, drawdown, sharpe


def result_database(install, strategy_id, backtest_id):
    return os.path.join(install, "Users", "db", "backtestDB", strategy_id, "strategy_result", backtest_id + ".db")


def result_figures(db):
    """The last evaluation row of the result tables (percentages as the engine writes them), the
    number of evaluated days and of orders; None without a database or rows."""
    if not os.path.exists(db):
        return None
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        row = con.execute("SELECT strategy_profit, benchmark_profit, max_drawdown, sharpe_ratio, "
                          "(SELECT COUNT(*) FROM qmx_backtest_profit_detail), (SELECT COUNT(*) FROM qmx_entrust) "
                          "FROM qmx_backtest_profit_detail ORDER BY CAST(date AS INTEGER) DESC LIMIT 1").fetchone()
    finally:
        con.close()
    return row


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    install = os.path.abspath(argv[1])
    here = os.path.dirname(os.path.abspath(__file__))
    run_dir = os.path.join(here, "..", "run")
    strategy_path = argv[2] if len(argv) > 2 else os.path.join(run_dir, "strategy.json")
    backtest_path = argv[3] if len(argv) > 3 else os.path.join(run_dir, "backtest.json")
    with open(strategy_path, encoding="utf-8") as f:
        strategy = json.load(f)
    with open(backtest_path, encoding="utf-8") as f:
        backtest = json.load(f)
    backtest["install_path"] = install
    s = MaCross(strategy["strategyId"], backtest["backtest_id"], backtest.get("benchmark", "sh000300"), backtest)
    print(f"sample strategy: {strategy['strategyId']}, backtest {backtest['backtest_id']} from "
          f"{backtest['start_time']} to {backtest['end_time']}, benchmark {s.benchmark}", flush=True)
    rc = tl.runpy(s, json.dumps(strategy, ensure_ascii=False), json.dumps(backtest, ensure_ascii=False))
    filled = sum(1 for _, stat, _ in s.final_orders if stat == "F")
    fees = sum(fee for *_, fee in s.final_orders)
    print(f"orders placed: {sum(1 for o in s.orders if o[4])}, fills: {filled}, fees {fees:.2f}"
          f"{'' if s.costs_set == 1 else ' (the costs were not set)'}")
    for t, code, side, qty, oid in s.orders:
        print(f"  {day_text(t)} {code} {'buy' if side == '1' else 'sell'} {qty} {oid or 'refused'}")
    # The Sharpe ratio printed is the result tables' one (below); statistics() also gives a plain
    # one (no risk-free rate, 252 days, the assets at each day's first bar), which differs from it.
    # Two benchmark returns over two spans: this one from the strategy's own record (at each day's
    # first bar: the account then and the benchmark's close of the day before, so from the close
    # before the first day to the close before the last day); the result tables' one (below) from
    # the close before the first day to the last day's own close.
    ret, bench_ret, drawdown, _ = statistics(s.values, s.bench)
    print(f"from the strategy's record (at each day's first bar, first to last day): return {ret:.2%}, "
          f"benchmark {bench_ret:.2%} (the close before the first day to the close before the last), "
          f"maximum drawdown {drawdown:.2%}")
    db = result_database(install, strategy["strategyId"], backtest["backtest_id"])
    row = result_figures(db)
    if row:
        print(f"days evaluated: {row[4]}")
        print(f"total return: {float(row[0]):.2f} %")
        print(f"benchmark return: {float(row[1]):.2f} % (the close before the first day to the last day's close)")
        print(f"maximum drawdown: {float(row[2]):.2f} %")
        print(f"sharpe ratio: {float(row[3]):.4f}")
        print(f"orders: {row[5]}")
        print(f"result database: {db}")
    else:
        print(f"no evaluation rows in {db}", file=sys.stderr)
    errors = [e for e in s.errors if not isinstance(e, tuple)]
    for e in errors:
        print(f"error: {e}", file=sys.stderr)
    return 0 if rc == 0 and row and s.costs_set == 1 and not errors else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
