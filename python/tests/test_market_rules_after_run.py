"""The market-rule functions after a run: once runpy has returned, every one answers as it did
during the run, from the run's market rules, whether the strategy asked them during the run (the
context built then) or never did (built after the run from the handle the run published); before
any run or research mode they raise. GetPriceLimit, which reads daily bars over the run's data
service, raises after the run. One run per process: this process's run asks them in OnStop, a
child's run asks none."""
import datetime
import json
import os
import subprocess
import sys

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
T = int(datetime.datetime(2024, 1, 2, 10, 0, tzinfo=CHINA).timestamp())
SATURDAY = int(datetime.datetime(2024, 1, 6, 10, 0, tzinfo=CHINA).timestamp())

# Each call's text, evaluated with tl, T and SATURDAY; answers compared by their repr.
CALLS = [
    'tuple(getattr(tl.get_security_info("sqau2406", T), k) for k in '
    '("code", "display_name", "start_date", "end_date", "sec_type"))',
    'tl.get_security_info("sh600000", T).display_name',
    'tl.GetTradeDate("sqau2406", 0, 0, SATURDAY)',
    'tl.GetTradeDate("sh600000", 0, 20240106, T)',
    'tl.GetFutureContracts("au", 20240102)',
    'tl.GetTradeDates("sh600000", "2024-01-01 00:00:00", "2024-01-10 00:00:00")',
    'tl.GetTradeTimeRule("sqau2406", 20240102)',
    'tl.GetTotalFzNum("sqau2406", T)',
    'tl.CountDiffTradeDays("sh600000", "2024-01-02 00:00:00", "2024-01-10 00:00:00", 1)',
    'tl.IsListing(["sh600000", "sh600087"], "2024-01-02 00:00:00", False)',
    'tl.GetSecType(["sqau2406", "sh600000"])',
    'tl.GetIndustryBySecurity(["sh600000"], 0)',
]


def answers():
    out = []
    for call in CALLS:
        try:
            out.append(repr(eval(call, {"tl": tl, "T": T, "SATURDAY": SATURDAY})))
        except Exception as e:  # noqa: BLE001 (the comparison names it)
            out.append("%s: %s raised %r" % (call, type(e).__name__, e))
    return out


# A run whose strategy asks no market-rule function; before it the functions raise, after it the
# answers are printed as JSON.
QUIET = r"""
import json, sys
sys.path.insert(0, {here!r})
import tactic_link as tl
import test_market_rules_after_run as t
try:
    tl.GetTradeDates("sh600000", "2024-01-01 00:00:00", "2024-01-10 00:00:00")
    print("BEFORE answered")
except RuntimeError:
    print("BEFORE raised")
assert tl.runpy(tl.IStrategy(), {st!r}, {bt!r}) == 0
print("AFTER " + json.dumps(t.answers()))
"""


class AsksInOnStop(tl.IStrategy):
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnStop(self, ctx):
        self.during = answers()


def test_every_market_rule_function_answers_after_the_run_as_during_it(install):
    s = AsksInOnStop()
    assert tl.runpy(s, strategy_text(), backtest_text(install, strategy_mode=3, backtest_id="bt_after_run")) == 0
    after = answers()
    assert not any(" raised " in a for a in s.during), s.during
    assert after == s.during
    assert "20240108" in after[2]  # Saturday's small hours and day: Monday's trading day
    with pytest.raises(RuntimeError):  # its daily bars come over the run's data service
        tl.GetPriceLimit(["sh600000"], T, T, 1)

    script = QUIET.format(here=os.path.dirname(os.path.abspath(__file__)), st=strategy_text(),
                          bt=backtest_text(install, strategy_mode=3, backtest_id="bt_after_quiet_run"))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr[-3000:]
    lines = r.stdout.splitlines()
    assert "BEFORE raised" in lines
    quiet = json.loads(next(line[6:] for line in lines if line.startswith("AFTER ")))
    assert quiet == s.during
