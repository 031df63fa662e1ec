"""Research mode over a bar store that another store is copied over in place: two copies of one
store with one commit each carry the same header change counter, and the data-center stand-in must
read the copy afresh within its bound (1 s, standins/datacenter/README.md), polled; never the
figures it read before. So too for stores in WAL mode, which the stand-in reads directly."""
import datetime
import os
import shutil
import sqlite3
import subprocess
import sys
import time

import pytest

import tactic_link as tl
from conftest import backtest_text, make_install, strategy_text

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
from bars_from_csv import SCHEMA  # noqa: E402 (the bars table)

CHINA = datetime.timezone(datetime.timedelta(hours=8))
BAR = int(datetime.datetime(2023, 12, 29, 10, 0, tzinfo=CHINA).timestamp())  # a minute bar's end


def counter(path):
    with open(path, "rb") as f:
        return f.read(28)[24:28]


def twins(directory, journal):
    """Two copies of one store in the journal mode with one commit each: the close 211.63 in the
    first, 311.63 in the second (the same change counter, the same size)."""
    directory.mkdir()
    original = directory / "original.db"
    con = sqlite3.connect(original)
    con.execute("PRAGMA journal_mode=" + journal)
    con.execute(SCHEMA)
    con.execute("INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
                "VALUES ('sh600000', 1, ?, 1, 1, 1, 1, 100, 100, 1)", (BAR,))
    con.commit()
    con.close()
    first, second = directory / "first.db", directory / "second.db"
    for path, close in ((first, 211.63), (second, 311.63)):
        shutil.copyfile(original, path)
        con = sqlite3.connect(path)
        con.execute("UPDATE bars SET close = ?", (close,))
        con.commit()
        con.close()
    assert counter(first) == counter(second) and first.stat().st_size == second.stat().st_size
    with open(first, "rb") as f:
        assert f.read(20)[18] == (2 if journal == "wal" else 1)  # the header's write version
    return first, second


def test_a_same_counter_copy_over_the_store_is_read_within_the_bound(tmp_path):
    """A store in rollback-journal mode (held in memory), then one in WAL mode put in its place by
    rename (read directly): in each, the second twin copied over the first in place."""
    store = tmp_path / "bars.db"
    first, second = twins(tmp_path / "delete", "delete")
    shutil.copyfile(first, store)
    inst = make_install(tmp_path, store)
    assert tl.InitResearchMode(strategy_text(), backtest_text(inst)) is not None

    def close():
        got = tl.get_price_new("2023-12-29 09:00:00", "2023-12-29 11:00:00", "sh600000", "1m", "none", 0,
                               False, False, False, 0)
        assert len(got) == 1
        return float(got["close"][0])

    def within_the_bound(want):
        began = time.monotonic()
        seen = close()
        while seen != pytest.approx(want) and time.monotonic() - began < 1.0:
            time.sleep(0.02)
            seen = close()
        return seen

    for journal in ("delete", "wal"):
        if journal == "wal":
            first, second = twins(tmp_path / journal, journal)
            os.replace(first, store)
            assert within_the_bound(211.63) == pytest.approx(211.63), journal
        assert close() == pytest.approx(211.63), journal
        assert close() == pytest.approx(211.63), journal
        inode = store.stat().st_ino
        shutil.copyfile(second, store)  # in place: the same file, truncated and written
        assert store.stat().st_ino == inode
        assert within_the_bound(311.63) == pytest.approx(311.63), \
            journal + ": the figures read before the copy, a second after it"


BACKTEST = """
import shutil, sys, time
sys.path.insert(0, {tests!r})
import tactic_link as tl
STORE, SECOND = {store!r}, {second!r}
class Copier(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.bars = 0
        self.copied = None
        self.seen = None
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.bars < 40 or self.seen is not None:
            return
        got = tl.get_price_new("2024-01-02 09:00:00", "2024-01-02 10:00:00", "sh600000", "1m", "none", 0,
                               False, False, False, 0)
        close = float(got["close"][-1])
        if self.copied is None:
            print("before %.2f" % close, flush=True)
            shutil.copyfile(SECOND, STORE)  # in place: the same file, truncated and written
            self.copied, self.at = time.monotonic(), self.bars
        elif abs(close - 311.63) < 1e-3:
            self.seen = "seen within %.3f s" % (time.monotonic() - self.copied)
            print(self.seen, "and", self.bars - self.at, "bars", flush=True)
        elif time.monotonic() - self.copied > 2:
            self.seen = "still %.2f after 2 s" % close
            print(self.seen, flush=True)
        else:
            time.sleep(0.02)
    def OnEventNotify(self, ctx, event):
        pass
    def OnError(self, ctx, code, text):
        pass
print("rc", tl.runpy(Copier(), {st!r}, {bt!r}), flush=True)
"""


def test_a_wal_store_copied_over_in_place_in_a_backtest_is_read_within_the_bound(tmp_path):
    """Two WAL-mode copies of the sample store with one commit each (a close of sh600000 211.63 and
    311.63: the same size and change counter), the second copied over the first during a backtest:
    the bars read after the copy show it within the bound (the store is read directly)."""
    sample = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
    bar = int(datetime.datetime(2024, 1, 2, 10, 0, tzinfo=CHINA).timestamp())
    store, second = tmp_path / "bars.db", tmp_path / "second.db"
    shutil.copyfile(sample, store)
    con = sqlite3.connect(store)
    assert con.execute("PRAGMA journal_mode=WAL").fetchone() == ("wal",)
    con.close()
    shutil.copyfile(store, second)
    for path, close in ((store, 211.63), (second, 311.63)):
        con = sqlite3.connect(path)
        assert con.execute("UPDATE bars SET close = ? WHERE code = 'sh600000' AND unit = 1 AND time = ?",
                           (close, bar)).rowcount == 1
        con.commit()
        con.close()
    assert counter(store) == counter(second) and store.stat().st_size == second.stat().st_size
    inst = make_install(tmp_path, store)
    script = BACKTEST.format(tests=os.path.dirname(os.path.abspath(__file__)), store=str(store),
                             second=str(second), st=strategy_text(), bt=backtest_text(inst, strategy_mode=3))
    r = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert "rc 0" in r.stdout, (r.stdout[-2000:], r.stderr[-3000:])
    assert "before 211.63" in r.stdout, r.stdout[-2000:]
    seen = r.stdout.split("seen within ")
    assert len(seen) == 2 and float(seen[1].split()[0]) < 1.0, r.stdout[-2000:]
