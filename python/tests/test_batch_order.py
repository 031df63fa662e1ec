"""The batch-order backtest inside a backtest's OnInit: PyTradeOrder over five trading days
before the run's start (the data center answers nothing later), matched by the trade-matching
stand-in, stored into a result database made from "strategy.sql". One run per process: the
strategy records what it sees and the tests below read the record."""
import ctypes
import os
import sqlite3

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

B = "bt_batch"
CODES = ["sh600000", "sz000001"]
DAYS = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
SIGNALS = [[1, 0, 1, 2, 0], [1, 2, 0, 0, 1]]
PRICES = [[10.0, 10.5, 11.25, 12.0, 11.5], [20.0, 21.0, 19.5, 19.0, 18.25]]
INIT = 1000000.0
QTY = 100
DAY_S = [1704124800 + 86400 * k for k in (0, 1, 2, 3, 6)]  # 00:00 China time of DAYS
STRATEGY_SQL = os.path.join(os.environ["QMX_SAMPLE_INSTALL"], "Python", "Lib", "site-packages", "qmxquant", "util",
                            "strategy.sql")


def result_db(path):
    with open(STRATEGY_SQL, encoding="utf-8") as f, sqlite3.connect(path) as c:
        c.executescript(f.read())
    return str(path)


def options(db, **extra):
    o = {"db_path": db, "start": DAYS[0], "end": DAYS[-1], "backtest_id": B, "init_cash": str(INIT),
         "order_qty": str(QTY)}
    o.update(extra)
    return o


def lists():
    times = [(s + 15 * 3600) * 1000 for _ in CODES for s in DAY_S]
    return (CODES, [5, 5], times, [float(v) for row in SIGNALS for v in row],
            [p for row in PRICES for p in row], 5)


class Batch(tl.IStrategy):
    def __init__(self, tmp):
        super().__init__()
        self.tmp = tmp
        self.seen = {}

    def OnInit(self, ctx):
        good = result_db(self.tmp / "good.db")
        bare = self.tmp / "bare.db"
        sqlite3.connect(bare).close()
        codes, counts, times, signals, prices, most = lists()
        errors = {}
        for name, call in (
                ("empty db_path", lambda: tl.PyTradeOrder(*lists(), options(""))),
                ("missing file", lambda: tl.PyTradeOrder(*lists(), options(str(self.tmp / "none.db")))),
                ("missing table", lambda: tl.PyTradeOrder(*lists(), options(str(bare)))),
                ("bad start", lambda: tl.PyTradeOrder(*lists(), options(good, start="2024-13-45"))),
                ("end before start", lambda: tl.PyTradeOrder(*lists(), options(good, start=DAYS[-1], end=DAYS[0]))),
                ("short codes", lambda: tl.PyTradeOrder(codes[:1], counts, times, signals, prices, most, options(good))),
                ("short prices", lambda: tl.PyTradeOrder(codes, counts, times, signals, prices[:-1], most, options(good))),
                ("count over maxCount", lambda: tl.PyTradeOrder(codes, counts, times, signals, prices, 4, options(good)))):
            try:
                call()
                errors[name] = None
            except Exception as e:  # kept for the tests: nothing may leave a callback
                errors[name] = (type(e).__name__, str(e))
        self.seen["errors"] = errors
        self.seen["rows_after_errors"] = rows(good)
        tl.PyTradeOrder(*lists(), options(good))
        self.seen["rows"] = rows(good)
        # A container of the loaders and a matrix of its rows: no bar times and no day list.
        bars = tl.GetBarDataFromGpu(CODES, DAYS[0], DAYS[-1] + " 15:00:00", 0, "1d")
        matrix = np.zeros((len(CODES), bars.max_size), dtype=np.float32)
        matrix[0, 0] = matrix[1, 1] = 1
        matrix[0, 2] = 2
        gpu = result_db(self.tmp / "gpu.db")
        self.seen["gpu_errors"] = {}
        for name, m in (("short matrix", matrix[:1]), ("float64", matrix.astype(np.float64)),
                        ("not contiguous", np.asfortranarray(np.zeros((2, 7), dtype=np.float32)))):
            try:
                tl.CGPUTradeOrder(bars, m, options(gpu))
            except Exception as e:  # kept for the tests
                self.seen["gpu_errors"][name] = type(e).__name__
        tl.CGPUTradeOrder(bars, matrix, options(gpu))
        self.seen["gpu"] = (bars.max_size, [list(view(bars.cpu_close_ptr[i], bars.count[i])) for i in range(2)],
                            rows(gpu))


def view(addr, n):
    return np.frombuffer((ctypes.c_float * n).from_address(addr), dtype=np.float32).copy()


def rows(path):
    with sqlite3.connect(path) as c:
        c.row_factory = sqlite3.Row
        return {t: [dict(r) for r in c.execute(f"SELECT * FROM {t} ORDER BY rowid")]
                for t in ("qmx_entrust", "qmx_daily_position_profit", "qmx_backtest_profit_detail")}


def benchmark_closes():
    with sqlite3.connect(os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")) as c:
        q = "SELECT close FROM bars WHERE code = 'sh000300' AND unit = 2 AND time {} ORDER BY time"
        before = c.execute(q.format("< ?") + " DESC LIMIT 1", (DAY_S[0],)).fetchone()[0]
        closes = [r[0] for r in c.execute(q.format("BETWEEN ? AND ?"), (DAY_S[0], DAY_S[-1]))]
    return before, closes


def expected():
    """The stand-in's matching replayed: half the cash per security, no fees; a bar's signal fills
    at the next bar's close (the fill rule: never at the close of its own bar)."""
    entrust, positions, totals = [], [], [0.0] * len(DAYS)
    for code, sig, px in zip(CODES, SIGNALS, PRICES):
        cash, held, waiting = INIT / 2, 0, []
        for k, (s, p) in enumerate(zip(sig, px)):
            for w in waiting:
                if sig[w] == 1:
                    cash -= p * QTY
                    held += QTY
                    entrust.append((code, "0", p, DAY_S[w] + 15 * 3600))
                elif held:
                    cash += p * QTY
                    held -= QTY
                    entrust.append((code, "1", p, DAY_S[w] + 15 * 3600))
            waiting = [k] if s in (1, 2) else []
            if held:
                positions.append((code, held, DAY_S[k]))
            totals[k] += cash + held * p
    return entrust, positions, totals


@pytest.fixture(scope="module")
def run(install, tmp_path_factory):
    s = Batch(tmp_path_factory.mktemp("batch"))
    assert tl.runpy(s, strategy_text(), backtest_text(install, strategy_mode=3, backtest_id=B, start_time="2024-01-09 09:30:00",
                                                      end_time="2024-01-09 15:00:00")) == 0
    return s.seen


def test_without_an_engine_nothing_is_sent(tmp_path):
    with pytest.raises(RuntimeError, match="trade API"):
        tl.PyTradeOrder(*lists(), options(result_db(tmp_path / "r.db")))


def test_bad_calls_raise_and_store_nothing(run):
    errors = run["errors"]
    for name in ("empty db_path", "bad start", "end before start", "short codes", "short prices",
                 "count over maxCount"):
        assert errors[name] and errors[name][0] == "ValueError", (name, errors[name])
    for name in ("missing file", "missing table"):
        assert errors[name] and errors[name][0] == "RuntimeError", (name, errors[name])
    assert "qmx_entrust" in errors["missing table"][1]
    assert all(not v for v in run["rows_after_errors"].values())


def test_entrust_rows_are_the_fills(run):
    want, _, _ = expected()
    got = run["rows"]["qmx_entrust"]
    assert [(r["instrument_id"], r["direction"], r["traded_price"], r["insert_date"]) for r in got] == \
        [(c, d, "%.2f" % p, f"{t}000") for c, d, p, t in want]
    for r, (code, d, p, _) in zip(got, want):
        assert (r["backtest_id"], r["account_id"], r["exchange_id"], r["under_code"]) == (B, B, code[:2], code)
        assert (r["volume_total_original"], r["volume_traded"], r["volume_total"]) == ("100", "100", "0")
        assert (r["order_status"], r["opt_name"], r["trade_amount"]) == ("F", d, "%.2f" % (p * QTY))
        assert r["insert_time"] == r["update_time"] == r["insert_date"]


def test_one_position_row_per_day_held(run):
    _, want, _ = expected()
    got = run["rows"]["qmx_daily_position_profit"]
    assert sorted((r["instrument_id"], int(r["quantity"]), r["date"]) for r in got) == \
        sorted((c, q, f"{d}000") for c, q, d in want)
    assert all(r["market_value"] == "0.00" and r["close_price"] == "" for r in got)


def test_one_evaluation_row_per_day(run):
    _, _, totals = expected()
    base, closes = benchmark_closes()
    got = run["rows"]["qmx_backtest_profit_detail"]
    assert [r["date"] for r in got] == [d * 1000 for d in DAY_S]
    assert [r["total_asset"] for r in got] == ["%.2f" % t for t in totals]
    assert [r["benchmark_price"] for r in got] == ["%.2f" % c for c in closes]
    # Each row's previous figures are the row before's; the first row's the cash and the close of
    # the last trading day before the period.
    assert [r["pre_total_asset"] for r in got] == ["%.2f" % INIT] + [r["total_asset"] for r in got[:-1]]
    assert [r["pre_benchmark_price"] for r in got] == ["%.2f" % base] + [r["benchmark_price"] for r in got[:-1]]
    last = got[-1]
    assert float(last["strategy_profit"]) == pytest.approx((totals[-1] / INIT - 1) * 100, abs=0.01)
    assert float(last["benchmark_profit"]) == pytest.approx((closes[-1] / base - 1) * 100, abs=0.01)
    assert float(last["benchmark_profit"]) != 0
    assert all((r["start_time"], r["end_time"], r["position_rate"]) == (0, 0, "0") for r in got)


def test_column_batch_stores_entrusts_and_positions_without_evaluation(run):
    width, closes, got = run["gpu"]
    assert width == 5 and run["gpu_errors"] == {"short matrix": "ValueError", "float64": "ValueError",
                                                "not contiguous": "ValueError"}
    start_day = "1704729600"  # without bar times or days every bar falls on the run's first day
    assert [(r["instrument_id"], r["direction"], r["traded_price"], r["insert_date"]) for r in got["qmx_entrust"]] == [
        ("sh600000", "0", "%.2f" % closes[0][1], start_day + "000"),
        ("sh600000", "1", "%.2f" % closes[0][3], start_day + "000"),
        ("sz000001", "0", "%.2f" % closes[1][2], start_day + "000")]
    assert [(r["instrument_id"], r["quantity"]) for r in got["qmx_daily_position_profit"]] == [("sz000001", "100")]
    assert got["qmx_backtest_profit_detail"] == []
