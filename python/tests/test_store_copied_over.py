"""Research mode over a bar store that another store is copied over in place: two copies of one
store with one commit each carry the same header change counter, and the data-center stand-in must
read the copy afresh within its bound (1 s, standins/datacenter/README.md), polled; never the
figures it read before."""
import datetime
import os
import shutil
import sqlite3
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


def test_a_same_counter_copy_over_the_store_is_read_within_the_bound(tmp_path):
    original = tmp_path / "original.db"
    con = sqlite3.connect(original)
    con.execute(SCHEMA)
    con.execute("INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
                "VALUES ('sh600000', 1, ?, 1, 1, 1, 1, 100, 100, 1)", (BAR,))
    con.commit()
    con.close()
    store, twin = tmp_path / "bars.db", tmp_path / "twin.db"
    for path, close in ((store, 211.63), (twin, 311.63)):
        shutil.copyfile(original, path)
        con = sqlite3.connect(path)
        con.execute("UPDATE bars SET close = ?", (close,))
        con.commit()
        con.close()
    assert counter(store) == counter(twin) and store.stat().st_size == twin.stat().st_size

    inst = make_install(tmp_path, store)
    assert tl.InitResearchMode(strategy_text(), backtest_text(inst)) is not None

    def close():
        got = tl.get_price_new("2023-12-29 09:00:00", "2023-12-29 11:00:00", "sh600000", "1m", "none", 0,
                               False, False, False, 0)
        assert len(got) == 1
        return float(got["close"][0])

    assert close() == pytest.approx(211.63)
    assert close() == pytest.approx(211.63)
    inode = store.stat().st_ino
    shutil.copyfile(twin, store)  # in place: the same file, truncated and written
    assert store.stat().st_ino == inode
    copied = time.monotonic()
    seen = close()
    while seen != pytest.approx(311.63) and time.monotonic() - copied < 1.0:
        time.sleep(0.02)
        seen = close()
    assert seen == pytest.approx(311.63), "the figures read before the copy, a second after it"
