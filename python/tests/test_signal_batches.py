"""The signal-driven batches inside a backtest's OnInit, against the trade-matching stand-in,
which records every request (FILLWORKS_RECORD): the items of deal_singal_cpu, the 134-byte items
of TradeOrderBat3 with the arrays they point to, orderBarSignal through the batch backtest, and
the calls refused before anything is sent."""
import os
import sqlite3

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text
from test_batch_order import STRATEGY_SQL, rows

B = "bt_signals"
CODES = ["sh600000", "sz000001"]
DAYS = ["2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"]
DAY = 1704124800000  # 2024-01-02 00:00 China time, ms


class Signals(tl.IStrategy):
    def __init__(self, tmp):
        super().__init__()
        self.tmp = tmp
        self.seen = {}

    def OnInit(self, ctx):
        seen = self.seen
        seen["tmp"] = str(self.tmp)
        bars = tl.GetBarDataFromGpu(CODES, DAYS[0], DAYS[-1] + " 15:00:00", 0, "1d")
        seen["max_size"] = bars.max_size
        seen["cpu"] = tl.deal_singal_cpu(20240102, 20240103, [DAY + 36000000, DAY + 86400000], ["sh600000", "sz000001"],
                                         [2, 1], [], "s_sig", B, "1")
        signals = [0.0] * (len(CODES) * bars.max_size)
        signals[1] = 1.0
        tl.TradeOrderBat3(bars, signals, B)
        db = self.tmp / "signals.db"
        with open(STRATEGY_SQL, encoding="utf-8") as f, sqlite3.connect(db) as c:
            c.executescript(f.read())
        # Step 2 over 5 bars: 3 steps each (bars 1, 3, 4); one name block, then the signals.
        d = 3
        matrix = np.zeros(2 * len(CODES) * d, dtype=np.float32)
        signal_block = matrix[len(CODES) * d:]
        signal_block[0] = 1  # sh600000 buys at bar 1 (filled at the next step's bar, 3)
        signal_block[1] = 2  # and sells at bar 3 (filled at bar 4)
        names = ["ma"]
        opts = {"db_path": str(db), "start": DAYS[0], "end": DAYS[-1], "backtest_id": B, "order_qty": "100"}
        tl.orderBarSignal(bars, matrix, 2, names, opts)
        seen["names"] = names
        seen["rows"] = rows(str(db))
        errors = {}
        for name, call in (("step 0", lambda: tl.orderBarSignal(bars, matrix, 0, names, opts)),
                           ("short matrix", lambda: tl.orderBarSignal(bars, matrix[:5], 2, names, opts)),
                           ("failed day query", lambda: tl.deal_singal_cpu(20240105, 20240102, [], [], [], [],
                                                                           "s", B, "1")),
                           ("uneven lists", lambda: tl.deal_singal_cpu(20240102, 20240103, [DAY], [], [1], [],
                                                                       "s", B, "1")),
                           ("short signals", lambda: tl.deal_single(20240102, 20240103, "day", [0], bars, [1.0],
                                                                    "s", B, "1"))):
            try:
                call()
                errors[name] = None
            except Exception as e:  # kept for the tests
                errors[name] = type(e).__name__
        seen["errors"] = errors
        # A backtest id or a database path holding a NUL byte: cut there, they would be others.
        nul = []
        for call in (lambda: tl.TradeOrderBat3(bars, signals, B + "\0x"),
                     lambda: tl.SetCPartDb(str(self.tmp / "cut.db\0.x"))):
            try:
                call()
                nul.append(None)
            except Exception as e:  # kept for the tests
                nul.append(f"{type(e).__name__}: {e}")
        seen["nul"] = nul


@pytest.fixture(scope="module")
def run(install, tmp_path_factory):
    tmp = tmp_path_factory.mktemp("signals")
    record = tmp / "fillworks.txt"
    os.environ["FILLWORKS_RECORD"] = str(record)
    try:
        s = Signals(tmp)
        assert tl.runpy(s, strategy_text(), backtest_text(install, strategy_mode=3, backtest_id=B,
                                                          start_time="2024-01-09 09:30:00",
                                                          end_time="2024-01-09 15:00:00")) == 0
    finally:
        del os.environ["FILLWORKS_RECORD"]
    lines = record.read_text().splitlines() if record.exists() else []
    return s.seen, lines


def sent(lines, func):
    return [line for line in lines if line.split(" ", 1)[0] == func]


def test_without_an_engine_nothing_is_sent():
    with pytest.raises(RuntimeError, match="trade API"):
        tl.deal_singal_cpu(20240102, 20240103, [], [], [], [], "s", B, "1")


def test_deal_cpu_sends_orders_and_day_markers(run):
    seen, lines = run
    assert seen["cpu"] == 4
    bat = sent(lines, "TradeOrderBat")
    assert len(bat) == 1 and "size=1204 item=301" in bat[0]
    data = bytes.fromhex(bat[0].rsplit(" ", 1)[1])
    items = [data[i:i + 301] for i in range(0, len(data), 301)]
    text = lambda item, at, width: item[at:at + width].split(b"\0")[0].decode()
    assert [(text(i, 0, 17), text(i, 266, 17), text(i, 231, 9)) for i in items] == [
        (str(DAY + 36000000), "sh600000", "1"), (str(DAY + 54000000), "", ""),
        (str(DAY + 86400000 + 54000000), "sz000001", "0"), (str(DAY + 86400000 + 54000000), "", "")]
    assert {text(i, 214, 17) for i in items} == {"200"}


def test_trade_order_bat3_sends_short_items_pointing_at_the_rows(run):
    seen, lines = run
    bat3 = [line for line in sent(lines, "TradeOrderBat3") if "item=134" in line]
    assert len(bat3) == 1
    arrays = sent(lines, "TradeOrderBat3.arrays")
    assert len(arrays) == 2
    assert "signals=0,1,0,0,0" in arrays[0] and "signals=0,0,0,0,0" in arrays[1]
    assert " times= " in arrays[0] and arrays[0].endswith("days=")


def test_order_bar_signal_runs_the_sampled_steps(run):
    seen, _ = run
    got = seen["rows"]["qmx_entrust"]
    assert [(r["instrument_id"], r["direction"]) for r in got] == [("sh600000", "1"), ("sh600000", "2")]
    # Each row at the bar it filled at: the buy at bar 3 (2024-01-05), the sale at bar 4 (01-08).
    assert [r["insert_date"] for r in got] == [str(1704384000) + "000", str(1704643200) + "000"]
    assert len(seen["rows"]["qmx_backtest_profit_detail"]) == 5
    assert seen["names"] == ["ma"]


def test_bad_calls_raise_before_sending(run):
    seen, lines = run
    assert seen["errors"] == {"step 0": "ValueError", "short matrix": "ValueError",
                              "failed day query": "RuntimeError", "uneven lists": "ValueError",
                              "short signals": "ValueError"}
    assert len(sent(lines, "TradeOrderBat")) == 1
    assert len([line for line in sent(lines, "TradeOrderBat3") if "item=402" in line]) == 1


def test_texts_holding_a_nul_are_refused_before_anything_is_sent_or_made(run):
    seen, lines = run
    tail = '" holds a NUL byte, which would cut the text there'
    assert seen["nul"] == ['ValueError: TradeOrderBat3: argument 3 "' + B + '\\0x' + tail,
                           'ValueError: SetCPartDb: argument 1 "' + seen["tmp"] + '/cut.db\\0.x' + tail]
    assert len([line for line in sent(lines, "TradeOrderBat3") if "item=134" in line]) == 1
    assert not os.path.exists(os.path.join(seen["tmp"], "cut.db"))


def test_signal_database_refusals(tmp_path):
    with pytest.raises(RuntimeError, match="^Can't open database: " + str(tmp_path) + "/none/x.db$"):
        tl.SetCPartDb(str(tmp_path / "none" / "x.db"))
    names = ["ma"]
    with pytest.raises(ValueError):
        tl.RecordIndAndSignal(tl.GPUBarData(), np.zeros(1, dtype=np.float32), 0, names, {})
    assert names == ["ma"]
