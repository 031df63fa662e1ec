"""What runpy answers and prints when a run fails. The engine serves one run per process, so each
case runs its Python strategy in a process of its own."""
import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import backtest_text, make_install, result_db, strategy_text

PRELUDE = """
import json, sys
import tactic_link as tl
ST = {st!r}
BT = {bt!r}
class Quiet(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.bars = 0
    def OnInit(self, ctx):
        print("OnInit called", flush=True)
        ctx.SetParams("exParams", "frequency", "60000")
    def OnBar(self, ctx, bar):
        self.bars += 1
    def OnEventNotify(self, ctx, event):
        pass
    def OnError(self, ctx, code, text):
        pass
    def OnStop(self, ctx):
        pass
"""


def run_script(install, body, **backtest):
    params = dict(end_time="2024-01-02 10:00:00")
    params.update(backtest)
    script = PRELUDE.format(st=strategy_text(), bt=backtest_text(install, strategy_mode=3, **params)) + \
        textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)


def system_log(install):
    with open(os.path.join(install, "Temporary", "logs", "strategylog", "strategy.log"), encoding="utf-8") as f:
        return f.read()


@pytest.fixture
def fresh(tmp_path):
    return make_install(tmp_path)


def test_on_init_raising_fails_the_run_with_its_traceback(fresh):
    r = run_script(fresh, """
        class Raising(Quiet):
            def OnInit(self, ctx):
                setup_that_fails()
        def setup_that_fails():
            raise ValueError("no set-up")
        s = Raising()
        rc = tl.runpy(s, ST, BT)
        print("rc", rc, "bars", s.bars)
    """)
    assert r.returncode == 0, r.stderr
    assert "bars 0" in r.stdout and "rc 0" not in r.stdout, r.stdout
    assert "Traceback" in r.stderr and "setup_that_fails" in r.stderr and "ValueError: no set-up" in r.stderr
    assert "line " in r.stderr  # the traceback gives the raising line
    assert "OnInit 抛出异常, 运行停止" in r.stderr


def test_a_callback_raising_every_bar_completes_the_run_and_returns_two_with_the_count(fresh):
    r = run_script(fresh, """
        class Raising(Quiet):
            def OnBar(self, ctx, bar):
                self.bars += 1
                raise RuntimeError("bar %d" % self.bars)
        s = Raising()
        print("rc", tl.runpy(s, ST, BT), "bars", s.bars, flush=True)
    """, end_time="2024-01-02 15:00:00")
    assert r.returncode == 0, r.stderr
    bars = int(r.stdout.split("bars ")[1].split()[0])
    assert bars > 2 and "rc 2" in r.stdout, r.stdout
    assert r.stderr.count("Traceback") == 1 and "RuntimeError: bar 1" in r.stderr, r.stderr
    assert f"OnBar 又抛出 {bars - 1} 次异常" in r.stderr, r.stderr
    assert f"策略运行完毕 (策略回调抛出异常: OnBar {bars})\n" in r.stdout, r.stdout[-2000:]
    # The run went on and stored its day.
    db = result_db(fresh, "s_py", "bt_py")
    with sqlite3.connect(db) as con:
        assert con.execute("SELECT COUNT(*) FROM qmx_backtest_profit_detail").fetchone()[0] == 1


def test_undefined_callbacks_are_one_warning_each_and_orders_keep_their_numbers(fresh):
    r = run_script(fresh, """
        class OnlyBars(tl.IStrategy):
            def __init__(self):
                super().__init__()
                self.refused = []
            def OnBar(self, ctx, bar):
                for qty, price in (("9" * 20, ""), ("100", "1" * 17)):
                    try:
                        tl.TradeOrderB("s_py", "bt_py", "1", bar.time, "sh", "", "1", "", price, qty, "1", "",
                                       "", "600000", "", "")
                    except ValueError as e:
                        self.refused.append(str(e))
        s = OnlyBars()
        print("rc", tl.runpy(s, ST, BT))
        print("refused", len(s.refused), s.refused[:2])
    """, end_time="2024-01-03 15:00:00")
    assert r.returncode == 0, r.stderr
    assert "rc 0" in r.stdout, r.stdout + r.stderr
    assert "orderQty \"99999999999999999999\" is longer than its field" in r.stdout, r.stdout
    assert "price (f197)" in r.stdout
    log = system_log(fresh)
    for name in ("OnInit", "OnStop"):
        lines = [l for l in log.splitlines() if f"策略回调 {name} 未定义" in l]
        assert len(lines) == 1 and "[warning]" in lines[0], (name, lines)
    assert len([l for l in log.splitlines() if "策略回调 OnEventNotify 未定义" in l]) == 1
    assert "策略运行完毕\n" in r.stdout  # undefined callbacks are not counted as raised
    assert not [l for l in log.splitlines() if "[error]" in l and "pure virtual" in l]


# What a runpy after a run, a refused run, research mode or research mode then Stop does: the
# second result, whether its OnInit ran, the words on standard error, whether research mode's
# context is still there, and how often "策略运行完毕" (a run that ran) is printed.
@pytest.mark.parametrize("first, second, inits, words, context, finished", [
    ("run", "-1", 1, "one run per process", False, 1),
    ("refused", "0", 1, None, False, 1),
    ("research", "-1", 0, "research mode is running in this process", True, 0),
    ("research_stopped", "-1", 0, "the engine of this process was stopped", False, 0),
])
def test_a_second_runpy_runs_or_is_refused_never_zero_with_nothing_run(fresh, first, second, inits, words,
                                                                       context, finished):
    refused_text = backtest_text(fresh, strategy_mode=3, backtest_id="../x")
    r = run_script(fresh, f"""
        first = {first!r}
        if first == "run":
            print("first", tl.runpy(Quiet(), ST, BT), flush=True)
        elif first == "refused":
            print("first", tl.runpy(Quiet(), ST, {refused_text!r}), flush=True)
        else:
            ctx = tl.InitResearchMode(ST, BT)
            print("first", ctx is not None, flush=True)
            if first == "research_stopped":
                tl.GetStrategyEngine().Stop()
        s = Quiet()
        rc = tl.runpy(s, ST, BT)
        print("second", rc, "bars", s.bars, "context", tl.GetContext() is not None, flush=True)
        assert rc != 0 or s.bars > 0
        if first == "research":
            assert tl.GetContext() is ctx and ctx.GetParams("strategyInfo", "strategy_id") == "s_py"
        del s
        import gc; gc.collect()
    """)
    said = r.stdout + r.stderr
    assert r.returncode == 0, said
    assert f"second {second} " in r.stdout, said
    assert r.stdout.count("OnInit called") == inits, said
    assert words is None or words in r.stderr, said
    assert words is not None or "one run per process" not in r.stderr, said
    assert f"context {context}" in r.stdout, said
    assert r.stdout.count("策略运行完毕") == finished, said
    if second == "0":
        assert int(r.stdout.split("bars ")[1].split()[0]) > 0


# Research mode and runpy started from inside a run (its OnBar, a thread, its OnStop) change nothing
# of it: research mode answers the run's own context, None answers 0, a strategy (the running one
# too) is refused with -1; the run's texts stay (every stored row keeps its backtest id, none of the
# other text is made) and so does its outcome (runpy returns 0).
def test_a_start_during_a_run_changes_nothing_of_it(fresh):
    other = backtest_text(fresh, strategy_mode=3, backtest_id="bt_other", end_time="2024-01-02 10:00:00")
    r = run_script(fresh, f"""
        import threading
        OTHER = {other!r}
        class Starter(Quiet):
            def OnBar(self, ctx, bar):
                self.bars += 1
                if self.bars != 3:
                    return
                research = tl.InitResearchMode(ST, OTHER)
                print("research", research is ctx, "none", tl.runpy(None, ST, OTHER), "other",
                      tl.runpy(Quiet(), ST, OTHER), "self", tl.runpy(self, ST, OTHER), flush=True)
                t = threading.Thread(target=lambda: print("thread", tl.runpy(Quiet(), ST, OTHER), flush=True))
                t.start()
                t.join()
                print("end", ctx.GetParams("backtestParams", "end_time"), flush=True)
            def OnStop(self, ctx):
                print("in OnStop", tl.runpy(Quiet(), ST, OTHER), flush=True)
        s = Starter()
        print("first", tl.runpy(s, ST, BT), "bars", s.bars, flush=True)
    """, end_time="2024-01-02 15:00:00")
    said = r.stdout + r.stderr[-3000:]
    assert r.returncode == 0, said
    assert "research True none 0 other -1 self -1" in r.stdout, said
    assert "thread -1" in r.stdout and "end 2024-01-02 15:00:00" in r.stdout and "in OnStop -1" in r.stdout, said
    assert "first 0 bars 241" in r.stdout and "策略运行完毕\n" in r.stdout, said
    assert r.stderr.count("one run per process") == 4, said
    con = sqlite3.connect(result_db(fresh, "s_py", "bt_py"))
    try:
        ids = {t: con.execute(f"SELECT DISTINCT backtest_id FROM {t}").fetchall()
               for t in ("qmx_backtest_profit_detail", "qmx_daily_position_profit", "qmx_entrust")}
        assert con.execute("SELECT COUNT(*) FROM qmx_backtest_profit_detail").fetchone()[0] == 1
    finally:
        con.close()
    assert all(v in ([], [("bt_py",)]) for v in ids.values()), ids
    assert not result_db(fresh, "s_py", "bt_other").exists()


# A start refused after the market rules, the host or the data window was looked at leaves nothing
# behind: the strategy (base class or not) is let go, the next run works, research mode follows and
# nothing reaches a deleted strategy (the refused run's strategy is collected before the next run).
@pytest.mark.parametrize("change", [{"benchmark": "1"}, {"env": "local"},
                                    {"start_time": "2024-01-06 09:30:00", "end_time": "2024-01-07 15:00:00"}],
                         ids=["unknown_benchmark", "no_market_rules", "no_trading_day"])
def test_a_refused_start_leaves_nothing_behind_and_the_next_run_works(fresh, change):
    r = run_script(fresh, f"""
        import gc
        bad = json.loads(BT)
        bad.update({change!r})
        st = tl.IStrategy()
        print("first", tl.runpy(st, ST, json.dumps(bad)), "context", tl.GetContext() is not None, flush=True)
        del st
        gc.collect()
        s = Quiet()
        rc = tl.runpy(s, ST, BT)
        print("second", rc, "bars", s.bars, "context", tl.GetContext() is not None, flush=True)
        del s
        gc.collect()
        research = json.loads(BT)
        research["strategy_mode"] = 0
        print("research", tl.InitResearchMode(ST, json.dumps(research)) is not None, flush=True)
        tl.GetStrategyEngine().Stop()
        print("third", tl.runpy(Quiet(), ST, BT), flush=True)
    """)
    said = r.stdout + r.stderr[-3000:]
    assert r.returncode == 0, said
    assert "first -1 context False" in r.stdout, said
    second = r.stdout.split("second ")[1].split()
    assert second[0] == "0" and int(second[2]) > 0 and second[4] == "False", said
    assert "research True" in r.stdout and "third -1" in r.stdout, said
    assert r.stdout.count("策略运行完毕") == 1, said


def test_deeply_nested_run_text_is_refused_with_a_message(fresh, capfd):
    import tactic_link as tl
    assert tl.runpy(tl.IStrategy(), "{}", "[" * 300000) == 1
    assert "nested deeper than 100 levels" in capfd.readouterr().err
    # A million levels, and an invalid UTF-8 byte before them (bytes reach the reader unchanged).
    assert tl.runpy(tl.IStrategy(), "{}", "[" * 1000000) == 1
    assert "nested deeper than 100 levels" in capfd.readouterr().err
    assert tl.runpy(tl.IStrategy(), "{}", b'{"a":"\xff","b":' + b"[" * 1000000) == 1
    assert capfd.readouterr().err == "JSON 解析错误！\n"


def test_a_bar_store_that_is_not_sqlite_refuses_the_run(fresh):
    bars = fresh / "Public" / "quantdata" / "hqdata" / "bars.db"
    bars.unlink()
    bars.write_bytes(b"not a database" * 100)
    r = run_script(fresh, """
        print("rc", tl.runpy(Quiet(), ST, BT))
    """)
    assert "rc -1" in r.stdout and "OnInit called" not in r.stdout, r.stdout + r.stderr
    said = r.stdout + r.stderr
    assert "datacenter" in said and "not a database" in said, said


# A futures contract of the run's dates is a code the runtime knows: accepted as the run's
# benchmark (as the timetable's "sys_benchmark" takes it) and typed as a future in the run, however
# long it has expired by the wall clock. The product's continuous code is a benchmark and a future
# too.
@pytest.mark.parametrize("bench", ["sqau2406", "sqaul8"])
def test_a_dated_contract_is_a_benchmark_and_a_future_in_the_run(fresh, bench):
    r = run_script(fresh, f"""
        class Types(Quiet):
            def OnBar(self, ctx, bar):
                if self.bars == 0:
                    now = tl.GetStrategyEngine().Now()
                    print("types", tl.GetSecType(["sqau2406", "sqaul8", "sh600000"]),
                          tl.get_security_info("sqau2406", now).sec_type, flush=True)
                self.bars += 1
        bt = json.loads(BT)
        bt["benchmark"] = {bench!r}
        print("run", tl.runpy(Types(), ST, json.dumps(bt)), flush=True)
    """, start_time="2024-01-03 09:30:00", end_time="2024-01-03 10:00:00")
    said = r.stdout + r.stderr[-3000:]
    assert "run 0" in r.stdout, said
    assert "types [80, 80, 16] 80" in r.stdout, said
