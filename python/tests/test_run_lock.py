"""The run lock goes with the run, not with the process: a process that lives on after runpy (a
notebook) keeps no other process from running the same ids (one run in this process)."""
import subprocess
import sys

import tactic_link as tl
from conftest import backtest_text, result_db, strategy_text

CHILD = """
import sys
import tactic_link as tl

class Strategy(tl.IStrategy):
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

sys.exit(tl.runpy(Strategy(), sys.argv[1], sys.argv[2]))
"""


class Strategy(tl.IStrategy):
    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")


def test_a_process_that_lives_on_after_runpy_does_not_block_the_next(install):
    texts = (strategy_text(), backtest_text(install, strategy_mode=3))
    assert tl.runpy(Strategy(), *texts) == 0
    # This process lives on; its lock file names no holder any more.
    lock = result_db(install, "s_py", "bt_py").with_suffix(".db.lock")
    assert lock.read_bytes() == b""
    child = subprocess.run([sys.executable, "-c", CHILD, *texts], capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr
    assert "另一个运行正在使用" not in child.stderr
