"""Research mode from Python: the engine before and after InitResearchMode, the context's
addresses and the market-rule context. One process: the engine is made once."""
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text


def test_research_mode_hands_out_the_engine_context_and_market_rules(install):
    assert tl.GetStrategyEngine() is None
    assert tl.GetContext() is None
    with pytest.raises(RuntimeError):
        tl.init_mr_data()  # no engine yet; a later call tries again
    assert tl.GetContextClientPtr(None) == 0

    for bad in [(None, "{}"), ("{}", None), (1, "{}")]:
        with pytest.raises(TypeError):
            tl.InitResearchMode(*bad)
    assert tl.GetStrategyEngine() is None  # nothing was started

    ctx = tl.InitResearchMode(strategy_text(), backtest_text(install))
    assert isinstance(ctx, tl.IStrategyContext)
    assert isinstance(tl.GetStrategyEngine(), tl.IStrategyEngine)
    assert tl.GetContext() is ctx

    client = tl.GetContextClientPtr(ctx)
    assert client != 0 and tl.GetContextClientPtr(ctx) == client

    assert tl.init_mr_data() is None
    handle = tl.GetContextMRPtr(ctx)
    assert handle != 0 and tl.GetContextMRPtr(None) == handle

    # The engine's objects through the interface classes and a proxy.
    client_obj = ctx.GetRPCClient()
    assert isinstance(client_obj, tl.IRPC)
    assert tl.StrategyContext(ctx).GetRPCClient() is client_obj
    assert tl.StrategyEngine(tl.GetStrategyEngine()).GetTradeList() == tl.GetStrategyEngine().GetTradeList()
    assert ctx.GetParams("*ruledeskDataPtr", "") == ""  # pointers never reach Python as text
    assert ctx.GetParams("strategyInfo", "strategy_id") == "s_py"
    pipe = ctx.CreateIPCCall()  # a new client, owned by its Python object
    assert isinstance(pipe, tl.IPCClient) and pipe.Init("absent_pipe_for_test", False) == -1
    del pipe

    # runpy without a strategy starts (here: finds) the research mode and returns at once.
    assert tl.runpy(None, strategy_text(), backtest_text(install, strategy_mode=3)) == 0
    assert tl.GetContext() is ctx
