"""A bar store replaced under a reader in every order a user can make: renamed over, copied over in
place (met midway by a read), stores of both journal modes swapped in place, those of one mode with
the same header change counter. The data-center stand-in reads each afresh within its bound (1 s,
standins/datacenter/README.md) or fails the request naming the store; never the figures it read
before: in research mode with a reader polling from a thread of its own, and in a run."""
import datetime
import os
import shutil
import sqlite3
import subprocess
import sys
import threading
import time

import tactic_link as tl
from conftest import backtest_text, make_install, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def counter(path):
    with open(path, "rb") as f:
        return f.read(28)[24:28]


BAR = int(datetime.datetime(2024, 1, 2, 10, 0, tzinfo=CHINA).timestamp())  # a minute bar's end


def same_counter_stores(directory, specs):
    """Stores named by specs (name, journal mode, the close of sh600000's bar BAR), each made the
    same way in its mode from the sample store's bars of December 2023 to 2024-01-02 and its factors
    (enough for a run of 2024-01-02): the stores of one mode carry the same change counter."""
    directory.mkdir()
    sample = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
    first = int(datetime.datetime(2023, 12, 1, tzinfo=CHINA).timestamp())
    paths = {}
    for name, journal, close in specs:
        base = directory / ("base-" + journal + ".db")
        if not base.exists():
            con = sqlite3.connect(base)
            con.execute("PRAGMA journal_mode=" + journal)
            con.execute("ATTACH ? AS sample", (sample,))
            for (sql,) in con.execute("SELECT sql FROM sample.sqlite_master WHERE type = 'table' AND "
                                      "name IN ('bars', 'factors') ORDER BY name").fetchall():
                con.execute(sql)
            con.execute("INSERT INTO bars SELECT * FROM sample.bars WHERE time BETWEEN ? AND ?",
                        (first, BAR + 86400))
            con.execute("INSERT INTO factors SELECT * FROM sample.factors")
            con.commit()
            con.execute("DETACH sample")
            con.close()
        paths[name] = directory / (name + ".db")
        shutil.copyfile(base, paths[name])
        con = sqlite3.connect(paths[name])
        assert con.execute("UPDATE bars SET close = ? WHERE code = 'sh600000' AND unit = 1 AND time = ?",
                           (close, BAR)).rowcount == 1
        con.commit()
        con.close()
    for name, journal, _ in specs:
        with open(paths[name], "rb") as f:
            assert f.read(20)[18] == (2 if journal == "wal" else 1)
        assert all(counter(paths[name]) == counter(paths[other]) for other, mode, _ in specs if mode == journal)
    return paths


# del0 starts each order; the stores of one journal mode carry one change counter.
STORES = [("del0", "delete", 111.63), ("del1", "delete", 211.63), ("del2", "delete", 311.63),
          ("wal1", "wal", 411.63), ("wal2", "wal", 511.63)]
CLOSE = {name: close for name, _, close in STORES}


def replace(how, source, store):
    """Puts the store `source` at `store`: "rename" a copy beside it renamed over it; "copy" copied
    over it in place (the same file, emptied and written)."""
    if how == "rename":
        shutil.copyfile(source, str(store) + ".new")
        os.replace(str(store) + ".new", store)
    else:
        inode = store.stat().st_ino
        shutil.copyfile(source, store)
        assert store.stat().st_ino == inode


class Poller:
    """A thread reading sh600000's close at BAR every 2 ms, as a strategy's poller would: the
    reads as (when begun, the close or the error's text)."""

    def __init__(self):
        self.reads, self.stop = [], False
        self.thread = threading.Thread(target=self.loop)
        self.thread.start()

    def loop(self):
        while not self.stop:
            began = time.monotonic()
            try:
                got = tl.get_price_new("2024-01-02 09:00:00", "2024-01-02 10:00:00", "sh600000", "1m", "none",
                                       0, False, False, False, 0)
                seen = float(got["close"][-1]) if len(got) else "no bars"
            except RuntimeError as e:
                seen = str(e)
            self.reads.append((began, seen))
            time.sleep(0.002)

    def since(self, t):
        return [r for r in list(self.reads) if r[0] >= t]

    def close(self):
        self.stop = True
        self.thread.join()


def answered(poller, what, began, want, until=None):
    """A read begun within 1 s of `began` answers `want`, and so does every read after it (up to
    `until`, else the first such read)."""
    def right(seen):
        return isinstance(seen, float) and abs(seen - want) < 1e-3
    first = None
    while first is None:
        first = next((t for t, seen in poller.since(began) if right(seen) and (until is None or t < until)), None)
        if until is not None or time.monotonic() > began + 1.0:
            break
        time.sleep(0.002)
    log = [(round(t - began, 4), seen) for t, seen in poller.since(began) if until is None or t < until]
    assert first is not None and first <= began + 1.0, (what, "nothing read as", want, "within 1 s", log[-20:])
    wrong = [(t, seen) for t, seen in log if t >= first - began and not right(seen)]
    assert not wrong, (what, "read otherwise after", want, wrong[:20])


ORDERS = [
    ("renamed, then copied over in place met midway by a read",
     [("rename", "del1"), ("copy met midway", "del2"), ("copy", "del1")]),
    ("journal modes swapped in place with equal counters",
     [("copy", "wal1"), ("copy", "del2"), ("copy", "wal2"), ("copy", "del1"), ("rename", "wal1"),
      ("copy met midway", "del2")]),
]


def test_a_polling_reader_reads_the_store_afresh_however_it_is_replaced(tmp_path):
    """Research mode with a thread reading every 2 ms: for each order of replacements (a copy in place
    that a read meets cut short, stores of both journal modes swapped in place with equal counters),
    a read within 1 s of each step answers the store now at the path, and every read after it does."""
    paths = same_counter_stores(tmp_path / "stores", STORES)
    store = tmp_path / "bars.db"
    shutil.copyfile(paths["del0"], store)
    inst = make_install(tmp_path, store)
    assert tl.InitResearchMode(strategy_text(), backtest_text(inst)) is not None
    poller = Poller()
    try:
        for order, steps in ORDERS:
            replace("rename", paths["del0"], store)
            what, ended, want = order + ": the first store", time.monotonic(), CLOSE["del0"]
            answered(poller, what, ended, want)
            for how, name in steps:
                answered(poller, what + ", until the next step", ended, want, time.monotonic())
                what = "%s: %s %s" % (order, how, name)
                if how == "copy met midway":
                    with open(store, "r+b") as f:
                        f.truncate(0)
                        f.flush()
                        cut = time.monotonic()
                        while not any(isinstance(seen, str) for _, seen in poller.since(cut)):
                            assert time.monotonic() < cut + 2, (what, "no read met the file cut short")
                            time.sleep(0.002)
                        with open(paths[name], "rb") as source:
                            f.write(source.read())
                else:
                    replace(how, paths[name], store)
                ended = time.monotonic()
                want = CLOSE[name]
                answered(poller, what, ended, want)
            time.sleep(0.6)
            answered(poller, order + ": 0.6 s after the last step", ended, want, time.monotonic())
    finally:
        poller.close()


SWAPS = """
import shutil, sys, time
import tactic_link as tl
STORE, FIRST, STEPS = {store!r}, {first!r}, {steps!r}
class Swapper(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.bars, self.step, self.changed, self.seen = 0, -1, None, 0
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars < 40 or self.step >= len(STEPS):  # from 10:10 on: the window holds the bar
            return
        if self.changed is None:
            self.changed = time.monotonic()
        got = tl.get_price_new("2024-01-02 09:00:00", "2024-01-02 10:00:00", "sh600000", "1m", "none", 0,
                               False, False, False, 0)
        close = float(got["close"][-1])
        name, _, want = STEPS[self.step] if self.step >= 0 else ("del0", None, FIRST)
        if abs(close - want) < 1e-3:
            if self.seen == 0:
                print("%s seen within %.3f s" % (name, time.monotonic() - self.changed), flush=True)
            self.seen += 1
        elif self.seen:
            print("%s read %.2f after %.2f" % (name, close, want), flush=True)
        elif time.monotonic() - self.changed > 1:
            print("%s still %.2f after 1 s" % (name, close), flush=True)
            self.seen = 4
        else:
            time.sleep(0.02)
        if self.seen >= 4:  # a few bars more, then the next store
            self.step, self.changed, self.seen = self.step + 1, time.monotonic(), 0
            if self.step < len(STEPS):
                shutil.copyfile(STEPS[self.step][1], STORE)  # in place: the same file, emptied and written
    def OnEventNotify(self, ctx, event):
        pass
    def OnError(self, ctx, code, text):
        pass
print("rc", tl.runpy(Swapper(), {st!r}, {bt!r}), flush=True)
"""


def test_stores_of_both_journal_modes_swapped_in_place_in_a_backtest_are_read_within_the_bound(tmp_path):
    """A run that copies stores of both journal modes over its store in place from OnBar, those of
    one mode with one change counter: the bars it reads show each within the bound, and go on
    showing it."""
    paths = same_counter_stores(tmp_path / "stores", STORES)
    store = tmp_path / "bars.db"
    shutil.copyfile(paths["del0"], store)
    inst = make_install(tmp_path, store)
    steps = [(name, str(paths[name]), CLOSE[name]) for name in ("wal1", "del2", "wal2", "del1")]
    script = SWAPS.format(store=str(store), first=CLOSE["del0"], steps=steps, st=strategy_text(),
                          bt=backtest_text(inst, strategy_mode=3))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert "rc 0" in r.stdout, (r.stdout[-2000:], r.stderr[-3000:])
    seen = [line for line in r.stdout.splitlines() if " seen within " in line or " still " in line
            or " after " in line]
    assert len(seen) == 5 and all(" seen within " in line for line in seen), seen
