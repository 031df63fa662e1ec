"""get_price_new in research mode against the data-center stand-in and its bar store, and inside
OnBar of a backtest, where nothing after the engine's clock may be answered. One run per process:
research mode is started after the backtest."""
import datetime
import sqlite3

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


def store_rows(install, code, unit, first, last):
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        return con.execute(
            "SELECT time, open, close, low, high, volume, money, pre_close, status FROM bars "
            "WHERE code = ? AND unit = ? AND time >= ? AND time <= ? ORDER BY time",
            (code, unit, first, last)).fetchall()


class EarlyLook(tl.IStrategy):
    """Asks for the day's bars in its first OnBar, at the start of the session."""

    def __init__(self):
        super().__init__()
        self.seen = []  # (Now, daily answers without and with include_now, minutes) of two OnBar
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        if len(self.seen) == 2:
            return
        now = tl.GetStrategyEngine().Now()
        day = [tl.get_price_new("2024-01-02", "2024-01-02", "sh600000", "1d", "", 0, False, False, inc, 0)
               for inc in (False, True)]
        minutes = tl.get_price_new("2024-01-02 09:00:00", "2024-01-02 15:00:00", "sh600000", "1m", "", 0,
                                   False, False, False, 0)
        self.seen.append((now, day, minutes))

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))


def test_on_bar_sees_nothing_after_the_clock(install):
    s = EarlyLook()
    assert tl.runpy(s, strategy_text(), backtest_text(install, strategy_mode=3)) == 0
    assert len(s.seen) == 2, s.errors
    first, second = s.seen
    assert china(2024, 1, 2, 9, 30) <= first[0] < second[0] <= china(2024, 1, 2, 9, 32)
    for now, day, minutes in s.seen:
        assert len(day[0]) == 0  # that day's bar ends at 15:00
        # include_now: the day so far, from its minute bars ended by now
        assert len(day[1]) == (1 if now > china(2024, 1, 2, 9, 30) else 0)
        assert list(minutes["time"]) == list(range(china(2024, 1, 2, 9, 31), now + 1, 60))
    now, day, minutes = second
    assert day[1][0]["time"] == china(2024, 1, 2)
    assert (day[1][0]["open"], day[1][0]["close"]) == (minutes[0]["open"], minutes[-1]["close"])
    assert day[1][0]["volume"] == pytest.approx(minutes["volume"].sum())


def test_research_mode_answers_from_the_store(install):
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    get = tl.get_price_new
    # sh600519 is suspended on 2023-03-15: no bar that day.
    asc = get("2023-03-13", "2023-03-17", "sh600519", "1d", "", 0, False, False, False, 0)
    days = [china(2023, 3, d) for d in (13, 14, 16, 17)]
    assert list(asc["time"]) == days
    # An end with a time of day is a moment: 03-17's bar ends at 15:00, after it.
    early = get("2023-03-13", "2023-03-17 09:00:00", "sh600519", "1d", "", 0, False, False, False, 0)
    assert list(early["time"]) == days[:-1]
    rows = store_rows(install, "sh600519", 2, days[0], days[-1])
    for rec, row in zip(asc, rows):
        assert rec["security"] == b"sh600519"
        assert (rec["time"], rec["open"], rec["close"], rec["low"], rec["high"]) == pytest.approx(row[:5])
        assert rec["status"] == row[8]
    newest = get("2022-01-01", "2023-03-17", "sh600519", "1d", "", 3, False, False, False, 0)
    assert list(newest["time"]) == days[:0:-1]
    assert newest.dtype == asc.dtype and newest.dtype.itemsize == 80
    # Flat bars at the previous close on the suspended day unless skipped. (The engine's clock
    # stays where the backtest above ended, on 2024-01-02.)
    filled = get("2023-03-13", "2023-03-17", "sh600519", "1d", "", 0, False, True, False, 0)
    assert list(filled["time"]) == [china(2023, 3, d) for d in (13, 14, 15, 16, 17)]
    assert list(filled["status"]) == [0, 0, 1, 0, 0] and filled["volume"][2] == 0
    assert set(filled[["open", "close", "low", "high", "pre_close"]][2].tolist()) == {filled["close"][1]}
    skipped = get("2023-03-13", "2023-03-17", "sh600519", "1d", "", 0, True, True, False, 0)
    assert list(skipped["time"]) == days
    # Weeks end at 15:00 of their Friday, months of their last weekday (other units than days
    # send the window unchanged); a count takes the newest.
    weeks = get("2023-03-06", "2023-03-17 15:00:00", "sh600519", "1w", "", 0, False, False, False, 0)
    assert list(weeks["time"]) == [china(2023, 3, 10), china(2023, 3, 17)]
    assert weeks[1]["volume"] == pytest.approx(asc["volume"].sum())
    assert (weeks[1]["open"], weeks[1]["close"]) == (asc[0]["open"], asc[-1]["close"])
    months = get("", "2023-12-31", "sh600519", "1M", "", 2, False, False, False, 0)
    assert list(months["time"]) == [china(2023, 12, 29), china(2023, 11, 30)]
    # The clock bounds every request: nothing after it, whatever the window.
    assert get("2024-01-03", "2024-01-05", "sh600519", "1d", "", 0, False, False, True, 0).shape == (0,)
    # A code the store does not hold, and a window before the store: empty, no error.
    assert get("", "2023-03-17", "zz999999", "1d", "", 0, False, False, False, 0).shape == (0,)
    assert get("", "2021-01-01", "sh600519", "1d", "", 0, False, False, False, 0).shape == (0,)
    with pytest.raises(ValueError, match="开始时间不能大于结束时间"):
        get("2023-03-17", "2023-03-13", "sh600519", "1d", "", 0, False, False, False, 0)
    assert isinstance(asc, np.ndarray) and asc.ndim == 1


def factor_rows(install, code):
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        return con.execute("SELECT time, factor FROM factors WHERE code = ? ORDER BY time", (code,)).fetchall()


@pytest.mark.parametrize("fq, end", [("none", "2023-07-04"), ("post", "2023-07-04"), ("", "2023-07-04"),
                                     ("pre", "2023-12-29"), ("Post", "2023-06-29")])
def test_price_adjustment_by_the_ex_rights_factors(install, fq, end):
    # Research mode goes on from the test above. sh600519 goes ex-dividend on 2023-06-30 and
    # 2023-12-20; a forward-adjusted answer is scaled to the factor in force at its own end.
    factors = factor_rows(install, "sh600519")
    assert [t for t, _ in factors][:2] == [china(2023, 6, 30), china(2023, 12, 20)]

    def factor(t):
        return ([1.0] + [f for d, f in factors if d <= t])[-1]
    raw = store_rows(install, "sh600519", 2, china(2023, 6, 28), china(*map(int, end.split("-"))))
    got = tl.get_price_new("2023-06-28", end, "sh600519", "1d", fq, 0, False, False, False, 0)
    assert len(got) == len(raw) >= 2
    scale = {"none": None, "post": 1.0}.get(fq, 1 / factor(raw[-1][0]))  # "Post" and "pre" are forward
    for rec, row in zip(got, raw):
        k = 1.0 if scale is None else factor(row[0]) * scale
        assert (rec["open"], rec["close"], rec["low"], rec["high"], rec["pre_close"]) == pytest.approx(
            tuple(x * k for x in row[1:5]) + (row[7] * k,), rel=1e-6)
        assert rec["volume"] == pytest.approx(row[5])
    # An adjusted series stays continuous across the ex-rights day: pre_close is the close before.
    # Unadjusted, the ex-rights day's pre_close is its reference price: the close before less the
    # dividend (25.911 a share on 2023-06-30).
    for prev, rec in zip(got, got[1:]):
        if scale is not None:
            assert rec["pre_close"] == pytest.approx(prev["close"], rel=1e-6)
        elif rec["time"] == china(2023, 6, 30):
            assert rec["pre_close"] == pytest.approx(round(prev["close"] - 25.911, 2), abs=1e-4)
        else:
            assert rec["pre_close"] == pytest.approx(prev["close"], rel=1e-6)


class Text(str):
    """A str of a subclass: a call holding one is served by get_price_new's pybind11 overloads,
    not by its path for arguments of exact types."""


NUL = "\0"
GOOD = ("", "2024-01-02 10:00:00", "sh600519", "1m", "none", 3, False, False, False, 0)


def varied(**change):
    at = {"start": 0, "end": 1, "code": 2, "frequency": 3, "fq": 4, "count": 5, "skip": 6, "fill": 7, "now": 8,
          "unused": 9}
    args = list(GOOD)
    for k, v in change.items():
        args[at[k]] = v
    return tuple(args)


# Every kind of call a strategy may make, answered or refused.
EXACT_CASES = [
    GOOD,
    varied(count=0, start="2024-01-02 09:31:00"),
    varied(frequency="5m", count=0, start="20240102"),
    ("2023-03-13", "2023-03-17", "sh600519", "1d", "", 0, False, True, False, 0),
    ("2023-03-13", "2023-03-17", "sh600519", "1d", "", 0, True, True, False, 0),
    ("2023-06-28", "2023-07-04", "sh600519", "1d", "post", 0, False, False, False, 0),
    ("2023-06-28", "2023-07-04", "sh600519", "1d", "pre", 2, False, False, False, 0),
    ("", "2024-01-02 10:00:00", "sh600519", "1d", "none", 2, False, False, True, 0),
    ("", "2023-03-17", "sh600519", "1w", "", 2, False, False, False, 7),
    varied(code="zz999999"),
    varied(code=""),
    varied(start="2024-01-03"),                     # after the end
    varied(end="2024-1-2"),                         # not a time text
    varied(end="2024-01-02 10:00"),
    varied(frequency="300m"), varied(frequency="5x"), varied(frequency="m"), varied(frequency=""),
    varied(start=NUL), varied(end="2024-01-02 10:00:00" + NUL), varied(code="sh600519" + NUL),
    varied(frequency="1m" + NUL), varied(fq="none" + NUL),
    varied(code="s" * 32), varied(code="证" * 11),  # 33 bytes
    varied(code=b"sh600519"), varied(fq=b"post"), varied(end=None),
    varied(count=-1), varied(count=2 ** 32), varied(count=True), varied(count=np.int64(2)), varied(count=2.0),
    varied(unused=-1), varied(skip=1), varied(now=None), varied(fill=np.True_),
    GOOD[:9], GOOD + (0,),
]


def outcome(args, **kwargs):
    try:
        a = tl.get_price_new(*args, **kwargs)
        return ("answer", str(a.dtype), a.shape, a.tobytes())
    except Exception as e:  # noqa: BLE001 (the kind and text are what is compared)
        return ("raised", type(e), str(e))


@pytest.mark.parametrize("args", EXACT_CASES, ids=[repr(c)[:60] for c in EXACT_CASES])
def test_exact_arguments_answer_as_the_overloads_do(install, args):
    # Research mode goes on from the tests above. The same call with its start as a str subclass
    # goes through pybind11's overloads: the same answer, or the same error with the same text.
    through_overloads = (Text(args[0]),) + args[1:] if isinstance(args[0], str) else args
    assert outcome(args) == outcome(through_overloads)


def test_keywords_and_kept_texts(install):
    assert outcome(GOOD[:9], unused=0)[:2] == ("raised", TypeError)
    # The texts read last are kept: each answer is its own texts', in any order of asking.
    ends = ["2024-01-02 09:45:00", "2024-01-02 10:00:00", "2024-01-02 09:50:00", "2024-01-02 11:30:00"]
    for end in ends * 2:
        last = china(2024, 1, 2, *map(int, end[11:16].split(":")))
        for frequency, step in (("1m", 60), ("5m", 300), ("1m", 60)):
            got = tl.get_price_new("2024-01-02 09:30:00", end, "sh600519", frequency, "none", 0, False, False,
                                   False, 0)
            assert list(got["time"]) == list(range(china(2024, 1, 2, 9, 30) + step, last + 1, step)), (end, frequency)
