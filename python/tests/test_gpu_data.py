"""The columnar containers and their loaders in research mode on the sample installation: the
column addresses of the data-center stand-in read as numpy views against its plain bar answer."""
import ctypes
import datetime
import os

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
BAR_COLUMNS = ["open", "close", "low", "high", "volume", "money", "pre_close"]
BLOCK_COLUMNS = ["close", "fsl", "lzts", "ztjs", "xdjs", "dtjs", "avg_close", "zd", "zdf", "zsz", "pe", "ttm",
                 "zjlr", "szjs", "lzg_id"]
TICK_COLUMNS = (["open", "current", "high", "low", "volume", "money"]
                + [f"{s}{k}_{f}" for s in "ab" for f in "vp" for k in range(1, 6)] + ["status", "num_trades"])


def china(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp())


def view(addr, n, dtype=np.float32):
    """n elements of a column, read in place."""
    if n == 0:
        return np.zeros(0, dtype)
    return np.frombuffer((ctypes.c_char * (4 * n)).from_address(addr), dtype=dtype)


def capsule_addr(cap):
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype, get.argtypes = ctypes.c_void_p, [ctypes.py_object, ctypes.c_char_p]
    return get(cap, None)


@pytest.mark.parametrize("cls, props", [
    (tl.GPUBarData, BAR_COLUMNS + ["status", "open_interest", "time_ptr", "c_time_ptr", "times_arr", "stocks",
                                   "count", "cpu_close_ptr", "index_store"]),
    (tl.GPUBlockData, BLOCK_COLUMNS + ["count", "stocks", "time_ptr", "c_time_ptr", "cpu_close", "idx_store"]),
    (tl.GPUTickData, TICK_COLUMNS + ["stocks", "count"]),
])
def test_new_container_is_empty_and_read_only(cls, props):
    d = cls()
    assert d.max_size == 0
    for p in props:
        assert getattr(d, p) == [], p
        with pytest.raises(AttributeError):
            setattr(d, p, [])
    with pytest.raises(AttributeError):
        d.max_size = 1
    with pytest.raises(AttributeError):
        d.anything = 1
    if cls is tl.GPUBarData:
        assert d.stock_idx == {}


@pytest.fixture(scope="module")
def research(install):
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    # The stand-in never answers past the engine's clock: the windows below lie before it.
    assert tl.GetStrategyEngine().Now() >= china(2024, 1, 2)


def plain_bars(code, start, end, freq="1d", count=0):
    """The stand-in's record answer for the same window, ascending."""
    bars = tl.get_price_new(start, end, code, freq, "", count, True, False, False, 0)
    return bars[::-1] if count else bars


def test_columns_equal_the_plain_answer(research):
    codes = ["sh600519", "sh600000"]
    end = china(2023, 3, 17, 15)
    d = tl.GetCpuBarData(codes, china(2023, 3, 13), end, 0, "1d")
    assert d.stocks == codes and d.stock_idx == {"sh600519": 0, "sh600000": 1}
    assert d.status == [] and d.open_interest == [] and d.times_arr == []
    for i, code in enumerate(codes):
        want = plain_bars(code, "2023-03-13", "2023-03-17")
        n = d.count[i]
        assert n == len(want) > 0
        assert list(view(d.time_ptr[i], n, np.uint32)) == list(want["time"])
        for col in BAR_COLUMNS:
            assert list(view(getattr(d, col)[i], n)) == list(want[col]), col
        assert list(view(d.cpu_close_ptr[i], n)) == list(want["close"])
        assert capsule_addr(d.c_time_ptr[i]) == d.time_ptr[i]
    assert d.max_size == max(d.count)
    # sh600519 is suspended on 2023-03-15: four bars against five.
    assert d.count == [4, 5]
    # Editing a returned list changes nothing.
    d.close.append(1)
    d.stocks.clear()
    assert len(d.close) == 2 and d.stocks == codes


def test_count_mode_lands_on_the_count_th_last_bar(research):
    end = china(2023, 3, 17, 15)
    want = plain_bars("sh600000", "", "2023-03-17", count=3)
    cpu = tl.GetCpuBarData(["sh600000"], 12345, end, 3, "1d")
    gpu = tl.GetBarDataFromGpu(["sh600000"], "", "2023-03-17 15:00:00", 3, "1d")
    only = tl.GetBarDataFromCpu(["sh600000"], "", "2023-03-17 15:00:00", 3, "1d")
    for d in (cpu, gpu, only):
        assert d.count == [3]
        assert list(view(d.time_ptr[0], 3, np.uint32)) == list(want["time"])
        assert list(view(d.cpu_close_ptr[0], 3)) == list(want["close"])
    assert list(view(cpu.open[0], 3)) == list(want["open"])
    assert list(view(gpu.close[0], 3)) == list(want["close"])
    # Which members each loader fills.
    assert all(getattr(gpu, c) == [] for c in BAR_COLUMNS if c != "close")
    assert all(getattr(only, c) == [] for c in BAR_COLUMNS)
    assert capsule_addr(cpu.c_time_ptr[0]) == cpu.time_ptr[0]
    assert capsule_addr(gpu.c_time_ptr[0]) == gpu.time_ptr[0] + 2 * 4  # the address as answered
    assert gpu.cpu_close_ptr == only.cpu_close_ptr == cpu.cpu_close_ptr


def test_repeated_and_unknown_codes(research):
    d = tl.GetBarDataFromGpu(["sh600000", "zz999999", "sh600519", "sh600000"], "2023-03-13", "2023-03-17 15:00:00",
                             0, "1d")
    assert d.stocks == ["sh600000", "sh600519", "sh600000"]
    assert d.stock_idx == {"sh600000": 2, "sh600519": 1}
    assert d.count == [5, 4, 5] and d.close[0] == d.close[2]
    # A code the store holds but not in the window: an item with no bars and null addresses.
    for count in (0, 3):
        empty = tl.GetCpuBarData(["sh600000"], china(2021, 1, 4), china(2021, 1, 8, 15), count, "1d")
        assert empty.stocks == ["sh600000"] and empty.count == [0] and empty.max_size == 0
        assert empty.close == empty.time_ptr == empty.cpu_close_ptr == [0] and empty.c_time_ptr == [None]
    # One copy of the columns: a second load answers the same addresses.
    again = tl.GetBarDataFromGpu(["sh600000"], "2023-03-13", "2023-03-17 15:00:00", 0, "1d")
    assert again.close == d.close[:1] and again.index_store == d.index_store[:1]


def test_other_frequencies_follow_the_plain_rules(research):
    end = china(2023, 12, 29, 15)
    for freq, start in (("1w", "2023-10-09"), ("2d", "2023-12-04"), ("1M", "2023-06-01")):
        d = tl.GetCpuBarData(["sh600519"], china(*map(int, start.split("-"))), end, 0, freq)
        want = plain_bars("sh600519", start, "2023-12-29 15:00:00", freq)
        assert d.count == [len(want)] and len(want) > 0, freq
        assert list(view(d.time_ptr[0], len(want), np.uint32)) == list(want["time"]), freq
        assert list(view(d.close[0], len(want))) == list(want["close"]), freq


def test_block_statistics(research):
    end = china(2023, 3, 17, 15)
    d = tl.GetBlockData("12", china(2023, 3, 13), end, 0, "1d")
    index = plain_bars("sh000001", "2023-03-13", "2023-03-17")
    assert d.stocks == ["12"] and d.count == [len(index)] == [5] and d.max_size == 5
    assert list(view(d.time_ptr[0], 5, np.uint32)) == list(index["time"])
    cols = {c: view(getattr(d, c)[0], 5) for c in BLOCK_COLUMNS}
    assert np.all(cols["close"] > 0) and np.all(cols["szjs"] + cols["xdjs"] > 0)
    assert np.allclose(cols["zd"][1:], np.diff(cols["close"]), rtol=1e-4, atol=1e-2)
    assert d.cpu_close == [pytest.approx(float(cols["close"][0]))]
    # count mode: the last two, as the window's last two
    last = tl.GetBlockData("12", 0, end, 2, "1d")
    assert list(view(last.close[0], 2)) == list(cols["close"][3:])
    assert last.cpu_close == [float(cols["close"][3])]
    # an unknown block: no item
    assert tl.GetBlockData("zz", 0, end, 0, "1d").stocks == []


@pytest.mark.parametrize("force, bars, blocks", [
    ("0,224", "dc/bar item_size is 0", "dc/block item_size is 0"),
    ("104,224", "dc/bar item_size 104 is below 112", "dc/block item_size 104 is below 176"),
])
def test_unusable_answers(research, monkeypatch, capfd, force, bars, blocks):
    monkeypatch.setenv("DATACENTER_FORCE", force)
    for load in (tl.GetBarDataFromGpu, tl.GetBarDataFromCpu):
        with pytest.raises(RuntimeError, match=f"^{bars}$"):
            load(["sh600000"], "2023-03-13", "2023-03-17", 0, "1d")
    with pytest.raises(RuntimeError, match=f"^{blocks}$"):
        tl.GetBlockData("12", 0, china(2023, 3, 17), 0, "1d")
    capfd.readouterr()
    d = tl.GetCpuBarData(["sh600000"], 0, china(2023, 3, 17), 0, "1d")
    assert capfd.readouterr().out == bars + "\n"
    assert d.stocks == [] and d.max_size == 0


def test_cut_tail_drops_the_last_item(research, monkeypatch):
    monkeypatch.setenv("DATACENTER_FORCE", "112,216")  # the second item cut short
    d = tl.GetCpuBarData(["sh600000", "sh600519"], 0, china(2023, 3, 17), 0, "1d")
    assert d.stocks == ["sh600000"]


def test_tick_columns_equal_the_store(research, install):
    import sqlite3
    start, end = china(2024, 1, 3, 9, 24), china(2024, 1, 3, 9, 31)
    d = tl.GetTickDataFromGpu(["sz000001", "zz999999", "sh600000"], "2024-01-03 09:24:00", "2024-01-03 09:31:00")
    assert d.stocks == ["sz000001", "sh600000"]
    db = install / "Public" / "quantdata" / "hqdata" / "bars.db"
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as con:
        for i, code in enumerate(d.stocks):
            rows = con.execute(f"SELECT {', '.join(TICK_COLUMNS)} FROM ticks WHERE code = ? AND time >= ? AND "
                               "time <= ? ORDER BY time", (code, start * 1000, end * 1000)).fetchall()
            assert d.count[i] == len(rows) == 141
            for k, col in enumerate(TICK_COLUMNS):
                got = view(getattr(d, col)[i], len(rows))
                assert list(got) == [np.float32(r[k]) for r in rows], col
    assert d.max_size == 141
