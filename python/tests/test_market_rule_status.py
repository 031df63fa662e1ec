"""The status tests, status counts and security information functions from Python, in research
mode on a copy of the sample installation ("env" "backtest").

Sample facts: sh600010 (named "ST样钢" while ST, listed 2001-03-09) ST from 2023-06-01 to 2024-06-11;
sh600087 *ST 2013-04-09, delisting period 2014-03-25, delisted 2014-06-05; sh600519 suspended
for the day 2023-03-15; sz000002 suspended 2024-01-03 and 2024-01-04; sh688001 listed
2019-07-22; sh600000 listed 1999-11-10."""
import datetime
import math
import os
import sqlite3
import struct

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def at(ymd):
    return int(datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, tzinfo=CHINA).timestamp())


def test_before_research_mode_nothing_is_asked(install):
    with pytest.raises(RuntimeError):
        tl.GetPriceLimit(["sh600000"], at(20240102), at(20240104), 0)
    with pytest.raises(RuntimeError):
        tl.IsStatus(["sh600000"], "20240102", 1, False)
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None


MINE = ["GetPriceLimit", "GetIPODate", "GetLatestStatusTime", "IsListing", "IsStatus", "CountStatusChange", "CountStatusDays",
        "CountLatestStatusDays", "CountListingDays", "GetSecType", "TimeRangeST", "TestBlock"]
TABLE = ["GetTradeDate", "GetTradeTimeRule", "GetPriceLimit", "GetIPODate", "GetLatestStatusTime", "IsListing", "IsStatus",
         "CountStatusChange", "CountStatusDays", "CountLatestStatusDays", "CountListingDays", "GetTotalFzNum",
         "GetTradeDates", "GetSecType", "PyGetTradeDays", "CountDiffTradeDays", "GetOffsetDays", "TimeRangeST",
         "TestBlock"]


def test_registration_order_and_docstrings():
    assert [n for n in vars(tl) if n in TABLE] == TABLE
    for n in MINE:
        assert getattr(tl, n).__doc__.rstrip().endswith(n)
    with pytest.raises(TypeError):
        tl.IsStatus(codes=["sh600010"], date="20230603", type=1, onlyNew=False)


def test_status_tests():
    cases = [
        (["sh600010"], "2023-06-03", 1, False, [1]),
        (["sh600010"], "2023-06-03", 1, True, [0]),
        (["sh600010"], "2023-06-01", 1, True, [1]),
        (["sh600519"], "20230315", 2, False, [1]),
        (["sh600519"], "20230316", 2, False, [0]),
        (["sz000002", "sh600000"], "20240104", 2, False, [1, 0]),
        (["sh600087"], "20130410", 5, False, [1]),
        (["sh600087"], "20140401", 3, False, [1]),
        (["sh600087"], "20140324", 3, False, [0]),
        (["sh600087"], "20140605", 4, True, [1]),
        (["sh600087"], "20140606", 4, True, [0]),
        (["sh600010"], "19990101", 4, False, [1]),  # before the first entry
        (["sh600010"], "19990101", 1, False, [0]),
    ]
    for codes, date, kind, only_new, want in cases:
        assert tl.IsStatus(codes, date, kind, only_new) == want, (codes, date, kind, only_new)
    with pytest.raises(ValueError):
        tl.IsStatus(["sh600010"], "2023-6-03", 1, False)


def test_latest_status_times():
    assert tl.GetLatestStatusTime(["sz000002", "sh600519", "sh600000"], "20240104", 2) == [at(20240103), 0, 0]
    # A one-day suspension is in force only at its entry.
    assert tl.GetLatestStatusTime(["sh600519"], "20230315", 2) == [at(20230315)]
    assert tl.GetLatestStatusTime(["sh600010", "sh600000"], "20230603", 1) == [at(20230601), 0]
    assert tl.GetLatestStatusTime(["sh600087"], "20140610", 4) == [at(20140605)]


def test_listing():
    assert tl.IsListing(["sh600000", "sh688001"], "20190101", False) == [1, 0]
    assert tl.IsListing(["sh688001"], "2019-07-22", True) == [1]
    assert tl.IsListing(["sh688001"], "2019-07-23", True) == [0]
    assert tl.IsListing(["sh688001"], "2019-07-23", False) == [1]
    assert tl.IsListing(["sh600087"], "20140605", False) == [0]
    with pytest.raises(RuntimeError, match="^sh999999 获取股票信息失败!$"):
        tl.IsListing(["sh600000", "sh999999"], "20240102", False)


def test_time_range_st():
    r = tl.TimeRangeST(["sh600010", "sh600000"], 20230601, 20230630, 5)
    assert r == {"time": [20230626, 20230627, 20230628, 20230629, 20230630],
                 "sh600010": [1] * 5, "sh600000": [0] * 5}
    r = tl.TimeRangeST(["sh600010"], 20230529, 20230602, 0)
    assert r["sh600010"] == [0, 0, 0, 1, 1]
    assert len(tl.TimeRangeST(["sh600010"], 20230529, 20230602, 99)["time"]) == 5


def test_counts():
    cases = [
        (tl.CountStatusChange, (["sh600010", "sh600000"], "20230101", "20231231", 1), [1, 0]),
        (tl.CountStatusChange, (["sh600010"], "20230801", "20230901", 1), [1]),  # ST throughout
        (tl.CountStatusChange, (["sh600087"], "20130101", "20131231", 5), [1]),
        (tl.CountStatusDays, (["sh600010"], "2023-06-05", "2023-06-11", 1, 1), [5]),
        (tl.CountStatusDays, (["sh600010"], "2023-06-05", "2023-06-11", 2, 1), [7]),
        (tl.CountStatusDays, (["sz000002"], "20240101", "20240107", 1, 2), [2]),
        (tl.CountStatusDays, (["sh600087"], "20140320", "20140330", 2, 3), [6]),
        (tl.CountStatusDays, (["sh600010"], "20230611", "20230605", 2, 1), [0]),
        (tl.CountStatusDays, (["sh600010", "sh600000"], "20230605", "20230611", 2, 4), [0, 0]),
        (tl.CountStatusDays, (["sh600010", "sh600000"], "20230605", "20230611", 0, 1), [0, 0]),
        (tl.CountLatestStatusDays, (["sh600010"], "2023-06-03", 2, 1), [3]),
        (tl.CountLatestStatusDays, (["sh600010"], "20230603", 2, 1), [3]),
        (tl.CountLatestStatusDays, (["sh600010"], "2023-06-03", 1, 1), [2]),
        (tl.CountLatestStatusDays, (["sh600010", "sh600000"], "2023-06-03", 2, 1), [3, 0]),
        (tl.CountLatestStatusDays, (["sh600010"], "2023-06-03", 3, 1), []),
        (tl.CountListingDays, (["sh688001"], "20190722", 2), [1]),
        (tl.CountListingDays, (["sh688001"], "20190722", 1), [1]),
        (tl.CountListingDays, (["sh688001", "sh600000"], "20190721", 2), [0, 7194]),
        (tl.CountListingDays, (["sh688001"], "20190728", 1), [5]),
        (tl.CountListingDays, (["sh688001"], "20190728", 5), [0]),
    ]
    for fn, args, want in cases:
        assert fn(*args) == want, (fn.__name__, args)
    with pytest.raises(RuntimeError, match="^起始日期大于结束日期!$"):
        tl.CountStatusChange(["sh600010"], "20231231", "20230101", 1)
    with pytest.raises(RuntimeError, match="^sh999999 获取股票信息失败!$"):
        tl.CountLatestStatusDays(["sh999999"], "20230603", 2, 1)


def test_security_information():
    assert tl.GetIPODate(["sh600000", "sh600010"]) == [at(19991110), at(20010309)]
    assert tl.GetIPODate([]) == [] and tl.GetSecType([]) == []
    with pytest.raises(RuntimeError, match="^sh999999 获取股票信息失败!$"):
        tl.GetIPODate(["sh600000", "sh999999"])
    codes = ["sh600000", "sh688001", "sz300001", "bj830799", "sh510300", "sh000001", "sh999999"]
    assert tl.GetSecType(codes) == [16, 18, 19, 20, 48, 64, 255]
    block = tl.TestBlock("sh600010", "20230603")
    assert list(block) == ["*st", "date", "delist_date", "list_date", "name", "sec_code", "st"]
    assert block == {"*st": "0", "date": "20230603", "delist_date": "0", "list_date": "20010309",
                     "name": "ST样钢".encode(), "sec_code": "sh600010", "st": "1"}
    assert tl.TestBlock("sh600087", "2013-04-10")["*st"] == "1"
    unknown = tl.TestBlock("sh999999", "20230603")
    assert (unknown["name"], unknown["list_date"], unknown["delist_date"]) == (b"", "0", "0")
    # Before the first history entry the handle answers -1, shown unsigned.
    assert tl.TestBlock("sh600010", "19990101")["st"] == "4294967295"
    with pytest.raises(ValueError):
        tl.TestBlock("sh600010", "2023603")


def test_codes_of_32_bytes_or_more_are_refused():
    code = "sh" + "6" * 30
    calls = [
        lambda: tl.IsListing([code], "20230603", False),
        lambda: tl.GetSecType([code]),
        lambda: tl.GetIPODate([code]),
        lambda: tl.TestBlock(code, "20230603"),
        lambda: tl.CountListingDays([code], "20230603", 2),
    ]
    for call in calls:
        with pytest.raises(ValueError):
            call()


def daily_bars(code):
    """{day start: (close, pre_close)} of the sample bar store."""
    db = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return {t: (cl, pc) for t, cl, pc in
                c.execute("SELECT time, close, pre_close FROM bars WHERE code = ? AND unit = 2", (code,))}


def limits(ref, pct):
    """Upper and lower limit of a reference price, rounded to the cent, as the handle is asked: the
    price (a 4-byte float) at its cent, in units of 0.00001 (399.05, stored as 399.04999, is asked
    as 39905000: its upper 10 % limit 438.955 rounds up to 438.96), times the rule's factor, cut,
    rounded half up to the cent."""
    r = math.floor(struct.unpack("f", struct.pack("f", ref))[0] * 100 + 0.5) * 1000

    def tick(f):
        return (int(r * int(f * 100000) / 100000.0) + 500) // 1000 * 1000 / 100000
    return tick(pct / 100 + 1), tick(1 - pct / 100)


def check_rows(rows, want):
    """want: (day, code, reference price, percent or None for no limit) per row."""
    assert [(r[0], r[1]) for r in rows] == [(at(d), c) for d, c, _, _ in want]
    for row, (_, _, ref, pct) in zip(rows, want):
        if pct is None:
            assert (row[2], row[3]) == (math.inf, -math.inf)
        else:
            up, down = limits(ref, pct)
            assert row[2] == pytest.approx(up, abs=1e-4) and row[3] == pytest.approx(down, abs=1e-4), row


def test_price_limits():
    a, b, st = daily_bars("sh600000"), daily_bars("sz000002"), daily_bars("sh600010")
    pc = lambda bars, d: bars[at(d)][1]  # noqa: E731
    # Day by day, codes in list order; no row while suspended; no limits for an index and on
    # sz000002's first day back.
    rows = tl.GetPriceLimit(["sz000002", "sh600000", "sh000001"], at(20240102), at(20240105) + 36000, 0)
    check_rows(rows, [(20240102, "sz000002", pc(b, 20240102), 10), (20240102, "sh600000", pc(a, 20240102), 10),
                      (20240102, "sh000001", 0, None),
                      (20240103, "sh600000", pc(a, 20240103), 10), (20240103, "sh000001", 0, None),
                      (20240104, "sh600000", pc(a, 20240104), 10), (20240104, "sh000001", 0, None),
                      (20240105, "sz000002", 0, None), (20240105, "sh600000", pc(a, 20240105), 10),
                      (20240105, "sh000001", 0, None)])
    # The three latest rows of each code: days ascending, codes reversed within a day.
    rows = tl.GetPriceLimit(["sz000002", "sh600000"], 0, at(20240105), 3)
    check_rows(rows, [(20231229, "sz000002", pc(b, 20231229), 10), (20240102, "sz000002", pc(b, 20240102), 10),
                      (20240103, "sh600000", pc(a, 20240103), 10), (20240104, "sh600000", pc(a, 20240104), 10),
                      (20240105, "sh600000", pc(a, 20240105), 10), (20240105, "sz000002", 0, None)])
    # Each day's own rule across the ST entry and exit, whatever the end of the range.
    rows = tl.GetPriceLimit(["sh600010"], at(20230531), at(20230601), 0)
    check_rows(rows, [(20230531, "sh600010", pc(st, 20230531), 10), (20230601, "sh600010", pc(st, 20230601), 5)])
    rows = tl.GetPriceLimit(["sh600010"], at(20240607), at(20240611), 0)
    check_rows(rows, [(20240607, "sh600010", pc(st, 20240607), 5), (20240611, "sh600010", pc(st, 20240611), 10)])
    # After the store's last bar (31 December 2024) that bar's close is the reference.
    last_close = a[max(a)][0]
    rows = tl.GetPriceLimit(["sh600000"], at(20250102), at(20250103), 0)
    check_rows(rows, [(20250102, "sh600000", last_close, 10), (20250103, "sh600000", last_close, 10)])
    # A futures contract and a continuous code (no status history): a row on each trading day, with
    # the limits get_current_data answers on it, and no row after the contract's last trading day
    # (2024-06-17; the store's last bar, of 31 January, the reference since).
    futures = tl.GetPriceLimit(["sqau2406", "sqaul8"], at(20240102), at(20240131), 0)
    days = tl.GetTradeDates("sqau2406", "2024-01-02 00:00:00", "2024-01-31 00:00:00")["sqau2406"]
    assert [(r[0], r[1]) for r in futures] == [(d, c) for d in days for c in ("sqau2406", "sqaul8")]
    for day, code, up, down in futures:
        d = tl.get_current_data(code, day + 36000)
        assert (up, down) == (d.high_limit, d.low_limit), (day, code)
    assert [r[0] for r in tl.GetPriceLimit(["sqau2406"], 0, at(20240630), 3)] == [at(20240613), at(20240614),
                                                                                  at(20240617)]
    # A code listed twice with count > 0 ends the walk once it has its rows.
    assert len(tl.GetPriceLimit(["sh600000", "sh600000"], 0, at(20240105), 2)) == 2
    assert tl.GetPriceLimit([], 0, at(20240105), 2) == []
