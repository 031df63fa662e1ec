"""get_current_data follows the bar store from the first instant of a backtest after the store's
watcher has read a write (DATACENTER_WATCHED marks it; the strategy waits for it): the day's open
is the store's first minute bar of the day whatever the writes change about it (its open, a bar
before it, the bar removed). One run per process, over a private copy of the sample store."""
import datetime
import sqlite3

import tactic_link as tl
from conftest import backtest_text, change_store, strategy_text, watched_store_install, write_store

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


DAY, FIRST = china(2024, 1, 2), china(2024, 1, 2, 9, 31)  # the day and its first minute bar
WRITES = {
    3: "UPDATE bars SET open = open + 1 WHERE code = 'sh600000' AND unit = 1 AND time = %d" % FIRST,
    5: "INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
       "VALUES ('sh600000', 1, %d, 3.25, 3.5, 3.25, 3.5, 100, 350, 3.25)" % (FIRST - 30),
    7: "DELETE FROM bars WHERE code = 'sh600000' AND unit = 1 AND time <= %d" % FIRST,
}


class Snapshots(tl.IStrategy):
    """Each bar: the day's open by get_current_data and by the store; after some bars a write."""

    def __init__(self, store, watched):
        super().__init__()
        self.store, self.watched = store, watched
        self.seen = []  # (snapshot's day_open, the store's)
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        try:
            now = tl.GetStrategyEngine().Now()
            with sqlite3.connect(f"file:{self.store}?mode=ro", uri=True) as con:
                (first,), = con.execute("SELECT open FROM bars WHERE code = 'sh600000' AND unit = 1 AND time > ? "
                                        "AND time <= ? ORDER BY time LIMIT 1", (DAY, now)).fetchall()
            con.close()
            self.seen.append((tl.get_current_data("sh600000", now).day_open, first))
            write = WRITES.get(len(self.seen))
            if write:
                change_store(self.watched, lambda: write_store(self.store, write))
        except Exception as e:  # kept for the test: nothing may leave a callback
            self.errors.append(repr(e))



def test_the_days_open_follows_the_store(tmp_path, monkeypatch):
    inst, store, watched = watched_store_install(tmp_path, monkeypatch)
    s = Snapshots(store, watched)
    params = backtest_text(inst, strategy_mode=3, end_time="2024-01-02 09:40:00")
    assert tl.runpy(s, strategy_text(), params) == 0
    assert not s.errors and len(s.seen) >= 9, s.errors
    opens = [store_open for _, store_open in s.seen]
    assert len(set(opens)) == 4, opens  # each write changed the day's first open
    for n, (snapshot, store_open) in enumerate(s.seen, 1):
        assert abs(snapshot - store_open) < 1e-4, (n, s.seen)
