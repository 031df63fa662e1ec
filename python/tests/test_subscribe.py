"""SdkSubscribe: the request it sends, the one push the data-center stand-in makes on the calling
thread in a backtest (OnTick inside the call, before it returns), nothing after the clock, and a
push dropped in research mode. One run per process: research mode follows the backtest."""
import datetime
import sqlite3
import threading

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
URI = b"\x1a\x0csdk/HQNotify"  # field 3, 12 bytes


def ms(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp() * 1000)


def secs(*codes):
    return b"".join(b"\x0a" + bytes([len(c)]) + c.encode() for c in codes)


@pytest.fixture(scope="module")
def record(tmp_path_factory):
    path = tmp_path_factory.mktemp("rec") / "requests.txt"
    mp = pytest.MonkeyPatch()
    mp.setenv("DATACENTER_RECORD", str(path))

    def lines():
        out = []
        for line in path.read_text().splitlines() if path.exists() else []:
            fields = dict(f.split("=", 1) for f in line.split(" ")[1:])
            out.append((line.split(" ")[0], int(fields["type"]), int(fields["item"]), fields["params"],
                        bytes.fromhex(fields["data"])))
        path.write_text("")
        return out
    yield lines
    mp.undo()


class Subscriber(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.ticks = []    # (thread, code, time, current) of every OnTick
        self.during = None  # OnTick calls seen when SdkSubscribe returned, and Now
        self.latest = None
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        if self.during is not None:
            return
        now = tl.GetStrategyEngine().Now()
        assert tl.SdkSubscribe(["sh600000", "zz999999", "sh600000"], "any text") is None
        self.during = (len(self.ticks), now, threading.get_ident())
        self.latest = tl.get_ticks("sh600000", "2024-01-02", "2024-01-03", 2, False)

    def OnTick(self, ctx, tick):
        self.ticks.append((threading.get_ident(), tick.code, tick.time, tick.current))

    def OnError(self, ctx, code, text):
        self.errors.append((code, text))


def test_before_any_run_nothing_is_sent(record):
    assert tl.SdkSubscribe(["sh600000"], "") is None
    assert record() == []


RUN = {}


def test_subscribe_in_on_bar_pushes_once_on_that_thread(install, record):
    s = RUN["strategy"] = Subscriber()
    assert tl.runpy(s, strategy_text(), backtest_text(install, strategy_mode=3)) == 0
    assert s.during is not None, s.errors
    seen, now, thread = s.during
    assert seen == 2 and len(s.ticks) == 2  # at once, once per code as listed, no later pushes
    for t in s.ticks:
        assert t[:3] == (thread, "sh600000", now * 1000)
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        current = con.execute("SELECT current FROM ticks WHERE code = 'sh600000' AND time = ?",
                              (now * 1000,)).fetchone()[0]
    assert s.ticks[0][3] == pytest.approx(current)
    # Ticks asked in OnBar end at the clock.
    assert list(s.latest["time"]) == [now * 1000 - 3000, now * 1000]
    sent = [r for r in record() if r[0] in ("dc/subscribe", ">sdk/HQNotify")]
    assert sent[0] == ("dc/subscribe", 1, 1, "", secs("sh600000", "zz999999", "sh600000") + URI)
    pushes = sent[1:]
    assert [(f, p, len(d)) for f, _, _, p, d in pushes] == [(">sdk/HQNotify", "@Securities=sh600000", 120)] * 2


def test_research_mode_drops_the_push(install, record):
    ticks = len(RUN["strategy"].ticks)
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    assert tl.SdkSubscribe([], "") is None
    assert tl.SdkSubscribe(["sz000001"], "") is None
    sent = record()
    # An empty list sends only the uri (14 bytes). The clock stays at the backtest's end, where
    # sz000001 has a tick: it is pushed, and the engine drops it (no strategy runs).
    assert [(f, d) for f, _, _, _, d in sent] == [
        ("dc/subscribe", URI), ("dc/subscribe", secs("sz000001") + URI), (">sdk/HQNotify", sent[2][4])]
    assert len(URI) == 14 and len(sent[2][4]) == 120
    assert len(RUN["strategy"].ticks) == ticks
