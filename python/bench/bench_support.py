"""What the Python benchmarks share: a fresh installation in research mode (`make_install` and
`start_research`, from the Python tests' conftest.py) and a generated bar store in place of the
installation's own (`replace_store`, with the store's table as the data-center stand-in reads it).
For the benchmark's own thread; a failure raises, except a research mode that does not start, which
`start_research` reports."""
import os
import sqlite3
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import tactic_link as tl  # noqa: E402
from bars_from_csv import SCHEMA  # noqa: E402 (the bars table)
from conftest import backtest_text, make_install, strategy_text  # noqa: E402,F401 (make_install: for the scripts)


def replace_store(inst, fill):
    """Replaces the bar store of installation `inst` by a new one holding the empty bars table,
    calls fill(con) to write its rows through the open connection, commits and closes; answers the
    store's path."""
    store = inst / "Public" / "quantdata" / "hqdata" / "bars.db"
    store.unlink()
    con = sqlite3.connect(store)
    con.execute(SCHEMA)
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
