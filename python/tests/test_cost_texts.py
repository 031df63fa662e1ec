"""A cost text that is not one number as a whole refuses the run once OnInit has set it: runpy
answers non-zero, standard error names the key and the text, and no bar runs."""
import tactic_link as tl
from conftest import backtest_text, strategy_text


class Strategy(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.bars = 0

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "stock_cost_securityOpenRateAmt", "0.0003")
        ctx.SetParams("exParams", "stock_cost_minCommission", "5元")

    def OnBar(self, ctx, bar):
        self.bars += 1


def test_a_cost_text_that_is_no_number_refuses_the_run(capfd, install):
    s = Strategy()
    rc = tl.runpy(s, strategy_text(), backtest_text(install, strategy_mode=3, backtest_id="bt_cost", trade_time_notice=True))
    err = capfd.readouterr().err
    assert rc != 0
    assert 'exParams "stock_cost_minCommission" 的值 "5元" 不是一个数字' in err, err
    assert s.bars == 0
