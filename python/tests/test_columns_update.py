"""The data-center stand-in's columns (GetCpuBarData) follow an UPDATE of the bar store as its copy
in memory (get_price_new) does: from the first instant of a backtest after the store's watcher has
read the write's event (DATACENTER_WATCHED marks it; the strategy waits for it) both read the new
close. One run per process, over a private copy of the sample store."""
import ctypes
import datetime

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, change_store, strategy_text, watched_store_install, write_store

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


DAY = china(2023, 12, 29)  # the last daily bar before the run


class Updater(tl.IStrategy):
    """Reads the last daily close before the run both ways on each bar; after the first bar it adds
    1 to that close in the store, after the third it takes it back."""

    def __init__(self, store, watched):
        super().__init__()
        self.store = store
        self.watched = watched
        self.seen = []  # (columns' close, plain close) per bar
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        try:
            d = tl.GetCpuBarData(["sh600000"], china(2023, 12, 25), china(2023, 12, 29, 15), 0, "1d")
            n = d.count[0]
            column = float(np.frombuffer((ctypes.c_char * (4 * n)).from_address(d.close[0]), np.float32)[-1])
            plain = float(tl.get_price_new("2023-12-25", "2023-12-29", "sh600000", "1d", "none", 0, True, False,
                                           False, 0)["close"][-1])
            self.seen.append((column, plain))
            if len(self.seen) in (1, 3):
                change_store(self.watched, self.update)
        except Exception as e:  # kept for the test: nothing may leave a callback
            self.errors.append(repr(e))

    def update(self):
        write_store(self.store, "UPDATE bars SET close = close + ? WHERE code = 'sh600000' AND unit = 2 AND time = ?",
                    1 if len(self.seen) == 1 else -1, DAY)


def test_columns_read_the_new_close_from_the_next_instant(tmp_path, monkeypatch):
    inst, store, watched = watched_store_install(tmp_path, monkeypatch)
    s = Updater(store, watched)
    params = backtest_text(inst, strategy_mode=3, end_time="2024-01-02 09:35:00")
    assert tl.runpy(s, strategy_text(), params) == 0
    assert not s.errors and len(s.seen) >= 4, s.errors
    before = s.seen[0][0]
    assert s.seen[0] == (before, before)
    assert s.seen[1] == pytest.approx((before + 1, before + 1)), "the bar after the UPDATE"
    assert s.seen[2] == pytest.approx((before + 1, before + 1))
    assert s.seen[3] == pytest.approx((before, before)), "the bar after the UPDATE that takes it back"
