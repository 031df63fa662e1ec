"""A bar store that cannot be read is never read as "no data": damage SQLite reports (in what the
strategy reads or in the benchmark's bar of the daily evaluation) and a store cut short, emptied in
place or copied over in place by a shorter copy during a run end the run non-zero with a message
naming the store (its day not stored, OnStop called, no signal), and a resume with the store put back
runs on from the stored days; in research mode the data function raises. Each run in a process of
its own over a copy of the sample store."""
import os
import shutil
import sqlite3
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import backtest_text, make_install, result_db, strategy_text

SAMPLE_STORE = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")

PRELUDE = """
import os, subprocess, sys
sys.path.insert(0, {tests!r})
import tactic_link as tl
from conftest import change_store
ST = {st!r}
BT = {bt!r}
STORE = {store!r}
WATCHED = os.environ["DATACENTER_WATCHED"]
class Reader(tl.IStrategy):
    code = "sh600000"
    unit = "1m"
    def __init__(self):
        super().__init__()
        self.bars = 0
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
    def OnBar(self, ctx, bar):
        self.bars += 1
        day = (bar.time + 8 * 3600) // 86400
        if self.bars == 1:
            self.first_day = day
            print("first day", day, flush=True)
        elif self.bars == 300:
            self.at_300()
        elif day != self.first_day and not hasattr(self, "second_day"):
            self.second_day = self.bars
            print("second day from bar", self.bars, flush=True)
            self.step(ctx)
        try:
            got = tl.get_price_new("2024-01-01 00:00:00", "2030-01-01 00:00:00", self.code, self.unit, "none", 5,
                                   True, False, False, 0)
            print("read", len(got), flush=True)
        except RuntimeError as e:
            print("raised", e, flush=True)
    def step(self, ctx):
        pass
    def at_300(self):
        pass
    def OnEventNotify(self, ctx, event):
        pass
    def OnError(self, ctx, code, text):
        pass
    def OnStop(self, ctx):
        print("OnStop after", self.bars, "bars", flush=True)
"""


def copy_store(tmp_path):
    store = tmp_path / "bars.db"
    shutil.copyfile(SAMPLE_STORE, store)
    return store


def damage_last_leaf(store):
    """Overwrites the page header of the last leaf of the table bars (the greatest keys) with bytes
    no page has, and answers the code whose rows lie there."""
    with sqlite3.connect(store) as c:
        page = c.execute("SELECT pageno FROM dbstat WHERE name = 'bars' AND pagetype = 'leaf' "
                         "ORDER BY path DESC LIMIT 1").fetchone()[0]
        size = c.execute("PRAGMA page_size").fetchone()[0]
        code = c.execute("SELECT code FROM bars ORDER BY code DESC, unit DESC, time DESC LIMIT 1").fetchone()[0]
    with open(store, "r+b") as f:
        f.seek((page - 1) * size)
        f.write(b"\xff" * 16)
    return code


def run_script(inst, store, body, **backtest):
    params = dict(strategy_mode=3, end_time="2024-01-04 15:00:00")
    params.update(backtest)
    script = PRELUDE.format(tests=os.path.dirname(os.path.abspath(__file__)), st=strategy_text(),
                            bt=backtest_text(inst, **params), store=str(store)) + textwrap.dedent(body)
    env = dict(os.environ, DATACENTER_WATCHED=str(inst.parent / "watched"))
    began = time.monotonic()
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=env)
    return r, time.monotonic() - began


def stored_days(inst):
    db = result_db(inst, "s_py", "bt_py")
    if not os.path.exists(db):
        return []
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return [row[0] for row in c.execute("SELECT date FROM qmx_backtest_profit_detail ORDER BY date")]


RUN = """
    s = Run()
    print("rc", tl.runpy(s, ST, BT), flush=True)
"""


def assert_failed_naming_the_store(r, inst, expect):
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])  # no signal: the script ends itself
    assert "rc 0" not in r.stdout and "\nrc " in "\n" + r.stdout, r.stdout[-2000:]
    named = os.path.join(str(inst), "Public", "quantdata", "hqdata", "bars.db") + " cannot be read"
    assert named in r.stderr and expect in r.stderr, r.stderr[-3000:]
    assert "OnStop after" in r.stdout, r.stdout[-2000:]


@pytest.mark.parametrize("case", ["damaged", "cut_short", "benchmark"])
def test_a_store_that_cannot_be_read_ends_the_run(tmp_path, case):
    store = copy_store(tmp_path)
    backtest = {}
    if case == "benchmark":
        # The strategy reads a sound code; the benchmark's bar of the first day's evaluation cannot
        # be read: that day is not stored.
        backtest["benchmark"] = damage_last_leaf(store)
        body = """
            class Run(Reader):
                pass
        """
        expect = "malformed"
    elif case == "damaged":
        # The damaged code is read from the first bar of the second day on.
        victim = damage_last_leaf(store)
        body = """
            class Run(Reader):
                def step(self, ctx):
                    self.code, self.unit = %r, "1d"
        """ % victim
        expect = "malformed"
    else:
        # The store is cut to half its size at the first bar of the second day (what that bar reads
        # may already be kept: the failure then comes at the next instant, once the data module's
        # watcher thread has read the change's event, which the strategy waits for).
        body = """
            class Run(Reader):
                def step(self, ctx):
                    change_store(WATCHED, lambda: os.truncate(STORE, os.path.getsize(STORE) // 2))
        """
        expect = "cut short"
    inst = make_install(tmp_path, store)
    r, took = run_script(inst, store, textwrap.dedent(body) + textwrap.dedent(RUN), **backtest)
    assert_failed_naming_the_store(r, inst, expect)
    bars = int(r.stdout.split("OnStop after ")[1].split()[0])
    if case == "benchmark":
        # The evaluation of the first day failed: that day not stored, nothing after it ran.
        assert bars > 0 and "second day from bar" not in r.stdout, r.stdout[-2000:]
        assert stored_days(inst) == []
    else:
        assert "second day from bar" in r.stdout, r.stdout[-2000:]
        switched = int(r.stdout.split("second day from bar ")[1].split()[0])
        assert switched <= bars <= switched + 1, r.stdout[-2000:]  # stopped at the instant of the failed read
        # The first day is stored, the day of the failure is not.
        assert stored_days(inst) == [1704124800000]  # 2024-01-02
    assert took < 60


# After the 300th bar (on the second day) the store is emptied in place, or a copy of its first half is
# written over it with cp (which empties the file, then writes): the next instant fails the run. A
# resume with the whole store copied back over it in place runs on from the stored first day.
@pytest.mark.parametrize("change", [
    "os.truncate(STORE, 0)",
    "subprocess.run(['cp', STORE + '.half', STORE], check=True)",
], ids=["emptied", "copied_over"])
def test_a_store_emptied_or_copied_over_in_place_ends_the_run_and_resumes(tmp_path, change):
    store = copy_store(tmp_path)
    with open(store, "rb") as f, open(str(store) + ".half", "wb") as half:
        half.write(f.read(os.path.getsize(store) // 2))
    inst = make_install(tmp_path, store)
    body = """
        class Run(Reader):
            def at_300(self):
                change_store(WATCHED, lambda: %s)
    """ % change
    r, _ = run_script(inst, store, textwrap.dedent(body) + textwrap.dedent(RUN))
    assert_failed_naming_the_store(r, inst, "cut short")
    assert "OnStop after 300 bars" in r.stdout or "OnStop after 301 bars" in r.stdout, r.stdout[-2000:]
    assert stored_days(inst) == [1704124800000]  # 2024-01-02; the day of the failure not stored
    shutil.copyfile(SAMPLE_STORE, store)  # in place, as cp does
    r, _ = run_script(inst, store, textwrap.dedent("""
        class Run(Reader):
            pass
    """) + textwrap.dedent(RUN), write_type="1")
    assert r.returncode == 0 and "rc 0" in r.stdout, (r.stdout[-2000:], r.stderr[-3000:])
    assert stored_days(inst) == [1704124800000, 1704211200000, 1704297600000]
    assert "first day %d" % ((1704211200 + 8 * 3600) // 86400) in r.stdout, r.stdout[-2000:]  # from 2024-01-03 on


def test_research_mode_data_functions_raise_on_a_damaged_store(tmp_path):
    store = copy_store(tmp_path)
    victim = damage_last_leaf(store)
    inst = make_install(tmp_path, store)
    r, _ = run_script(inst, store, """
        tl.InitResearchMode(ST, BT)
        print("healthy", len(tl.get_price_new("2024-01-01 00:00:00", "2024-01-05", "sh600000", "1d", "none",
                                               0, True, False, False, 0)), flush=True)
        try:
            tl.get_price_new("2024-01-01 00:00:00", "2024-01-05", %r, "1d", "none", 0, True, False, False, 0)
            print("no error", flush=True)
        except RuntimeError as e:
            print("raised", e, flush=True)
    """ % victim, strategy_mode="MODE_BACKTEST")
    assert r.returncode == 0, r.stderr[-3000:]
    assert "healthy 4" in r.stdout, r.stdout
    assert "raised dc/bar: the bar store " + os.path.join(str(inst), "Public", "quantdata", "hqdata", "bars.db") + \
        " cannot be read: database disk image is malformed" in r.stdout, r.stdout


def test_research_mode_sees_the_store_as_it_is(tmp_path):
    """Research mode's clock never moves, yet each request is an instant of its own: once the watcher
    has read a change's events, the next read answers the store as it is now: a changed store renamed
    over it (fresh figures), a shorter copy over it in place, an emptied one (an error naming the
    store); never the figures read before."""
    store = copy_store(tmp_path)
    changed = tmp_path / "changed.db"
    shutil.copyfile(store, changed)
    with sqlite3.connect(changed) as c:
        c.execute("UPDATE bars SET close = close + 1 WHERE code = 'sh600000'")
    with open(store, "rb") as f, open(str(store) + ".half", "wb") as half:
        half.write(f.read(os.path.getsize(store) // 2))
    inst = make_install(tmp_path, store)
    r, _ = run_script(inst, store, """
        import shutil, time
        tl.InitResearchMode(ST, BT)
        def read():
            try:
                got = tl.get_price_new("2024-01-01 00:00:00", "2024-01-05 00:00:00", "sh600000", "1d", "none", 0,
                                       True, False, False, 0)
                return " ".join("%%.2f" %% c for c in got["close"])
            except RuntimeError as e:
                return "raised " + str(e)
        def renamed():
            shutil.copyfile(%(changed)r, STORE + ".new")
            os.replace(STORE + ".new", STORE)
        def after(name, change):
            change_store(WATCHED, change)
            began = time.monotonic()
            print(name, read(), flush=True)
            print("within a second:", time.monotonic() - began < 1, flush=True)
        print("before", read(), flush=True)
        after("renamed", renamed)
        after("cut", lambda: subprocess.run(["cp", STORE + ".half", STORE], check=True))
        after("restored", renamed)
        after("emptied", lambda: os.truncate(STORE, 0))
    """ % {"changed": str(changed)}, strategy_mode="MODE_BACKTEST")
    assert r.returncode == 0, r.stderr[-3000:]
    names = ("before", "renamed", "cut", "restored", "emptied")
    out = dict(line.split(" ", 1) for line in r.stdout.splitlines() if line.split(" ")[0] in names)
    before = [float(x) for x in out["before"].split()]
    assert before, r.stdout
    for name in ("renamed", "restored"):
        assert [float(x) for x in out[name].split()] == pytest.approx([b + 1 for b in before]), (name, r.stdout)
    named = "raised dc/bar: the bar store " + os.path.join(str(inst), "Public", "quantdata", "hqdata", "bars.db") + \
        " cannot be read"
    for name in ("cut", "emptied"):
        assert out[name].startswith(named), (name, r.stdout)
    assert r.stdout.count("within a second: True") == 4, r.stdout


# A load of the store killed on its way: the statements run in one transaction by a process killed
# once they ran, its cache at its least so that the changed pages reach the file, as a large load's do.
KILLED_LOAD = """
import sqlite3, subprocess, sys
WRITER = '''
import sqlite3, sys
con = sqlite3.connect(sys.argv[1], isolation_level=None)
con.execute("PRAGMA cache_size = 1")
con.execute("BEGIN")
for sql in sys.argv[2:]:
    con.execute(sql)
print("written", flush=True)
sys.stdin.read()
'''
def killed_load(*sql):
    p = subprocess.Popen([sys.executable, "-c", WRITER, STORE, *sql], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         text=True)
    assert p.stdout.readline() == "written\\n"
    p.kill()
    p.wait()
def into_the_store():
    killed_load("UPDATE bars SET close = close + 1 WHERE code = 'sh600000' AND unit = 2")
def making_the_store():
    os.remove(STORE)
    killed_load("CREATE TABLE bars (code TEXT)")
def read():
    try:
        tl.get_price_new("2024-01-01 00:00:00", "2024-01-05 00:00:00", "sh600000", "1d", "none", 0, True, False,
                         False, 0)
        return "read"
    except RuntimeError as e:
        return "raised " + str(e)
"""


@pytest.mark.parametrize("when", ["before research mode", "under research mode", "under a run"])
@pytest.mark.parametrize("load", ["into_the_store", "making_the_store"])
def test_every_read_of_a_store_whose_load_was_killed_names_the_load_and_its_mending(tmp_path, load, when):
    """A load killed into the store leaves its journal hot, one killed while it made the store an
    empty store beside its journal: each read of the store says what the start's check says, not
    SQLite's "attempt to write a readonly database", "no such table" or "cut short"."""
    store = copy_store(tmp_path)
    inst = make_install(tmp_path, store)
    if when == "before research mode":
        body = f"""
            {load}()
            print("research mode", "refused" if tl.InitResearchMode(ST, BT) is None else "started", flush=True)
        """
    elif when == "under research mode":
        body = f"""
            tl.InitResearchMode(ST, BT)
            print("before", read(), flush=True)
            change_store(WATCHED, {load})
            print("after", read(), flush=True)
        """
    else:  # killed at the first bar of the run's second day: the next instant's read fails the run
        body = textwrap.dedent(f"""
            class Run(Reader):
                def step(self, ctx):
                    change_store(WATCHED, {load})
        """) + textwrap.dedent(RUN)
    mode = {} if when == "under a run" else {"strategy_mode": "MODE_BACKTEST"}
    r, _ = run_script(inst, store, KILLED_LOAD + textwrap.dedent(body), **mode)
    assert r.returncode == 0, r.stderr[-3000:]
    path = os.path.join(str(inst), "Public", "quantdata", "hqdata", "bars.db")
    assert os.path.getsize(f"{store}-journal") > 0
    unfinished = ("the bar store's last load did not finish (killed or out of disk room): run tools/bars_from_csv.py "
                  "on it again to roll that load back: " + path)
    if when == "under a run":
        assert "\nrc " in r.stdout and "rc 0" not in r.stdout, r.stdout[-2000:]
        assert "行情数据读取失败" in r.stderr and "错误: " + unfinished in r.stderr, r.stderr[-3000:]
        return
    if when == "before research mode":  # refused as a run is, naming the load
        assert "research mode refused\n" in r.stdout, r.stdout
        assert "数据模块 datacenter 不可用: 启动模块失败: " + unfinished in r.stderr, r.stderr[-3000:]
        return
    assert "after raised dc/bar: " + unfinished + "\n" in r.stdout, r.stdout
    assert "before read\n" in r.stdout, r.stdout
