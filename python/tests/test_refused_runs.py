"""runpy refuses a run that cannot work before it touches anything, and says why."""
import json
import os
import sqlite3
import subprocess
import sys

import pytest

import tactic_link as tl
from conftest import backtest_text, make_install, result_db, strategy_text


@pytest.fixture(scope="module")
def inst(tmp_path_factory):
    return make_install(tmp_path_factory.mktemp("refused"))


def tree(root):
    """Every entry under root (a file's bytes, a link's target, a directory), without the system
    and user logs and the data-center stand-in's record of its start, which any run may write."""
    logs = (os.path.join("Temporary", "logs"), "project")
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.normpath(os.path.relpath(dirpath, root))
        if rel.startswith(logs):
            continue
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            key = os.path.normpath(os.path.join(rel, name))
            if key.startswith(logs) or key == os.path.join("Temporary", "datacenter_standin.txt"):
                continue
            if os.path.islink(path):
                out[key] = "-> " + os.readlink(path)
            elif os.path.isdir(path):
                out[key] = "<dir>"
            else:
                with open(path, "rb") as f:
                    out[key] = f.read()
    return out


BESIDE_INTERPRETER = [os.path.join(os.path.dirname(sys.executable), d) for d in ("Users", "Temporary", "project")]


@pytest.mark.parametrize("change, words", [
    ({"install_path": ""}, ["install_path 与 run_path 均为空"]),
    ({"install_path": "/nonexistent/qmx/inst"}, ["install_path 不存在", "/nonexistent/qmx/inst"]),
    ({"initial_cash": 0}, ["initial_cash"]),
    ({"initial_cash": 1e308}, ["initial_cash"]),
    ({"initial_cash": "NaN"}, ["initial_cash"]),
    ({"initial_cash": None}, ["initial_cash"]),
    ({"write_type": 2}, ['"write_type" 类型不正确']),
    ({"write_type": True}, ['"write_type" 类型不正确']),
    ({"env": 5}, ['"env" 类型不正确']),
    ({"strategy_mode": 99}, ["strategy_mode", "99"]),
    ({"end_time": "2024-01-02 09:30:00"}, ["[2024-01-02 09:30:00, 2024-01-02 09:30:00]"]),
    ({"start_time": "2024-01-06 09:30:00", "end_time": "2024-01-07 15:00:00"},
     ["[2024-01-06 09:30:00, 2024-01-07 15:00:00]", "没有交易日"]),
    ({"benchmark": "sh999999"}, ['benchmark "sh999999"']),
    ({"backtest_id": ""}, ["backtest_id 不合法"]),
    ({"backtest_id": None}, ["backtest_id 不合法"]),
    # true/false only; the refusal names the field and the value.
    ({"trade_time_notice": "yes"}, ["(trade_time_notice)", '"yes"', "true 或 false"]),
    ({"trade_time_notice": "no"}, ["(trade_time_notice)", '"no"', "true 或 false"]),
    ({"trade_time_notice": 0}, ["(trade_time_notice)", ": 0 不可用"]),
    ({"log_level": "verbose"}, ["(log_level)", '"verbose"']),
    # A path cut at a NUL character would name another directory (runpy refuses it itself).
    ({"install_path": "{inst}\0/elsewhere"}, ["install_path", "NUL"]),
    ({"run_path": "{inst}\0"}, ["(run_path)", "NUL"]),
])
def test_a_run_that_cannot_work_is_refused_and_changes_nothing(capfd, inst, change, words):
    params = json.loads(backtest_text(inst, strategy_mode=3, end_time="2024-01-03 16:00:00"))
    for key, value in change.items():
        if value is None:
            params.pop(key)
        else:
            params[key] = value.replace("{inst}", str(inst)) if isinstance(value, str) else value
    before = tree(inst)
    beside = [os.path.exists(p) for p in BESIDE_INTERPRETER]

    class Strategy(tl.IStrategy):
        def __init__(self):
            super().__init__()
            self.calls = []

        def OnInit(self, ctx):
            self.calls.append("OnInit")

    s = Strategy()
    rc = tl.runpy(s, strategy_text(), json.dumps(params))
    said = capfd.readouterr()
    text = said.out + said.err
    assert rc != 0, text
    for w in words:
        assert w in text, text
    assert s.calls == []
    assert tree(inst) == before
    assert [os.path.exists(p) for p in BESIDE_INTERPRETER] == beside


@pytest.mark.parametrize("strategy_change, backtest_change, words", [
    ({}, {"start_time": "2024/01/02 09:30"}, "backtestParam 解析失败：start_time 缺失或格式有误"),
    ({}, {"end_time": "2024-01-03"}, "backtestParam 解析失败：end_time 缺失或格式有误"),
    ({}, {"initial_cash": "a lot"}, "backtestParam 解析失败："),
    ({"strategyId": 7}, {}, "strategyInfo 解析失败："),
])
def test_the_reason_a_text_is_refused_reaches_standard_error(capfd, inst, strategy_change, backtest_change, words):
    strategy = json.loads(strategy_text())
    strategy.update(strategy_change)
    params = json.loads(backtest_text(inst, strategy_mode=3))
    params.update(backtest_change)
    rc = tl.runpy(tl.IStrategy(), json.dumps(strategy), json.dumps(params))
    said = capfd.readouterr()
    assert rc != 0
    assert words in said.err, said.err


# A daily backtest of four days that orders sh600000 on its first two; after OnInit it is refused
# for a cost text ("bad_cost") or for the trade module's error answer to its costs ("cost_error"),
# or OnInit writes a row of its own into the run's result database ("writer").
RUN = """
import ctypes, os, sqlite3, sys
import tactic_link as tl
sid, bid, how, db = sys.argv[1:5]
class Trader(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.days = 0
    def OnInit(self, ctx):
        if how == "bad_cost":
            ctx.SetParams("exParams", "stock_cost_securityStampRate", "0,0003")
        elif how == "cost_error":
            hooks = ctypes.CDLL(os.environ["QMX_STANDIN_HOOKS"])
            hooks.FillworksForceAnswer.argtypes = [ctypes.c_char_p, ctypes.c_int64, ctypes.c_int64, ctypes.c_int32]
            hooks.FillworksForceAnswer(b"TradeFeeAndAmtInit", 349, 349, -1)
        elif how == "writer":
            c = sqlite3.connect(db)
            c.execute("INSERT INTO qmx_signal VALUES ('sh600000', 1, 'written in OnInit')")
            c.commit()
            c.close()
    def OnBar(self, ctx, bar):
        self.days += 1
        if self.days <= 2:
            tl.TradeOrderB(sid, bid, "1", tl.GetStrategyEngine().Now(), "sh", "", "2", "", "", "100", "1", "", "", "600000",
                           "", "")
sys.exit(0 if tl.runpy(Trader(), sys.argv[5], sys.argv[6]) == 0 else 3)
"""


def run_script(inst, how, sid, bid):
    bt = backtest_text(inst, strategy_mode=3, backtest_id=bid, end_time="2024-01-05 15:00:00", trade_time_notice=True)
    return subprocess.run([sys.executable, "-c", RUN, sid, bid, how, str(result_db(inst, sid, bid)), strategy_text(sid), bt],
                          capture_output=True, text=True, timeout=300)


def rows(db):
    with sqlite3.connect(db) as c:
        return {t: c.execute(f"SELECT * FROM {t} ORDER BY rowid").fetchall()
                for t in ("qmx_entrust", "qmx_daily_position_profit", "qmx_backtest_profit_detail", "qmx_signal")}


def test_a_start_refused_after_on_init_leaves_every_stored_result_as_it_was(inst):
    first = run_script(inst, "store", "s_kept", "bt_kept")
    assert first.returncode == 0, first.stderr
    db = result_db(inst, "s_kept", "bt_kept")
    stored = rows(db)
    assert (len(stored["qmx_entrust"]), len(stored["qmx_backtest_profit_detail"])) == (2, 4)
    before = tree(inst)
    for how, sid, bid, words in (("bad_cost", "s_kept", "bt_kept", '"0,0003" 不是一个数字'),
                                 ("cost_error", "s_kept", "bt_kept", "交易模块拒绝了费用设置 (TradeFeeAndAmtInit)"),
                                 ("bad_cost", "s_kept", "bt_new", '"0,0003" 不是一个数字'),
                                 ("bad_cost", "s_new", "bt_new", '"0,0003" 不是一个数字')):
        refused = run_script(inst, how, sid, bid)
        assert refused.returncode != 0 and words in refused.stderr, (how, bid, refused.stderr)
        # Nothing changed: the stored rows, the trade module's account snapshots, and no result
        # database (nor directory) made for new ids.
        assert tree(inst) == before, (how, sid, bid)
    # What OnInit writes into the database it finds is kept when the accepted start makes the
    # tables anew; the previous run's rows go, this run's are as the first run's.
    again = run_script(inst, "writer", "s_kept", "bt_kept")
    assert again.returncode == 0, again.stderr
    now = rows(db)
    assert now["qmx_signal"] == [("sh600000", 1, "written in OnInit")]
    assert {t: len(r) for t, r in now.items() if t != "qmx_signal"} == \
        {t: len(r) for t, r in stored.items() if t != "qmx_signal"}


def test_a_run_text_holding_a_nul_is_refused_naming_it_before_anything(inst):
    """The engine reads the JSON texts as C texts: cut at a raw NUL byte they would be other texts.
    Refused (ValueError) before the engine is started, nothing written."""
    before = tree(inst)
    tail = '" holds a NUL byte, which would cut the text there'
    good = backtest_text(inst)
    for call, message in ((lambda: tl.runpy(None, strategy_text() + "\0x", good),
                           'runpy: argument 2 "' + strategy_text() + '\\0x' + tail),
                          (lambda: tl.InitResearchMode(strategy_text(), good + "\0"),
                           'InitResearchMode: argument 2 "' + good + '\\0' + tail)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == message
    assert tl.GetStrategyEngine() is None or tl.GetStrategyEngine().GetContext() is None
    assert tree(inst) == before


# Research mode without its data is refused as a run is, naming the files (it answered every data
# call with nothing, after one warning). Last in this file: an accepted research mode would hold
# the process.
@pytest.mark.parametrize("damage, words", [
    ({"qmxdatacenter.json": "{path:"},
     ["数据模块 datacenter 不可用", "qmxdatacenter.json): the module parameters are not a JSON object"]),
    ({"dc_sdk.json": '{"version": 1, "mdf": {}}', "qmxdatacenter.json": None},
     ['dc_sdk.json 的 "mdf" 没有 "path"', "qmxdatacenter.json 不存在"]),
])
def test_research_mode_without_its_data_is_refused_naming_the_files(capfd, tmp_path, damage, words):
    inst = make_install(tmp_path)
    moudles = inst / "Python" / "Lib" / "site-packages" / "qmxsdk" / "moudles"
    for name, text in damage.items():
        if text is None:
            os.remove(moudles / name)
        else:
            (moudles / name).write_text(text)
    assert tl.InitResearchMode(strategy_text(), backtest_text(inst)) is None
    said = capfd.readouterr()
    for w in words:
        assert w in said.out + said.err, said.out + said.err
    assert tl.GetStrategyEngine().GetContext() is None
