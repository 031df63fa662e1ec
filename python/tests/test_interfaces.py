"""Interface classes from Python: Python subclasses called through the native operations (the
bound method of the base class), conversions, pure-virtual texts, counts, proxies, RPCContext."""
import gc

import pytest

import tactic_link as tl

PURE = 'Tried to call pure virtual function "{}"'


def Msg(**answers):
    """A Python message whose methods answer what they were told and record their arguments."""
    got = []

    def method(name, value):
        def m(self, *args):
            got.append((name, args))
            return value
        return m

    cls = type("Msg", (tl.IRPCMessage,), {n: method(n, v) for n, v in answers.items()})
    obj = cls()
    obj.got = got
    return obj


@pytest.mark.parametrize("cls, method, args, qualified", [
    (tl.IStrategy, "OnTick", (None, tl.PyTick()), "IStrategy::OnTick"),
    (tl.IStrategy, "OnBar", (None, tl.Bar()), "IStrategy::OnBar"),
    (tl.IStrategy, "OnStop", (None,), "IStrategy::OnStop"),
    (tl.IRPC, "InvokeSync", ("f", None), "PyIRPC::InvokeSync"),
    (tl.ITradeApi, "InvokeSync", ("f", None), "ITradeApi::InvokeSync"),
    (tl.IPCCall, "Init", ("x", False), "IIPCCall::Init"),
    (tl.IObject, "GetParam", ("x",), "IObject::GetParam"),
    (tl.IRPCMessage, "FuncName", (), "IRPCMessage::FuncName"),
    (tl.IStrategyEngine, "Now", (), "IStrategyEngine::Now"),
    (tl.IStrategyContext, "GetLog", (), "IStrategyContext::GetLog"),
    (tl.ILog, "Print", (tl.INFO, "x"), "ILog::Print"),
])
def test_missing_override_names_the_operation(cls, method, args, qualified):
    with pytest.raises(RuntimeError, match=PURE.format(qualified).replace("(", r"\(")):
        getattr(cls(), method)(*args)


def test_base_call_from_the_override_is_the_pure_virtual_error_not_a_recursion():
    class S(tl.IStrategy):
        def OnBar(self, ctx, bar):
            self.depth = getattr(self, "depth", 0) + 1
            tl.IStrategy.OnBar(self, ctx, bar)

    s = S()
    with pytest.raises(RuntimeError, match="IStrategy::OnBar"):
        s.OnBar(None, tl.Bar())
    assert s.depth == 1


@pytest.mark.parametrize("value, ok", [(7, True), (-2**31, True), (2**31, False), (1.0, False), ("1", False), (None, False)])
def test_int_results_take_only_ints_that_fit(value, ok):
    m = Msg(ErrNO=value)
    if ok:
        assert tl.IRPCMessage.ErrNO(m) == value
    else:
        with pytest.raises((RuntimeError, TypeError)):
            tl.IRPCMessage.ErrNO(m)


@pytest.mark.parametrize("value, expected", [(0, 0), (2**64 - 1, 2**64 - 1)])
def test_size_results(value, expected):
    assert tl.IRPCMessage.Size(Msg(Size=value)) == expected
    with pytest.raises(RuntimeError):
        tl.IRPCMessage.Size(Msg(Size=-1))


def test_text_results_and_their_holders_are_per_object():
    a, b = Msg(FuncName="a"), Msg(FuncName="b")
    assert tl.IRPCMessage.FuncName(a) == "a" and tl.IRPCMessage.FuncName(b) == "b"
    assert tl.IRPCMessage.FuncName(Msg(FuncName=None)) is None
    assert tl.IRPCMessage.FuncName(Msg(FuncName=b"by\xe4\xb8\xad")) == "by中"
    with pytest.raises(RuntimeError):
        tl.IRPCMessage.FuncName(Msg(FuncName=5))
    assert tl.IRPCMessage.Data(Msg(Data="abc\0def")) == "abc"


def test_arguments_reach_python_converted():
    m = Msg(SetType=None, SetMsgType=None, SetErrNO=None, SetContext=None)
    tl.IRPCMessage.SetMsgType(m, tl.RPCMsgType_PB)
    tl.IRPCMessage.SetErrNO(m, -3, "错误")
    ctx = tl.RPCContext()
    tl.IRPCMessage.SetContext(m, ctx)
    tl.IRPCMessage.SetContext(m, None)
    assert m.got[0] == ("SetMsgType", (tl.RPCMsgType_PB,))
    assert m.got[1] == ("SetErrNO", (-3, "错误"))
    assert m.got[2][1][0] is ctx  # a Python-made argument comes back as itself
    assert m.got[3] == ("SetContext", (None,))
    assert isinstance(m.got[0][1][0], tl.RPCMsgType)


def test_python_rpc_client_round_trip_and_answer_count():
    class Rpc(tl.IRPC):
        def InvokeSync(self, func, request):
            answer = tl.RPCMessage()
            answer.SetFuncName(func)
            self.keep = answer
            answer.AddRef()  # the caller releases the answer once
            return answer

    rpc = Rpc()
    answer = rpc.InvokeSync("svc/f", tl.RPCMessage())
    assert answer is rpc.keep and answer.FuncName() == "svc/f"
    answer.Release()
    answer.Release()  # Python's own count stays until the object goes
    assert answer.FuncName() == "svc/f"


def test_release_never_frees_what_python_holds():
    m = tl.RPCMessage()
    m.Release()
    m.Release()
    m.SetFuncName("still here")
    assert m.FuncName() == "still here"
    o = tl.IObject()
    o.AddRef()
    o.Release()
    o.Release()
    del o, m
    gc.collect()


def test_set_data_copies_and_checks_the_length():
    m = tl.create_rpc_msg()
    m.SetData("中文", 6, 1, False)
    assert m.Size() == 6 and m.Data() == "中文"
    m.SetData(b"abc", 2, 1, True)
    assert m.Size() == 2 and m.Data() == "ab"
    m.SetData(None, 4, 2, True)
    assert (m.Size(), m.GetItemSize(), m.Data()) == (4, 2, "")
    with pytest.raises(ValueError):
        m.SetData(b"ab", 3, 1, True)
    with pytest.raises(TypeError):
        m.SetData(b"ab", -1, 1, True)
    m.Release()


@pytest.mark.parametrize("name", ["*ruledeskDataPtr", "*x", "@ThrFreeCallBack", "@ThrFreeCallBackData"])
def test_pointer_names_are_refused_from_python(name):
    m = tl.RPCMessage()
    assert m.SetParam(name, "1") == -1
    assert m.GetParam(name) == ""
    ctx = tl.RPCContext()
    assert ctx.SetParam(name, "1") == 0 and ctx.GetParam(name) == "1"


def test_none_for_a_text_is_a_type_error():
    m = tl.RPCMessage()
    for call in (lambda: m.SetFuncName(None), lambda: m.SetParam(None, "v"), lambda: tl.RPCContext().GetParam(None)):
        with pytest.raises(TypeError):
            call()


def test_message_factories():
    m = tl.create_rpc_msg()
    assert type(m) is tl.RPCMessage and m.MsgType() == tl.RPCMsgType_Json
    m.Release()
    i = tl.create_ipc_msg()
    assert isinstance(i, tl.IRPCMessage)
    i.Release()
    log = tl.create_log_obj()
    assert isinstance(log, tl.ILog)
    log.Print(tl.INFO, "no sink yet")


def test_rpc_context_parameters():
    ctx = tl.RPCContext()
    assert isinstance(ctx, tl.IRPCContext) and ctx.GetParam("x") == ""
    assert ctx.SetParam("k", "1") == 0 and ctx.SetParam("k", "2") == 0 and ctx.GetParam("k") == "2"
    assert ctx.SetParam("", "v") == 0 and ctx.GetParam("") == "v"
    m = tl.RPCMessage()
    m.SetContext(ctx)
    assert m.Context() is ctx


def test_python_logger_receives_the_defaults():
    class Log(tl.ILog):
        def Init(self, *args):
            self.init = args

        def Print(self, *args):
            self.printed = args

    log = Log()
    tl.ILog.Init(log, tl.WARN)
    assert log.init == (tl.WARN, "user_log", False, 10485760, 10)
    tl.ILog.Print(log, tl.ERR, "中")
    assert log.printed == (tl.ERR, "中", False)


class Engine(tl.IStrategyEngine):
    def Now(self):
        return 1700000000

    def LastTradeDay(self):
        return 20240102


class Api(tl.ITradeApi):
    def InvokeSync(self, func, request):
        return request


def test_proxies_forward_and_refuse_none():
    e = Engine()
    p = tl.StrategyEngine(tl.StrategyEngine(e))
    assert (p.Now(), p.LastTradeDay()) == (1700000000, 20240102)
    api = Api()
    t = tl.TradeApi(api)
    msg = tl.RPCMessage()
    assert t.SetParam("a", "b") == 0 and t.GetParam("a") == ""
    assert t.InvokeSync("f", msg) is msg
    for cls in (tl.StrategyEngine, tl.StrategyContext, tl.TradeApi):
        with pytest.raises(TypeError):
            cls(None)
    del e, api
    gc.collect()
    assert p.Now() == 1700000000  # the proxy keeps its target alive
    with pytest.raises(TypeError):
        t.SetTradeNotify(None)


def test_class_relations():
    assert issubclass(tl.IPCClient, tl.IRPC) and not issubclass(tl.IPCClient, tl.IPCCall)
    assert not issubclass(tl.IRPC, tl.IObject)
    assert issubclass(tl.RPCMessage, tl.IRPCMessage)
    assert issubclass(tl.RPCContext, tl.IRPCContext)
    with pytest.raises(TypeError):
        tl.IStrategyContext().GetStrategyEstimate()
