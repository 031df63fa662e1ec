"""Shared fixtures: a temporary copy of the sample installation and the run texts."""
import contextlib
import json
import os
import shutil
import sqlite3
import subprocess
import sys
import time

import pytest


def make_install(root, store=None):
    """A fresh installation made by tools/make-install.sh (the command the README gives users): the
    sample installation with the built stand-ins and the generated bar store linked (or `store`)."""
    inst = root / "inst"
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "make-install.sh")
    subprocess.run(["bash", script, "--build", os.environ["QMX_BINARY_DIR"], str(inst)] +
                   ([str(store)] if store else []), check=True, stdout=subprocess.DEVNULL)
    return inst


@contextlib.contextmanager
def descriptor_into(fd, path):
    """The descriptor fd (1 standard output, 2 standard error: what C++ writes too) into the file
    at path while inside."""
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(fd)
    with open(path, "w") as f:
        os.dup2(f.fileno(), fd)
    try:
        yield
    finally:
        sys.stdout.flush()
        sys.stderr.flush()
        os.dup2(saved, fd)
        os.close(saved)


def stderr_into(path):
    return descriptor_into(2, path)


def result_db(inst, sid, bid):
    """The result database of backtest `bid` of strategy `sid` in installation `inst`."""
    return inst / "Users" / "db" / "backtestDB" / sid / "strategy_result" / (bid + ".db")


@pytest.fixture(scope="module")
def install(tmp_path_factory):
    return make_install(tmp_path_factory.mktemp("qmx"))


def strategy_text(strategy_id="s_py"):
    return json.dumps({"strategyId": strategy_id, "name": "测试策略"}, ensure_ascii=False)


def backtest_text(inst, **extra):
    params = {
        "install_path": str(inst),
        "env": "backtest",
        "strategy_mode": "MODE_BACKTEST",
        "start_time": "2024-01-02 09:30:00",
        "end_time": "2024-01-02 15:00:00",
        "backtest_id": "bt_py",
        "initial_cash": 1000000,
        "log_level": 2,
    }
    params.update(extra)
    return json.dumps(params, ensure_ascii=False)


def watcher_reads(path):
    """How many times the data module's store watcher has read change events, as the hook library
    marks them in `path` (DATACENTER_WATCHED): one line a read."""
    try:
        with open(path) as f:
            return sum(1 for _ in f)
    except FileNotFoundError:
        return 0


def change_store(path, change):
    """Makes `change` to the bar store, then waits until the watcher has read its events (a new line
    in `path`, DATACENTER_WATCHED set to it): from then on an engine instant sees the change."""
    before = watcher_reads(path)
    change()
    deadline = time.monotonic() + 30
    while watcher_reads(path) == before and time.monotonic() < deadline:
        time.sleep(0.001)
    assert watcher_reads(path) != before, "the store watcher read no event of the change"


def watched_store_install(tmp_path, monkeypatch):
    """A fresh installation over a private copy of the sample bar store whose watcher marks each read
    of change events in a file (DATACENTER_WATCHED, for change_store): (installation, store, that
    file)."""
    store = tmp_path / "bars.db"
    shutil.copy(os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db"), store)
    inst = make_install(tmp_path, store)
    watched = tmp_path / "watched"
    monkeypatch.setenv("DATACENTER_WATCHED", str(watched))
    return inst, store, watched


def write_store(store, sql, *args):
    """Runs one statement on the bar store and commits it, without waiting for the disk."""
    with sqlite3.connect(store) as con:
        con.execute("PRAGMA synchronous = OFF")
        con.execute(sql, args)
    con.close()


def create_bars(con, rows):
    """Creates the bar store's table `bars` on connection `con` and inserts `rows` (code, unit,
    time, open, close, low, high, volume, money, pre_close), status and open interest 0."""
    con.execute("CREATE TABLE bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL, "
                "open REAL NOT NULL, close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL, "
                "volume REAL NOT NULL, money REAL NOT NULL, pre_close REAL NOT NULL, "
                "status INTEGER NOT NULL DEFAULT 0, open_interest REAL NOT NULL DEFAULT 0, "
                "PRIMARY KEY (code, unit, time)) WITHOUT ROWID")
    con.executemany("INSERT INTO bars (code, unit, time, open, close, low, high, volume, money, pre_close) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", rows)


def minute_backtest(install, strategy, start, end, backtest_id):
    """Runs `strategy` as a minute backtest (strategy_mode 3) of installation `install` from `start`
    to `end` under the default strategy text, and checks that runpy answers 0."""
    import tactic_link as tl
    params = backtest_text(install, strategy_mode=3, start_time=start, end_time=end, backtest_id=backtest_id)
    assert tl.runpy(strategy, strategy_text(), params) == 0
