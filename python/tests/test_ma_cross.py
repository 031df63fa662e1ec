"""The sample strategy sample/strategies/ma_cross.py over the first quarter of the sample backtest:
its orders reach the trade-matching stand-in, which fills every one of them, and the statistics
it prints come from the account the stand-in keeps."""
import datetime
import importlib.util
import json
import os
import sqlite3

import pytest

import tactic_link as tl

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def load_sample():
    spec = importlib.util.spec_from_file_location("ma_cross", os.path.join(ROOT, "sample", "strategies", "ma_cross.py"))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_orders_fill_and_statistics_follow_the_account(install, capsys):
    mod = load_sample()
    with open(os.path.join(ROOT, "sample", "run", "strategy.json"), encoding="utf-8") as f:
        strategy = json.load(f)
    with open(os.path.join(ROOT, "sample", "run", "backtest.json"), encoding="utf-8") as f:
        backtest = json.load(f)
    backtest.update(install_path=str(install), end_time="2024-03-29 15:00:00")
    s = mod.MaCross(strategy["strategyId"], backtest["backtest_id"], backtest["benchmark"], backtest)
    assert tl.runpy(s, json.dumps(strategy, ensure_ascii=False), json.dumps(backtest, ensure_ascii=False)) == 0
    assert not [e for e in s.errors if not isinstance(e, tuple)], s.errors
    assert len(s.values) >= 50 and s.values[0][1] == backtest["initial_cash"]
    assert s.orders and all(oid for *_, oid in s.orders)
    # Every order sent is known to the stand-in, and settled unless sent on the last day: filled, or
    # refused at the fill when the price it fills at (the 09:31 close, after the signal) asks for
    # more cash than the order was sized with.
    assert sorted(code[2:] for _, code, *_ in s.orders) == sorted(code for code, *_ in s.final_orders)
    last = s.values[-1][0]
    earlier = [o for o in s.orders if datetime.datetime.fromtimestamp(o[0], mod.CHINA).date() < last]
    assert len(earlier) > 0 and all(stat in ("F", "R") for _, stat, _ in s.final_orders[:len(earlier)])
    assert sum(stat == "F" for _, stat, _ in s.final_orders) > len(earlier) / 2
    assert s.costs_set == 1 and all(fee >= 5 for _, stat, fee in s.final_orders if stat == "F"), s.final_orders
    # A successful run logs no error line (the callbacks the sample leaves out are one warning each).
    logs = (install / "Temporary" / "logs" / "strategylog").rglob("strategy.log*")
    errors = [line for p in logs for line in p.read_text(encoding="utf-8").splitlines() if "] [error] [" in line]
    assert not errors, errors[:5]
    ret, bench, drawdown, sharpe = mod.statistics(s.values, s.bench)
    assert ret == pytest.approx(s.values[-1][1] / s.values[0][1] - 1)
    # The result tables the engine wrote agree with the stand-in's account.
    db = mod.result_database(str(install), strategy["strategyId"], backtest["backtest_id"])
    row = mod.result_figures(db)
    assert row is not None
    *_, days, entrusts = row
    # Every trading day is stored, the last one too (evaluated at the end). The strategy's last
    # value (at the last day's first bar) is the account at the day before's close: that row.
    assert days == len(s.values)
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    total, bench_total, max_dd = con.execute(
        "SELECT strategy_profit, benchmark_profit, max_drawdown FROM qmx_backtest_profit_detail "
        "ORDER BY CAST(date AS INTEGER) DESC LIMIT 1 OFFSET 1").fetchone()
    con.close()
    assert float(total) == pytest.approx(ret * 100, abs=0.05)
    assert float(bench_total) == pytest.approx(bench * 100, abs=0.05)
    assert float(max_dd) == pytest.approx(drawdown * 100, abs=0.05)
    assert len(earlier) <= entrusts <= len(s.final_orders)
