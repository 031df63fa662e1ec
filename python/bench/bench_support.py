"""What the Python benchmarks share: a fresh installation in research mode (`make_install` and
`start_research`, from the Python tests' conftest.py) and a generated bar store in place of the
installation's own (`replace_store`, with the store's table as the data-center stand-in reads it).
For the benchmark's own thread; a failure raises, except a research mode that does not start, which
`start_research` reports."""
import os
import sqlite3
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import tactic_link as tl  # noqa: E402
from conftest import backtest_text, make_install, strategy_text  # noqa: E402,F401 (make_install: for the scripts)

BARS_TABLE = ("CREATE TABLE bars (code TEXT NOT NULL, unit INTEGER NOT NULL, time INTEGER NOT NULL, "
              "open REAL NOT NULL, close REAL NOT NULL, low REAL NOT NULL, high REAL NOT NULL, "
              "volume REAL NOT NULL, money REAL NOT NULL, pre_close REAL NOT NULL, "
              "status INTEGER NOT NULL DEFAULT 0, open_interest REAL NOT NULL DEFAULT 0, "
              "PRIMARY KEY (code, unit, time)) WITHOUT ROWID")


def replace_store(inst, fill):
    """Replaces the bar store of installation `inst` by a new one holding the empty bars table,
    calls fill(con) to write its rows through the open connection, commits and closes; answers the
    store's path."""
    store = inst / "Public" / "quantdata" / "hqdata" / "bars.db"
    store.unlink()
    con = sqlite3.connect(store)
    con.execute(BARS_TABLE)
    fill(con)
    con.commit()
    con.close()
    return store


def start_research(inst):
    """Starts research mode on installation `inst`; False, after printing so, when it does not."""
    if tl.InitResearchMode(strategy_text(), backtest_text(inst)) is None:
        print("research mode did not start")
        return False
    return True
