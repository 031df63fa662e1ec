"""get_ticks and GetCallAuction against the data-center stand-in's tick store, with the requests
as the stand-in records them and answers it is made to force. Research mode: the engine's clock
is the wall clock, after every stored tick."""
import datetime
import math
import os
import sqlite3
import struct

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
TICK = struct.Struct("<Q6f20fif")  # DCTickAns, 120 bytes
FIELDS = ["time", "open", "current", "high", "low", "volume", "money"] + [
    "%s%d_%s" % (side, k, f) for side in "ab" for f in "vp" for k in range(1, 6)] + ["status", "num_trades"]


def ms(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp() * 1000)


def store_ticks(install, code, first, last):
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        return con.execute("SELECT %s FROM ticks WHERE code = ? AND time >= ? AND time <= ? ORDER BY time"
                           % ", ".join(FIELDS), (code, first, last)).fetchall()


def same(rec, row):
    assert rec["time"] == row[0]
    for name, value in zip(FIELDS[1:], row[1:]):
        assert rec[name] == np.float32(value) or rec[name] == value, name


@pytest.fixture
def record(tmp_path, monkeypatch):
    """The stand-in's request lines of this test: (function, item size, body bytes)."""
    path = tmp_path / "requests.txt"
    monkeypatch.setenv("DATACENTER_RECORD", str(path))

    def lines():
        out = []
        for line in path.read_text().splitlines() if path.exists() else []:
            fields = dict(f.split("=", 1) for f in line.split(" ")[1:])
            out.append((line.split(" ")[0], int(fields["item"]), bytes.fromhex(fields["data"])))
        return out
    return lines


def force(monkeypatch, ticks, func=None, item=120, size=None):
    body = b"".join(TICK.pack(*t) for t in ticks)
    monkeypatch.setenv("DATACENTER_FORCE", "%d,%d%s" % (item, len(body) if size is None else size,
                                                        "," + body.hex() if body else ""))
    if func:
        monkeypatch.setenv("DATACENTER_FORCE_FUNC", func)


def tick(t, open_=10.0, current=10.0):
    return (t, open_, current, 11.0, 9.0, 100.0, 1000.0) + tuple(range(20)) + (-1, 7.0)


def test_before_any_run_the_answers_are_empty():
    assert tl.get_ticks("sh600000", "2024-01-02", "2024-01-03", 0, False).shape == (0,)
    assert tl.GetCallAuction(["sh600000"], "2024-01-02", "2024-01-02") == {}
    with pytest.raises(TypeError):
        tl.get_ticks(None, "", "", 0, False)
    with pytest.raises(TypeError):
        tl.GetCallAuction(["sh600000", None], "", "")


def test_get_ticks_answers_the_stored_ticks(install, record):
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    first, last = ms(2024, 1, 2, 9, 30), ms(2024, 1, 2, 9, 31)
    got = tl.get_ticks("sh600519", "2024-01-02 09:30:00", "2024-01-02 09:31:00", 0, False)
    rows = store_ticks(install, "sh600519", first, last)
    assert got.dtype.itemsize == 120 and got.ndim == 1 and len(got) == len(rows) == 21
    for rec, row in zip(got, rows):
        same(rec, row)
    newest = tl.get_ticks("sh600519", "2024-01-02 09:30:00", "2024-01-02 09:31:00", 3, True)
    assert list(newest["time"]) == [r[0] for r in rows[-3:]]  # the last three, ascending
    # The requests: window in ms under any zone, count, skip, length and the code in 9 bytes.
    assert tl.get_ticks("sh600519.XSHG", "2024-01-02 10:00:00", "2024-01-02 09:00:00", -1, True).shape == (0,)
    assert tl.get_ticks("", "", "", 0, False).shape == (0,)
    sent = record()
    assert [(f, item) for f, item, _ in sent] == [("dc/tick", 41)] * 4
    assert sent[0][2] == struct.pack("<QQQII9s", first, last, 0, 0, 8, b"sh600519")
    assert sent[1][2] == struct.pack("<QQQII9s", first, last, 1, 3, 8, b"sh600519")
    # A longer code: its whole length, its first 8 bytes; start after end is sent as it is.
    assert sent[2][2] == struct.pack("<QQQII9s", ms(2024, 1, 2, 10), ms(2024, 1, 2, 9), 1, 0xFFFFFFFF, 13,
                                     b"sh600519")
    assert sent[3][2] == bytes(41)
    with pytest.raises(ValueError):
        tl.get_ticks("sh600519", "2024-13-45", "", 0, False)


@pytest.mark.parametrize("item, size, n", [
    (120, None, 2),   # two forced ticks
    (40, None, 0),    # data present, another item size
    (0, None, 0),
    (120, 0, 0),      # no data
    (120, 250, 2),    # a partial third record is not read
])
def test_get_ticks_uses_only_answers_of_tick_records(install, monkeypatch, item, size, n):
    ticks = [tick(ms(2024, 1, 2, 9, 30), current=10.5), tick(2**64 - 1, open_=float("nan"))]
    force(monkeypatch, ticks, func="dc/tick", item=item, size=size)
    got = tl.get_ticks("sh600000", "2024-01-02", "2024-01-03", 0, False)
    assert len(got) == n
    if n:
        assert got[0]["current"] == 10.5 and got[0]["status"] == -1 and got[0]["b5_p"] == 19
        assert got[1]["time"] == -1 and math.isnan(got[1]["open"])


def test_call_auction_from_the_store(install, record):
    got = tl.GetCallAuction(["sz000858", "sh600000", "zz999999", "sz000001", "sh600000"], "2024-01-02 14:00:00",
                            "2024-01-04")
    assert list(got) == ["sh600000", "sz000001", "sz000858"]  # byte order, no entry without ticks
    days = [ms(2024, 1, d) for d in (2, 3, 4)]
    at = {"sh600000": [d + 33900000 for d in days],                        # the match tick
          "sz000001": [days[0] + 33900000, days[1] + 33909000, days[2] + 33900000],  # open published late
          "sz000858": [days[0] + 33900000, days[1] + 33900000, days[2] + 34200000]}  # open 0 all window
    for code, times in at.items():
        assert list(got[code]["time"]) == times, code
        for rec in got[code]:
            same(rec, store_ticks(install, code, int(rec["time"]), int(rec["time"]))[0])
    assert got["sz000858"][2]["open"] == 0 and got["sz000001"][1]["open"] > 0
    sent = record()
    assert [f for f, _, _ in sent] == ["datacenter/tick"] * 5
    assert sent[0][2] == struct.pack("<QQQII9s", days[0], days[2] + 86400000, 1, 0, 0, b"sz000858")
    # Empty texts: from the day before 1970 in China (a negative start) to its end.
    assert tl.GetCallAuction(["sh600000"], "", "") == {}
    assert record()[-1][2] == struct.pack("<qQQII9s", -28800000, 57600000, 1, 0, 0, b"sh600000")


def test_call_auction_selects_one_tick_a_day(install, monkeypatch):
    d1, d2, d3, d4, d5 = (ms(2024, 1, d) for d in (8, 9, 10, 11, 12))
    w = 33900000  # 09:25:00.000
    ticks = [
        tick(d1 + w - 1, open_=9.0),              # 09:24:59.999: before the window
        tick(d1 + w, open_=0.0),
        tick(d1 + w + 60000, open_=10.5),          # the first open: taken
        tick(d1 + w + 120000, open_=10.6),
        tick(d2 + w, open_=0.0),
        tick(d2 + w + 299000, open_=0.0),          # the last of the window: taken
        tick(d2 + w + 300001, open_=5.0),          # 09:30:00.001: outside
        tick(d3 + w + 300001, open_=1.0),          # no tick in the window: nothing
        tick(d4 + w + 30000, open_=float("nan")),  # NaN counts as an open
        tick(d5 + w + 60000, open_=0.0),
        tick(d5 + w + 300000, open_=0.0),          # 09:30:00.000, the answer's last day
    ]
    force(monkeypatch, ticks, func="datacenter/tick")
    got = tl.GetCallAuction(["sh600000", "sz000001"], "2024-01-08", "2024-01-12")
    assert list(got) == ["sh600000", "sz000001"]
    assert list(got["sh600000"]["time"]) == [d1 + w + 60000, d2 + w + 299000, d4 + w + 30000, d5 + w + 300000]
    # Unusable answers: no entry.
    for item, size in ((40, None), (120, 0)):
        force(monkeypatch, ticks, func="datacenter/tick", item=item, size=size)
        assert tl.GetCallAuction(["sh600000"], "2024-01-08", "2024-01-12") == {}
