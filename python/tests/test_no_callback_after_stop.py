"""No callback begins once Stop() has returned, whatever the callback is (a method, one run under a
trace or profile function, a functools.partialmethod in the class body, a functools.partial or an
object with __call__ set on the object) and whoever stops (a thread, a thread woken from
Event.wait, a Notify, a SIGALRM or SIGUSR1 handler on the main thread, Stop() twice, a SIGALRM
handler on the engine thread itself); a callback already running when Stop() is called goes on, and
Stop() from another thread returns once it has returned, or at the engine's bound (1 s) when it
waits for the thread that stops.

The table's runs: one process per way forks its runs (the engine serves one run per process), two at
a time, each a 10-day minute run on a daemon thread stopped at a random early bar, in which every
callback notes at its own first line whether a Stop() had returned. The market rules, which a
process loads once and keeps from run to run, are loaded before the forks by a start the engine
refuses (an unknown benchmark), so each run starts without loading them."""
import calendar
import os
import random
import subprocess
import sys

import pytest

from conftest import backtest_text, make_install, strategy_text

GUARD = 600  # seconds: a hang guard, not a measurement
STOP_BOUND = 1.0  # seconds: how long a Stop from another thread waits at most (the guide's bound)
# Stops of each way: enough to catch a callback beginning after Stop() in 1 run of 100 (the chance
# of missing it is 0.99 ** RUNS); more by hand (QMX_STOP_RUNS=300).
RUNS = int(os.environ.get("QMX_STOP_RUNS", "100"))

END = "2024-01-15 15:00:00"  # 10 trading days of minute bars from 2024-01-02 (China time)
END_SECONDS = calendar.timegm((2024, 1, 15, 7, 0, 0))


def run_text(install, backtest_id, **extra):
    # At log level 2 the engine writes a line a bar (no Python code): a run that no stop reaches
    # lasts long enough for a stopper that has to wake up first.
    return backtest_text(install, strategy_mode=3, end_time=END, backtest_id=backtest_id, log_level=2, **extra)


# The process of one way: forks RUNS runs, two at a time (one in each installation), and prints one
# line a run whose callbacks began after Stop() returned, a run that failed, and a last line
# "runs N landed L late K failed F" (landed: the stop came before the run's end).
TABLE = r"""
import functools, os, random, signal, sys, threading, time, traceback
import tactic_link as tl
ST, BTS, WARM, CALLABLE, STOPPERS, RUNS, SEED = {st!r}, {bts!r}, {warm!r}, {callable!r}, {stoppers!r}, {runs}, {seed}
END = {end}  # the run's end time, in the engine's seconds

stopped = False  # set once Stop() has returned; each callback reads it at its first line
late = []


def work():
    s = 0
    for i in range(2000):
        s += i
    return s


def tracer(frame, event, arg):  # a trace or profile function that does some work at each event
    work()
    return tracer


def one_run(n, bt, report):
    global stopped
    # The lock changes hands 50 times as often as by default: a thread that wants it gets it within
    # a few bars, at a callback's first instruction most of the time (the engine's own code between
    # two callbacks does not let it go).
    sys.setswitchinterval(1e-4)
    rng = random.Random(SEED + n)
    stopper = STOPPERS[n % len(STOPPERS)]
    stop_at = rng.randint(1, 20)
    bars = [0]
    landed = []
    woken = threading.Event()

    def stop():
        global stopped
        tl.GetStrategyEngine().Stop()
        stopped = True
        if stopper == "twice":
            tl.GetStrategyEngine().Stop()

    class Stopper(tl.IRPCNotify):
        def Notify(self, ctx, request, answer):
            stop()

    notify = Stopper()

    def bar(ctx):
        bars[0] += 1
        if bars[0] != stop_at:
            return
        if stopper == "event":
            woken.set()
        elif stopper == "notify":
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), notify)
        elif stopper == "alarm":
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(1e-5, 2e-3))
        elif stopper == "usr1":
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        elif stopper == "storm":
            signal.setitimer(signal.ITIMER_REAL, 1e-4, 3e-5)

    def on_bar(strategy, ctx, b):
        if stopped: late.append("OnBar")
        bar(ctx)

    class Call:
        def __call__(self, ctx, b):
            if stopped: late.append("OnBar")
            bar(ctx)

    class S(tl.IStrategy):
        def __init__(self):
            super().__init__()
            if CALLABLE == "partial":
                self.OnBar = functools.partial(on_bar, self)
            elif CALLABLE == "call":
                self.OnBar = Call()

        if CALLABLE == "partialmethod":
            OnBar = functools.partialmethod(on_bar)
        elif CALLABLE in ("method", "settrace", "setprofile"):
            def OnBar(self, ctx, b):
                if stopped: late.append("OnBar")
                bar(ctx)

        def OnInit(self, ctx):
            if stopped: late.append("OnInit")
            ctx.SetParams("exParams", "frequency", "60000")

        def OnEventNotify(self, ctx, msg):
            if stopped: late.append("OnEventNotify " + msg.FuncName())

        def OnStop(self, ctx):
            signal.setitimer(signal.ITIMER_REAL, 0)
            if tl.GetStrategyEngine().Now() < END:
                landed.append(True)

    rc = []

    def run():
        if CALLABLE == "settrace":
            sys.settrace(tracer)
        elif CALLABLE == "setprofile":
            sys.setprofile(tracer)
        rc.append(tl.runpy(S(), ST, bt))

    def storm(*_):  # the first one stops the storm: a handler slower than it would nest
        signal.setitimer(signal.ITIMER_REAL, 0)
        stop()

    if stopper == "alarm":
        signal.signal(signal.SIGALRM, lambda *_: stop())
    elif stopper == "storm":
        signal.signal(signal.SIGALRM, storm)
    elif stopper == "usr1":
        signal.signal(signal.SIGUSR1, lambda *_: stop())
    if stopper == "storm":  # the run on the main thread: the handler runs on the engine thread
        run()
    else:
        runner = threading.Thread(target=run, daemon=True)
        if stopper == "event":
            threading.Thread(target=lambda: (woken.wait(), stop()), daemon=True).start()
        runner.start()
        if stopper in ("thread", "twice"):
            while bars[0] < stop_at and runner.is_alive():
                pass
            if runner.is_alive():
                stop()
        runner.join(60)
        if runner.is_alive():
            report("run %d %s: the run did not end\n" % (n, stopper))
            return
    if rc != [0]:
        report("run %d %s: runpy answered %s\n" % (n, stopper, rc))
        return
    report("run %d %s stop_at %d landed %d late %s\n" % (n, stopper, stop_at, stopped and bool(landed), late))


# The market rules loaded once, here: the start is refused after them.
assert tl.runpy(tl.IStrategy(), ST, WARM) == -1
results = []
running = {{}}
free = [0, 1]
n = 0
while n < RUNS or running:
    while free and n < RUNS:
        slot = free.pop()
        r, w = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(r)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            os.dup2(null, 2)
            try:
                one_run(n, BTS[slot], lambda text: os.write(w, text.encode()))
            except BaseException:
                os.write(w, ("run %d failed: %s\n" % (n, traceback.format_exc())).encode())
            os._exit(0)
        os.close(w)
        running[pid] = (slot, r, n)
        n += 1
    pid, status = os.wait()
    slot, r, k = running.pop(pid)
    free.append(slot)
    out = b""
    while True:
        chunk = os.read(r, 65536)
        if not chunk:
            break
        out += chunk
    os.close(r)
    line = out.decode() or "run %d failed: ended with status %d and no report\n" % (k, status)
    results.append(line)
late = [x for x in results if " late [" in x and " late []" not in x]
failed = [x for x in results if " late [" not in x]
landed = sum(1 for x in results if " landed 1 " in x)
sys.stdout.write("".join(late + failed))
print("runs", len(results), "landed", landed, "late", len(late), "failed", len(failed), "seed", SEED, flush=True)
"""

STOPPERS = ["thread", "event", "notify", "alarm", "usr1", "twice"]


@pytest.fixture(scope="module")
def installs(tmp_path_factory):
    return [make_install(tmp_path_factory.mktemp("stop%d" % k)) for k in range(2)]


# Each way of calling OnBar against every stopper in turn (the run on a daemon thread), and a
# SIGALRM storm on the engine thread itself (the run on the main thread): a handler's Stop() at a
# callback's first instruction makes that method return unrun.
@pytest.mark.parametrize("callable_, stoppers", [(c, STOPPERS) for c in
                                                 ["method", "settrace", "setprofile", "partialmethod", "partial",
                                                  "call"]] + [("method", ["storm"])],
                         ids=["method", "settrace", "setprofile", "partialmethod", "partial", "call", "storm"])
def test_no_callback_begins_once_stop_has_returned(installs, callable_, stoppers):
    bts = [run_text(installs[k], "bt_stop_%d" % k) for k in range(2)]
    warm = run_text(installs[0], "bt_stop_warm", benchmark="sh999999")
    script = TABLE.format(st=strategy_text(), bts=bts, warm=warm, callable=callable_, stoppers=stoppers, runs=RUNS,
                          seed=random.randrange(1 << 30), end=END_SECONDS)
    try:
        r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=GUARD)
    except subprocess.TimeoutExpired as e:
        pytest.fail("the runs hung (killed after %d s): %s" % (GUARD, (e.stdout or b"")[-2000:]))
    said = r.stdout[-3000:] + r.stderr[-2000:]
    assert r.returncode == 0, said
    summary = r.stdout.strip().splitlines()[-1].split()
    assert summary[:2] == ["runs", str(RUNS)], said
    landed, late, failed = int(summary[3]), int(summary[5]), int(summary[7])
    assert late == 0 and failed == 0, said
    assert landed >= RUNS * 0.8, "most stops must come before the run's end: " + said


# A Stop() from a thread while OnBar runs: in one way OnBar sleeps 300 ms (the interpreter lock let
# go, the stopping thread calls Stop() meanwhile), and Stop() returns once OnBar has returned; in
# the other OnBar waits until that Stop() has returned, which holds the Stop() to the bound, and
# OnBar then goes on. Either way OnBar finishes, no bar follows, OnStop is the last callback.
WHILE_RUNNING = """
import threading, time
import tactic_link as tl
ST, BT, WAITS = {st!r}, {bt!r}, {waits!r}
events = []
go, returned = threading.Event(), threading.Event()

def stopper():
    go.wait(60)
    began = time.monotonic()
    tl.GetStrategyEngine().Stop()
    events.append("Stop returned after %.3f s" % (time.monotonic() - began))
    returned.set()

class S(tl.IStrategy):
    bars = 0
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
    def OnBar(self, ctx, bar):
        self.bars += 1
        events.append("OnBar %d" % self.bars)
        if self.bars == 3:
            go.set()
            if WAITS:
                returned.wait(30)
            else:
                time.sleep(0.3)
            events.append("OnBar 3 ends")
    def OnStop(self, ctx):
        events.append("OnStop")

threading.Thread(target=stopper, daemon=True).start()
rc = tl.runpy(S(), ST, BT)
returned.wait(30)
print("runpy", rc, "events", events[events.index("OnBar 3"):], flush=True)
"""


@pytest.mark.parametrize("waits", [False, True], ids=["a_300_ms_callback", "a_callback_waiting_for_the_stop"])
def test_a_callback_running_when_stop_is_called_goes_on_and_stop_waits_for_it_up_to_the_bound(installs, waits):
    script = WHILE_RUNNING.format(st=strategy_text(), bt=run_text(installs[0], "bt_stop_running_%d" % waits),
                                  waits=waits)
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    said = r.stdout[-2000:] + r.stderr[-2000:]
    assert r.returncode == 0 and "runpy 0" in r.stdout, said
    events = eval(r.stdout.split("events ", 1)[1].splitlines()[0])
    returned = next(e for e in events if e.startswith("Stop returned"))
    took = float(returned.split()[3])
    # OnStop may come before the stopping thread takes the interpreter lock back.
    if waits:
        assert events[:2] == ["OnBar 3", returned] and sorted(events[2:]) == ["OnBar 3 ends", "OnStop"], said
        assert events.index("OnBar 3 ends") < events.index("OnStop"), said
        assert STOP_BOUND * 0.95 <= took < STOP_BOUND + 2, said
    else:
        assert events[:2] == ["OnBar 3", "OnBar 3 ends"] and sorted(events[2:]) == sorted([returned, "OnStop"]), said
        assert 0.1 < took < STOP_BOUND, said
