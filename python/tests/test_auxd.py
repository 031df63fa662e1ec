"""The extended-data functions against the "qmxAuxd" stand-in of the sample installation, in
research mode. One process: the engine is made once, after the cases without one."""
import ctypes
import datetime
import gc

import numpy as np
import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

TURNOVER = [{"name": "day", "type": "<i8"}, {"name": "turnover", "type": "<f4"}]
FLOW = [{"name": "bucket", "type": "<i8"}, {"name": "inflow", "type": "<f4"}]
CHINA = datetime.timezone(datetime.timedelta(hours=8))


def day_ms(y, m, d):
    return int(datetime.datetime(y, m, d, tzinfo=CHINA).timestamp()) * 1000


JAN2, JAN3 = day_ms(2024, 1, 2), day_ms(2024, 1, 3)


def attr(category="sample", name="turnover", remark=""):
    a = tl.ExDataAttr()
    a.category, a.name, a.remark = category, name, remark
    return a


def test_without_an_engine_and_argument_checks():
    assert tl.GetStrategyEngine() is None
    assert tl.addAuxdData(attr(), tl.AddDataReq(), 0, 0, 0, 0, [], [], True) == b"qmxAuxd/addExData invoke failed"
    calls = [
        lambda: tl.getAuxdAttrInfo(attr()),
        lambda: tl.getAuxdSymbols(attr()),
        lambda: tl.getAuxdContent("sh600000", attr(), 0, 0),
        lambda: tl.getAuxdContents(["sh600000"], attr(), 0, 0, TURNOVER),
        lambda: tl.getAuxdContentsSpot(1, attr(), 0, 0, FLOW, "sh000300"),
    ]
    for call in calls:
        with pytest.raises(RuntimeError):
            call()
    assert tl.getAuxdContents([], attr(), 0, 0, TURNOVER) == {}  # nothing to send

    # Adds and field lists that cannot be sent, results without a head: ValueError.
    bad = [
        lambda: tl.addAuxdData(attr("c" * 25), tl.AddDataReq(), 0, 0, 0, 0, [], [], True),
        lambda: tl.addAuxdData(attr(), tl.AddDataReq(), b"12345", 6, 0, 0, [], [], True),
        lambda: tl.addAuxdData(attr(), tl.AddDataReq(), memoryview(b"123456")[::2], 3, 0, 0, [], [], True),
        lambda: tl.addAuxdData(attr(), tl.AddDataReq(), 12345678, 1, 0, 0, [], [], True),
        lambda: tl.getAuxdContentsSpot(1, attr(), 0, 0, [], "sh000300"),
        lambda: tl.ExDataResult(None),
        lambda: tl.ExDataResult(tl.RPCMessage()),
    ]
    for call in bad:
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError):
        tl.getAuxdContents(["a"], attr(), 0, 0, [{"name": "x", "type": "not a numpy type"}])


def test_classes_hold_their_fields():
    a = tl.ExDataAttr()
    assert (a.lab_id, a.category, a.name, a.data_type, a.store_type, a.period_type, a.start_time,
            a.end_time, a.remark) == (0, "", "", 0, 0, 0, 0, 0, "")
    a.category = "x" * 24  # fills the field exactly
    a.end_time = 2**64 - 1
    assert a.category == "x" * 24 and a.end_time == 2**64 - 1
    # A text cut at a NUL byte in its field would name another set: refused, the field as it was.
    for field in ("category", "name"):
        with pytest.raises(ValueError, match="ExDataAttr.%s: argument 1 .* holds a NUL byte" % field):
            setattr(a, field, "x\0y")
    assert (a.category, a.name) == ("x" * 24, "")
    r = tl.AddDataReq()
    assert (r.name_st, r.add_step) == ("", 0)
    with pytest.raises(TypeError):
        r.add_step = -1


@pytest.fixture(scope="module")
def ctx(install):
    return tl.InitResearchMode(strategy_text(), backtest_text(install))


def test_sample_sets(ctx):
    for call in (lambda: tl.getAuxdAttrInfo(attr(name="n" * 25)), lambda: tl.getAuxdContent("c" * 20, attr(), 0, 0)):
        with pytest.raises(ValueError):
            call()
    assert "换手率" in tl.getAuxdAttrInfo(attr())
    codes = tl.getAuxdSymbols(attr())
    assert len(codes) == 12 and codes == sorted(codes) and "sh600000" in codes
    assert tl.getAuxdAttrInfo(attr(name="nosuch")) == "" and tl.getAuxdSymbols(attr(name="nosuch")) == []

    got = tl.getAuxdContents(["sz000001", "nosuch", "sh600000"], attr(), 0, 0, TURNOVER)
    assert list(got) == ["nosuch", "sh600000", "sz000001"]  # ascending, not list order
    assert got["nosuch"].dtype == np.float64 and got["nosuch"].shape == (0,)
    rec = got["sh600000"]
    assert rec.dtype.itemsize == 12 and [rec.dtype.fields[n][1] for n in ("day", "turnover")] == [0, 8]
    assert rec.shape == (242,) and rec["day"][0] == JAN2 and rec.flags.writeable
    assert np.all(np.diff(rec["day"]) > 0)

    assert tl.getAuxdContents(["sh600000"], attr(), JAN2, JAN3, TURNOVER)["sh600000"]["day"].tolist() == [JAN2, JAN3]
    empty = tl.getAuxdContents(["sh600000"], attr(), JAN2 + 1, JAN2 + 2, TURNOVER)["sh600000"]
    assert empty.shape == (0,) and empty.dtype.itemsize == 12

    with pytest.raises(ValueError, match=r"sh600000.*12.*13"):
        tl.getAuxdContents(["sh600000"], attr(), 0, 0, TURNOVER + [{"name": "x", "type": "u1"}])

    spot = tl.getAuxdContentsSpot(2**64 - 1, attr(name="intraday_flow"), JAN2, JAN3, FLOW, "sh000300")
    assert list(spot) == [2**64 - 1]
    flow = spot[2**64 - 1]
    assert flow.shape == (6,)
    hours = [(t - d) // 3600000 for t, d in zip(flow["bucket"], [JAN2] * 3 + [JAN3] * 3)]
    assert hours == [10, 11, 15, 10, 11, 15]  # item order, records in item order
    # An item of 16 bytes: 0 records (the record type larger than what follows the head).
    wide = FLOW + [{"name": "pad", "type": "V40"}]
    assert tl.getAuxdContentsSpot(1, attr(name="intraday_flow"), JAN2, JAN2, wide, "sh000300")[1].shape == (0,)
    assert tl.getAuxdContentsSpot(1, attr(name="nosuch"), 0, 0, FLOW, "sh000300") == {}


def test_results_keep_their_answer_and_adds_round_trip(ctx, capfd):
    res = tl.getAuxdContent("sh600000", attr(), JAN2, JAN3)
    assert isinstance(res, tl.ExDataResult) and (res.count, res.item_size) == (2, 12) and res.p_data != 0
    assert tl.getAuxdContent("nosuch", attr(), 0, 0) is None
    gc.collect()
    first = ctypes.string_at(res.p_data, 24)
    assert int.from_bytes(first[:8], "little", signed=True) == JAN2

    # Raw bytes, then the payload of a live result by address, come back as added.
    records = np.zeros(2, dtype=[("day", "<i8"), ("turnover", "<f4")])
    records["day"], records["turnover"] = [JAN2, JAN3], [1.5, 2.5]
    mine = attr("user", "mine", "自定义")
    assert tl.addAuxdData(mine, tl.AddDataReq(), records.tobytes(), 24, 12, 2, ["zz1", "aa2"], ["x"], True) == b""
    assert tl.getAuxdSymbols(mine) == ["aa2", "zz1"]
    assert tl.getAuxdAttrInfo(mine) == "自定义"
    back = tl.getAuxdContents(["zz1"], mine, 0, 0, TURNOVER)["zz1"]
    assert back.tobytes() == records.tobytes()

    copy = attr("user", "copy")
    assert tl.addAuxdData(copy, tl.AddDataReq(), res.p_data, 24, 12, 2, ["c"], [], True) == b""
    assert tl.getAuxdContents(["c"], copy, 0, 0, TURNOVER)["c"].tobytes() == first
    with pytest.raises(ValueError):  # one byte past the payload
        tl.addAuxdData(copy, tl.AddDataReq(), res.p_data + 1, 24, 12, 2, ["c"], [], True)
    payload, res.p_data = res.p_data, 0  # the writable number does not steer the check
    assert tl.addAuxdData(copy, tl.AddDataReq(), payload + 12, 12, 12, 1, ["d"], [], True) == b""
    assert tl.getAuxdContents(["d"], copy, 0, 0, TURNOVER)["d"].tobytes() == first[12:]

    # Spot answers of bare 16-byte items give 0 records; items under 16 bytes give {}.
    heads = attr("user", "heads")
    assert tl.addAuxdData(heads, tl.AddDataReq(), bytes(32), 32, 16, 2, ["h"], [], True) == b""
    assert tl.getAuxdContentsSpot(5, heads, 0, 0, FLOW, "h")[5].shape == (0,)
    assert tl.getAuxdContentsSpot(5, mine, 0, 0, FLOW, "zz1") == {}

    # A refused add answers the stand-in's text and writes one error record.
    capfd.readouterr()
    text = tl.addAuxdData(attr("", "x"), tl.AddDataReq(), 0, 0, 0, 0, [], [], True)
    assert isinstance(text, bytes) and text.startswith(b"qmxAuxd")
    records = [line for line in capfd.readouterr().out.splitlines() if "qmxpyd_auxd" in line]
    assert len(records) == 1 and "[error]" in records[0] and text.decode() in records[0]
    del res
    gc.collect()
