"""What Python code may keep: the engine's objects of a run after the run (refused with
RuntimeError, what outlives the run still answering), interface objects that an override makes
fresh and returns (alive after the call), overrides set on the strategy object, and the bounded
work of market-rule calls over absurd arguments (counted in the log, never timed).

A case that would end the interpreter if it failed runs in a Python process of its own."""
import ctypes
import datetime
import gc
import json
import os
import subprocess
import sys
import textwrap
import weakref

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
HERE = os.path.dirname(os.path.abspath(__file__))
ENDED = "the run has ended"


def child(code, *args):
    """Runs code in a fresh interpreter (tactic_link imported as tl); returns its last stdout line."""
    prelude = f"import sys\nsys.path.insert(0, {HERE!r})\nimport tactic_link as tl\n"
    proc = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=600, cwd=HERE)
    assert proc.returncode == 0, f"exit {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-3000:]}"
    return proc.stdout.strip().splitlines()[-1]


# ---- the engine's objects after the run -------------------------------------------------------

KEPT_RUN = """
import json
from conftest import backtest_text, strategy_text

class Keeper(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.bars = 0
        self.OnBar = self.count_bar  # an override set on the object
        self.during = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        self.ctx, self.api, self.rpc = ctx, ctx.GetTradeApi(), ctx.GetRPCClient()
        self.api_proxy, self.ctx_proxy = tl.TradeApi(self.api), tl.StrategyContext(ctx)
        self.log, self.user_log, self.engine = ctx.GetLog(), ctx.GetLogUser(), ctx.GetStrategyEngine()

    def count_bar(self, ctx, bar):
        self.bars += 1
        if self.bars == 1:
            self.during = [ctx.GetTradeApi() is self.api, self.api.GetParam("x"), self.api_proxy.GetParam("x"),
                           self.ctx_proxy.GetTradeApi() is self.api]

    def OnStop(self, ctx):
        self.in_stop = ctx.GetTradeApi() is self.api

s = Keeper()
assert tl.runpy(s, strategy_text(), backtest_text(sys.argv[1], strategy_mode=3)) == 0
msg = tl.RPCMessage()
calls = {
    "api.InvokeSync": lambda: s.api.InvokeSync("TradeBatQryFund", msg),
    "api.Invoke": lambda: s.api.Invoke("TradeBatQryFund", msg, None),
    "api.GetParam": lambda: s.api.GetParam("x"),
    "api_proxy.InvokeSync": lambda: s.api_proxy.InvokeSync("TradeBatQryFund", msg),
    "new proxy of api": lambda: tl.TradeApi(s.api).InvokeSync("TradeBatQryFund", msg),
    "ctx.GetTradeApi": lambda: s.ctx.GetTradeApi(),
    "ctx.GetParams": lambda: s.ctx.GetParams("exParams", "frequency"),
    "ctx.SetParams": lambda: s.ctx.SetParams("exParams", "k", "v"),
    "ctx.GetRPCClient": lambda: s.ctx.GetRPCClient(),
    "ctx_proxy.GetTradeApi": lambda: s.ctx_proxy.GetTradeApi(),
    "rpc.InvokeSync": lambda: s.rpc.InvokeSync("dc/bar", msg),
    "log.Print": lambda: s.log.Print(tl.INFO, "after the run", True),
    "user_log.Print": lambda: s.user_log.Print(tl.INFO, "after the run", True),
    "engine.Now": lambda: type(s.engine.Now()).__name__,
    "engine.GetContext": lambda: tl.GetStrategyEngine().GetContext(),
}
out = {}
for name, call in calls.items():
    print("calling", name, flush=True)  # the last line shows where a crash happened
    try:
        out[name] = repr(call())
    except RuntimeError as e:
        out[name] = "RuntimeError: " + str(e)
print(json.dumps({"bars": s.bars, "during": s.during, "in_stop": s.in_stop, "rpc": s.rpc is not None, "after": out}))
"""


def test_run_objects_kept_past_the_run_raise_and_what_lives_on_answers(install):
    r = json.loads(child(KEPT_RUN, install))
    assert r["bars"] == 241 and r["during"] == [True, "", "", True] and r["in_stop"] and r["rpc"]
    after = r["after"]
    ended = [k for k in after if k.split(".")[0] in ("api", "api_proxy", "new proxy of api", "ctx", "ctx_proxy", "rpc")]
    for name in ended:
        assert after[name].startswith("RuntimeError: ") and ENDED in after[name], (name, after[name])
    assert after["api.InvokeSync"].startswith("RuntimeError: ITradeApi.InvokeSync: ")
    assert {k: after[k] for k in after if k not in ended} == {
        "log.Print": "None", "user_log.Print": "None", "engine.Now": "'int'", "engine.GetContext": "None"}


# ---- interface objects that an override makes fresh --------------------------------------------

CHURN = "junk = [tl.RPCMessage() for _ in range(2000)]; del junk\nimport gc; gc.collect()\n"

FRESH = {
    "GetRPCClient an IPCClient": """
        class C(tl.IStrategyContext):
            def GetRPCClient(self):
                return tl.IPCClient()
        rpc = tl.StrategyContext(C()).GetRPCClient()
        CHURN
        assert type(rpc) is tl.IPCClient
        rpc.Exit()
        """,
    "GetRPCClient a Python client": """
        class Rpc(tl.IRPC):
            def InvokeSync(self, func, request):
                return request
        class C(tl.IStrategyContext):
            def GetRPCClient(self):
                return Rpc()
        rpc = tl.StrategyContext(C()).GetRPCClient()
        CHURN
        m = tl.RPCMessage()
        assert type(rpc) is Rpc and tl.IRPC.InvokeSync(rpc, "f", m) is m
        """,
    "GetTradeApi": """
        class Api(tl.ITradeApi):
            def GetParam(self, name):
                return "never asked"
            def InvokeSync(self, func, request):
                request.SetFuncName(func)
                return request
        class C(tl.IStrategyContext):
            def GetTradeApi(self):
                return Api()
        api = tl.StrategyContext(C()).GetTradeApi()
        CHURN
        m = tl.RPCMessage()
        assert tl.ITradeApi.InvokeSync(api, "g", m).FuncName() == "g" and tl.ITradeApi.GetParam(api, "x") == ""
        """,
    "GetLog and GetLogUser": """
        class Log(tl.ILog):
            def Print(self, level, text, flush):
                Log.printed = text
        class C(tl.IStrategyContext):
            def GetLog(self):
                return Log()
            def GetLogUser(self):
                return Log()
        ctx = tl.StrategyContext(C())
        log, user = ctx.GetLog(), ctx.GetLogUser()
        CHURN
        tl.ILog.Print(log, tl.INFO, "a")
        tl.ILog.Print(user, tl.INFO, "b")
        assert Log.printed == "b"
        """,
    "CreateIPCCall": """
        class Call(tl.IPCCall):
            def Init(self, name, full):
                return len(name)
        class C(tl.IStrategyContext):
            def CreateIPCCall(self):
                return Call()
        call = tl.StrategyContext(C()).CreateIPCCall()
        CHURN
        assert tl.IPCCall.Init(call, "abc", False) == 3
        """,
    "GetStrategyEngine and GetCurStrategy": """
        class E(tl.IStrategyEngine):
            def Now(self):
                return 7
        class S(tl.IStrategy):
            def OnTimer(self, ctx, n):
                S.n = n
        class C(tl.IStrategyContext):
            def GetStrategyEngine(self):
                return E()
            def GetCurStrategy(self):
                return S()
        ctx = tl.StrategyContext(C())
        engine, strategy = ctx.GetStrategyEngine(), ctx.GetCurStrategy()
        CHURN
        tl.IStrategy.OnTimer(strategy, None, 5)
        assert tl.IStrategyEngine.Now(engine) == 7 and S.n == 5
        """,
    "IStrategyEngine.GetContext": """
        class C(tl.IStrategyContext):
            def GetParams(self, r, n):
                return r + n
        class E(tl.IStrategyEngine):
            def GetContext(self):
                return C()
        ctx = tl.StrategyEngine(E()).GetContext()
        CHURN
        assert tl.IStrategyContext.GetParams(ctx, "a", "b") == "ab"
        """,
    "IRPCMessage.Context": """
        class M(tl.IRPCMessage):
            def Context(self):
                c = tl.RPCContext()
                c.SetParam("k", "v")
                return c
        ctx = tl.IRPCMessage.Context(M())
        CHURN
        assert ctx.GetParam("k") == "v"
        """,
    "InvokeSync answer without AddRef": """
        class Api(tl.ITradeApi):
            def InvokeSync(self, func, request):
                answer = tl.RPCMessage()
                answer.SetFuncName(func)
                return answer
        class Rpc(tl.IRPC):
            InvokeSync = Api.InvokeSync
        for call in (lambda: tl.TradeApi(Api()).InvokeSync("svc/f", tl.RPCMessage()),
                     lambda: tl.IRPC.InvokeSync(Rpc(), "svc/f", tl.RPCMessage())):
            answer = call()
            CHURN
            assert answer.FuncName() == "svc/f"
            answer.Release()
            answer.Release()  # Python's own count stays
            assert answer.FuncName() == "svc/f"
        """,
    "InvokeSync answer after AddRef is freed with its Python object": """
        import weakref
        class Rpc(tl.IRPC):
            def InvokeSync(self, func, request):
                answer = tl.RPCMessage()
                answer.SetFuncName(func)
                answer.AddRef()  # the caller's count
                return answer
        rpc = Rpc()
        answer = tl.IRPC.InvokeSync(rpc, "svc/f", tl.RPCMessage())
        CHURN
        assert answer.FuncName() == "svc/f"
        answer.Release()
        gone = weakref.ref(answer)
        del answer
        gc.collect()
        assert gone() is not None  # the client keeps its last answer
        tl.IRPC.InvokeSync(rpc, "svc/g", tl.RPCMessage()).Release()
        gc.collect()
        assert gone() is None  # replaced by the next one
        last = weakref.ref(tl.IRPC.InvokeSync(rpc, "svc/h", tl.RPCMessage()))
        del rpc
        gc.collect()
        assert last() is None  # goes with the client
        """,
}


@pytest.mark.parametrize("name", list(FRESH))
def test_fresh_interface_results_of_overrides_stay_usable(name):
    lines = []
    for line in textwrap.dedent(FRESH[name]).splitlines():
        indent = line[:len(line) - len(line.lstrip())]
        lines += [indent + c for c in CHURN.splitlines()] if line.strip() == "CHURN" else [line]
    assert child("\n".join(lines) + "\nprint('done')\n") == "done"


# ---- overrides set on the strategy object -----------------------------------------------------

class Callable:
    def __init__(self):
        self.seen = []

    def __call__(self, ctx, bar):
        self.seen.append(bar.close)


def closure(s):
    s.seen = []
    s.OnBar = lambda ctx, bar: s.seen.append(bar.close)
    return s.seen


def method(s):
    s.seen = []
    s.OnBar = s.record
    return s.seen


def callable_object(s):
    s.OnBar = Callable()
    return s.OnBar.seen


class WithRecord(tl.IStrategy):
    def record(self, ctx, bar):
        self.seen.append(bar.close)

    def OnStop(self, ctx):
        pass


class WithClassOnBar(WithRecord):
    def OnBar(self, ctx, bar):
        raise AssertionError("the object's own OnBar comes first")


@pytest.mark.parametrize("cls", [WithRecord, WithClassOnBar])
@pytest.mark.parametrize("setup", [closure, method, callable_object])
def test_an_override_set_on_the_object_is_called_and_cached(cls, setup):
    s = cls()
    seen = setup(s)
    bar = tl.Bar()
    bar.close = 1.5
    tl.IStrategy.OnBar(s, None, bar)
    s.OnBar = lambda ctx, bar: seen.append("replaced")  # looked up once: not seen
    bar.close = 2.5
    tl.IStrategy.OnBar(s, None, bar)
    assert seen == [1.5, 2.5]


def test_an_attribute_that_is_not_callable_is_a_type_error():
    s = WithRecord()
    s.OnBar = 5
    with pytest.raises(TypeError, match="OnBar is not callable"):
        tl.IStrategy.OnBar(s, None, tl.Bar())


@pytest.mark.parametrize("setup", [closure, method])
def test_a_strategy_with_an_override_on_the_object_is_collected(setup):
    s = WithRecord()
    setup(s)
    tl.IStrategy.OnBar(s, None, tl.Bar())
    tl.IStrategy.OnStop(s, None)  # the run's end forgets the functions looked up
    gone = weakref.ref(s)
    del s
    gc.collect()
    assert gone() is None


# ---- bounded work: counted in the log ------------------------------------------------------------

def at(ymd):
    return int(datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, tzinfo=CHINA).timestamp())


@pytest.fixture(scope="module")
def research(install):
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    return install


def logged(capfd, install):
    """The log lines written so far: the log files' and those on standard output."""
    tl.GetContext().GetLog().Print(tl.INFO, "flush", True)
    ctypes.CDLL(None).fflush(None)
    lines = capfd.readouterr().out.splitlines()
    for path in sorted(install.rglob("*.log")):
        with open(path, encoding="utf-8", errors="replace") as f:
            lines += f.read().splitlines()
    return lines


def failures(lines, code):
    return [line.rstrip() for line in lines if f" {code} 检查停牌状态失败!" in line]


def test_a_failure_repeated_within_a_call_is_logged_once_with_its_count(research, capfd):
    codes = [f"sz99{i:04d}" for i in range(40)]
    # An unknown code's suspension test fails on each of the 7 trading days of the window.
    assert tl.CountDiffTradeDays(codes, "20240101", "20240110", 1) == [0] * 40
    # A failure met once is logged as it always was (IsStatus then raises); GetPriceLimit meets an
    # unknown code's once (its status history), not on every day of the calendar.
    with pytest.raises(RuntimeError):
        tl.IsStatus(["sz990999"], "20240102", 2, False)
    assert tl.GetPriceLimit(["sz990998"], 0, at(20240110), 0) == []
    # A futures contract or continuous code has no status history either, and its rows without a line.
    assert len(tl.GetPriceLimit(["sqau2406", "sqaul8"], at(20240102), at(20240110), 0)) == 14
    lines = logged(capfd, research)
    for code in codes:
        found = failures(lines, code)
        assert len(found) == 1 and found[0].endswith(f" {code} 检查停牌状态失败! 共 7 次"), found
    for code in ("sz990999", "sz990998"):
        found = failures(lines, code)
        assert len(found) == 1 and found[0].endswith(f" {code} 检查停牌状态失败!"), found
    assert failures(lines, "sqau2406") == failures(lines, "sqaul8") == []


def test_a_trade_date_window_past_now_is_cut_there(research, capfd):
    today = datetime.datetime.now(CHINA).strftime("%Y-%m-%d")
    answers = [tl.GetTradeDates("sh600000", "2023-12-25", end) for end in (today, "2100-12-31", "9999-12-31")]
    assert answers[0]["sh600000"] and answers[1] == answers[0] and answers[2] == answers[0]
    lists = tl.GetTradeDates(["sh600000"], ["2023-12-25"], ["9999-12-31"])
    assert lists == answers[0]
    assert tl.CountDiffTradeDays("sh600000", "2023-12-25", "9999-12-31", 1) == [len(answers[0]["sh600000"])]
    # An unknown code walks the days up to now only: one line for the call, the days counted.
    assert tl.GetTradeDates("sz998877", "1970-01-01", "9999-12-31") == {"sz998877": []}
    found = failures(logged(capfd, research), "sz998877")
    assert len(found) == 1 and " 共 " in found[0], found
    walked = int(found[0].split(" 共 ")[1].split()[0])
    assert walked <= (datetime.datetime.now(CHINA).date() - datetime.date(1970, 1, 1)).days + 1


# ---- PyTradeOrder's maximum count ----------------------------------------------------------------

@pytest.mark.parametrize("max_count, error", [(2**31, None), (2**62, ValueError), (-1, ValueError), (2**63, TypeError)])
def test_the_maximum_count_is_a_64_bit_number(research, tmp_path, max_count, error):
    options = {"db_path": str(tmp_path / "none.db"), "start": "2024-01-02", "end": "2024-01-05"}
    args = (["sh600000"], [1], [at(20240102) * 1000], [1.0], [10.0], max_count, options)
    if error is None:
        # Accepted as an argument; refused later for want of a trade module in research mode.
        with pytest.raises(Exception) as e:
            tl.PyTradeOrder(*args)
        assert not isinstance(e.value, (TypeError, OverflowError)), e.value
    else:
        with pytest.raises(error):
            tl.PyTradeOrder(*args)
