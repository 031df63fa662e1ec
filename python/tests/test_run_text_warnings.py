"""Mistakes that used to pass in silence: keys of the run texts the engine does not know, exParams
keys close to known ones, and orders while "trade_time_notice" is not true. Each is one warning on
standard error and in the log; the run still runs. One run (in a process of its own) with every
mistake of the table below."""
import json
import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import backtest_text, make_install, result_db

S, B = "s_typo", "bt_typo"

STRATEGY = r'''
import sys
import tactic_link as tl

class Orders(tl.IStrategy):
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "stock_cost_minComission", "5")  # misspelt
        ctx.SetParams("exParams", "my_own_setting", "1")           # the strategy's own
        ctx.SetParams("exParams", "stock_cost_securityOpenRateAmt", "0.0003")

    def OnBar(self, ctx, bar):
        now = tl.GetStrategyEngine().Now()
        ans = tl.TradeOrderB(sys.argv[3], sys.argv[4], "1", now, "sh", "", "2", "", "", "100", "1", "", "",
                             "600000", "", "")
        print("order", bytes(ans["errMsg"]["status"][0]).decode(), flush=True)

sys.exit(tl.runpy(Orders(), sys.argv[1], sys.argv[2]))
'''

# (where the key is, the key as written, the warning's words)
MISTAKES = [
    ("backtest", "trade_time_notise",
     'backtestParam 的键 "trade_time_notise" 未知, 已忽略 (did you mean trade_time_notice?)'),
    ("backtest", "tradeTimeNotise", "(did you mean tradeTimeNotice?)"),
    ("backtest", "benchmrk", '"benchmrk" 未知, 已忽略 (did you mean benchmark?)'),
    ("backtest", "market_id", "(did you mean market_ids?)"),
    ("backtest", "my_own_key", 'backtestParam 的键 "my_own_key" 未知, 已忽略'),
    ("strategy", "strategyID", 'strategyInfo 的键 "strategyID" 未知, 已忽略 (did you mean strategyId?)'),
    ("strategy", "usage_note", "(did you mean usage_notes?)"),
    ("exParams", "stock_cost_minComission", 'exParams 的键 "stock_cost_minComission" 未知, 引擎不读 '
                                            "(did you mean stock_cost_minCommission?)"),
]
NOTICE_WARNING = '"trade_time_notice" 不为 true'
# Numbers written as texts: taken as the numbers they hold, each with a warning naming the field.
NUMBER_TEXTS = {"initial_cash": "1000000", "log_level": "2"}


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("typo")
    inst = make_install(root)
    strategy = {"strategyId": S, "name": "typos"}
    backtest = json.loads(backtest_text(inst, strategy_mode=3, backtest_id=B, end_time="2024-01-03 15:00:00"))
    backtest.update(NUMBER_TEXTS)
    for where, key, _ in MISTAKES:
        if where == "strategy":
            strategy[key] = "x"
        elif where == "backtest":
            backtest[key] = True if "notise" in key.lower() else "x"
    script = root / "orders.py"
    script.write_text(STRATEGY, encoding="utf-8")
    done = subprocess.run([sys.executable, str(script), json.dumps(strategy), json.dumps(backtest), S, B],
                          capture_output=True, text=True, timeout=300)
    with open(os.path.join(inst, "Temporary", "logs", "strategylog", "strategy.log"), encoding="utf-8") as f:
        log = f.read()
    db = result_db(inst, S, B)
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        states = [r[0] for r in con.execute("SELECT order_status FROM qmx_entrust")]
    finally:
        con.close()
    return done, log, states


@pytest.mark.parametrize("where, key, words", MISTAKES)
def test_a_mistaken_key_is_warned_once_naming_the_key_meant(run, where, key, words):
    done, log, _ = run
    assert done.stderr.count(words) == 1, done.stderr
    assert words in log
    assert done.stderr.count('"' + key + '"') == 1, done.stderr


def test_the_strategys_own_exparams_and_known_keys_pass_in_silence(run):
    done, _, _ = run
    assert "my_own_setting" not in done.stderr
    assert "stock_cost_securityOpenRateAmt" not in done.stderr
    assert '"strategyId"' not in done.stderr and '"name"' not in done.stderr


def test_the_run_still_runs_and_orders_without_notices_warn_once(run):
    done, log, states = run
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stdout.count("order S") == 2  # one a day
    assert done.stderr.count(NOTICE_WARNING) == 1, done.stderr
    assert NOTICE_WARNING in log
    assert states == ["L", "L"]  # nothing fills without notices


@pytest.mark.parametrize("field, text", sorted(NUMBER_TEXTS.items()))
def test_a_number_written_as_a_text_is_taken_with_a_warning_naming_the_field(run, field, text):
    done, log, _ = run
    words = f'backtestParam 的 {field}: 数字写成了文本 "{text}", 已按数字读取'
    assert done.returncode == 0, done.stderr[-3000:]
    assert done.stderr.count(words) == 1, done.stderr
    assert words in log
