"""Runs and Stops that return, and processes that end, while other threads wait to call into Python:
answers of asynchronous Invokes to Python notifies, quote pushes to OnTick on a host thread, Stop from
a Python thread. Each scenario runs in a child process (one run per process) under a generous
timeout that only guards against a hang; the racy ones run a few times."""
import datetime
import os
import subprocess
import sys

import pytest

from conftest import backtest_text, strategy_text
from test_ipcclient import service  # noqa: F401 (the pipe service, a fixture)

GUARD = 120  # seconds: a hang guard, not a measurement

PRELUDE = """
import sys, threading, time
import tactic_link as tl
ST, BT = {st!r}, {bt!r}

def say(*words):
    print(*words, flush=True)

class Answer(tl.IRPCNotify):
    '''Counts the answers; sleeps in each one when asked to (the lock released meanwhile).'''
    def __init__(self, sleep=0.0):
        super().__init__()
        self.sleep, self.calls, self.started = sleep, 0, threading.Event()
    def Notify(self, ctx, request, answer):
        self.started.set()
        time.sleep(self.sleep)
        self.calls += 1
        if self.sleep:
            say("notify-finished")

def invoke(ctx, name, notify=None, size=0):
    msg = tl.RPCMessage()
    if size:
        msg.SetData(None, size, 1, True)
    ctx.GetRPCClient().Invoke(name, msg, notify)
"""

# A minute backtest of one day. MODE picks what OnBar does; the log records the callbacks in order.
RUN = PRELUDE + """
import json
MODE, STOP_AT = {mode!r}, 5
BT_ID = json.loads(BT)["backtest_id"]
class S(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.bars, self.log, self.answer, self.tick_begun = 0, [], Answer(), threading.Event()
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
    def OnBar(self, ctx, bar):
        self.bars += 1
        self.log.append("bar")
        if "invoke" in MODE:
            invoke(ctx, "dc/tick", self.answer)
        if "push" in MODE:
            invoke(ctx, "sdk/HQNotify", None, 4096)
        if self.bars != STOP_AT:
            return
        if MODE == "tick_in_flight":
            # An OnTick on a host thread has begun (and sleeps, the lock let go) when Stop is called.
            invoke(ctx, "sdk/HQNotify", None, 4096)
            assert self.tick_begun.wait(30)
            tl.GetStrategyEngine().Stop()
            self.log.append("bar end")
        elif MODE.endswith("stop"):
            tl.GetStrategyEngine().Stop()
            # The run ends once this callback returned: a trade call still answers.
            ans = tl.TradeOrderB("s_py", BT_ID, "1", tl.GetStrategyEngine().Now(), "sh", "", "2", "", "", "100",
                                 "1", "", "", "600000", "", "")
            self.log.append("bar end, order %s" % (ans[0]["orderId"].decode() if len(ans) else None))
        elif MODE.startswith("thread"):
            # Stop from another Python thread while this callback runs: it asks the engine thread.
            t = threading.Thread(target=tl.GetStrategyEngine().Stop)
            t.start()
            t.join()
            self.log.append("bar end")
    def OnTick(self, ctx, tick):
        self.log.append("tick")
        if MODE == "tick_in_flight":
            self.tick_begun.set()
            time.sleep(0.3)
            self.log.append("tick end")
    def OnStop(self, ctx):
        self.log.append("stop on run thread" if threading.get_ident() == RUN_THREAD else "stop elsewhere")
RUN_THREAD = threading.get_ident()
s = S()
rc = tl.runpy(s, ST, BT)
log = [e for e in s.log if e != "tick"]
say("runpy", rc, "bars", s.bars, "last", log[-3:], "stops", len([e for e in s.log if e.startswith("stop")]),
    "ticks after stop", s.log[s.log.index(next(e for e in s.log if e.startswith("stop"))):].count("tick"))
say("answers", s.answer.calls)
"""

# Research mode, started and stopped ROUNDS times in one process.
RESEARCH = PRELUDE + """
MODE, ROUNDS = {mode!r}, {rounds}
for n in range(ROUNDS):
    ctx = tl.InitResearchMode(ST, BT)
    answer = Answer(0.5 if MODE in ("sleep", "exit_running") else 0.0)
    invoke(ctx, "dc/tick", answer)
    if MODE == "exit_running":
        assert answer.started.wait(30)  # its notify sleeps on a host thread, the lock let go
    if MODE.startswith("exit"):
        sys.exit(7)  # the answer may still be on its way, or its notify running
    if MODE == "sleep":
        assert answer.started.wait(30)
    tl.GetStrategyEngine().Stop()
    # A notify the host had begun before Stop ran to its end; one still queued was dropped (and
    # counted in a warning line at Stop).
    say("stopped", n, "answers", answer.calls, "notify-still-running" if MODE == "sleep" and answer.calls != 1 else "")
"""


def child(script, env=None, **fmt):
    try:
        r = subprocess.run([sys.executable, "-c", script.format(**fmt)], capture_output=True, text=True,
                           timeout=GUARD, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the child hung (killed after %d s); its output: %s" % (GUARD, (e.stdout or b"")[-1000:]))
    return r.returncode, r.stdout, r.stderr


def bt(install, run):
    return backtest_text(install, strategy_mode=3, backtest_id="bt_pending_%s" % run)


RUNS = [
    # mode, repeats, bars, last callbacks
    ("invoke", 3, 241, ["bar", "bar", "stop on run thread"]),
    ("invoke_stop", 2, 5, ["bar", "bar end, order FW1", "stop on run thread"]),
    ("push", 2, 241, ["bar", "bar", "stop on run thread"]),
    ("push_stop", 2, 5, ["bar", "bar end, order FW1", "stop on run thread"]),
    # Forced: the OnTick in progress when the stop is marked ends before OnStop begins.
    ("tick_in_flight", 1, 5, ["bar end", "tick end", "stop on run thread"]),
    ("thread", 4, 5, ["bar", "bar end", "stop on run thread"]),
    ("thread_invoke", 2, 5, ["bar", "bar end", "stop on run thread"]),
]


@pytest.mark.parametrize("mode, repeats, bars, last", RUNS, ids=[r[0] for r in RUNS])
def test_runpy_returns_with_notifies_pushes_and_stops_from_other_threads(install, mode, repeats, bars, last):
    for n in range(repeats):
        rc, out, err = child(RUN, st=strategy_text(), bt=bt(install, "%s_%d" % (mode, n)), mode=mode)
        said = out[-2000:] + err[-2000:]
        assert rc == 0, said
        # OnStop once, on the engine thread, after the callback in progress; no OnBar and no OnTick after it.
        assert "runpy 0 bars %d last %r stops 1 ticks after stop 0" % (bars, last) in out, said
        assert ("策略运行完毕" if bars == 241 else "策略运行中止") in out, said
        if "invoke" in mode:
            # Every answer reached its Notify or is counted in the one warning at the run's end.
            answered = int(out.split("answers ", 1)[1].split()[0])
            assert len(drops(err)) <= 1 and answered + sum(drops(err)) == bars, said


def drops(err):
    """The counts of the warnings on answers dropped at the end of a run or research session."""
    return [int(l.split("(", 1)[1].split()[0]) for l in err.splitlines() if "answers of asynchronous calls dropped" in l]


@pytest.mark.parametrize("mode, rounds", [("invoke", 3), ("sleep", 2)])
def test_research_mode_stop_returns_with_an_answer_pending_or_running(install, mode, rounds):
    rc, out, err = child(RESEARCH, st=strategy_text(), bt=bt(install, "research"), mode=mode, rounds=rounds)
    assert rc == 0 and out.count("stopped") == rounds, out[-2000:] + err[-2000:]
    assert "notify-still-running" not in out, out  # the sleeping Notify that had begun finished before Stop returned
    # Each round's one answer ran its Notify or was counted at that round's Stop.
    calls = sum(int(l.split("answers ")[1].split()[0]) for l in out.splitlines() if l.startswith("stopped"))
    assert calls + sum(drops(err)) == rounds and set(drops(err)) <= {1}, out[-2000:] + err[-2000:]


# A strategy that defines OnInit alone: every callback the run calls is found undefined at once and
# no longer called. Its one asynchronous call, made in OnInit, is answered 100 ms later, once the
# engine has tried them all; the engine holds at the first day's end until the notify waits (unless
# it was handed the lock on that day already).
ONLY_INIT = PRELUDE + """
sys.path.insert(0, {tests!r})
from test_ipcclient import connect
client = connect({service!r})
class Late(tl.IRPCNotify):
    at = None
    def Notify(self, ctx, request, answer):
        self.at = tl.GetStrategyEngine().Now()
class S(tl.IStrategy):
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        request = tl.create_ipc_msg()
        request.SetData("x", 1, 1, True)
        client.Invoke("test/delay?ms=100", request, late)
late = Late()
rc = tl.runpy(S(), ST, BT)
say("runpy", rc, "notify at", late.at)
"""


def test_a_strategy_without_the_runs_callbacks_gets_its_answer_where_a_callback_would_begin(install, service):
    bt = backtest_text(install, strategy_mode=3, backtest_id="bt_pending_only_init", end_time="2024-01-04 15:00:00")
    env = dict(os.environ, QMX_HOLD_FOR_NOTIFY_AT="evaluation_end:1",
               LD_PRELOAD=os.environ.get("LD_PRELOAD", "") + ":" + os.environ["QMX_TEST_POINTS"])
    rc, out, err = child(ONLY_INIT, env=env, st=strategy_text(), bt=bt, service=service,
                         tests=os.path.dirname(os.path.abspath(__file__)))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "HOLD_FOR_NOTIFY_AT evaluation_end" in out and "none came" not in out, said
    # Its Notify ran at the next callback the engine would have called (on the second day at the
    # latest), not at the end of the run.
    at = int(out.split("notify at ", 1)[1].split()[0]) if "notify at None" not in out else None
    last_day = datetime.datetime(2024, 1, 4, tzinfo=datetime.timezone(datetime.timedelta(hours=8))).timestamp()
    assert "runpy 0" in out and at is not None and at < last_day, said


def test_research_mode_with_an_answer_pending_exits_with_the_scripts_status(install):
    for _ in range(3):
        rc, out, err = child(RESEARCH, st=strategy_text(), bt=bt(install, "research"), mode="exit", rounds=1)
        assert rc == 7 and "FATAL" not in err, err[-2000:]


def test_research_mode_exiting_while_a_notify_runs_lets_it_finish_first(install):
    # The engine stops while Python is still whole: the notify in progress on the host thread ends
    # normally, where Python's shutdown would have ended its thread in the middle of the call.
    rc, out, err = child(RESEARCH, st=strategy_text(), bt=bt(install, "research"), mode="exit_running", rounds=1)
    assert rc == 7 and "notify-finished" in out and "FATAL" not in err, out[-2000:] + err[-2000:]
