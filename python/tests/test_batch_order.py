"""The batch-order backtest inside a backtest's OnInit: PyTradeOrder over the trading days
2024-01-02..12 of sz000002 (suspended 01-03 and 01-04) and sh600000, matched by the
trade-matching stand-in with the costs set in OnInit, stored into a result database made from
"strategy.sql", with the options as the guide names them. Every stored figure is worked out here
again from the sample bars. One run per process: the strategy records what it sees (and standard
error goes to a file) and the tests below read the record."""
import ctypes
import math
import os
import sqlite3
from decimal import ROUND_HALF_UP, Decimal

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, stderr_into, strategy_text

S, B = "s_batch", "bt_batch"
CODES = ["sz000002", "sh600000"]
START, END = "2024-01-02", "2024-01-12"
INIT = 1000000  # the run's initial_cash: the account's, which the batch trades from
QTY = 1000
# Signals by day: sz000002 buys on 01-02 (filled on 01-05, past its suspension) and sells on
# 01-10 (filled at 415.40, whose 4-byte float is 415.3999939); sh600000 buys twice, sells twice,
# and its last sale (of the period's last bar) never fills.
SIGNALS = {"sz000002": {"2024-01-02": 1, "2024-01-10": 2},
           "sh600000": {"2024-01-02": 1, "2024-01-04": 1, "2024-01-09": 2, "2024-01-11": 2, "2024-01-12": 2}}
COSTS = {"securityOpenRateAmt": "0.0003", "securityOpenRateCount": "", "securityCloseRateAmt": "0.0003",
         "securityCloseRateCount": "", "securityCloseTodayRate": "", "securityCloseTodayCount": "",
         "securityStampRate": "0.001", "minCommission": "5", "securityTransferRate": "0.00002"}
STRATEGY_SQL = os.path.join(os.environ["QMX_SAMPLE_INSTALL"], "Python", "Lib", "site-packages", "qmxquant", "util",
                            "strategy.sql")
BARS_DB = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
CHINA = 8 * 3600


def result_db(path):
    with open(STRATEGY_SQL, encoding="utf-8") as f, sqlite3.connect(path) as c:
        c.executescript(f.read())
    return str(path)


def day_text(seconds):
    import datetime
    return datetime.datetime.utcfromtimestamp(seconds + CHINA).strftime("%Y-%m-%d")


def daily_bars(code, first=START, last=END):
    """(time in seconds, close) of code's daily bars of the period, from the sample store."""
    import datetime
    lo = int(datetime.datetime.strptime(first, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc).timestamp()) - CHINA
    hi = int(datetime.datetime.strptime(last, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc).timestamp()) - CHINA
    with sqlite3.connect(BARS_DB) as c:
        return c.execute("SELECT time, close FROM bars WHERE code = ? AND unit = 2 AND time BETWEEN ? AND ? "
                         "ORDER BY time", (code, lo, hi)).fetchall()


def lists(codes=None, by_code=None):
    """PyTradeOrder's lists: each code's bars (times in ms), signals and closes (by default CODES
    with SIGNALS)."""
    codes, by_code = codes or CODES, by_code or SIGNALS
    counts, times, signals, prices = [], [], [], []
    for code in codes:
        bars = daily_bars(code)
        counts.append(len(bars))
        times += [t * 1000 for t, _ in bars]
        signals += [float(by_code[code].get(day_text(t), 0)) for t, _ in bars]
        prices += [c for _, c in bars]
    return codes, counts, times, signals, prices, max(counts)


def options(db, **extra):
    o = {"db_path": db, "start": START, "end": END, "backtest_id": B, "order_qty": str(QTY)}
    o.update(extra)
    return o


class Batch(tl.IStrategy):
    def __init__(self, tmp):
        super().__init__()
        self.tmp = tmp
        self.seen = {}

    def attempt(self, name, call):
        """Runs call between two marker lines on standard error; keeps what it raised."""
        os.write(2, f"<<{name}>>\n".encode())
        try:
            call()
            self.seen.setdefault("errors", {})[name] = None
        except Exception as e:  # kept for the tests: nothing may leave a callback
            self.seen.setdefault("errors", {})[name] = (type(e).__name__, str(e))
        os.write(2, f"<</{name}>>\n".encode())

    def OnInit(self, ctx):
        self.seen["costs"] = tl.TradeFeeAndAmtInit(S, B, str(INIT), {"stock_cost": COSTS, "futures_cost": {
            k: "" for k in COSTS}})
        good = result_db(self.tmp / "good.db")
        bare = self.tmp / "bare.db"
        sqlite3.connect(bare).close()
        codes, counts, times, signals, prices, most = lists()
        db = lambda name: result_db(self.tmp / (name + ".db"))  # noqa: E731
        for name, call in (
                ("empty db_path", lambda: tl.PyTradeOrder(*lists(), options(""))),
                ("missing file", lambda: tl.PyTradeOrder(*lists(), options(str(self.tmp / "none.db")))),
                ("missing table", lambda: tl.PyTradeOrder(*lists(), options(str(bare)))),
                ("end before start", lambda: tl.PyTradeOrder(*lists(), options(good, start=END, end=START))),
                ("short codes", lambda: tl.PyTradeOrder(codes[:1], counts, times, signals, prices, most, options(good))),
                ("short prices", lambda: tl.PyTradeOrder(codes, counts, times, signals, prices[:-1], most, options(good))),
                ("count over maxCount", lambda: tl.PyTradeOrder(codes, counts, times, signals, prices, most - 1,
                                                                options(good))),
                # The option sets of the table: each said or refused, naming the key.
                ("bad start", lambda: tl.PyTradeOrder(*lists(), options(good, start="2024-13-45"))),
                ("start_time for start", lambda: tl.PyTradeOrder(*lists(), {
                    k: v for k, v in options(good, start_time=START).items() if k != "start"})),
                ("init_cash unlike the account's", lambda: tl.PyTradeOrder(*lists(), options(good, init_cash="500000"))),
                ("unknown benchmark", lambda: tl.PyTradeOrder(*lists(), options(good, benchmark="sh999999"))),
                ("order_qty 500abc", lambda: tl.PyTradeOrder(*lists(), options(good, order_qty="500abc"))),
                ("unknown key", lambda: tl.PyTradeOrder(*lists(), options(db("unknown"), benchmrak="sh000300"))),
                ("missing order_qty", lambda: tl.PyTradeOrder(*lists(), {
                    k: v for k, v in options(db("no_qty")).items() if k != "order_qty"})),
                # The guide's keys: the account's cash in init_cash's place, the same rows.
                ("initial_cash", lambda: tl.PyTradeOrder(*lists(), options(db("initial_cash"), initial_cash=str(INIT)))),
                ("init_cash as the account's", lambda: tl.PyTradeOrder(*lists(), options(
                    db("same_cash"), init_cash="1000000.00")))):
            self.attempt(name, call)
        self.seen["rows_after_errors"] = rows(good)
        self.attempt("batch", lambda: tl.PyTradeOrder(*lists(), options(good)))
        for name in ("unknown", "no_qty", "initial_cash", "same_cash"):
            self.seen[name] = rows(self.tmp / (name + ".db"))
        self.seen["rows"] = rows(good)
        # A container of the loaders and a matrix of its rows: the bar times are its time columns,
        # the days the period's trading days.
        bars = tl.GetBarDataFromGpu(CODES, START, END + " 15:00:00", 0, "1d")
        matrix = np.zeros((len(CODES), bars.max_size), dtype=np.float32)
        for i, code in enumerate(bars.stocks):
            for j, t in enumerate(view(bars.time_ptr[i], bars.count[i], ctypes.c_uint32)):
                matrix[i, j] = SIGNALS[code].get(day_text(int(t)), 0)
        gpu = result_db(self.tmp / "gpu.db")
        self.seen["gpu_errors"] = {}
        for name, m in (("short matrix", matrix[:1]), ("float64", matrix.astype(np.float64)),
                        ("not contiguous", np.asfortranarray(np.zeros((2, 7), dtype=np.float32)))):
            try:
                tl.CGPUTradeOrder(bars, m, options(gpu, end=END + " 15:00:00"))
            except Exception as e:  # kept for the tests
                self.seen["gpu_errors"][name] = type(e).__name__
        self.attempt("gpu", lambda: tl.CGPUTradeOrder(bars, matrix, options(gpu, end=END + " 15:00:00")))
        self.seen["gpu"] = (list(bars.stocks), rows(gpu))


def view(addr, n, kind=ctypes.c_float):
    return np.frombuffer((kind * n).from_address(addr), dtype=np.float32 if kind is ctypes.c_float else np.uint32).copy()


def rows(path):
    with sqlite3.connect(path) as c:
        c.row_factory = sqlite3.Row
        return {t: [dict(r) for r in c.execute(f"SELECT * FROM {t} ORDER BY rowid")]
                for t in ("qmx_entrust", "qmx_daily_position_profit", "qmx_backtest_profit_detail")}


@pytest.fixture(scope="module")
def run(install, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("batch")
    s = Batch(tmp)
    err = tmp / "stderr.txt"
    with stderr_into(err):
        rc = tl.runpy(s, strategy_text(S), backtest_text(install, strategy_mode=3, backtest_id=B,
                                                          start_time="2024-01-15 09:30:00",
                                                          end_time="2024-01-15 15:00:00"))
    assert rc == 0
    s.seen["stderr"] = err.read_text(encoding="utf-8")
    return s.seen


def said(run, name):
    """The lines standard error got during the call `name`."""
    text = run["stderr"]
    return text[text.index(f"<<{name}>>\n") + len(name) + 5:text.index(f"<</{name}>>\n")].splitlines()


# ---- the figures worked out from the bars ---------------------------------------------------------

def fee(amount_fen, buy):
    def part(rate):
        return int((Decimal(amount_fen) * Decimal(rate)).quantize(Decimal(1), rounding=ROUND_HALF_UP)) if rate else 0
    commission = max(part(COSTS["securityOpenRateAmt" if buy else "securityCloseRateAmt"]), 500)
    return commission + part(COSTS["securityTransferRate"]) + (0 if buy else part(COSTS["securityStampRate"]))


def shares(codes, init):
    """Each code's part of the initial cash in fen, the parts summing to the whole."""
    whole, n = init * 100, len(codes)
    return [whole * (i + 1) // n - whole * i // n for i in range(n)]


def replay(codes=CODES, signals=SIGNALS, init=INIT, qty=QTY):
    """The batch replayed in fen: the cash split over the codes; a bar's signal is an order that
    fills at the code's next bar (its price the close at the 0.01 tick, its amount and fees whole
    fen; a buy the code's cash does not cover lapses; a sale takes its share of the cost, to the
    fen); each day's total the cash and the holdings at their last close. A position: (code, day,
    held, available, bought, sold, cost, value, the day's change of the code's cash and value)."""
    entrust, positions, totals = [], [], {}
    for code, start_cash in zip(codes, shares(codes, init)):
        cash, held, cost, waiting, equity = start_cash, 0, 0, None, start_cash
        days = {}
        for t, close in daily_bars(code):
            ticks = round(close * 100)
            bought = sold = 0
            if waiting is not None:
                amount = ticks * qty
                if waiting == 1 and cash >= amount + fee(amount, True):
                    cash -= amount + fee(amount, True)
                    cost += amount + fee(amount, True)
                    held += qty
                    bought = amount
                    entrust.append((code, "1", ticks, amount, t))
                elif waiting == 2 and held:
                    cost -= (2 * cost * qty + held) // (2 * held)
                    cash += amount - fee(amount, False)
                    held -= qty
                    sold = amount
                    entrust.append((code, "2", ticks, amount, t))
            sig = signals[code].get(day_text(t), 0)
            waiting = sig if sig in (1, 2) else None
            if held:
                positions.append((code, t, held, held - (qty if bought else 0), bought, sold, cost, held * ticks,
                                  cash + held * ticks - equity))
            equity = cash + held * ticks
            days[t] = equity
        totals[code] = days
    return entrust, positions, totals


def day_totals(totals, codes=CODES, init=INIT):
    """Each trading day's total in fen: a code without a bar that day counts at its last day's, one
    before its first bar at its part of the cash."""
    all_days = sorted(set().union(*(d.keys() for d in totals.values())))
    out = []
    for day in all_days:
        out.append(sum(totals[c][max(k for k in totals[c] if k <= day)] if any(k <= day for k in totals[c]) else part
                       for c, part in zip(codes, shares(codes, init))))
    return all_days, out


def benchmark():
    with sqlite3.connect(BARS_DB) as c:
        q = "SELECT close FROM bars WHERE code = 'sh000300' AND unit = 2 AND time {} ORDER BY time"
        first = daily_bars("sh000300")[0][0]
        before = c.execute(q.format("< ?") + " DESC LIMIT 1", (first,)).fetchone()[0]
    return before, [c for _, c in daily_bars("sh000300")]


def figures(totals_fen, base, closes, init=INIT):
    """The last day's figures as the README defines them, from the totals at the fen and the
    benchmark's closes (4-byte floats, as the data center answers them): returns in %, 250 days a
    year, a risk-free rate of 4 %; beta the sample covariance of the daily returns with the
    benchmark's over the benchmark's sample variance; alpha the annual return less (4 % + beta x
    (the benchmark's annual return - 4 %)); the Sharpe ratio the annual return less 4 % over the
    annualised volatility; the daily excess return the mean of (1 + r) / (1 + rb) - 1, in %."""
    n = len(totals_fen)
    a = [t / 100 for t in totals_fen]
    b = [float(np.float32(c)) for c in closes]
    base = float(np.float32(base))
    r = (round(a[-1], 2) - init) / init
    annual = (1 + r) ** (250 / n) - 1
    daily = [(a[0] - init) / init] + [a[i] / a[i - 1] - 1 for i in range(1, n)]
    mean = sum(daily) / n
    vol = math.sqrt(250 / (n - 1) * sum((e - mean) ** 2 for e in daily))
    rb = (round(b[-1], 2) - round(base, 2)) / round(base, 2)
    bench_annual = (1 + rb) ** (250 / n) - 1
    bdaily = [(b[0] - base) / base] + [b[i] / b[i - 1] - 1 for i in range(1, n)]
    bmean = sum(bdaily) / n
    beta = sum((x - mean) * (y - bmean) for x, y in zip(daily, bdaily)) / sum((y - bmean) ** 2 for y in bdaily)
    return {"strategy_profit": r * 100, "benchmark_profit": rb * 100, "annualized_profit": annual * 100,
            "excess_profit": ((1 + r) / (1 + rb) - 1) * 100, "sharpe_ratio": (annual - 0.04) / vol, "beta": beta,
            "alpha": annual - (0.04 + beta * (bench_annual - 0.04)),
            "daily_excess_profit": sum((1 + x) / (1 + y) - 1 for x, y in zip(daily, bdaily)) / n * 100}


def yuan(fen):
    return ("-" if fen < 0 else "") + "%d.%02d" % divmod(abs(fen), 100)


# ---- the tests ------------------------------------------------------------------------------------

def test_without_an_engine_nothing_is_sent(tmp_path):
    with pytest.raises(RuntimeError, match="trade API"):
        tl.PyTradeOrder(*lists(), options(result_db(tmp_path / "r.db")))


def test_a_text_holding_a_nul_is_refused_naming_it_before_anything(tmp_path):
    """A code or an option cut at a NUL byte would be another one ("sh600000\0x" trading sh600000): ValueError
    naming it, before the engine is even asked for (no trade API here)."""
    db = result_db(tmp_path / "r.db")
    codes, counts, times, signals, prices, max_count = lists()
    tail = '" holds a NUL byte, which would cut the text there'
    for call, message in (
            (lambda: tl.PyTradeOrder(["sh600000\0x"] + codes[1:], counts, times, signals, prices, max_count,
                                     options(db)), 'security code "sh600000\\0x' + tail),
            (lambda: tl.PyTradeOrder(codes, counts, times, signals, prices, max_count,
                                     options(db, benchmark="sh000300\0x")),
             'PyTradeOrder: option "benchmark" "sh000300\\0x' + tail),
            (lambda: tl.PyTradeOrder(codes, counts, times, signals, prices, max_count, options(db + "\0x")),
             'PyTradeOrder: option "db_path" "' + db + '\\0x' + tail)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    with sqlite3.connect(db) as c:
        assert c.execute("SELECT count(*) FROM qmx_entrust").fetchone() == (0,)


def test_bad_calls_raise_and_store_nothing(run):
    errors = run["errors"]
    for name in ("empty db_path", "end before start", "short codes", "short prices", "count over maxCount"):
        assert errors[name] and errors[name][0] == "ValueError", (name, errors[name])
    for name in ("missing file", "missing table"):
        assert errors[name] and errors[name][0] == "RuntimeError", (name, errors[name])
    assert "qmx_entrust" in errors["missing table"][1]
    assert all(not v for v in run["rows_after_errors"].values())


def test_each_option_set_is_said_or_refused_naming_its_key(run):
    errors = run["errors"]
    # Refused before anything is sent, naming the key.
    for name, key in (("bad start", '"start"'), ("start_time for start", '"start"'),
                      ("init_cash unlike the account's", '"init_cash"'),
                      ("unknown benchmark", '"benchmark" ("sh999999")'), ("order_qty 500abc", '"order_qty" ("500abc")')):
        assert errors[name] and errors[name][0] == "ValueError" and key in errors[name][1], (name, errors[name])
    assert "2024-13-45" in errors["bad start"][1]
    assert "500000.00" in errors["init_cash unlike the account's"][1] and "1000000.00" in \
        errors["init_cash unlike the account's"][1]
    assert said(run, "start_time for start") == ['警告: PyTradeOrder 的选项 "start_time" 未知, 已忽略 (did you mean start?)']
    # Run, and said on standard error, naming the key (and the one likely meant).
    assert errors["unknown key"] is None and said(run, "unknown key") == [
        '警告: PyTradeOrder 的选项 "benchmrak" 未知, 已忽略 (did you mean benchmark?)']
    assert errors["missing order_qty"] is None
    assert [line for line in said(run, "missing order_qty") if '"order_qty"' in line and "缺失" in line], \
        said(run, "missing order_qty")
    assert not run["no_qty"]["qmx_entrust"]  # nothing can trade
    assert errors["initial_cash"] is None and said(run, "initial_cash") == [
        '警告: PyTradeOrder 的选项 "initial_cash" 未知, 已忽略 (did you mean init_cash?)']
    assert said(run, "batch") == [line for line in said(run, "batch") if not line.startswith("警告")]


def test_the_guides_keys_store_the_same_rows_as_the_accounts_cash(run):
    # Without init_cash, with the run's key in its place, or with the account's own figure: the
    # evaluation starts from the account's cash every time.
    for name in ("initial_cash", "same_cash", "unknown"):
        assert run[name] == run["rows"], name


def test_entrust_rows_are_the_fills_at_their_own_times_and_to_the_fen(run):
    assert run["costs"] == 1
    want, _, _ = replay()
    got = run["rows"]["qmx_entrust"]
    assert [(r["instrument_id"], r["direction"], r["opt_name"], r["traded_price"], r["trade_amount"], r["insert_time"])
            for r in got] == [(c, d, d, yuan(p), yuan(a), f"{t}000") for c, d, p, a, t in want]
    # sz000002's buy of 01-02 filled on 01-05, the first day it traded again; its sale at 415.40.
    assert (got[0]["insert_time"], got[1]["trade_amount"]) == ("1704384000000", "415400.00")
    for r in got:
        assert (r["backtest_id"], r["account_id"], r["exchange_id"], r["under_code"]) == \
            (B, B, r["instrument_id"][:2], r["instrument_id"])
        assert (r["volume_total_original"], r["volume_traded"], r["volume_total"], r["order_status"]) == \
            (str(QTY), str(QTY), "0", "F")
        assert r["insert_time"] == r["update_time"] == r["insert_date"]
        assert (r["commission"], r["pnl"]) == ("", "")  # not filled by the batch functions


def test_position_rows_are_the_days_held(run):
    _, want, _ = replay()
    got = run["rows"]["qmx_daily_position_profit"]
    assert sorted((r["instrument_id"], r["date"], r["quantity"], r["available_quantity"], r["total_buy"],
                   r["total_sell"]) for r in got) == \
        sorted((c, f"{t}000", str(q), str(a), yuan(b), yuan(s)) for c, t, q, a, b, s, *_ in want)
    assert all(r["market_value"] == "0.00" and r["close_price"] == "" for r in got)


def test_evaluation_rows_are_worked_out_from_the_accounts_cash(run):
    _, _, totals = replay()
    days, fen = day_totals(totals)
    base, closes = benchmark()
    got = run["rows"]["qmx_backtest_profit_detail"]
    assert len(got) == 9
    assert [r["date"] for r in got] == [d * 1000 for d in days]
    assert [r["total_asset"] for r in got] == [yuan(t) for t in fen]
    assert [r["benchmark_price"] for r in got] == ["%.2f" % c for c in closes]
    assert [r["pre_total_asset"] for r in got] == ["%.2f" % INIT] + [r["total_asset"] for r in got[:-1]]
    assert [r["pre_benchmark_price"] for r in got] == ["%.2f" % base] + [r["benchmark_price"] for r in got[:-1]]
    want = figures(fen, base, closes)
    last = got[-1]
    for key, value in want.items():
        assert float(last[key]) == pytest.approx(value, abs=0.006), key
    assert all(float(r["strategy_profit"]) != 0 for r in got[3:])
    assert all((r["start_time"], r["end_time"], r["position_rate"], r["turnover_rate"]) == (0, 0, "0", "0")
               for r in got)


def test_column_batch_stamps_each_row_with_its_fill_and_evaluates_the_days(run):
    assert run["gpu_errors"] == {"short matrix": "ValueError", "float64": "ValueError",
                                 "not contiguous": "ValueError"}
    assert run["errors"]["gpu"] is None
    stocks, got = run["gpu"]
    assert stocks == CODES
    want, _, totals = replay()
    assert [(r["instrument_id"], r["direction"], r["traded_price"], r["trade_amount"], r["insert_time"])
            for r in got["qmx_entrust"]] == [(c, d, yuan(p), yuan(a), f"{t}000") for c, d, p, a, t in want]
    _, fen = day_totals(totals)
    assert [r["total_asset"] for r in got["qmx_backtest_profit_detail"]] == [yuan(t) for t in fen]


# ---- a batch called from OnBar, with costs and the initial cash set in OnInit -------------------------

CODES3 = ["sz000002", "sh600000", "sh600519"]
SIGNALS3 = dict(SIGNALS, sh600519={"2024-01-02": 1, "2024-01-03": 1, "2024-01-04": 1, "2024-01-09": 2})
QTY3 = 1000
CASH3 = 2000000  # set in OnInit over the run text's 1,000,000

ONBAR = """
import sys
sys.path.insert(0, {tests!r})
import tactic_link as tl
from conftest import backtest_text, strategy_text
class Batch(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.done = False
    def OnInit(self, ctx):
        ctx.SetParams("backtestParams", "initial_cash", "{cash}")
        for key, value in {costs!r}.items():
            ctx.SetParams("exParams", "stock_cost_" + key, value)
    def OnBar(self, ctx, bar):
        if not self.done:
            self.done = True
            tl.PyTradeOrder(*{lists!r}, {options!r})
            print("batch stored", flush=True)
    def OnEventNotify(self, ctx, event):
        pass
    def OnError(self, ctx, code, text):
        pass
    def OnStop(self, ctx):
        pass
print("rc", tl.runpy(Batch(), strategy_text("s_onbar"), backtest_text({inst!r}, strategy_mode=3, backtest_id="bt_onbar",
      start_time="2024-01-15 09:30:00", end_time="2024-01-15 15:00:00")), flush=True)
"""




def test_a_batch_from_onbar_stores_the_users_own_arithmetic(install, tmp_path):
    """Three codes' daily signals from OnBar, the costs and an initial cash of 2,000,000 set in OnInit
    (the run text says 1,000,000): the batch trades from and evaluates from the cash OnInit set, and
    every stored figure is what the user works out in the README's units; the timings go to the
    engine's log, not to the strategy's output."""
    import subprocess
    import sys
    db = result_db(tmp_path / "onbar.db")
    script = ONBAR.format(tests=os.path.dirname(os.path.abspath(__file__)), cash=CASH3, costs=COSTS,
                          lists=lists(CODES3, SIGNALS3), inst=str(install),
                          options={"db_path": db, "start": START, "end": END, "backtest_id": "b3",
                                   "order_qty": "1e3"})
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert "batch stored" in r.stdout and "rc 0" in r.stdout, (r.stdout[-2000:], r.stderr[-3000:])
    # The timings are log lines (the log's console echo shows them with its stamp), never bare prints.
    assert not [line for line in r.stdout.splitlines() if line.startswith(("prepare time", "4===>", "TradeOrderBat3"))]
    assert "PyTradeOrder 4===>store time: " in r.stdout
    got = rows(db)
    entrust, positions, totals = replay(CODES3, SIGNALS3, CASH3, QTY3)
    assert [(r["instrument_id"], r["direction"], r["traded_price"], r["trade_amount"], r["insert_time"])
            for r in got["qmx_entrust"]] == [(c, d, yuan(p), yuan(a), f"{t}000") for c, d, p, a, t in entrust]
    assert any(c == "sh600519" and d == "1" for c, d, *_ in entrust) and \
        sum(1 for c, d, *_ in entrust if c == "sh600519" and d == "1") == 2, "one of its three buys lapses for cash"
    days, fen = day_totals(totals, CODES3, CASH3)
    total_of = dict(zip(days, fen))
    want = sorted((c, f"{t}000", str(q), str(a), yuan(b), yuan(s), yuan(value - cost), yuan(change),
                   "%.2f" % (cost / 100 / q), "%.2f" % (value / total_of[t] * 100), "%.2f" % ((value - cost) / cost * 100))
                  for c, t, q, a, b, s, cost, value, change in positions)
    assert sorted((r["instrument_id"], r["date"], r["quantity"], r["available_quantity"], r["total_buy"],
                   r["total_sell"], r["profit"], r["daily_pnl"], r["open_avg_price"], r["position_ratio"],
                   r["pnl_ratio"]) for r in got["qmx_daily_position_profit"]) == want
    detail = got["qmx_backtest_profit_detail"]
    assert [r["total_asset"] for r in detail] == [yuan(t) for t in fen]
    assert [r["pre_total_asset"] for r in detail] == ["%.2f" % CASH3] + [r["total_asset"] for r in detail[:-1]]
    base, closes = benchmark()
    for k in range(2, len(detail)):  # beta needs two daily returns
        for key, value in figures(fen[:k + 1], base, closes[:k + 1], CASH3).items():
            assert float(detail[k][key]) == pytest.approx(value, abs=0.0051), (k, key)
