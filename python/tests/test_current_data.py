"""get_current_data and get_security_info in research mode over the sample installation: status
from the market-rule data, prices from the data-center stand-in's bar store. One engine per
process: the first test runs before it exists."""
import datetime
import math
import sqlite3
import struct

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


def store(install, sql, *args):
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        return con.execute(sql, args).fetchall()


def nan(*values):
    return all(math.isnan(v) for v in values)


def test_without_an_engine_both_refuse():
    for f in (tl.get_current_data, tl.get_security_info):
        with pytest.raises(RuntimeError, match="市场规则上下文"):
            f("sh600000", china(2024, 1, 2, 10))


@pytest.fixture(scope="module")
def research(install):
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    return install


def test_snapshot_of_a_trading_security(research):
    t = china(2024, 1, 2, 10)
    minutes = store(research, "SELECT time, open, close FROM bars WHERE code = 'sh600000' AND unit = 1 "
                    "AND time > ? AND time <= ? ORDER BY time", china(2024, 1, 2), t)
    (pre,), = store(research, "SELECT pre_close FROM bars WHERE code = 'sh600000' AND unit = 2 AND time = ?",
                    china(2024, 1, 2))
    d = tl.get_current_data("sh600000", t)
    assert isinstance(d, tl.CurrenData)
    assert minutes[-1][0] == t
    assert (d.day_open, d.last_price, d.pre_close) == pytest.approx((minutes[0][1], minutes[-1][2], pre))
    assert d.high_limit == pytest.approx(round(pre * 1.1, 2), abs=1e-4)
    assert d.low_limit == pytest.approx(round(pre * 0.9, 2), abs=1e-4)
    assert (d.price_paces, d.paused, d.is_st, d.industry_code, d.iopv) == (2, 0, 0, 0, 0)
    assert d.name == "样本银行".encode()
    # Before 09:15 no minute bar is asked; from 09:15 on the minute answer is empty before 09:31.
    for when in (china(2024, 1, 2, 9, 14, 59), china(2024, 1, 2, 9, 15)):
        early = tl.get_current_data("sh600000", when)
        assert nan(early.day_open) and early.last_price == 0
        assert early.pre_close == pytest.approx(pre)


def test_snapshot_status_cases(research):
    def last_close_before(code, day):
        (close,), = store(research, "SELECT close FROM bars WHERE code = ? AND unit = 2 AND time < ? "
                          "ORDER BY time DESC LIMIT 1", code, day)
        return close

    # Suspended over several days, and for one day: the close before, no limits.
    for code, day in (("sz000002", china(2024, 1, 3)), ("sh600519", china(2023, 3, 15))):
        d = tl.get_current_data(code, day + 36000)
        assert d.paused == 1 and nan(d.high_limit, d.low_limit), code
        assert d.pre_close == pytest.approx(last_close_before(code, day)), code
    # Special treatment: 5 % limits.
    d = tl.get_current_data("sh600010", china(2024, 1, 3, 10))
    (pre,), = store(research, "SELECT pre_close FROM bars WHERE code = 'sh600010' AND unit = 2 AND time = ?",
                    china(2024, 1, 3))
    assert (d.is_st, d.paused) == (1, 0)
    assert (d.high_limit, d.low_limit) == pytest.approx((round(pre * 1.05, 2), round(pre * 0.95, 2)), abs=1e-4)
    # Before the listing and after the delisting: nothing to price.
    # The name is the one in force at t (none yet before the listing).
    for code, t, name in (("sh688001", china(2019, 7, 1, 10), ""), ("sh600087", china(2015, 1, 5, 10), "样运退")):
        d = tl.get_current_data(code, t)
        assert nan(d.last_price, d.day_open, d.pre_close, d.high_limit, d.low_limit, d.iopv), code
        assert (d.paused, d.price_paces, d.name) == (1, 2, name.encode()), code
    # An index has no limits.
    d = tl.get_current_data("sh000001", china(2024, 1, 3, 10))
    assert (d.high_limit, d.low_limit, d.paused) == (0, 0, 0) and d.pre_close > 0


def test_requests_sent_and_short_answers(research, tmp_path, monkeypatch):
    record = tmp_path / "requests.txt"
    monkeypatch.setenv("DATACENTER_RECORD", str(record))

    def sent(code, t):
        """The requests of one call: (function, start, end, unit, units, count, skip, fill, now, fq, code)."""
        record.unlink(missing_ok=True)
        d = tl.get_current_data(code, t)
        out = []
        for line in (record.read_text().splitlines() if record.exists() else []):
            func, *fields = line.split()
            body = bytes.fromhex(dict(f.split("=", 1) for f in fields)["data"])
            head = struct.unpack_from("<QQIIIbbbbI", body)
            assert head[-1] == len(code) and len(body) == 53 + len(code)
            out.append((func,) + head[:-1] + (body[36:36 + len(code)].decode(),))
        return d, out

    day = china(2024, 1, 2) * 1000

    def daily(t):
        """The daily request at t: research mode reads up to the moment (a backtest's clock), not to
        the day's end."""
        return ("dc/bar", 0, min(day + 86400000, t * 1000), 2, 1, 1, 0, 0, 1, 0, "sh600000")

    t = china(2024, 1, 2, 9, 14, 59)
    assert sent("sh600000", t)[1] == [daily(t)]
    t = china(2024, 1, 2, 9, 15)
    # The minute request leaves include_now 0 (nothing of a one-minute answer changes).
    assert sent("sh600000", t)[1] == [("dc/bar", day, t * 1000, 1, 1, 0, 0, 0, 0, 0, "sh600000"), daily(t)]
    assert sent("sh688001", china(2019, 7, 1, 10))[1] == []  # before its listing nothing is asked

    # Answers of 39 bytes: no bar of either kind.
    monkeypatch.setenv("DATACENTER_FORCE", "40,39")
    monkeypatch.setenv("DATACENTER_FORCE_FUNC", "dc/bar")
    d, requests = sent("sh600000", china(2024, 1, 2, 10))
    assert len(requests) == 2
    assert nan(d.pre_close, d.high_limit, d.low_limit, d.day_open)
    assert (d.price_paces, d.last_price, d.paused) == (0, 0, 0)

    # The day's first minute bar kept: the next call asks the store for the last two bars up to it
    # (to confirm it) and for the last bar of the window alone.
    monkeypatch.delenv("DATACENTER_FORCE")
    first = china(2024, 1, 2, 9, 31)
    t = china(2024, 1, 2, 10)
    assert sent("sh600000", t)[1] == [("dc/bar", day, t * 1000, 1, 1, 0, 0, 0, 0, 0, "sh600000"), daily(t)]
    d, requests = sent("sh600000", t + 60)
    assert requests == [("dc/bar", day, first * 1000, 1, 1, 2, 0, 0, 0, 0, "sh600000"),
                        ("dc/bar", day, (t + 60) * 1000, 1, 1, 1, 0, 0, 0, 0, "sh600000"), daily(t + 60)]
    (day_open,), = store(research, "SELECT open FROM bars WHERE code = 'sh600000' AND unit = 1 AND time = ?", first)
    (close,), = store(research, "SELECT close FROM bars WHERE code = 'sh600000' AND unit = 1 AND time = ?", t + 60)
    assert (d.day_open, d.last_price) == pytest.approx((day_open, close))


def test_a_moment_is_described_alike_by_every_door_as_a_backtest_at_it_would(research):
    """Research mode reads the bars as a backtest whose clock stands at the moment asked: before the
    first minute of a code's first stored day neither the snapshot nor GetPriceLimit knows its
    previous close (sh600000 on 2022-01-04, daily bars only, at 09:00; sqau2406 at 2023-12-22
    21:00, before the first minute of its trading day 12-25); once the day's bar has ended
    (15:00) or its first minute (21:01), both answer the same limits."""
    cases = [("sh600000", china(2022, 1, 4, 9), china(2022, 1, 4), False),
             ("sh600000", china(2022, 1, 4, 15), china(2022, 1, 4), True),
             ("sqau2406", china(2023, 12, 22, 21), china(2023, 12, 22), False),
             ("sqau2406", china(2023, 12, 25, 0), china(2023, 12, 25), True)]
    for code, moment, day, known in cases:
        d = tl.get_current_data(code, moment)
        rows = [(float(r[2]), float(r[3])) for r in tl.GetPriceLimit([code], day, moment, 0) if int(r[0]) == day]
        if known:
            assert rows == [pytest.approx((d.high_limit, d.low_limit), abs=1e-4)], (code, moment)
        else:
            assert rows == [] and nan(d.pre_close, d.high_limit, d.low_limit), (code, moment, rows, d.pre_close)


def test_security_info(research):
    cases = [
        ("sh600000", "样本银行", 19991110, 0, 16),
        ("sh000001", "上证指数", 19901219, 0, 64),
        ("sz159915", "样本创业板ETF", 20111209, 0, 48),
        ("sh600087", "样运退", 19970627, 20140605, 16),
    ]
    for code, name, start, end, sec_type in cases:
        i = tl.get_security_info(code, china(2024, 1, 3))
        assert isinstance(i, tl.SecurityInfo)
        assert (i.display_name, i.name, i.start_date, i.end_date, i.sec_type, i.code) == (
            name.encode(), "", start, end, sec_type, code)
    unknown = tl.get_security_info("sh999999", 0)
    assert (unknown.display_name, unknown.start_date, unknown.end_date, unknown.code) == (b"", 0, 0, "sh999999")


def test_futures_names_are_those_the_rules_give(research):
    """A futures contract or continuous code is named by its product's rules: the product's name
    and the contract's year and month, or the continuous code's kind."""
    t = china(2024, 1, 10, 10)
    cases = [("sqau2406", "沪金2406", 20230616, 20240617), ("zjIF2403", "沪深300股指2403", 20230724, 20240315),
             ("zsCF405", "棉花2405", 20230518, 20240517), ("sqcu2402", "沪铜2402", 20230216, 20240219),
             ("sqaul8", "沪金主连", 20080109, 0)]
    for code, name, start, end in cases:
        i = tl.get_security_info(code, t)
        assert (i.display_name.decode(), i.start_date, i.end_date, i.sec_type) == (name, start, end, 80), code
        assert tl.get_current_data(code, t).name == name.encode(), code


def test_refused_arguments(research):
    for f in (tl.get_current_data, tl.get_security_info):
        for bad in (("sh600000", -1), (None, 0), ("sh600000", None)):
            with pytest.raises(TypeError):
                f(*bad)
        with pytest.raises(TypeError):
            f(code="sh600000", t=0)  # positional only
        with pytest.raises(ValueError):
            f("s" * 32, china(2024, 1, 3, 10))
        assert f.__doc__.splitlines()[-1] == f.__name__
