"""The calendar, session and trade-date functions from Python, in research mode on a copy of the
sample installation ("env" "backtest"). One process: the market-rule context is built once.

Sample facts: sz000002 suspended 2024-01-03 and 2024-01-04; sh600519 suspended for the day
2023-03-15; sh600087 delisted 2014-06-05; copper futures trade a night session from 21:00."""
import datetime

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def at(ymd, hh=0, mm=0):
    d = datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, hh, mm, tzinfo=CHINA)
    return int(d.timestamp())


def test_before_research_mode_the_functions_raise_and_retry_later(install):
    for _ in range(2):
        with pytest.raises(RuntimeError):
            tl.GetTradeTimeRule("sh600000", 0)
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    assert tl.GetTradeTimeRule("sh600000", 20240102) == [34260, 41400, 46860, 54000]


MINE = ["GetTradeDate", "GetTradeTimeRule", "GetTotalFzNum", "GetTradeDates", "PyGetTradeDays",
        "CountDiffTradeDays", "GetOffsetDays"]


def test_registration_order_and_docstrings():
    names = [n for n in vars(tl) if n in MINE]
    assert names == MINE
    for n in MINE:
        doc = getattr(tl, n).__doc__
        assert doc.rstrip().endswith(n)
    assert tl.GetTradeDates.__doc__.count("GetTradeDates(arg0") == 3


def test_overloads_are_chosen_by_which_arguments_are_lists():
    week = ("20240108", "20240114")
    assert tl.GetTradeDates("sz000002", "20240101", "20240105") == {"sz000002": [at(20240102), at(20240105)]}
    assert tl.GetTradeDates(["sh600000", "sz000002"], *week) == tl.GetTradeDates(("sh600000", "sz000002"), *week)
    both = tl.GetTradeDates(["sz000002", "sh600000"], ["20240102", "20240108"], ["20240105", "20240109"])
    assert both == {"sz000002": [at(20240102), at(20240105)], "sh600000": [at(20240108), at(20240109)]}
    assert tl.CountDiffTradeDays([b"sh600000", "sz000002"], *week, 1) == [5, 5]
    assert tl.CountDiffTradeDays(["sh600000"], ["20240108"], ["20240114"], np.int64(2)) == [7]
    assert tl.GetOffsetDays(["sh600000", "sh600000"], ["20240113", "20240110"], 0, 1) == [at(20240112), at(20240110)]
    refused = [
        lambda: tl.GetTradeDates(["sh600000"], ["20240108"], "20240114"),  # list, list, str
        lambda: tl.GetTradeDates("sh600000", ["20240108"], ["20240114"]),
        lambda: tl.GetTradeDate("sh600000", -1, 20240110, at(20240110)),  # negative uint32
        lambda: tl.GetTradeDate("sh600000", 0, 20240110.0, at(20240110)),  # float
        lambda: tl.GetTotalFzNum("sh600000", 1.5),
        lambda: tl.PyGetTradeDays("", 20240101, 20241231, -5),
        lambda: tl.GetTradeTimeRule(code="sh600000", date=0),  # keywords
        lambda: tl.GetTradeTimeRule("sh600000"),
    ]
    for call in refused:
        with pytest.raises(TypeError):
            call()
    assert tl.GetTradeDate("sh600000", np.int64(0), np.uint32(20240110), at(20240110, 10)) == 20240110


def test_calendar_errors(capfd):
    with pytest.raises(RuntimeError, match="^起始日期大于结束日期!$"):
        tl.CountDiffTradeDays("sh600000", "20240110", "20240106", 1)
    with pytest.raises(RuntimeError, match="^起始日期大于结束日期!$"):
        tl.GetTradeDates("sh600000", "20240110", "20240106")
    with pytest.raises(ValueError):
        tl.GetOffsetDays("sh600000", "2024-1-10", 0, 1)
    capfd.readouterr()
    cases = [
        (lambda: tl.CountDiffTradeDays(["a", "b"], ["20240102"], ["20240103", "20240104"], 1), "start_times"),
        (lambda: tl.GetTradeDates(["a"], ["20240102"], []), "end_times"),
        (lambda: tl.GetOffsetDays(["a", "b"], ["20240102"], 0, 1), "dates"),
    ]
    for call, what in cases:
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == ""
        assert capfd.readouterr().out == f"Error: The sec_codes and {what} length must be the same!\n"


def test_days_and_offsets():
    assert tl.PyGetTradeDays("", 20240101, 20241231, 5) == [20241225, 20241226, 20241227, 20241230, 20241231]
    assert tl.PyGetTradeDays("sz000002", 20240101, 20240108, 0) == [20240102, 20240105, 20240108]
    assert tl.CountDiffTradeDays("sh600000", "20240108", "20240114", 3) == []
    assert tl.GetOffsetDays("sh600000", "20240110", -1, 1) == [at(20240111)]
    assert tl.GetOffsetDays("sh600000", "20240110", 3, 2) == [at(20240107)]
    now = datetime.datetime.now(CHINA).strftime("%Y%m%d")
    assert tl.GetOffsetDays("sh600000", now, -400, 1) == [0]  # no trading day after now


def test_trade_dates_and_minutes():
    cases = [
        ("sqcu2404", at(20240308, 21, 30), 20240311),
        ("sqcu2404", at(20240308, 10, 0), 20240308),
        ("sqcu2411", at(20240930, 21, 30), 20240930),
        ("sz000002", at(20240104, 10, 0), 20240102),
        ("sh600519", at(20230315), 20230314),
        ("sh600087", at(20150105, 10, 0), 0),
    ]
    got = [tl.GetTradeDate(code, 0, int(datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y%m%d")), t)
           for code, t, _ in cases]
    assert got == [want for _, _, want in cases]
    assert tl.GetTradeTimeRule("sqcu2404", 0) == [75660, 3600, 32460, 36900, 37860, 41400, 48660, 54000]
    assert tl.GetTotalFzNum("sh600000", at(20240110, 14, 0)) == 240
    assert tl.GetTotalFzNum("sh600000", at(20240113, 10, 0)) == 0
    with pytest.raises(RuntimeError):
        tl.GetTradeDate("xx123", 0, 20240110, at(20240110, 10))


def test_a_code_s_sessions_are_those_of_its_rule_on_the_day_whatever_was_asked_before():
    """Sugar trades a night session from 2014-12-12 on: each day asked answers its own sessions and
    minutes, whichever day the process asked first (one code for each order: its continuous codes,
    which trade on both days)."""
    day = [32460, 36900, 37860, 41400, 48660, 54000]
    answers = {20141211: (day, 225), 20240104: ([75660, 82800] + day, 345)}
    for code, order in (("zsSRl8", (20141211, 20240104)), ("zsSRl9", (20240104, 20141211))):
        for ymd in order:
            got = (tl.GetTradeTimeRule(code, ymd), tl.GetTotalFzNum(code, at(ymd, 10)))
            assert got == answers[ymd], (code, ymd)


def test_continuous_codes_have_their_products_rules():
    """sqaul7/8/9 (次连, 主连, 指数) take the rule entry of gold (sqau2406): its sessions and its
    trading day of a night instant; a code of no product rule's length stays unknown."""
    gold = tl.GetTradeTimeRule("sqau2406", 20240103)
    assert gold == [75660, 9000, 32460, 36900, 37860, 41400, 48660, 54000]
    for code in ("sqaul7", "sqaul8", "sqaul9"):
        assert tl.GetTradeTimeRule(code, 20240103) == gold, code
    # The opening auction, the night session, the small hours of a weekday and of a Saturday (after
    # a Friday night: Monday's), the day session.
    instants = [(20240103, 10, 0), (20240103, 20, 55), (20240103, 21, 1), (20240104, 0, 30), (20240106, 1, 0),
                (20240104, 9, 1), (20240104, 14, 59)]
    for code in ("sqau2406", "sqaul8"):
        assert [tl.GetTradeDate(code, 0, ymd, at(ymd, hh, mm)) for ymd, hh, mm in instants] == \
            [20240103, 20240104, 20240104, 20240104, 20240108, 20240104, 20240104], code
    assert tl.GetTradeTimeRule("sqaul88", 20240103) == []


def test_a_zhengzhou_code_names_a_contract_of_each_decade():
    """zsSR505 carries one digit of its year: the contract of 2015 asked in 2014, that of 2025 asked
    in 2024, each with its own last trading day, in one process in either order. Its
    `get_security_info(code, t).end_date` is the last trading day of the contract it names at t,
    after which `GetTradeDate` answers 0 (the evening of that day belongs to the next)."""
    night = [(20141215, 20141216), (20241015, 20241016), (20141215, 20141216)]
    assert [tl.GetTradeDate("zsSR505", 0, ymd, at(ymd, 21, 30)) for ymd, _ in night] == [want for _, want in night]
    for asked, name, last in ((20141215, "白糖1505", 20150514), (20241015, "白糖2505", 20250519)):
        info = tl.get_security_info("zsSR505", at(asked, 10))
        assert (info.display_name.decode(), info.end_date) == (name, last)
        assert tl.GetTradeDate("zsSR505", 0, last, at(last, 10)) == last
        assert tl.GetTradeDate("zsSR505", 0, last, at(last, 21, 30)) == 0
