"""A run's edges under threads: calls of the run's objects still in progress when the run ends (the
trade API's on a Python thread and on a host thread, the RPC client's on a Python thread), a trade
event's message kept past its callback, a notify's turn before the next callback and at the run's
end (Stop from a notify, answers as OnStop begins), error lines from a thread without pause,
research mode restarted while a thread sends Invokes, notifies that invoke again as the run ends,
threads inside the module's calls when the script exits, runpy on a thread of the script,
notifies that raise, notifies blocked outside Python until the next bar (each way of blocking) and
notifies under a profile or trace function of their own.
Each scenario runs in a child process under a hang guard (one run per process); the racy ones a few
times. Interleavings are forced where the module offers a way: a call held inside the trade module
or the data center (FILLWORKS_PAUSE, DATACENTER_PAUSE: the stand-ins' test hooks) and notifies that
wait on events."""
import os
import re
import subprocess
import sys

import pytest

from conftest import backtest_text, strategy_text

GUARD = 120  # seconds: a hang guard, not a measurement
ENDED = "the run has ended"
NOT_READY = "系统初始化未完成"

PRELUDE = """
import os, sys, threading, time
import tactic_link as tl
ST, BT = {st!r}, {bt!r}

def say(*words):
    print(*words, flush=True)

def fund(api):
    '''One "TradeBatQryFund" through api (an empty request: the module's error answer).'''
    answer = api.InvokeSync("TradeBatQryFund", tl.RPCMessage())
    return "answered %d" % answer.ErrNO() if answer else "no answer"

class Minute(tl.IStrategy):
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
"""


def child(script, env=None, **fmt):
    try:
        r = subprocess.run([sys.executable, "-c", script.format(**fmt)], capture_output=True, text=True,
                           timeout=GUARD, env=dict(os.environ, **(env or {})))
    except subprocess.TimeoutExpired as e:
        pytest.fail("the child hung (killed after %d s); its output: %s" % (GUARD, (e.stdout or b"")[-1000:]))
    return r.returncode, r.stdout, r.stderr


def bt(install, run, **extra):
    return backtest_text(install, strategy_mode=3, backtest_id="bt_edges_%s" % run, **extra)


# ---- calls of the trade API in progress when the run ends -----------------------------------

# Two calls of "TradeBatQryFund" are held inside the trade module (FILLWORKS_PAUSE): one of a
# Python thread, one of a notify on a host thread. They are let go by a thread that waits for
# OnStop and then for the interpreter lock, which the engine lets go only once it gives back the
# run's trade step: the calls are in progress while the run lets its trade bridge go.
HELD = PRELUDE + """
PAUSE = {pause!r}
results = {{}}
later = threading.Event()

def go():
    later.wait()
    open(os.path.join(PAUSE, "go"), "w").close()

def call_twice(who, api):
    results[who] = [fund(api)]  # held inside the trade module
    try:
        results[who].append(fund(api))
    except RuntimeError as e:
        results[who].append(str(e))

class Held(tl.IRPCNotify):
    def __init__(self, api):
        super().__init__()
        self.api = api
    def Notify(self, ctx, request, answer):
        call_twice("notify", self.api)

class S(Minute):
    bars = 0
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars != 1:
            return
        api = ctx.GetTradeApi()
        self.notify = Held(api)
        ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.notify)
        self.thread = threading.Thread(target=call_twice, args=("thread", api))
        self.thread.start()
        paused = os.path.join(PAUSE, "paused")
        while not os.path.exists(paused) or len(open(paused).read().split()) < 2:
            time.sleep(0.01)
    def OnStop(self, ctx):
        later.set()

threading.Thread(target=go).start()
s = S()
rc = tl.runpy(s, ST, BT)
s.thread.join()
say("runpy", rc, "results", sorted(results.items()))
"""

# A load: two threads call the trade API in a loop until the run has ended.
LOOPING = PRELUDE + """
calls = {{}}

def loop(n, api):
    calls[n] = 0
    while True:
        try:
            fund(api)
        except RuntimeError as e:
            calls[n] = (calls[n], str(e))
            return
        calls[n] += 1

class S(Minute):
    threads = []
    def OnBar(self, ctx, bar):
        if not self.threads:
            self.threads = [threading.Thread(target=loop, args=(n, ctx.GetTradeApi())) for n in range(2)]
            for t in self.threads:
                t.start()
    def OnStop(self, ctx):
        end = time.time() + 0.03  # Python work in OnStop while the threads call
        while time.time() < end:
            sum(range(1000))

s = S()
rc = tl.runpy(s, ST, BT)
for t in s.threads:
    t.join()
say("runpy", rc, "ends", sorted(v[1] for v in calls.values()))
"""


def test_calls_of_the_trade_api_held_while_the_run_ends_finish_and_later_ones_are_refused(install, tmp_path):
    rc, out, err = child(HELD, env={"FILLWORKS_PAUSE": "TradeBatQryFund:%s" % tmp_path}, st=strategy_text(),
                         bt=bt(install, "held"), pause=str(tmp_path))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0" in out, said
    results = eval(out.split("results ", 1)[1].splitlines()[0])
    for who, (held, later) in results:
        assert held == "answered -1", (who, said)  # the held call answered in full
        assert ENDED in later, (who, said)
    assert [who for who, _ in results] == ["notify", "thread"], said


def test_threads_calling_the_trade_api_in_a_loop_as_the_run_ends(install):
    for n in range(3):
        rc, out, err = child(LOOPING, st=strategy_text(), bt=bt(install, "loop_%d" % n))
        said = out[-2000:] + err[-2000:]
        assert rc == 0 and "runpy 0" in out, said
        assert out.count(ENDED) == 2, said


# ---- a call of the RPC client in progress when the run ends ---------------------------------

# A Python thread's "dc/bar" is held inside the data center once answered (DATACENTER_PAUSE,
# switched on just before it: the engine's own requests of the day's end go on). A thread that
# waits for OnStop asks the host until it refuses a new call, that is until its shutdown, which
# waits for the calls in progress, has begun, and only then lets the held call go. The thread then
# calls on until the run has ended: refused by the host until the engine lets its RPC client go.
HELD_RPC = PRELUDE + """
import struct
PAUSE = {pause!r}
results = {{}}
later = threading.Event()
# DCBarReq: the last 3 daily bars of sh600000 up to the engine's clock (of the days before the run).
BODY = struct.pack("<QQIIIbbbbI9s8s", 0, 2**62, 2, 1, 3, 0, 0, 0, 0, 8, b"sh600000", b"")

def go(rpc):
    later.wait()
    while True:  # until a call is refused
        try:
            probe = rpc.InvokeSync("svcdemo/echo", tl.RPCMessage()).ErrMsg()
        except RuntimeError as e:  # the run ended without waiting for the held call
            probe = str(e)
        if probe:
            break
        time.sleep(0.001)
    results["probe"] = probe
    open(os.path.join(PAUSE, "go"), "w").close()

def bars(rpc):
    request = tl.RPCMessage()
    request.SetData(BODY, len(BODY), len(BODY), True)
    answer = rpc.InvokeSync("dc/bar", request)  # held inside the data center
    results["held"] = (answer.ErrNO(), answer.GetItemSize(), answer.Size())
    refused = set()
    while True:
        try:
            refused.add(rpc.InvokeSync("dc/bar", request).ErrMsg())
        except RuntimeError as e:
            results["later"] = (sorted(refused), str(e))
            return
        time.sleep(0.001)

class S(Minute):
    def OnBar(self, ctx, bar):
        if hasattr(self, "thread"):
            return
        rpc = ctx.GetRPCClient()
        self.go = threading.Thread(target=go, args=(rpc,))
        self.go.start()
        os.environ["DATACENTER_PAUSE"] = "dc/bar:" + PAUSE
        self.thread = threading.Thread(target=bars, args=(rpc,))
        self.thread.start()
        paused = os.path.join(PAUSE, "paused")
        while not os.path.exists(paused) or not open(paused).read():
            time.sleep(0.01)
    def OnStop(self, ctx):
        later.set()

s = S()
rc = tl.runpy(s, ST, BT)
s.thread.join()
s.go.join()
say("runpy", rc, "results", sorted(results.items()))
"""


def test_a_call_of_the_rpc_client_held_while_the_run_ends_finishes_and_later_ones_are_refused(install, tmp_path):
    rc, out, err = child(HELD_RPC, st=strategy_text(), bt=bt(install, "held_rpc"), pause=str(tmp_path))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0" in out, said
    results = dict(eval(out.split("results ", 1)[1].splitlines()[0]))
    assert results["probe"] == NOT_READY, said  # the host's shutdown had begun, the call held
    assert results["held"] == (0, 40, 3 * 40), said  # answered in full: three bars
    refused, ended = results["later"]
    assert set(refused) <= {NOT_READY} and ENDED in ended, said
    assert open(tmp_path / "paused").read() == "dc/bar\n", said  # one request held

# ---- a trade event's message and a notify's answer, kept ------------------------------------

KEPT = PRELUDE + """
S_ID, B_ID = "s_py", {bid!r}

class Answer(tl.IRPCNotify):
    answers = []
    came = threading.Event()
    def Notify(self, ctx, request, answer):
        self.answers.append(answer)
        self.came.set()

class S(Minute):
    bars = 0
    kept = None
    def OnBar(self, ctx, bar):
        self.bars += 1
        now = tl.GetStrategyEngine().Now()
        if self.bars in (1, 2, 3):  # three fills, one event each
            tl.TradeOrderB(S_ID, B_ID, "1", now, "sh", "", "2", "", "", "100", "1", "", "", "600000", "", "")
        if self.bars == 1:
            self.answer = Answer()
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.answer)
            Answer.came.wait(30)  # the lock let go: the answer arrives and is kept
        if self.kept is not None and self.bars % 10 == 0:
            self.checks.append(bytes(tl.create_qry_collent_ans(self.kept)["orderId"][0]) == self.first)
    def OnEventNotify(self, ctx, msg):
        if self.kept is None and msg.FuncName() == "TradeFillNotify":
            self.kept, self.checks = msg, []
            self.first = bytes(tl.create_qry_collent_ans(msg)["orderId"][0])

s = S()
rc = tl.runpy(s, ST, BT)
kept = s.kept
seen = [rc, kept.FuncName(), all(s.checks) and len(s.checks) > 3,
        bytes(tl.create_qry_collent_ans(kept)["orderId"][0]) == s.first]
kept.SetFuncName("changed")
kept.SetData("abc", 3, 1, True)
seen += [kept.FuncName(), kept.Data(), [a.ErrNO() for a in Answer.answers]]
del kept, s.kept
say("seen", seen)
"""


def test_a_kept_event_message_and_notify_answer_stay_pythons_own(install):
    bid = "bt_edges_kept"
    rc, out, err = child(KEPT, st=strategy_text(), bt=bt(install, "kept", trade_time_notice=True), bid=bid)
    said = out[-2000:] + err[-2000:]
    assert rc == 0, said
    assert "seen [0, 'TradeFillNotify', True, True, 'changed', 'abc', [0]]" in out, said


# ---- a notify runs to its end before the next callback; a Stop from a notify is a stop -----

# At the interpreter's own switch interval: the answer's Notify (50 ms of Python work) begins while
# OnBar 1 runs Python code, which takes the lock back from it every switch interval; the engine
# thread lets it finish before OnBar 2 begins.
HANDOVER = PRELUDE + """
seen = []
began = threading.Event()

class Answer(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        began.set()
        first = s.bars
        end = time.time() + 0.05
        while time.time() < end:
            pass
        seen.append(("notify", first, s.bars))

class S(Minute):
    bars = 0
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars == 1:
            self.answer = Answer()
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.answer)
            end = time.time() + 30
            while not began.is_set() and time.time() < end:
                pass  # Python code: the notify gets the lock at a switch
        if self.bars <= 2:
            seen.append(("bar", self.bars))

s = S()
say("switch", sys.getswitchinterval(), "runpy", tl.runpy(s, ST, BT), "seen", seen)
"""


def test_a_notify_begun_before_a_callback_ends_before_it(install):
    rc, out, err = child(HANDOVER, st=strategy_text(), bt=bt(install, "handover"))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "switch 0.005 runpy 0 seen [('bar', 1), ('notify', 1, 1), ('bar', 2)]" in out, said


# Stop() in a Notify: the Notify of OnBar 3's call either waited for in OnBar (on an event it sets
# after Stop returned) or not (it runs when the engine thread hands it the lock before the next
# callback; until it ran each OnBar keeps the lock a while in C code, so that its answer comes
# during the run on a loaded machine too). No callback begins after Stop returned: OnStop is the
# next. The Stop() waits for the callback begun before it: OnBar 3 waiting for the Notify holds it
# to the bound (1 s); one in a hand-off before a callback, which waits for the Notify, has no
# callback to wait for (a switch interval longer than the run keeps the Notify from taking the
# lock inside a callback: it runs in a hand-off), also where the notify threads cannot be looked
# at, so that the hand-off would wait for a Notify asleep in Stop() to its bound.
STOP_IN_NOTIFY = PRELUDE + """
WAIT = {wait!r}
if not WAIT:
    sys.setswitchinterval(30)
events = []
stopped = threading.Event()

class Stopper(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        began = time.monotonic()
        tl.GetStrategyEngine().Stop()
        say("Stop took", time.monotonic() - began)
        events.append("Stop returned")
        stopped.set()

class S(Minute):
    bars = 0
    def OnBar(self, ctx, bar):
        self.bars += 1
        events.append("OnBar %d" % self.bars)
        if self.bars == 3:
            self.stopper = Stopper()
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.stopper)
            if WAIT:
                stopped.wait(30)
        if self.bars >= 3 and not WAIT and not stopped.is_set():
            sum(range(1000000))  # the lock kept in C code a while: the answer comes during the run
    def OnStop(self, ctx):
        events.append("OnStop")

say("runpy", tl.runpy(S(), ST, BT), "events", events[events.index("OnBar 3"):])
"""


@pytest.mark.parametrize("wait, blind", [(True, False), (False, False), (False, True)],
                         ids=["waited_for", "not_waited_for", "in_a_hand_off_that_cannot_look"])
def test_stop_in_a_notify_makes_on_stop_the_next_callback(install, wait, blind):
    env = {"QMX_OPEN_FAILS": "/proc/thread-self/syscall",
           "LD_PRELOAD": os.environ.get("LD_PRELOAD", "") + ":" + os.environ["QMX_OPEN_FAILS_LIB"]} if blind else None
    rc, out, err = child(STOP_IN_NOTIFY, env=env, st=strategy_text(), bt=bt(install, "stop_notify_%d%d" % (wait, blind)),
                         wait=wait)
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0" in out, said
    events = eval(out.split("events ", 1)[1].splitlines()[0])
    assert events[events.index("Stop returned") + 1:] == ["OnStop"], said
    took = float(out.split("Stop took ", 1)[1].split()[0])
    assert (0.95 <= took < 3) if wait else took < 0.5, said


# Every OnBar sends an Invoke whose Notify takes a little time, so answers queue up as the run ends.
# No Notify begins once OnStop has begun: each answer was delivered before it, or counted as
# dropped in the warning line.
EVERY_BAR = PRELUDE + """
counts = {{"sent": 0, "began": 0, "after OnStop": 0}}
on_stop = []

class Answer(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        counts["began"] += 1
        if on_stop:
            counts["after OnStop"] += 1
        end = time.time() + 0.002
        while time.time() < end:
            pass

class S(Minute):
    def OnBar(self, ctx, bar):
        ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.answer)
        counts["sent"] += 1
    def OnStop(self, ctx):
        on_stop.append(counts["began"])

s = S()
s.answer = Answer()
rc = tl.runpy(s, ST, BT)
say("runpy", rc, "counts", sorted(counts.items()), "at OnStop", on_stop)
"""


def test_no_notify_begins_once_on_stop_has_begun(install):
    rc, out, err = child(EVERY_BAR, st=strategy_text(), bt=bt(install, "every_bar"))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0" in out, said
    counts = dict(eval(out.split("counts ", 1)[1].split(" at OnStop")[0]))
    at_stop = eval(out.split("at OnStop ", 1)[1].splitlines()[0])
    dropped = sum(int(n) for n in re.findall(r"(\d+) 个异步调用的应答在运行结束时被丢弃", err))
    assert counts["sent"] > 100 and counts["after OnStop"] == 0 and at_stop == [counts["began"]], said
    assert counts["began"] + dropped == counts["sent"], said


# ---- error lines from a thread without pause ---------------------------------------------------

# From bar 2 a thread logs error lines without pause (bar 2 waits until it has written 1000); OnError
# does a little work. The run ends (OnStop waits for the thread's end); the lines not relayed, over
# the bound or waiting for their relay when the run stopped, are counted in one warning line.
ERROR_LINES = PRELUDE + """
STOP = {stop!r}
done = threading.Event()
written = [0]

def flood(log):
    while not done.is_set():
        log.Print(tl.QLogLevel.ERR, "flood line")
        written[0] += 1

class S(Minute):
    bars = 0
    relayed = 0
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars == 2:
            self.thread = threading.Thread(target=flood, args=(ctx.GetLog(),))
            self.thread.start()
            while written[0] < 1000:  # the lock let go: far more lines than a second relays
                time.sleep(0.001)
            if STOP:  # the second's relays still waiting for their turn
                tl.GetStrategyEngine().Stop()
    def OnError(self, ctx, code, text):
        self.errors += 1
        if "flood line" in text:
            self.relayed += 1
            self.last = text.upper()
            self.size = len(text)
    def OnStop(self, ctx):
        done.set()
        self.thread.join()  # every line written before the count is said

s = S()
s.errors = 0
rc = tl.runpy(s, ST, BT)
say("runpy", rc, "bars", s.bars, "relayed", s.relayed, "written", written[0], "errors", s.errors)
"""


@pytest.mark.parametrize("stop", [False, True], ids=["to_the_end", "stopped"])
def test_error_lines_from_a_thread_without_pause_let_the_run_end(install, stop):
    # log_level 5: the lines go to the relay only, not to the log file.
    rc, out, err = child(ERROR_LINES, st=strategy_text(), bt=bt(install, "error_lines_%d" % stop, log_level=5),
                         stop=stop)
    said = out[-2000:] + err[-2000:]
    bars = int(out.split("bars ", 1)[1].split()[0]) if "runpy 0 bars" in out else 0
    assert rc == 0 and (bars == 2 if stop else bars > 200), said
    relayed = int(out.split("relayed ", 1)[1].split()[0])
    written = int(out.split("written ", 1)[1].split()[0])
    assert err.count("error lines from other threads not relayed to OnError") == 1, said
    unrelayed = int(re.search(r"(\d+) 条其他线程的错误日志未转交 OnError", err).group(1))
    assert (stop or 0 < relayed) and relayed <= 100 * 240 and unrelayed > 0 and relayed + unrelayed <= written, said
    # Every line not relayed is in the count, also those whose relay a Stop dropped.
    errors = int(out.split("errors ", 1)[1].split()[0])
    assert errors + unrelayed >= written, said


# ---- research mode restarted while a thread invokes; notifies that invoke as the run ends -----

RESTART = PRELUDE + """
done = threading.Event()
sent = [0, 0]

class Answer(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        pass

def invoke():
    answer = Answer()
    while not done.is_set():
        try:
            tl.GetContext().GetRPCClient().Invoke("dc/tick", tl.RPCMessage(), answer)
            sent[0] += 1
        except (RuntimeError, AttributeError):
            sent[1] += 1

ctx = tl.InitResearchMode(ST, BT)
t = threading.Thread(target=invoke)
t.start()
for n in range({rounds}):
    tl.GetStrategyEngine().Stop()
    ctx = tl.InitResearchMode(ST, BT)
done.set()
t.join()
tl.GetStrategyEngine().Stop()
say("rounds done", sent[0] > 0)
"""


def test_research_mode_restarted_while_a_thread_invokes(install):
    for _ in range(3):
        rc, out, err = child(RESTART, st=strategy_text(), bt=bt(install, "restart"), rounds=40)
        assert rc == 0 and "rounds done True" in out, out[-2000:] + err[-2000:]


# A notify waits until the run ends (OnStop, or just before research mode's Stop), then invokes
# again; so does the notify of that call, down to three. The calls made once the host has shut down
# are answered at once on the calling thread.
CHAIN = PRELUDE + """
MODE = {mode!r}
started, ending = threading.Event(), threading.Event()
texts = []

class Chain(tl.IRPCNotify):
    def __init__(self, depth):
        super().__init__()
        self.depth = depth
    def Notify(self, ctx, request, answer):
        if self.depth == 1:
            started.set()
            ending.wait(30)
        texts.append(answer.ErrMsg())
        if self.depth < 3:
            self.next = Chain(self.depth + 1)
            try:
                self.rpc.Invoke("svcdemo/echo", tl.RPCMessage(), self.next)
            except RuntimeError as e:
                texts.append(str(e))

def start(rpc):
    first = Chain(1)
    first.rpc = rpc
    Chain.rpc = rpc
    rpc.Invoke("svcdemo/echo", tl.RPCMessage(), first)
    return first

class S(Minute):
    bars = 0
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars == 3:
            self.first = start(ctx.GetRPCClient())
            started.wait(30)  # the lock let go: the first answer gets into its Notify, which waits
            tl.GetStrategyEngine().Stop()
    def OnStop(self, ctx):
        ending.set()

if MODE == "run":
    say("runpy", tl.runpy(S(), ST, BT))
else:
    ctx = tl.InitResearchMode(ST, BT)
    first = start(ctx.GetRPCClient())
    started.wait(30)  # the first answer is in its Notify, waiting
    ending.set()
    tl.GetStrategyEngine().Stop()
    say("stopped")
say("texts", texts)
"""


@pytest.mark.parametrize("mode", ["run", "research"])
def test_notifies_invoking_again_as_the_run_ends(install, mode):
    for n in range(2):
        rc, out, err = child(CHAIN, st=strategy_text(), bt=bt(install, "chain_%s_%d" % (mode, n)), mode=mode)
        said = out[-2000:] + err[-2000:]
        assert rc == 0 and ("runpy 0" in out or "stopped" in out), said
        texts = eval(out.split("texts ", 1)[1].splitlines()[0])
        # The first answer came; each later call was refused, answered "not ready" or dropped.
        assert texts and texts[0] == "", said
        assert all(t in ("", NOT_READY) or ENDED in t for t in texts), said


# ---- the script ends while threads are inside the module's calls -----------------------------

DAEMONS = PRELUDE + """
ctx = tl.InitResearchMode(ST, BT)
rpc = ctx.GetRPCClient()
calls = [0]

def loop():
    while True:
        try:
            answer = rpc.InvokeSync("dc/bar", tl.RPCMessage())
            calls[0] += 1
        except RuntimeError:
            pass

for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
while calls[0] < 50:
    time.sleep(0.01)
sys.exit(0)
"""

# runpy on a thread of the script; the main thread leaves while the run's notifies come in. From
# its second bar on the run waits until the script is exiting (an atexit handler registered after
# the module's, so it runs first), so the run is in progress when the module's handler stops it.
RUN_ON_THREAD = PRELUDE + """
import atexit
first, exiting = threading.Event(), threading.Event()
atexit.register(exiting.set)

class Answer(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        first.set()

class S(Minute):
    bars = 0
    def OnBar(self, ctx, bar):
        self.bars += 1
        ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.answer)
        if self.bars == 1:
            first.wait(30)  # the lock let go: the answer's Notify runs
        else:
            exiting.wait(30)
    def OnStop(self, ctx):
        say("OnStop")

s = S()
s.answer = Answer()
threading.Thread(target=lambda: say("runpy", tl.runpy(s, ST, BT)), daemon=True).start()
first.wait(60)
sys.exit(5)
"""


# sys.exit(6) while a thread is inside a refused call's Notify, which the client runs on that
# thread's own stack and which never returns: in research mode and in a run (sys.exit in OnBar)
# through the RPC client (the host refuses a request that has already been through it: a loop), and
# in a run through the trade API (the trade module answers on the caller's thread). The host's
# shutdown must not wait for that call, and the interpreter, finalising, ends the thread inside the
# Notify: nothing on its way out may touch Python.
EXIT_IN_NOTIFY = PRELUDE + """
MODE = {mode!r}
began = threading.Event()

class Spinning(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        began.set()
        while True:
            sum(range(100))

def call(client):
    request = tl.RPCMessage()
    if MODE != "trade":
        request.SetParam("@HostSelf", "1")
    client.Invoke("TradeBatQryFund" if MODE == "trade" else "svcdemo/echo", request, Spinning())

def start(client):
    threading.Thread(target=call, args=(client,), daemon=True).start()
    began.wait(30)
    say("notify running", began.is_set())

class S(Minute):
    def OnBar(self, ctx, bar):
        start(ctx.GetTradeApi() if MODE == "trade" else ctx.GetRPCClient())
        sys.exit(6)

if MODE == "research":
    start(tl.InitResearchMode(ST, BT).GetRPCClient())
    sys.exit(6)
tl.runpy(S(), ST, BT)
"""


@pytest.mark.parametrize("mode", ["research", "rpc", "trade"])
def test_sys_exit_while_a_thread_is_inside_a_refused_calls_notify(install, mode):
    rc, out, err = child(EXIT_IN_NOTIFY, st=strategy_text(), bt=bt(install, "exit_notify_" + mode), mode=mode)
    said = out[-2000:] + err[-2000:]
    assert rc == 6 and "notify running True" in out, said  # a negative rc is a signal
    assert "Fatal Python error" not in err and "terminate called" not in err, said


# A notify the script keeps no reference to: it lives until its answer is delivered.
UNREFERENCED = PRELUDE + """
import gc
got = []

class Answer(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        got.append(answer.FuncName())

class S(Minute):
    bars = 0
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars <= 3:
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), Answer())
            ctx.GetTradeApi().Invoke("TradeBatQryFund", tl.RPCMessage(), Answer())
            gc.collect()

say("runpy", tl.runpy(S(), ST, BT), "got", len(got))
"""


def test_a_notify_the_script_keeps_no_reference_to_receives_its_answer(install):
    rc, out, err = child(UNREFERENCED, st=strategy_text(), bt=bt(install, "unreferenced"))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0 got 6" in out, said
    assert "pure virtual" not in out + err, said


# runpy on a daemon thread whose OnBar waits for an event only the exiting main thread could set.
# The exit asks the run to stop, waits its bound (5 s) and lets the interpreter finish; Ctrl-C
# during that wait ends it with KeyboardInterrupt. An atexit handler registered after the module's
# runs first and says that the exit began.
BLOCKED_RUN = PRELUDE + """
import atexit
atexit.register(say, "exiting")
blocked = threading.Event()

class S(Minute):
    def OnBar(self, ctx, bar):
        blocked.set()
        threading.Event().wait()

threading.Thread(target=lambda: tl.runpy(S(), ST, BT), daemon=True).start()
blocked.wait(60)
"""


@pytest.mark.parametrize("interrupt", [False, True])
def test_the_exit_waits_a_bounded_time_for_a_run_blocked_on_a_daemon_thread(install, interrupt):
    import signal
    import time
    script = BLOCKED_RUN.format(st=strategy_text(), bt=bt(install, "blocked_%d" % interrupt))
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        line = ""
        while "exiting" not in line:
            line = proc.stdout.readline()
            assert line, "the child ended before its exit"
        began = time.monotonic()
        if interrupt:
            time.sleep(0.5)  # into the module's wait
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=GUARD)
        took = time.monotonic() - began
    except subprocess.TimeoutExpired:
        proc.kill()
        pytest.fail("the child hung")
    said = out[-2000:] + err[-2000:]
    assert proc.returncode == 0 and "SystemError" not in err, said
    if interrupt:
        assert "KeyboardInterrupt" in err and took < 4, said
        # atexit names the handler it was in: the module's own, by a name a user can read.
        assert "_stop_engine_at_exit of" in err, said
    else:
        assert "did not end within 5 s" in err and 4.5 < took < 30, said


def test_daemon_threads_inside_invoke_sync_at_exit(install):
    for _ in range(3):
        rc, out, err = child(DAEMONS, st=strategy_text(), bt=bt(install, "daemons"))
        assert rc == 0 and "terminate called" not in err and "FATAL" not in err, err[-2000:]


def test_runpy_on_a_thread_while_the_script_exits(install):
    for n in range(3):
        rc, out, err = child(RUN_ON_THREAD, st=strategy_text(), bt=bt(install, "thread_%d" % n))
        said = out[-2000:] + err[-2000:]
        # The exit handler asked the run to stop and waited for its end (runpy's own print may be
        # cut by the interpreter's shutdown once the run has ended).
        assert rc == 5 and "OnStop" in out and "策略运行中止" in out, said


# ---- notifies that raise ----------------------------------------------------------------------

RAISING = PRELUDE + """
MODE = {mode!r}
ran = threading.Event()

class Raising(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        ran.set()
        raise ValueError("notify boom")

class S(Minute):
    bars = 0
    errors = []
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars == 1:
            # One after the other, so their tracebacks do not interleave: the first notify's on this
            # thread (the trade module calls it at once), the second's counted on a host thread,
            # then the tick's on the pushing thread.
            self.notify = Raising()
            ctx.GetTradeApi().Invoke("TradeBatQryFund", tl.RPCMessage(), self.notify)
            ran.clear()
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.notify)
            ran.wait(30)
            # OnTick on the thread that delivers the push, reported before that push returns.
            push = tl.RPCMessage()
            push.SetData(None, 4096, 1, True)
            rpc = ctx.GetRPCClient()
            pusher = threading.Thread(target=lambda: rpc.InvokeSync("sdk/HQNotify", push))
            pusher.start()
            pusher.join()
    def OnTick(self, ctx, tick):
        raise KeyError("tick boom")
    def OnError(self, ctx, code, text):
        self.errors.append(text)

if MODE == "run":
    s = S()
    say("runpy", tl.runpy(s, ST, BT))
    say("errors", sum("ValueError: notify boom" in e for e in s.errors), sum("tick boom" in e for e in s.errors))
else:
    ctx = tl.InitResearchMode(ST, BT)
    notify = Raising()
    ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), notify)
    ran.wait(30)
    time.sleep(0.1)
    tl.GetStrategyEngine().Stop()
    say("stopped")
"""


def test_a_raising_notify_is_reported_like_a_raising_callback(install):
    rc, out, err = child(RAISING, st=strategy_text(), bt=bt(install, "raising"), mode="run")
    said = out[-2000:] + err[-3000:]
    assert rc == 0 and "runpy 2" in out, said  # runpy's code for raised callbacks
    assert "errors 2 1" in out, said  # both notifies' type and text reached OnError, and the tick's
    # The first traceback on standard error, the later one counted.
    assert err.count("IRPCNotify.Notify 抛出异常") == 1 and "ValueError: notify boom" in err, said
    assert "Traceback" in err and "IRPCNotify.Notify 又抛出 1 次异常" in err, said
    assert "策略回调 OnTick 抛出异常" in err and "Notify 2" in out + err, said


def test_a_raising_notify_in_research_mode_prints_its_traceback(install):
    rc, out, err = child(RAISING, st=strategy_text(), bt=bt(install, "raising_research"), mode="research")
    said = out[-2000:] + err[-3000:]
    assert rc == 0 and "stopped" in out, said
    assert "IRPCNotify.Notify 抛出异常" in err and "ValueError: notify boom" in err and "Traceback" in err, said


# ---- notifies that wait outside Python, or never return ---------------------------------------

# Every OnBar lets go the blocker the previous bar's Notify waits on (outside Python), then invokes
# again and waits until the new Notify has begun and blocks on a fresh blocker of the next way in
# turn: each hand-off finds a notify begun and asleep without the lock, and must not wait for it.
# Waited for, every gap between two bars would last the hand-off's 1 s bound; each way's shortest
# gap tells it apart whatever the load.
NEXT_BAR = PRELUDE + """
import queue, select, socket, subprocess
bars, woken, gaps = [0], [], {{}}

class Event:
    def __init__(self):
        self.event = threading.Event()
    def block(self):
        self.event.wait(30)
    def release(self):
        self.event.set()

class With:
    def __init__(self):
        self.lock = threading.Lock()
        self.lock.acquire()  # by the engine thread, let go by the next bar
    def block(self):
        with self.lock:
            pass
    def release(self):
        self.lock.release()

class Acquire(With):
    def block(self):
        if self.lock.acquire(timeout=30):
            self.lock.release()

class Condition:
    def __init__(self):
        self.cond, self.go = threading.Condition(), False
    def block(self):
        with self.cond:
            while not self.go:
                self.cond.wait(30)
    def release(self):
        with self.cond:
            self.go = True
            self.cond.notify_all()

class Get:
    def __init__(self):
        self.queue = queue.Queue()
    def block(self):
        self.queue.get(timeout=30)
    def release(self):
        self.queue.put(1)

class Sleep:
    go = False
    def block(self):
        end = time.monotonic() + 30
        while not self.go and time.monotonic() < end:
            time.sleep(0.01)
    def release(self):
        self.go = True

class Select:
    def __init__(self):
        self.near, self.far = socket.socketpair()
    def block(self):
        select.select([self.near], [], [], 30)
    def release(self):
        self.far.send(b"x")

class Recv(Select):
    def block(self):
        self.near.recv(1)

class Wait:
    def __init__(self):
        self.child = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
    def block(self):
        self.child.wait()
    def release(self):
        self.child.stdin.close()

WAYS = [Event, With, Acquire, Condition, Get, Sleep, Select, Recv, Wait]

class Waiting(tl.IRPCNotify):
    def __init__(self, n):
        super().__init__()
        self.n, self.began, self.way = n, threading.Event(), WAYS[n % len(WAYS)]()
    def Notify(self, ctx, request, answer):
        self.began.set()
        self.way.block()
        woken.append(self.n)

class S(Minute):
    pending = None
    left = None
    def OnBar(self, ctx, bar):
        began = time.monotonic()
        bars[0] += 1
        if self.pending:
            gaps.setdefault(type(self.pending.way).__name__, []).append(began - self.left)
            self.pending.way.release()
        self.pending = Waiting(bars[0])
        ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.pending)
        self.pending.began.wait(30)  # the lock let go: the Notify begins and blocks
        self.left = time.monotonic()
    def OnStop(self, ctx):
        self.pending.way.release()

began = time.monotonic()
rc = tl.runpy(S(), ST, BT)
say("runpy", rc, "bars", bars[0], "woken", len(woken), "took", time.monotonic() - began)
for way, seconds in sorted(gaps.items()):
    say("way", way, "shortest", min(seconds), "of", len(seconds))
"""


def test_a_notify_blocked_until_the_next_bar_does_not_hold_each_bar(install):
    rc, out, err = child(NEXT_BAR, st=strategy_text(), bt=bt(install, "next_bar", end_time="2024-01-02 10:00:00"))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0 bars" in out, said
    bars, woken = (int(out.split(word + " ", 1)[1].split()[0]) for word in ("bars", "woken"))
    took = float(out.split("took ", 1)[1].split()[0])
    # Held up to the hand-off's 1 s bound at each bar, the bars took 30 s and more.
    assert bars > 30 and woken == bars and took < 15, said
    shortest = {way: float(s) for way, s in re.findall(r"way (\w+) shortest (\S+)", out)}
    ways = ["Acquire", "Condition", "Event", "Get", "Recv", "Select", "Sleep", "Wait", "With"]
    assert sorted(shortest) == ways and max(shortest.values()) < 0.5, said


# A Notify that sleeps outside Python until the next bar wakes it and then reads its answer (Python
# code for 20 ms): found asleep by the hand-off before the bar that wakes it, it must be waited for
# by the one after, to its end. Each odd bar invokes and waits until the Notify has begun; each
# even bar wakes it and waits until it has woken (the lock let go); the next bar finds it ended.
WOKEN = PRELUDE + """
WAY = {way!r}
bars, checked, late = [0], [0], []

class Woken(tl.IRPCNotify):
    def __init__(self):
        super().__init__()
        self.began, self.woke, self.ended = threading.Event(), threading.Event(), False
        self.go, self.lock = threading.Event(), threading.Lock()
        self.lock.acquire()  # by the engine thread, let go by the next bar
    def Notify(self, ctx, request, answer):
        self.began.set()
        if WAY == "lock":
            with self.lock:
                pass
        else:
            self.go.wait(30)
        self.woke.set()
        end = time.monotonic() + 0.02
        while time.monotonic() < end:
            pass
        self.ended = True
    def wake(self):
        if WAY == "lock":
            self.lock.release()
        else:
            self.go.set()

class S(Minute):
    pending = woken = None
    def OnBar(self, ctx, bar):
        bars[0] += 1
        if self.woken:
            checked[0] += 1
            if not self.woken.ended:
                late.append(bars[0])
            self.woken = None
        if self.pending:
            self.pending.wake()
            self.pending.woke.wait(30)  # the lock let go: it wakes and runs Python code
            self.woken, self.pending = self.pending, None
        else:
            self.pending = Woken()
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.pending)
            self.pending.began.wait(30)  # the lock let go: the Notify begins and sleeps
    def OnStop(self, ctx):
        if self.pending:
            self.pending.wake()

rc = tl.runpy(S(), ST, BT)
say("runpy", rc, "bars", bars[0], "checked", checked[0], "late", late)
"""


@pytest.mark.parametrize("way", ["lock", "event"])
def test_a_notify_woken_at_the_next_bar_is_waited_for_at_the_bar_after(install, way):
    rc, out, err = child(WOKEN, st=strategy_text(), bt=bt(install, "woken_" + way, end_time="2024-01-02 09:50:00"),
                         way=way)
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0 bars" in out, said
    checked = int(out.split("checked ", 1)[1].split()[0])
    assert checked >= 8 and "late []" in out, said


# 24 Notifies asleep on one event (each on a pipe client's own thread), woken at once as a bar
# returns: the hand-off before the next bar finds them on their way back to Python (some woken and
# not yet run, still shown in the wait they leave; others waiting for the event's own lock, which
# one of those holds) and waits for every one to its end. Each odd bar invokes and waits until all
# have begun; each even bar wakes them; the next bar counts those not ended. A thread woken and not
# yet run is seen only when the look falls in the short while before its processor queues it,
# which no test can force: Embedded.AThreadWokenAndNotYetRunIsNotAsleep (embed_test.cpp) pins the
# look's answer to such a thread, and this scenario guards the count, every woken notify waited for
# (builds without that answer passed it too). The result goes to a file of its own: the pipe
# clients' log lines share the child's standard output, and under PYTHONUNBUFFERED a line printed
# there may be split by them.
MANY_WOKEN = PRELUDE + """
import subprocess
N, SERVICE = 24, "edges_woken_%d" % os.getpid()
bars, checked, late = [0], [0], []

class Woken(tl.IRPCNotify):
    def __init__(self, go):
        super().__init__()
        self.began, self.go, self.ended = threading.Event(), go, False
    def Notify(self, ctx, request, answer):
        self.began.set()
        self.go.wait(30)
        end = time.monotonic() + 0.002
        while time.monotonic() < end:
            pass
        self.ended = True

class S(Minute):
    pending = woken = None
    def OnBar(self, ctx, bar):
        bars[0] += 1
        if self.woken:
            checked[0] += len(self.woken)
            late.extend(bars[0] for n in self.woken if not n.ended)
            self.woken = None
        if self.pending:
            self.pending[0].set()  # the last thing the bar does
            self.woken, self.pending = self.pending[1], None
            return
        go = threading.Event()
        notifies = [Woken(go) for _ in range(N)]
        for client, notify in zip(clients, notifies):
            request = tl.create_ipc_msg()
            request.SetData("x", 1, 1, True)
            client.Invoke("test/echo", request, notify)
        for notify in notifies:
            notify.began.wait(30)
        self.pending = (go, notifies)
    def OnStop(self, ctx):
        if self.pending:
            self.pending[0].set()

service = subprocess.Popen([os.environ["QMX_PIPE_SERVICE"], "--name", SERVICE])
clients = []
for _ in range(N):
    client = tl.IPCClient()
    end = time.monotonic() + 10
    while client.Init(SERVICE, False) != 0 and time.monotonic() < end:
        time.sleep(0.01)
    clients.append(client)
rc = tl.runpy(S(), ST, BT)
service.terminate()
with open({result!r}, "w") as f:
    f.write("runpy %d bars %d checked %d late %s" % (rc, bars[0], checked[0], late))
"""


def test_notifies_woken_at_once_are_each_waited_for_at_the_next_bar(install, tmp_path):
    result = tmp_path / "result"
    rc, out, err = child(MANY_WOKEN, st=strategy_text(), bt=bt(install, "many_woken", end_time="2024-01-02 10:10:00"),
                         result=str(result))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and result.exists(), said
    told = result.read_text()
    assert told.startswith("runpy 0 bars"), told + said
    checked = int(told.split("checked ", 1)[1].split()[0])
    assert checked >= 24 * 15 and told.endswith("late []"), told + said


# A Notify that runs Python code until the strategy says (bar 8): the hand-off before bar 2 waits
# for it to its bound (1 s) and gives up on it; no later hand-off waits for it again, though it runs
# Python code at each.
GIVEN_UP = PRELUDE + """
bars, gaps, stop = [0], [], [False]

class Spinning(tl.IRPCNotify):
    def __init__(self):
        super().__init__()
        self.began = threading.Event()
    def Notify(self, ctx, request, answer):
        self.began.set()
        while not stop[0]:
            pass

class S(Minute):
    left = None
    def OnBar(self, ctx, bar):
        now = time.monotonic()
        bars[0] += 1
        if self.left is not None:
            gaps.append(now - self.left)
        if bars[0] == 1:
            self.spinning = Spinning()
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.spinning)
            self.spinning.began.wait(30)
        elif bars[0] == 8:
            stop[0] = True
        self.left = time.monotonic()
    def OnStop(self, ctx):
        stop[0] = True

rc = tl.runpy(S(), ST, BT)
say("runpy", rc, "bars", bars[0], "gaps", " ".join("%.3f" % g for g in gaps[:7]))
"""


def test_a_notify_given_up_on_at_the_bound_is_not_waited_for_again(install):
    rc, out, err = child(GIVEN_UP, st=strategy_text(), bt=bt(install, "given_up", end_time="2024-01-02 09:45:00"))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0 bars" in out, said
    gaps = [float(g) for g in out.split("gaps ", 1)[1].split()]
    # Waited for again, each of the later gaps would last the bound too.
    assert len(gaps) == 7 and gaps[0] > 0.9 and max(gaps[1:]) < 0.5, said


# When a notify's thread cannot be looked at (here its syscall file cannot be opened: too many open
# files, as the preloaded test library makes it), a Notify
# asleep until the next bar is waited for to the bound; it is said once, on standard error and in
# the engine's log, and the Notify runs as any other.
BLIND = PRELUDE + """
bars, woken = [0], []

class Asleep(tl.IRPCNotify):
    def __init__(self):
        super().__init__()
        self.began, self.go = threading.Event(), threading.Event()
    def Notify(self, ctx, request, answer):
        self.began.set()
        self.go.wait(30)
        woken.append(bars[0])

class S(Minute):
    pending = left = None
    def OnBar(self, ctx, bar):
        bars[0] += 1
        if bars[0] == 1:
            self.pending = Asleep()
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.pending)
            self.pending.began.wait(30)
            self.left = time.monotonic()
        elif bars[0] == 2:
            say("gap", time.monotonic() - self.left)
            self.pending.go.set()

rc = tl.runpy(S(), ST, BT)
say("runpy", rc, "bars", bars[0], "woken", len(woken))
"""


def test_notify_threads_that_cannot_be_looked_at_are_said_once(install):
    rc, out, err = child(BLIND, st=strategy_text(), bt=bt(install, "blind", end_time="2024-01-02 09:34:00"),
                         env={"QMX_OPEN_FAILS": "/proc/thread-self/syscall",
                              "LD_PRELOAD": os.environ.get("LD_PRELOAD", "") + ":" + os.environ["QMX_OPEN_FAILS_LIB"]})
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0 bars" in out and "woken 1" in out, said
    assert float(out.split("gap ", 1)[1].split()[0]) > 0.9, said  # waited for to the bound
    warning = ("the notify threads cannot be looked at: /proc/thread-self/syscall cannot be opened "
               "(Too many open files)")
    assert err.count("无法查看通知线程的状态") == 1 and warning in err and "bound of 1 s" in err, said
    log = os.path.join(install, "Temporary", "logs", "strategylog", "strategy.log")
    with open(log, encoding="utf-8") as f:
        assert warning in f.read(), said


# A Notify that sets or clears its own profile or trace function (sys.setprofile, sys.settrace,
# cProfile's enable and disable) and then runs Python code for a while: it began while OnBar waited
# for it, and the next OnBar must find it ended. The function it set sees its calls.
PROFILED = PRELUDE + """
import cProfile
bars, late, seen = [0], [], {{}}

def work():
    return sum(range(50))

def run_for(seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        work()

def follow(frame, event, arg):
    if event == "call" and frame.f_code is work.__code__:
        seen[WAY] = seen.get(WAY, 0) + 1
    return follow if WAY == "settrace" else None

def setprofile():
    sys.setprofile(follow)
    run_for(0.02)
    sys.setprofile(None)
    run_for(0.01)

def settrace():
    sys.settrace(follow)
    run_for(0.02)
    sys.settrace(None)
    run_for(0.01)

def kept():  # left set as the Notify returns
    sys.setprofile(follow)
    run_for(0.02)

def cprofile():
    profile = cProfile.Profile()
    profile.enable()
    run_for(0.02)
    profile.disable()
    run_for(0.01)
    seen[WAY] = seen.get(WAY, 0) + sum(1 for f in profile.getstats() if getattr(f.code, "co_name", "") == "work")

WAY = {way!r}
WAYS = {{"setprofile": setprofile, "settrace": settrace, "kept": kept, "cprofile": cprofile}}

class Profiled(tl.IRPCNotify):
    def __init__(self):
        super().__init__()
        self.began, self.ended = threading.Event(), False
    def Notify(self, ctx, request, answer):
        self.began.set()
        WAYS[WAY]()
        self.ended = True

class S(Minute):
    pending = None
    def OnBar(self, ctx, bar):
        bars[0] += 1
        if self.pending and not self.pending.ended:
            late.append(bars[0])
        self.pending = Profiled()
        ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.pending)
        self.pending.began.wait(30)  # the lock let go: the Notify begins

rc = tl.runpy(S(), ST, BT)
say("runpy", rc, "bars", bars[0], "late", late, "seen", seen.get(WAY, 0))
"""


@pytest.mark.parametrize("way", ["setprofile", "settrace", "kept", "cprofile"])
def test_a_notify_setting_its_own_profile_or_trace_function_is_waited_for(install, way):
    rc, out, err = child(PROFILED, st=strategy_text(), bt=bt(install, "profiled_" + way,
                                                             end_time="2024-01-02 09:45:00"), way=way)
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0 bars" in out, said
    bars = int(out.split("bars ", 1)[1].split()[0])
    assert bars >= 10 and "late [] seen" in out, said
    assert int(out.split("seen ", 1)[1].split()[0]) >= bars - 1, said


# A Notify that never returns (an event nobody sets) on a host worker, runpy on a daemon thread:
# the run's end waits for the notify within its bound (1 s), the host's shutdown leaves the worker
# inside it past its own (5 s), runpy returns, and sys.exit ends the process.
NEVER_RETURNS = PRELUDE + """
began = threading.Event()

class Never(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        began.set()
        threading.Event().wait()

class S(Minute):
    bars = 0
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars == 1:
            self.never = Never()
            ctx.GetRPCClient().Invoke("svcdemo/echo", tl.RPCMessage(), self.never)
            began.wait(30)
        if self.bars == 3:
            tl.GetStrategyEngine().Stop()

start = time.monotonic()
result = []
t = threading.Thread(target=lambda: result.append(tl.runpy(S(), ST, BT)), daemon=True)
t.start()
t.join(30)
say("runpy", result, "took", time.monotonic() - start)
sys.exit(3)
"""


def test_a_notify_that_never_returns_holds_neither_runpy_nor_the_exit(install):
    rc, out, err = child(NEVER_RETURNS, st=strategy_text(), bt=bt(install, "never"))
    said = out[-2000:] + err[-2000:]
    assert rc == 3 and "terminate called" not in err and "Fatal Python error" not in err, said
    # The end-of-run wait (1 s) and the host's shutdown (5 s), then runpy returned.
    assert "runpy [0] took" in out and float(out.split("took ", 1)[1].split()[0]) < 20, said


# ---- nothing after OnStop ------------------------------------------------------------------

# Calls made once OnStop has begun (by OnStop, by a thread meanwhile, by a notify that invokes
# again on every answer): none of their notifies is called, not even with a refusal (the trade
# module answers on the caller's thread), and each is counted as dropped; so are the answers of
# calls made before, from two threads that keep calling until the run has ended.
AFTER_ON_STOP = PRELUDE + """
import itertools
sent, began, late = itertools.count(), itertools.count(), itertools.count()
stopping = threading.Event()
ECHO, FUND = "svcdemo/echo", "TradeBatQryFund"

class Answer(tl.IRPCNotify):
    def __init__(self, again):
        super().__init__()
        self.again = again  # the RPC client to invoke again on every answer, or None
    def Notify(self, ctx, request, answer):
        next(began)
        if stopping.is_set():
            next(late)
        if self.again is not None:
            invoke(self.again, ECHO, True)

def invoke(client, func, chain):
    client.Invoke(func, tl.RPCMessage(), Answer(client if chain else None))
    next(sent)

def hammer(client, func):
    while True:
        try:
            invoke(client, func, False)
        except RuntimeError:
            return

class S(Minute):
    threads = []
    def OnBar(self, ctx, bar):
        if not self.threads:
            invoke(ctx.GetRPCClient(), ECHO, True)  # a chain of calls through the run
            self.threads = [threading.Thread(target=hammer, args=(ctx.GetTradeApi(), FUND)),
                            threading.Thread(target=hammer, args=(ctx.GetRPCClient(), ECHO))]
            for t in self.threads:
                t.start()
    def OnStop(self, ctx):
        stopping.set()
        for _ in range(3):
            invoke(ctx.GetRPCClient(), ECHO, True)
            invoke(ctx.GetTradeApi(), FUND, False)  # answered on this thread, inside the call
        t = threading.Thread(target=invoke, args=(ctx.GetRPCClient(), ECHO, True))
        t.start()
        t.join()
        time.sleep(0.1)  # the lock let go: answers that came would be delivered now

s = S()
rc = tl.runpy(s, ST, BT)
for t in s.threads:
    t.join()
say("runpy", rc, "sent", next(sent), "began", next(began), "late", next(late))
"""


def test_no_notify_once_on_stop_began_and_every_answer_delivered_or_dropped(install):
    rc, out, err = child(AFTER_ON_STOP, st=strategy_text(),
                         bt=bt(install, "after_on_stop", end_time="2024-01-02 10:30:00"))
    said = out[-2000:] + err[-2000:]
    assert rc == 0 and "runpy 0" in out and "RecursionError" not in err, said
    sent, began, late = (int(out.split(word + " ", 1)[1].split()[0]) for word in ("sent", "began", "late"))
    dropped = sum(int(d) for d in re.findall(r"(\d+) 个异步调用的应答在运行结束时被丢弃", err))
    assert late == 0 and dropped >= 7, said  # the calls of OnStop and its thread at least
    assert began + dropped == sent, said


# ---- a notify that fails while the interpreter finalises ------------------------------------

# Threads call the trade API in a loop with a notify that raises (or calls sys.exit) an exception
# whose text waits, the lock let go, until the last exit handler has run (registered before the
# module's, so it runs after it): the interpreter is finalising when the thread asks for the lock
# back inside the failure's report, and ends it there. Nothing on its way out may touch Python.
FAIL_AT_EXIT = """
import atexit, sys, threading
release = threading.Event()
atexit.register(release.set)
import tactic_link as tl
ST, BT, MODE = {st!r}, {bt!r}, {mode!r}
inside = threading.Event()

class Slow(Exception):
    def __str__(self):
        inside.set()
        release.wait(30)
        return "slow"

class Failing(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        if MODE == "raise":
            raise Slow()
        sys.exit(Slow())

def loop(api):
    notify = Failing()
    while True:
        try:
            api.Invoke("TradeBatQryFund", tl.RPCMessage(), notify)
        except RuntimeError:
            pass

class S(tl.IStrategy):
    def OnBar(self, ctx, bar):
        for _ in range(2):
            threading.Thread(target=loop, args=(ctx.GetTradeApi(),), daemon=True).start()
        inside.wait(30)
        sys.exit(4)

tl.runpy(S(), ST, BT)
"""


@pytest.mark.parametrize("mode", ["raise", "exit"])
def test_a_notify_failing_as_the_interpreter_finalises_ends_its_thread_quietly(install, mode):
    rc, out, err = child(FAIL_AT_EXIT, st=strategy_text(), bt=bt(install, "fail_exit_" + mode), mode=mode)
    said = out[-2000:] + err[-2000:]
    assert rc == 4, said  # a negative rc is a signal
    assert "terminate called" not in err and "Fatal Python error" not in err, said
