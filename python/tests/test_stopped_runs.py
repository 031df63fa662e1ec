"""A run stopped by Ctrl-C or by KeyboardInterrupt / SystemExit in a callback: no callback but OnStop
after it, the days stored so far kept and the day in progress not stored, runpy raising the
exception; a resume then ends with the tables of an uninterrupted run. Each run is a child process
(one run per process), interrupted with SIGINT at seeded instants."""
import calendar
import os
import random
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import backtest_text, make_install, result_db, strategy_text

DAYS = ["2024-01-02", "2024-01-03", "2024-01-04"]
END = "2024-06-28"  # about 120 days of minute bars: well over a second under load

# A minute-bar strategy that trades every day: it buys at 10:00 and 13:30 and sells 100 of what it
# could sell at 14:00 (T+1). It prints "day D" at each day's first bar and the callbacks that came
# after a stop exception it raised itself (RAISE: callback, day, statement).
SCRIPT = """
import datetime, signal, sys
import tactic_link as tl
ST, BT, RAISE = {st!r}, {bt!r}, {raise_!r}
signal.signal(signal.SIGINT, signal.default_int_handler)  # as in a terminal, even when started in the background
CHINA = datetime.timezone(datetime.timedelta(hours=8))
class Trader(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.day, self.raised, self.after = None, False, []
    def maybe_raise(self, name):
        if self.raised:
            self.after.append(name)
        elif RAISE and RAISE[0] == name and self.day == RAISE[1]:
            self.raised = True
            exec(RAISE[2])
    def OnInit(self, ctx):
        if RAISE and RAISE[1] is None:
            self.maybe_raise("OnInit")
        if {minute_bars!r}:
            ctx.SetParams("exParams", "frequency", "60000")
    def OnBar(self, ctx, bar):
        now = tl.GetStrategyEngine().Now()
        t = datetime.datetime.fromtimestamp(now, CHINA)
        if t.strftime("%Y-%m-%d") != self.day:
            self.day = t.strftime("%Y-%m-%d")
            print("day", self.day, flush=True)
        self.maybe_raise("OnBar")
        if RAISE and RAISE[0] == "OnTick" and not self.raised:
            tl.SdkSubscribe(["sh600000"], "")  # OnTick runs inside this call
            if self.raised:
                print("OnBar goes on after OnTick", flush=True)
        hm = t.strftime("%H:%M")
        if hm in ("10:00", "13:30"):
            self.order(now, "1")
        elif hm == "14:00" and any(int(p["closeable_amount"]) >= 100 for p in
                                   tl.TradeQryTakePositionBForUser("s_py", "bt_py", "1", "1", now)):
            self.order(now, "2")
    def order(self, now, side):
        tl.TradeOrderB("s_py", "bt_py", "1", now, "sh", "", "2", "", "", "100", side, "", "", "600000", "", "")
    def OnTick(self, ctx, tick):
        self.maybe_raise("OnTick")
    def OnEventNotify(self, ctx, msg):
        self.maybe_raise("OnEventNotify")
    def OnError(self, ctx, code, text):
        self.maybe_raise("OnError")
    def OnStop(self, ctx):
        # One write: a later Ctrl-C may cut OnStop short, but never between the words of this line.
        sys.stdout.write("OnStop after %s\\n" % self.after)
        sys.stdout.flush()
rc = tl.runpy(Trader(), ST, BT)
print("runpy returned", rc, flush=True)
sys.exit(rc)
"""

TABLES = {"qmx_backtest_profit_detail": "date", "qmx_entrust": "insert_date", "qmx_daily_position_profit": "date"}


def script(install, write_type="0", raise_=None, minute_bars=True, end_day=END):
    bt = backtest_text(install, strategy_mode=3, end_time=end_day + " 15:00:00", trade_time_notice=True,
                       write_type=write_type, benchmark="sh000300")
    return SCRIPT.format(st=strategy_text(), bt=bt, raise_=raise_, minute_bars=minute_bars)


def tables(install):
    db = result_db(install, "s_py", "bt_py")
    con = sqlite3.connect(db)
    try:
        out = {}
        for table, date in TABLES.items():
            cur = con.execute(f"SELECT * FROM {table} ORDER BY rowid")
            names = [d[0] for d in cur.description]
            out[table] = [dict(zip(names, row)) for row in cur.fetchall()]
        return out
    finally:
        con.close()


def day_ms(day):
    """China midnight of the day, in ms."""
    return (calendar.timegm(time.strptime(day, "%Y-%m-%d")) - 8 * 3600) * 1000


def stored_days(t):
    return [int(float(r["date"])) for r in t["qmx_backtest_profit_detail"]]


def assert_whole_days(t, whole):
    """The evaluated days are the first days of the uninterrupted run, and no order or position of
    a later day is stored."""
    days = stored_days(t)
    assert days == stored_days(whole)[:len(days)]
    last = days[-1] if days else 0
    for table, date in TABLES.items():
        assert all(int(float(r[date])) <= last + 86400 * 1000 - 1 for r in t[table]), table


def assert_same_tables(got, want):
    for table in TABLES:
        g, w = got[table], want[table]
        assert len(g) == len(w) and w, table
        for i, (a, b) in enumerate(zip(g, w)):
            for col, value in b.items():
                other = a[col]
                if other == value:
                    continue
                assert abs(float(other) - float(value)) < 1e-6, (table, i, col, other, value)


@pytest.fixture(scope="module")
def whole(tmp_path_factory):
    install = make_install(tmp_path_factory.mktemp("whole"))
    r = subprocess.run([sys.executable, "-c", script(install, end_day=END)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0, r.stdout[-2000:] + r.stderr[-2000:]
    t = tables(install)
    assert len(t["qmx_backtest_profit_detail"]) > 100 and t["qmx_entrust"]
    return t


def interrupted_run(install, write_type, after_days, signals, rng, sig=signal.SIGINT):
    """Starts the run and sends sig `signals` times at seeded instants once it began its
    `after_days`-th day."""
    p = subprocess.Popen([sys.executable, "-c", script(install, write_type, end_day=END)], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    seen, days = [], 0
    for line in p.stdout:
        seen.append(line)
        days += line.startswith("day ")
        if days == after_days:
            break
    time.sleep(rng.uniform(0.0, 0.01))
    for _ in range(signals):
        if p.poll() is not None:
            break
        p.send_signal(sig)
        time.sleep(rng.uniform(0.0005, 0.003))
    out, err = p.communicate(timeout=300)
    return p.returncode, "".join(seen) + out, err


# Each case: the runs interrupted one after the other (from which of its days the signal is sent, and
# how many times), each later one resuming the last; a final resume runs to the end. SIGTERM keeps
# its default action: the process ends at once, without OnStop.
@pytest.mark.parametrize("sig, runs", [
    (signal.SIGINT, [(3, 1)]),
    (signal.SIGINT, [(1, 40), (5, 15)]),
    (signal.SIGTERM, [(2, 1)]),
], ids=["ctrl_c_once", "ctrl_c_many_times_twice", "sigterm"])
def test_a_signal_keeps_whole_days_and_the_resume_equals_the_uninterrupted_run(tmp_path, whole, sig, runs):
    rng = random.Random(20240102 + len(runs) + sig)
    install = make_install(tmp_path)
    for n, (after_days, signals) in enumerate(runs):
        rc, out, err = interrupted_run(install, "0" if n == 0 else "1", after_days, signals, rng, sig)
        said = out[-1500:] + err[-3000:]
        assert rc == -sig and "runpy returned" not in out, said
        if sig == signal.SIGTERM:
            assert "OnStop" not in out, said
        else:
            assert "KeyboardInterrupt" in err, said
            # OnStop is the only callback after the interrupt (more Ctrl-C may cut OnStop itself short).
            assert out.count("OnStop after") == out.count("OnStop after []") == 1 or \
                (signals > 1 and "OnStop after" not in out), said
            # A stopped run does not read as a finished one.
            assert "策略运行完毕" not in out and "策略运行中止: KeyboardInterrupt" in out, said
        t = tables(install)
        assert_whole_days(t, whole)
        assert len(stored_days(t)) < len(stored_days(whole)), said
    r = subprocess.run([sys.executable, "-c", script(install, "1", end_day=END)], capture_output=True, text=True,
                       timeout=300)
    assert r.returncode == 0 and "runpy returned 0" in r.stdout, r.stdout[-2000:] + r.stderr[-2000:]
    assert "策略运行完毕" in r.stdout and "策略运行中止" not in r.stdout, r.stdout[-2000:]
    assert_same_tables(tables(install), whole)


# A stop exception raised by the strategy itself on the second day: OnStop is the only callback after
# it, the first day stays stored, the second is not, and runpy raises the exception.
@pytest.mark.parametrize("raise_, code, words", [
    (("OnBar", DAYS[1], "sys.exit(3)"), 3, ""),
    (("OnEventNotify", DAYS[1], "raise KeyboardInterrupt"), -signal.SIGINT, "KeyboardInterrupt"),
    (("OnInit", None, "sys.exit('no set-up')"), 1, "no set-up"),
    (("OnTick", DAYS[1], "raise KeyboardInterrupt"), -signal.SIGINT, "KeyboardInterrupt"),  # inside OnBar
])
def test_a_stop_exception_in_a_callback_stops_the_run_after_it(tmp_path, raise_, code, words):
    install = make_install(tmp_path)
    r = subprocess.run([sys.executable, "-c", script(install, raise_=raise_, minute_bars=False, end_day=DAYS[2])],
                       capture_output=True, text=True, timeout=120)
    said = r.stdout[-2000:] + r.stderr[-3000:]
    assert r.returncode == code, said
    assert words in r.stderr and "runpy returned" not in r.stdout, said
    assert r.stdout.count("OnStop after []") == 1, said
    assert "策略运行完毕" not in r.stdout and "策略运行中止: " in r.stdout, said
    assert "策略回调" not in r.stderr, said  # neither relayed nor counted as a raised callback
    if raise_[1]:
        assert stored_days(tables(install)) == [day_ms(DAYS[0])], said
    else:  # stopped in OnInit: the start was never accepted, no result database is made
        assert not result_db(install, "s_py", "bt_py").exists(), said
    # A callback run inside another stops the run once the outer one returned.
    assert ("OnBar goes on after OnTick" in r.stdout) == (raise_[0] == "OnTick"), said


# A Python signal handler that stops the engine, run by the module's check of signals just before a
# callback: raised on the engine thread right after the first day's evaluation (a test point of the
# engine), it runs before the second day's first callback, which is not called; OnStop follows and
# is the last callback, the first day stays stored.
HANDLER_STOP = """
import signal
import tactic_link as tl
ST, BT = {st!r}, {bt!r}
log = []
def handler(signum, frame):
    log.append("handler")
    tl.GetStrategyEngine().Stop()
signal.signal(signal.SIGUSR1, handler)
class S(tl.IStrategy):
    def OnBar(self, ctx, bar):
        log.append("OnBar")
    def OnEventNotify(self, ctx, msg):
        log.append(msg.FuncName())
    def OnStop(self, ctx):
        log.append("OnStop")
rc = tl.runpy(S(), ST, BT)
print("runpy", rc, "from the handler on", log[log.index("handler"):] if "handler" in log else None, flush=True)
"""


def test_a_signal_handlers_stop_before_a_callback_skips_it_and_on_stop_is_last(tmp_path):
    install = make_install(tmp_path)
    bt = backtest_text(install, strategy_mode=3, end_time=DAYS[2] + " 15:00:00", benchmark="sh000300")
    env = dict(os.environ, QMX_SIGNAL_AT="evaluation_end:1",
               LD_PRELOAD=os.environ.get("LD_PRELOAD", "") + ":" + os.environ["QMX_TEST_POINTS"])
    r = subprocess.run([sys.executable, "-c", HANDLER_STOP.format(st=strategy_text(), bt=bt)], capture_output=True,
                       text=True, timeout=120, env=env)
    said = r.stdout[-2000:] + r.stderr[-3000:]
    assert r.returncode == 0, said
    assert "runpy 0 from the handler on ['handler', 'OnStop']" in r.stdout, said
    assert "策略运行中止" in r.stdout, said
    assert stored_days(tables(install)) == [day_ms(DAYS[0])], said
