"""The run lock goes with the run, not with the process: a process that lives on after runpy (a
notebook) keeps no other process from running the same ids (one run in this process)."""
import subprocess
import sys

import tactic_link as tl
from conftest import backtest_text, make_install, result_db, strategy_text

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


FORKING = """
import os, sys
import tactic_link as tl

class Strategy(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.forked = False
    def OnBar(self, ctx, bar):
        if self.forked:
            return
        self.forked = True
        pid = os.fork()
        if pid == 0:
            sys.exit(0)  # the child's own end: the copied run is the parent's
        _, status = os.waitpid(pid, 0)
        print("child exit status", os.waitstatus_to_exitcode(status), flush=True)
    def OnStop(self, ctx):
        print("OnStop in", os.getpid(), flush=True)

print("parent", os.getpid(), flush=True)
sys.exit(tl.runpy(Strategy(), sys.argv[1], sys.argv[2]))
"""


def test_a_child_forked_in_on_bar_that_calls_sys_exit_leaves_the_run_to_the_parent(tmp_path):
    install = make_install(tmp_path)
    texts = (strategy_text(), backtest_text(install, strategy_mode=3, backtest_id="bt_fork"))
    done = subprocess.run([sys.executable, "-c", FORKING, *texts], capture_output=True, text=True, timeout=300)
    said = done.stdout[-3000:] + done.stderr[-3000:]
    assert done.returncode == 0, said
    assert "child exit status 0" in done.stdout, said
    parent = done.stdout.split("parent ", 1)[1].split()[0]
    assert done.stdout.count("OnStop in") == done.stdout.count("OnStop in " + parent) == 1, said
    assert done.stdout.count("策略运行") == done.stdout.count("策略运行完毕") == 1, said
    assert "SystemExit" not in done.stderr, said
