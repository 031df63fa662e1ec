"""IPCClient from Python against the local pipe service: an absent pipe, a blocking call, an
asynchronous call whose Python notify object completes on the client's own thread, and a client
dropped while that notify runs."""
import os
import subprocess
import sys
import threading
import time

import pytest

import tactic_link as tl


@pytest.fixture(scope="module")
def service():
    name = "pytest_%d_%d" % (os.getpid(), int(time.time() * 1000) % 100000)
    proc = subprocess.Popen([os.environ["QMX_PIPE_SERVICE"], "--name", name])
    yield name
    proc.terminate()
    proc.wait(10)


def connect(name):
    client = tl.IPCClient()
    end = time.monotonic() + 10
    while client.Init(name, False) != 0:
        assert time.monotonic() < end, "pipe service did not come up"
        time.sleep(0.05)
    return client


def test_absent_pipe():
    assert tl.IPCClient().Init("no_such_pipe_%d" % os.getpid(), False) == -1


def test_blocking_call_answers_and_the_answer_is_released(service):
    client = connect(service)
    request = tl.create_ipc_msg()
    request.SetData("hello", 5, 1, True)
    answer = client.InvokeSync("test/echo", request)
    assert answer.ErrNO() == 200 and answer.Data() == "hello" and answer.Size() == 5
    answer.Release()
    missing = client.InvokeSync("test/none", request)
    assert missing.ErrNO() == 404
    missing.Release()
    request.Release()
    client.Exit()


def test_python_notify_runs_on_the_clients_thread(service):
    client = connect(service)
    done = threading.Event()

    class Notify(tl.IRPCNotify):
        def Notify(self, ctx, request, answer):
            self.result = (answer.ErrNO(), answer.Data(), threading.get_ident())
            done.set()

    notify = Notify()
    request = tl.create_ipc_msg()
    request.SetData("async", 5, 1, True)
    client.Invoke("test/echo", request, notify)
    assert done.wait(10)
    assert notify.result[:2] == (200, "async")
    assert notify.result[2] != threading.get_ident()
    request.Release()
    client.Exit()


# The client dropped by Python while its thread waits for the interpreter lock to finish a notify:
# dropping the last count joins that thread, so it happens with the lock let go. In a child process
# under a generous timeout that only guards against a hang.
DROP_WHILE_NOTIFYING = """
import sys, threading, time
sys.path.insert(0, sys.argv[2])
import tactic_link as tl
from test_ipcclient import connect
client = connect(sys.argv[1])
started = threading.Event()
class Slow(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        started.set()
        time.sleep(0.3)  # the lock released; taken back while the client is being dropped
notify = Slow()
request = tl.create_ipc_msg()
request.SetData("x", 1, 1, True)
client.Invoke("test/echo", request, notify)
assert started.wait(10)
del client
print("client dropped", flush=True)
"""


def test_a_client_dropped_while_its_notify_runs_goes(service):
    r = subprocess.run([sys.executable, "-c", DROP_WHILE_NOTIFYING, service, os.path.dirname(os.path.abspath(__file__))],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0 and "client dropped" in r.stdout, r.stdout[-1000:] + r.stderr[-1000:]


# A script that leaves by sys.exit(3) while the answers of 100 asynchronous calls arrive 0-500 ms
# later, its client and notify still globals: the exit stops the client's thread before the
# loggers it writes answers to are torn down, and the process ends with the script's status.
EXIT_WHILE_ANSWERING = """
import random, sys
sys.path.insert(0, sys.argv[2])
import tactic_link as tl
from test_ipcclient import connect
client = connect(sys.argv[1])
class Quiet(tl.IRPCNotify):
    def Notify(self, ctx, request, answer):
        pass
notify = Quiet()
request = tl.create_ipc_msg()
request.SetData("x", 1, 1, True)
for _ in range(100):
    client.Invoke("test/delay?ms=%d" % random.randint(0, 500), request, notify)
sys.exit(3)
"""

# Exits in a row beside busy loops (the fault showed under load): a few in CI, more by hand
# (QMX_EXIT_RUNS=100).
EXIT_RUNS = int(os.environ.get("QMX_EXIT_RUNS", "4"))


def test_an_exit_while_answers_arrive_ends_with_the_scripts_status(service):
    busy = [subprocess.Popen([sys.executable, "-c", "import time\nend = time.time() + 120\nwhile time.time() < end: pass"])
            for _ in range(2)]
    try:
        for _ in range(EXIT_RUNS):
            r = subprocess.run([sys.executable, "-c", EXIT_WHILE_ANSWERING, service,
                                os.path.dirname(os.path.abspath(__file__))], capture_output=True, text=True, timeout=60)
            assert r.returncode == 3, r.stdout[-1000:] + r.stderr[-1000:]
    finally:
        for p in busy:
            p.kill()
            p.wait()
