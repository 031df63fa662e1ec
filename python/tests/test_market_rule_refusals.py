"""Where the market-rule, indicator and bar functions cannot answer they say so instead of answering
wrongly, and the size of an argument never decides what a call costs. Research mode on a copy of
the sample installation ("env" "backtest"); one process, so the market-rule context is built once.

Sample facts: sh600000 listed 1999-11-10 and trades every calendar trading day of 2024; sh600010
ST from 2023-06-01 to 2024-06-11; "xx999999" is no security. "Today" is the machine's date in
China: the rule library answers no status after it."""
import datetime
import resource

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
UNKNOWN = "xx999999"
TODAY = datetime.datetime.now(CHINA).date()
TOMORROW = (TODAY + datetime.timedelta(days=1)).isoformat()
A_YEAR_ON = (TODAY + datetime.timedelta(days=366)).isoformat()


def at(ymd):
    return int(datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, tzinfo=CHINA).timestamp())


def day_text(seconds):
    return datetime.datetime.fromtimestamp(seconds, CHINA).strftime("%Y-%m-%d")


def test_research_mode(install):
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None


def raises(kind, call, *texts):
    with pytest.raises(kind) as e:
        call()
    for t in texts:
        assert t in str(e.value), (str(e.value), t)


def test_what_the_rule_library_cannot_answer_raises():
    failed = " 获取股票信息失败!"
    cases = [
        # an unknown code, for every status type
        *[(lambda t=t: tl.IsStatus([UNKNOWN], "2023-12-01", t, False), UNKNOWN + failed) for t in range(1, 6)],
        *[(lambda t=t: tl.GetLatestStatusTime([UNKNOWN], "2023-12-01", t), UNKNOWN + failed) for t in range(1, 6)],
        *[(lambda t=t: tl.CountStatusDays([UNKNOWN], "2024-01-01", "2024-12-31", 2, t), UNKNOWN + failed)
          for t in range(1, 6)],
        (lambda: tl.CountLatestStatusDays([UNKNOWN], "2024-01-02", 1, 1), UNKNOWN + failed),
        (lambda: tl.CountStatusChange([UNKNOWN], "2024-01-01", "2024-12-31", 1), UNKNOWN + failed),
        (lambda: tl.TimeRangeST(["sh600010", UNKNOWN], 20240102, 20240110, 0), UNKNOWN + failed),
        (lambda: tl.CountListingDays([UNKNOWN], "2024-01-02", 1), UNKNOWN + failed),
        (lambda: tl.IsListing([UNKNOWN], "2024-01-02", False), UNKNOWN + failed),
        # known codes on a day after today
        *[(lambda t=t: tl.IsStatus(["sh600000", "sz000001"], TOMORROW, t, False), "sh600000" + failed)
          for t in range(1, 6)],
        (lambda: tl.CountStatusDays(["sh600000"], TOMORROW, A_YEAR_ON, 2, 1), "sh600000" + failed),
        (lambda: tl.GetLatestStatusTime(["sh600000"], TOMORROW, 2), "sh600000" + failed),
    ]
    for call, text in cases:
        raises(RuntimeError, call, text)


def test_status_types_outside_one_to_five_are_refused():
    codes = ["sh600010", "sh600000"]
    for t in (0, -1, 6, 8, 128, 256):
        for call in (lambda: tl.IsStatus(codes, "2023-06-03", t, False),
                     lambda: tl.GetLatestStatusTime(codes, "2023-06-03", t),
                     lambda: tl.CountStatusDays(codes, "2023-06-01", "2023-06-30", 2, t),
                     lambda: tl.CountLatestStatusDays(codes, "2023-06-03", 2, t)):
            raises(ValueError, call, "状态类型%d" % t)
    # Type 4 counts too: sh600000 is never delisted, sh600010 is ST all June 2023.
    assert tl.CountStatusDays(codes, "2023-06-01", "2023-06-30", 2, 4) == [0, 0]
    assert tl.CountStatusDays(codes, "2023-06-01", "2023-06-30", 2, 1) == [30, 0]


def test_offset_days_walk_back_past_today():
    today = TODAY.isoformat()
    d0 = tl.GetOffsetDays("sh600000", today, 0, 1)[0]
    assert d0 != 0
    # From after today, counting back as from a weekend: n = 1 is the last trading day not after
    # today, n = 2 the one before it; the forward walk still ends at today.
    for later in (TOMORROW, "2106-02-07"):
        assert tl.GetOffsetDays("sh600000", later, 0, 1) == [d0]
        assert tl.GetOffsetDays("sh600000", later, 1, 1) == [d0]
        assert tl.GetOffsetDays("sh600000", later, 2, 1) == tl.GetOffsetDays("sh600000", day_text(d0), 1, 1)
    assert tl.GetOffsetDays("sh600000", today, -1, 1) == [0]
    raises(ValueError, lambda: tl.GetOffsetDays("sh600000", "2106-02-08", 1, 1), "2106-02-07")
    raises(ValueError, lambda: tl.GetOffsetDays(["sh600000"], "9999-12-31", 0, 1), "2106-02-07")


def test_unknown_indicator_names_read_zero_and_are_named_once(capfd):
    name = "x" * 100
    capfd.readouterr()
    first = tl.GetAssetCWZB(["sh600000"], 20240102, name)
    again = tl.GetAssetIndicators(["sh600000", "sz000002"], 20240102, [name, "nonesuch", "market_cap"])
    assert [r[2] for r in first] == [0.0]
    assert all(r[2] == 0.0 and r[3] == 0.0 for r in again)
    err = capfd.readouterr().err
    # Once per name and process; a name another category knows (market_cap) is no mistake.
    assert err.count("未知的指标名称") == 2, err
    assert '"' + "x" * 63 + '..."' in err and "(100 字节)" in err and '"nonesuch"' in err
    assert "market_cap" not in err


def test_a_start_before_1970_reads_from_the_first_bar():
    def bars(start):
        return tl.get_price_new(start, "2024-12-31", "sh600000", "1d", "none", 0, False, False, False, 0)
    none = bars("")
    assert len(none) > 0
    for start in ("1969-12-31 00:00:00", "1900-01-01", "1970-01-01 07:59:59"):
        got = bars(start)
        assert len(got) == len(none) and got[0]["time"] == none[0]["time"], start


def peak_kib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def test_oversized_arguments_are_refused_before_any_work():
    huge = "x" * (1 << 20)
    before = peak_kib()
    calls = [
        lambda: tl.GetTradeDates(huge, "1900-01-01", "2024-01-02"),
        lambda: tl.GetTradeDates([huge], "1900-01-01", "2024-01-02"),
        lambda: tl.IsStatus([huge], "2024-01-02", 1, False),
        lambda: tl.IsStatus(["sh600000", huge.encode()], "2024-01-02", 1, False),
        lambda: tl.CountStatusDays([huge], "1990-01-01", "2024-01-02", 2, 1),
        lambda: tl.PyGetTradeDays(huge, 19900101, 20240102, 0),
        lambda: tl.GetOffsetDays(huge, "2024-01-02", 1, 1),
        lambda: tl.CountDiffTradeDays([huge], ["1990-01-01"], ["2024-01-02"], 1),
        lambda: tl.GetIndexBySecurity([huge], 20240102, 0),
        lambda: tl.GetAssetCWZB([huge], 20240102, "market_cap"),
        lambda: tl.get_price_new("", "2024-01-02", huge, "1d", "none", 0, False, False, False, 0),
        lambda: tl.get_current_data(huge, 0),
        lambda: tl.IsStatus(["a" * 32], "2024-01-02", 1, False),
    ]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call()
        text = str(e.value)
        assert text.endswith("... 证券代码超过31个字符!") and len(text.encode()) < 80, text[:100]
    # 31 bytes is a code the rules can hold: asked, and unknown.
    raises(RuntimeError, lambda: tl.IsStatus(["a" * 31], "2024-01-02", 1, False), "获取股票信息失败")

    msg = tl.RPCMessage()
    raises(ValueError, lambda: msg.SetData(None, 1704159060, 1, False), "256 MiB")
    assert msg.Size() == 0
    msg.SetData(None, 1 << 20, 1, False)
    assert msg.Size() == 1 << 20
    assert peak_kib() - before < 200 * 1024
