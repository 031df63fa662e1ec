"""Weeks and months at the calendar's edges, and an `end` read as it is written, in research mode and
a backtest alike. A week or month is complete from 15:00 of its last trading day: Thursday
2024-02-08 before the Spring Festival closure, Thursday 2023-09-28 for September before National
Day; for a stock and for a night-session contract (sqag2406, whose minutes around both closures are
loaded with tools/bars_from_csv.py). A date-alone `end` reads its whole day with every frequency.
In a backtest an `end` before the clock reads its trading day whole, whatever include_now says.
One process: a daily backtest over both closures (its schedules ask at 14:59, 15:00 and 21:30),
then research mode over the same installation."""
import datetime
import os
import shutil
import sqlite3
import subprocess
import sys

import pytest

import tactic_link as tl
from conftest import backtest_text, make_install, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
STOCK, SILVER, GOLD = "sh600000", "sqag2406", "sqau2406"
HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE_STORE = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
BARS_FROM_CSV = os.path.join(HERE, "..", "..", "tools", "bars_from_csv.py")
SAMPLE_INSTALL = os.path.join(HERE, "..", "..", "sample", "install")
# The trading days of silver's minutes: around National Day 2023 and the Spring Festival 2024.
STRETCHES = ((datetime.date(2023, 9, 18), datetime.date(2023, 10, 10)),
             (datetime.date(2024, 1, 29), datetime.date(2024, 2, 20)))

# The moments the backtest's schedules ask at (research mode asks there too), and moments of the
# closures that only research mode reaches.
ASKED_AT = ("2023-09-28 14:59:00", "2023-09-28 15:00:00", "2023-09-28 21:30:00",
            "2024-02-08 14:59:00", "2024-02-08 15:00:00", "2024-02-08 21:30:00")
RESEARCH_ONLY = ("2023-09-29 10:00:00", "2024-02-09 10:00:00", "2024-02-09 15:00:00")
LAST_ASK = ASKED_AT[-1]


def china(text):
    return int(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=CHINA).timestamp())


def text(t):
    return datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d %H:%M:%S")


def day_of(t):
    return datetime.datetime.fromtimestamp(t, CHINA).date()


def midnight(d):
    return china(d.isoformat() + " 00:00:00")


def period_requests(end, code):
    return {(freq, inc): ("", end, code, freq, "none", 2, False, False, inc, 0)
            for freq in ("1d", "1w", "1M") for inc in (False, True)}


# Reads that hold whole days whatever the clock: (end, code, frequency, count). A date alone reads
# its day to 15:00 with every frequency; in a backtest an end with a time of day before the clock
# reads its trading day (an end in Wednesday 02-07's night session reads Thursday 02-08's).
WHOLE_DAYS = [("2024-01-31", STOCK, "1M", 3), ("2024-01-05", STOCK, "1w", 2), ("2024-01-05", GOLD, "1w", 2),
              ("2024-01-05", STOCK, "1m", 1), ("2024-01-05", GOLD, "1m", 1), ("2024-02-08", SILVER, "1w", 2),
              ("2023-09-28", STOCK, "1M", 2), ("2023-09-28", SILVER, "1M", 2)]
BEFORE_CLOCK = [("2024-01-03 09:31:00", STOCK, "1d", 3), ("2024-01-03 09:31:00", GOLD, "1d", 3),
                ("2024-01-03 09:31:00", GOLD, "1w", 2), ("2024-01-31 10:00:00", STOCK, "1M", 2),
                ("2024-02-07 09:31:00", SILVER, "1d", 3), ("2024-02-07 22:00:00", SILVER, "1d", 3),
                ("2024-02-07 22:00:00", SILVER, "1w", 2), ("2024-02-07 22:00:00", STOCK, "1d", 3)]


def whole_day_requests(reads):
    return {(end, code, freq, inc): ("", end, code, freq, "none", count, False, False, inc, 0)
            for end, code, freq, count in reads for inc in (False, True)}


def ask(requests):
    return {name: tl.get_price_new(*args) for name, args in requests.items()}


class Asker(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = {}
        self.errors = []

    def OnInit(self, ctx):
        engine = tl.GetStrategyEngine()
        for cron in ("0 59 14 * * *", "0 0 15 * * *", "0 30 21 * * *"):
            engine.Schedule(cron)

    def OnSchedule(self, ctx, cron):
        try:
            now = text(tl.GetStrategyEngine().Now())
            if now in ASKED_AT:
                for code in (STOCK, SILVER):
                    self.seen[(now, code)] = ask(period_requests(now, code))
            if now == LAST_ASK:
                self.seen["whole days"] = ask(whole_day_requests(WHOLE_DAYS))
                self.seen["before the clock"] = ask(whole_day_requests(BEFORE_CLOCK))
        except Exception as e:  # kept for the test: nothing may leave a callback
            self.errors.append(repr(e))


def trading_days():
    """The calendar's trading days (the benchmark index's daily bars in the sample store)."""
    with sqlite3.connect(f"file:{SAMPLE_STORE}?mode=ro", uri=True) as con:
        return [day_of(t) for (t,) in con.execute(
            "SELECT time FROM bars WHERE code = 'sh000001' AND unit = 2 ORDER BY time")]


def silver_csv(days):
    """Silver's minutes of the trading days of STRETCHES: the night session of the evening before
    (21:01-02:30) when that evening holds one (the next weekday trades), then 09:01-10:15,
    10:31-11:30 and 13:31-15:00."""
    trades = set(days)
    lines = ["code,time,open,high,low,close,volume,money"]
    k = 0
    for first, last in STRETCHES:
        for d in (d for d in days if first <= d <= last):
            prev = days[days.index(d) - 1]
            following = prev + datetime.timedelta(days=1)
            while following.weekday() >= 5:
                following += datetime.timedelta(days=1)
            starts = []
            if following in trades:
                starts.append((datetime.datetime.combine(prev, datetime.time(21, 1)), 330))
            for hm, n in (((9, 1), 75), ((10, 31), 60), ((13, 31), 90)):
                starts.append((datetime.datetime.combine(d, datetime.time(*hm)), n))
            for start, n in starts:
                for i in range(n):
                    t = start + datetime.timedelta(minutes=i)
                    close = 5800 + k % 37
                    volume = 1 + k % 5
                    lines.append(f"{SILVER},{t:%Y-%m-%d %H:%M},{close - 1},{close + 1},{close - 2},{close},"
                                 f"{volume},{volume * close * 15}")
                    k += 1
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="module")
def edge_install(tmp_path_factory):
    root = tmp_path_factory.mktemp("edges")
    store = root / "bars.db"
    shutil.copyfile(SAMPLE_STORE, store)
    csv = root / "silver.csv"
    csv.write_text(silver_csv(trading_days()), encoding="utf-8")
    r = subprocess.run([sys.executable, BARS_FROM_CSV, "--install", SAMPLE_INSTALL, "--build",
                        os.environ["QMX_BINARY_DIR"], str(store), str(csv)], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr[-3000:]
    return make_install(root, store), store


@pytest.fixture(scope="module")
def backtest_seen(edge_install):
    """What the backtest's schedules saw; research mode runs in this process afterwards."""
    inst, _ = edge_install
    s = Asker()
    params = backtest_text(inst, strategy_mode=3, start_time="2023-09-27 09:00:00",
                           end_time="2024-02-08 23:00:00", backtest_id="bt_edges")
    assert tl.runpy(s, strategy_text("s_edges"), params) == 0
    assert not s.errors, s.errors
    assert set(s.seen) == {(m, c) for m in ASKED_AT for c in (STOCK, SILVER)} | {"whole days", "before the clock"}
    assert tl.InitResearchMode(strategy_text("s_edges"), backtest_text(inst)) is not None
    return s.seen


def store_days(store, code):
    """[(time, volume)] of code's daily bars."""
    with sqlite3.connect(f"file:{store}?mode=ro", uri=True) as con:
        return con.execute("SELECT time, volume FROM bars WHERE code = ? AND unit = 2 ORDER BY time",
                           (code,)).fetchall()


def period_of(freq, d):
    if freq == "1d":
        return d
    if freq == "1w":
        return d - datetime.timedelta(days=d.weekday())
    return d.replace(day=1)


def expected_complete(days, calendar, freq, moment, count):
    """[(stamp, volume)] newest first of the complete bars of freq at moment: the days ended by then
    grouped by period, the last group only from 15:00 of its period's last trading day."""
    groups = []
    for t, volume in days:
        if t + 15 * 3600 > moment:
            break
        if groups and period_of(freq, day_of(groups[-1][0])) == period_of(freq, day_of(t)):
            groups[-1] = (t, groups[-1][1] + volume)
        else:
            groups.append((t, volume))
    if groups and freq != "1d":
        key = period_of(freq, day_of(groups[-1][0]))
        last = max(d for d in calendar if period_of(freq, d) == key)
        if moment < midnight(last) + 15 * 3600:
            groups.pop()
    return groups[::-1][:count]


def bars_of(answer):
    return [(int(b["time"]), float(b["volume"])) for b in answer]


def same_bars(got, want):
    """Whether [(time, volume)] lists agree: the times exactly, the volumes as float32 sums."""
    return [t for t, _ in got] == [t for t, _ in want] and \
        [v for _, v in got] == pytest.approx([v for _, v in want], rel=1e-5)


def dates(answer):
    return [day_of(int(b["time"])).strftime("%m-%d") for b in answer]


def test_a_week_or_month_is_complete_at_its_last_trading_days_close(edge_install, backtest_seen):
    _, store = edge_install
    calendar = trading_days()
    days = {code: store_days(store, code) for code in (STOCK, SILVER)}
    for moment in ASKED_AT + RESEARCH_ONLY:
        for code in (STOCK, SILVER):
            got = ask(period_requests(moment, code))
            if moment in ASKED_AT:  # research mode answers what the backtest answered at that clock
                seen = backtest_seen[(moment, code)]
                for name in got:
                    assert got[name].tobytes() == seen[name].tobytes(), (moment, code, name)
            for freq in ("1d", "1w", "1M"):
                want = expected_complete(days[code], calendar, freq, china(moment), 2)
                assert same_bars(bars_of(got[(freq, False)]), want), (moment, code, freq, bars_of(got[(freq, False)]), want)
                # The last trading day of the week (of the month too, in September) has closed: no
                # bar in progress.
                if moment[11:] != "14:59:00" and (freq != "1M" or moment.startswith("2023-09")):
                    assert got[(freq, True)].tobytes() == got[(freq, False)].tobytes(), (moment, code, freq)

    # The figures of a stock (newest first).
    assert dates(ask(period_requests("2024-02-08 14:59:00", STOCK))[("1w", False)]) == ["02-02", "01-26"]
    for moment in ("2024-02-08 15:00:00", "2024-02-08 21:30:00", "2024-02-09 10:00:00"):
        assert dates(ask(period_requests(moment, STOCK))[("1w", False)]) == ["02-08", "02-02"], moment
    at_september_close = ask(period_requests("2023-09-28 15:00:00", STOCK))
    assert dates(at_september_close[("1M", False)]) == ["09-28", "08-31"]
    assert dates(at_september_close[("1w", False)]) == ["09-28", "09-22"]
    assert dates(ask(period_requests("2024-02-08 15:00:00", SILVER))[("1w", False)]) == ["02-08", "02-02"]


def test_an_end_reads_whole_days_as_written(edge_install, backtest_seen):
    _, store = edge_install
    days = {code: dict(store_days(store, code)) for code in (STOCK, GOLD, SILVER)}

    def volume(code, first, last):
        return sum(v for t, v in days[code].items() if midnight(first) <= t <= midnight(last))

    # A date alone: the same whole days in research mode and in the backtest, with or without
    # include_now, the date's own day last.
    got = ask(whole_day_requests(WHOLE_DAYS))
    for name, answer in got.items():
        assert answer.tobytes() == backtest_seen["whole days"][name].tobytes(), name
    for end, code, freq, _ in WHOLE_DAYS:
        for inc in (False, True):
            last = got[(end, code, freq, inc)][0]
            date = datetime.date.fromisoformat(end)
            if freq == "1m":
                assert int(last["time"]) == midnight(date) + 15 * 3600, (end, code, inc)
                continue
            assert int(last["time"]) == midnight(date), (end, code, freq, inc)
            first = max(period_of(freq, date), datetime.date(2023, 9, 18) if code == SILVER else datetime.date(1990, 1, 1))
            assert float(last["volume"]) == pytest.approx(volume(code, first, date)), (end, code, freq, inc)
    january = got[("2024-01-31", STOCK, "1M", False)]
    assert dates(january) == ["01-31", "12-29", "11-30"]

    # An end before a backtest's clock reads its trading day, which the clock has seen end: whole,
    # whatever include_now says (an end in Wednesday 02-07's night session reads Thursday's): the
    # complete bars at that day's close, and with include_now the period holding it up to that day.
    calendar = trading_days()
    seen = backtest_seen["before the clock"]
    for end, code, freq, count in BEFORE_CLOCK:
        day = day_of(china(end)) + datetime.timedelta(days=1 if code == SILVER and end.endswith("22:00:00") else 0)
        complete = expected_complete(sorted(days[code].items()), calendar, freq, midnight(day) + 15 * 3600, count)
        answer = seen[(end, code, freq, False)]
        assert same_bars(bars_of(answer), complete), (end, code, freq, bars_of(answer), complete)
        answer = seen[(end, code, freq, True)]
        assert int(answer[0]["time"]) == midnight(day), (end, code, freq, dates(answer))
        assert float(answer[0]["volume"]) == pytest.approx(volume(code, period_of(freq, day), day), rel=1e-5), \
            (end, code, freq)
    assert dates(seen[("2024-01-03 09:31:00", GOLD, "1d", True)]) == ["01-03", "01-02", "12-29"]
