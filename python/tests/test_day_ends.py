"""A code's day ends with its own last day session: a bond future's (zjTF2403, zjT2403) at 15:15, an
index future's at 15:15 before its rule of 2016-01-01 (zjIF1512) and at 15:00 after it (zjIF2403), a
stock's and a day-only commodity's (sqwr2401) at 15:00. At 15:00, 15:14 and 15:15 a daily read holds
the day's bar only once the code's day has ended (before, with include_now, the day so far up to that
minute), in a minute backtest under the bond future and in research mode alike; GetPriceLimit's
next day follows from that close, and get_current_data on the closed day after reads the day to it.
A batch backtest's benchmark closes hold the period's last day whatever the benchmark's day end.
The store is written here: each code's minutes of one day by its sessions, the daily bar of the day
before and of the day (and the index whose days a batch trades on)."""
import contextlib
import datetime
import os
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, create_bars, make_install, minute_backtest, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
LATE, CLOSE = (15, 15), (15, 0)
# code: (day, day before, its sessions (first minute's end, last minute's end), its day's end)
CODES = {
    "zjTF2403": ("2023-09-28", "2023-09-27", (((9, 31), (11, 30)), ((13, 1), LATE)), LATE),
    "zjT2403": ("2023-09-28", "2023-09-27", (((9, 31), (11, 30)), ((13, 1), LATE)), LATE),
    "zjIF2403": ("2023-09-28", "2023-09-27", (((9, 31), (11, 30)), ((13, 1), CLOSE)), CLOSE),
    "sh600000": ("2023-09-28", "2023-09-27", (((9, 31), (11, 30)), ((13, 1), CLOSE)), CLOSE),
    "sqwr2401": ("2023-09-28", "2023-09-27", (((9, 1), (10, 15)), ((10, 31), (11, 30)), ((13, 31), CLOSE)), CLOSE),
    "zjIF1512": ("2015-11-06", "2015-11-05", (((9, 16), (11, 30)), ((13, 1), LATE)), LATE),
}
BENCHMARK = "zjTF2403"
MOMENTS = ((15, 0), (15, 14), (15, 15))


def china(text, hm=(0, 0)):
    d = datetime.datetime.strptime(text, "%Y-%m-%d").replace(hour=hm[0], minute=hm[1], tzinfo=CHINA)
    return int(d.timestamp())


def text(t):
    return datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d %H:%M:%S")


def minutes_of(code):
    """[(end, close)] of the code's minutes: each closes apart from the one before."""
    day, _, sessions, _ = CODES[code]
    out, i = [], 0
    for first, last in sessions:
        for t in range(china(day, first), china(day, last) + 1, 60):
            out.append((t, round(100 + 0.01 * (i % 97), 2)))
            i += 1
    return out


def rows():
    out = []
    for code, (day, before, _, _) in CODES.items():
        out.append((code, 2, china(before), 100.0, 100.0, 99.0, 101.0, 1000.0, 1e5, 100.0))
        last = 100.0
        for t, close in minutes_of(code):
            out.append((code, 1, t, last, close, min(last, close), max(last, close), 10.0, close * 10, last))
            last = close
        m = minutes_of(code)
        out.append((code, 2, china(day), 100.0, last, min(c for _, c in m), max(c for _, c in m), 10.0 * len(m),
                    1e5, 100.0))
    # The index whose daily bars are a batch's trading days.
    out += [("sh000001", 2, china(d), 3000.0, 3000.0, 3000.0, 3000.0, 1.0, 1.0, 3000.0) for d in ("2023-09-27", "2023-09-28")]
    return out


@pytest.fixture(scope="module")
def install(tmp_path_factory):
    root = tmp_path_factory.mktemp("dayends")
    store = root / "bars.db"
    with contextlib.closing(sqlite3.connect(store)) as con, con:
        create_bars(con, rows())
    return make_install(root, store)


def reads(end):
    """The newest two daily bars asked at `end` (a text), without and with include_now."""
    return {(code, inc): tl.get_price_new("", end, code, "1d", "none", 2, False, False, inc, 0)
            for code in CODES for inc in (False, True)}


# A batch backtest over the day before's one day under each benchmark, and the result database of
# each.
BATCH_DAY, BATCH_BENCHMARKS = "2023-09-27", ("zjTF2403", "zjT2403", "zjIF2403", "sh600000")
STRATEGY_SQL = os.path.join(os.environ["QMX_SAMPLE_INSTALL"], "Python", "Lib", "site-packages", "qmxquant", "util",
                            "strategy.sql")


class AtTheClose(tl.IStrategy):
    def __init__(self, tmp):
        super().__init__()
        self.tmp = tmp
        self.seen, self.limits, self.errors, self.batches = {}, {}, [], {}

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        ctx.SetParams("exParams", "sys_benchmark", BENCHMARK)
        for code in BATCH_BENCHMARKS:
            db = str(self.tmp / f"batch_{code}.db")
            with open(STRATEGY_SQL, encoding="utf-8") as f, contextlib.closing(sqlite3.connect(db)) as c:
                c.executescript(f.read())
            try:
                tl.PyTradeOrder(["sh600000"], [1], [china(BATCH_DAY) * 1000], [0.0], [100.0], 1,
                                {"db_path": db, "start": BATCH_DAY, "end": BATCH_DAY, "backtest_id": "bt_dayends",
                                 "order_qty": "100", "benchmark": code})
                self.batches[code] = db
            except Exception as e:  # nothing may leave a callback
                self.batches[code] = repr(e)

    def OnBar(self, ctx, bar):
        try:
            now = tl.GetStrategyEngine().Now()
            if now in {china("2023-09-28", hm) for hm in MOMENTS}:
                self.seen[now] = {k: v for k, v in reads(text(now)).items() if CODES[k[0]][0] == "2023-09-28"}
                self.limits[now] = {code: [int(r[0]) for r in tl.GetPriceLimit([code], china("2023-09-28"),
                                                                                china("2023-10-31"), 0)]
                                    for code in CODES if CODES[code][0] == "2023-09-28"}
        except Exception as e:  # nothing may leave a callback
            self.errors.append(repr(e))


@pytest.fixture(scope="module")
def backtest(install, tmp_path_factory):
    s = AtTheClose(tmp_path_factory.mktemp("batches"))
    minute_backtest(install, s, "2023-09-28 09:30:00", "2023-09-28 15:15:00", "bt_dayends")
    assert not s.errors and sorted(s.seen) == [china("2023-09-28", hm) for hm in MOMENTS], (s.errors, sorted(s.seen))
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    return s


def test_a_daily_read_holds_the_day_from_the_codes_own_close_on(backtest):
    for code, (day, before, _, end) in CODES.items():
        stored = [r for r in rows() if r[0] == code and r[1] == 2 and r[2] == china(day)][0]
        for hm in MOMENTS:
            moment = china(day, hm)
            got = reads(text(moment))
            so_far = [c for t, c in minutes_of(code) if t <= moment]
            where = (code, hm)
            # Without include_now: the day's bar once the day has ended, else the day before's.
            newest = got[(code, False)][0]
            assert int(newest["time"]) == (china(day) if hm >= end else china(before)), where
            # With include_now: the day, complete or so far.
            newest = got[(code, True)][0]
            assert int(newest["time"]) == china(day), where
            assert float(newest["close"]) == pytest.approx(so_far[-1]), where
            assert float(newest["volume"]) == pytest.approx(10.0 * len(so_far)), where
            # The backtest's clock at the same moment reads the same bytes.
            if moment in backtest.seen:
                for inc in (False, True):
                    assert got[(code, inc)].tobytes() == backtest.seen[moment][(code, inc)].tobytes(), (where, inc)
        # An end that is a date alone: the whole day, its stored bar.
        for inc in (False, True):
            newest = tl.get_price_new("", day, code, "1d", "none", 1, False, False, inc, 0)[0]
            assert (int(newest["time"]), float(newest["close"]), float(newest["volume"])) == pytest.approx(
                (stored[2], stored[4], stored[7])), (code, inc)


def test_the_next_days_limits_follow_from_the_codes_own_close(backtest):
    for moment, limits in backtest.limits.items():
        for code, days in limits.items():
            end = CODES[code][3]
            hm = datetime.datetime.fromtimestamp(moment, CHINA)
            assert days[0] == china("2023-09-28"), code
            assert len(days) == (2 if (hm.hour, hm.minute) >= end else 1), (code, text(moment), days)


def test_a_closed_day_reads_the_last_trading_day_to_its_close(backtest):
    # 2023-09-29, the Mid-Autumn Festival; 2015-11-07, a Saturday.
    for code, closed in (("zjTF2403", "2023-09-29"), ("zjT2403", "2023-09-29"), ("zjIF2403", "2023-09-29"),
                         ("sh600000", "2023-09-29"), ("sqwr2401", "2023-09-29"), ("zjIF1512", "2015-11-07")):
        d = tl.get_current_data(code, china(closed, (10, 0)))
        assert d.last_price == pytest.approx(minutes_of(code)[-1][1]), code


def test_a_batchs_benchmark_closes_hold_its_last_day(backtest):
    for code in BATCH_BENCHMARKS:
        db = backtest.batches[code]
        assert db.endswith(".db"), (code, db)
        with contextlib.closing(sqlite3.connect(db)) as c:
            got = c.execute("SELECT benchmark_price FROM qmx_backtest_profit_detail").fetchall()
        assert got == [("100.00",)], code
