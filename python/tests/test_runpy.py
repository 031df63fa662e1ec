"""runpy: the parameter checks, then one backtest day of a Python strategy (one run per process)."""
import datetime
import threading

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))


@pytest.mark.parametrize("params, message", [
    ("not json", "JSON 解析错误！"),
    # Half a surrogate pair, either half, is refused where the text is read; a whole pair reads.
    ('{"install_path": "/x\\udc00", "strategy_mode": 3}', "JSON 解析错误！"),
    ('{"install_path": "/x\\ud800", "strategy_mode": 3}', "JSON 解析错误！"),
    ('{"install_path": "/x\\ud800\\udc00", "strategy_mode": 3.0}', "JSON 中缺少 strategy_mode 字段或类型不正确！"),
    # A number no double holds, whether its exponent or its significand puts it there.
    ('{"install_path": "/x", "strategy_mode": 3, "initial_cash": 1e309}', "JSON 解析错误！"),
    ('{"install_path": "/x", "strategy_mode": 3, "initial_cash": 2e308}', "JSON 解析错误！"),
    ('{"install_path": "/x", "strategy_mode": 3, "commission": 1.8e308}', "JSON 解析错误！"),
    ('{"install_path": "/x", "strategy_mode": 3, "initial_cash": 3%se000000241}' % ("7" * 97), "JSON 解析错误！"),
    ("[1, 2]", "JSON 中缺少 install_path 字段或类型不正确！"),
    ("{}", "JSON 中缺少 install_path 字段或类型不正确！"),
    ('{"install_path": 5, "strategy_mode": 3}', "JSON 中缺少 install_path 字段或类型不正确！"),
    ('{"install_path": "/x"}', "JSON 中缺少 strategy_mode 字段或类型不正确！"),
    ('{"install_path": "/x", "strategy_mode": "3"}', "JSON 中缺少 strategy_mode 字段或类型不正确！"),
    ('{"install_path": "/x", "strategy_mode": 3.0}', "JSON 中缺少 strategy_mode 字段或类型不正确！"),
    ('{"install_path": "/x", "strategy_mode": "MODE_BACKTEST"}', "JSON 中缺少 strategy_mode 字段或类型不正确！"),
    ('{"install_path": "/x", "strategy_mode": 2147483648}', "JSON 中缺少 strategy_mode 字段或类型不正确！"),
])
def test_refused_parameters_print_one_message_and_start_nothing(capfd, params, message):
    assert tl.runpy(tl.IStrategy(), "{}", params) == 1
    assert capfd.readouterr().err == message + "\n"
    assert tl.GetStrategyEngine() is None


def test_text_arguments_refuse_none():
    for args in [(None, None, "{}"), (None, "{}", None)]:
        with pytest.raises(TypeError):
            tl.runpy(*args)
    with pytest.raises(TypeError):
        tl.runpy(strategy=None, strategyInfo="{}", params="{}")


class Recorder(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.calls = []
        self.bars = []
        self.kept = []
        self.errors = []
        self.threads = set()

    def OnInit(self, ctx):
        self.threads.add(threading.get_ident())
        self.calls.append("OnInit")
        ctx.SetParams("exParams", "frequency", "60000")
        self.ctx = ctx

    def OnBar(self, ctx, bar):
        self.threads.add(threading.get_ident())
        assert ctx is self.ctx
        self.bars.append(bar.time)
        if len(self.bars) <= 2:
            self.kept.append((bar, bar.time))  # kept past the callback
        if len(self.bars) == 1:
            ctx.GetLog().Print(tl.ERR, "策略错误：测试", True)

    def OnEventNotify(self, ctx, event):
        pass

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))

    def OnStop(self, ctx):
        self.threads.add(threading.get_ident())
        self.calls.append("OnStop")


def test_one_day_runs_on_the_callers_thread(install):
    s = Recorder()
    rc = tl.runpy(s, strategy_text(), backtest_text(install, strategy_mode=3))
    assert rc == 0
    assert s.calls == ["OnInit", "OnStop"]
    assert s.threads == {threading.get_ident()}
    times = [datetime.datetime.fromtimestamp(t, CHINA) for t in s.bars]
    assert times and times == sorted(times)
    assert {t.date() for t in times} == {datetime.date(2024, 1, 2)}
    # The engine's one-minute bars of a day started at 09:30: 09:31..11:30 and 13:00..15:00.
    minutes = [t.hour * 60 + t.minute for t in times]
    assert minutes == list(range(571, 691)) + list(range(780, 901))
    for bar, when in s.kept:
        assert bar.time == when
    assert s.kept[0][0] is not s.kept[1][0]
    assert any(code == -1 and "策略错误：测试" in text for code, text in s.errors), s.errors


def test_texts_the_engine_refuses_give_minus_one(install):
    assert tl.runpy(tl.IStrategy(), "{not json", backtest_text(install, strategy_mode=3)) == -1
