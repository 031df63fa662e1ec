"""A process forked from a Python process that uses the module ends with its own status whenever
it was forked: after research mode's Stop, after a run, in OnStop (the run's end stays the
parent's); one forked before any start runs a backtest of its own to the end (as the fork start
method of multiprocessing needs). Each case is a process of its own (one run per process)."""
import subprocess
import sys

import pytest

from conftest import backtest_text, strategy_text

SCRIPT = """
import os, sys, threading, time
import tactic_link as tl
ST, BT, MOMENT = sys.argv[1:4]

def fork_and_wait(child):
    pid = os.fork()
    if pid == 0:
        child()
        os._exit(99)  # not reached: the child ends in child()
    for _ in range(1200):  # a guard against a child that never ends, not a measurement
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child status", os.waitstatus_to_exitcode(status), flush=True)
            return
        time.sleep(0.05)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    print("child hung", flush=True)

def exit_5():
    sys.exit(5)

class Strategy(tl.IStrategy):
    def OnStop(self, ctx):
        if MOMENT == "in OnStop":
            fork_and_wait(exit_5)
        print("OnStop in", os.getpid(), flush=True)

began, notified = threading.Event(), threading.Event()

class Forking(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        began.set()
        fork_and_wait(exit_5)
        notified.set()

class InNotify(Strategy):
    def OnBar(self, ctx, bar):
        if not hasattr(self, "forking"):  # one notify, one child
            self.forking = Forking()
            ctx.GetRPCClient().InvokeSync("svcdemo/echo", tl.RPCMessage())  # the host's threads run
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.forking)
        # On a loaded machine the answer may come late: the run goes on once its notify began
        # (an answer not begun by OnStop would be dropped).
        began.wait(0.05)
    def OnStop(self, ctx):
        # The run's end waits for a notify begun before it only a bounded time, and a child on a
        # loaded machine may take longer to end: the parent reports it first.
        notified.wait(60)
        super().OnStop(ctx)

print("parent", os.getpid(), flush=True)
if MOMENT == "in a Notify":
    print("runpy", tl.runpy(InNotify(), ST, BT), flush=True)
elif MOMENT == "while a run goes on a thread":
    reached, forked = threading.Event(), threading.Event()
    class OnThread(Strategy):
        def OnBar(self, ctx, bar):
            reached.set()
            forked.wait(60)
    t = threading.Thread(target=lambda: print("runpy", tl.runpy(OnThread(), ST, BT), flush=True))
    t.start()
    reached.wait(60)
    began = time.monotonic()
    fork_and_wait(exit_5)
    print("child took %.1f" % (time.monotonic() - began), flush=True)
    forked.set()
    t.join()
elif MOMENT == "after research mode's Stop":
    tl.InitResearchMode(ST, BT)
    tl.GetStrategyEngine().Stop()
    fork_and_wait(exit_5)
elif MOMENT == "after a run":
    print("runpy", tl.runpy(Strategy(), ST, BT), flush=True)
    fork_and_wait(exit_5)
elif MOMENT == "before any start":
    fork_and_wait(lambda: sys.exit(tl.runpy(Strategy(), ST, BT)))
    print("runpy", tl.runpy(Strategy(), ST, BT), flush=True)
else:
    print("runpy", tl.runpy(Strategy(), ST, BT), flush=True)
"""

# The moment of the fork, the child's status, and the end-of-run lines (the child's and the
# parent's; the parent's run prints "runpy 0" whenever it runs one).
MOMENTS = [
    ("after research mode's Stop", 5, 0),
    ("after a run", 5, 1),
    ("in OnStop", 5, 1),
    ("before any start", 0, 2),
    ("in a Notify", 5, 1),  # a child of a host thread
    ("while a run goes on a thread", 5, 1),
]


@pytest.mark.parametrize("moment,status,ends", MOMENTS, ids=[m[0] for m in MOMENTS])
def test_a_forked_child_ends_with_its_own_status(install, moment, status, ends):
    texts = (strategy_text(), backtest_text(install, strategy_mode=3, backtest_id="bt_fork_" + str(ends)))
    done = subprocess.run([sys.executable, "-c", SCRIPT, *texts, moment], capture_output=True, text=True, timeout=300)
    said = done.stdout[-3000:] + done.stderr[-3000:]
    assert done.returncode == 0, said
    assert "child status %d\n" % status in done.stdout, said
    assert done.stdout.count("策略运行完毕") == done.stdout.count("OnStop in") == ends, said
    # No exit handler of a child waits for a thread of its parent (the exit's 5 s for a run).
    assert "the interpreter finishes without it" not in done.stderr, said
    if "child took" in done.stdout:
        assert float(done.stdout.split("child took ", 1)[1].split()[0]) < 4, said
    if ends:
        parent = done.stdout.split("parent ", 1)[1].split()[0]
        assert "OnStop in " + parent in done.stdout and "runpy 0" in done.stdout, said
