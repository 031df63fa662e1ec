"""The record classes: property conversions, defaults, refusals and text forms."""
import numpy as np
import pytest

import tactic_link as tl

F32_10_1 = float(np.float32(10.1))  # 10.100000381469727

# (class, property, value assigned, value read back)
ACCEPTED = [
    (tl.Bar, "time", 2**32 - 1, 2**32 - 1),
    (tl.Bar, "open", 10.1, F32_10_1),
    (tl.Bar, "close", 3, 3.0),  # an int into a float field
    (tl.QMXPyBarEx, "time", -1, -1),
    (tl.QMXPyBarEx, "time", 2**63 - 1, 2**63 - 1),
    (tl.QMXPyBarEx, "open_interest", 1.5, 1.5),
    (tl.QmxPyTick, "time", -1, -1),
    (tl.QmxPyTick, "b5_p", 10.1, F32_10_1),
    (tl.QmxPyTick, "status", -2**31, -2**31),
    (tl.PyTick, "time", 2**64 - 1, 2**64 - 1),
    (tl.PyTick, "code", "600000.SH", "600000.SH"),
    (tl.PyTick, "code", b"\xe4\xb8\xad", "中"),  # bytes are stored as they are
    (tl.PyTick, "num_trades", 7, 7.0),
    (tl.SecurityInfo, "name", "平安银行", "平安银行"),
    (tl.SecurityInfo, "sec_type", 2**31 - 1, 2**31 - 1),
    (tl.SecurityInfo, "display_name", b"\xff\x00raw", b"\xff\x00raw"),
    (tl.CurrenData, "name", b"\xc6\xbd", b"\xc6\xbd"),
]

# (class, property, value): a TypeError, and the property keeps its value.
REFUSED_TYPE = [
    (tl.Bar, "time", -1),
    (tl.Bar, "time", 2**32),
    (tl.Bar, "open", "1.0"),
    (tl.QMXPyBarEx, "time", 2**63),
    (tl.QMXPyBarEx, "time", 1.0),
    (tl.QmxPyTick, "status", 2**31),
    (tl.PyTick, "time", -1),
    (tl.PyTick, "code", 5),
    (tl.SecurityInfo, "start_date", "20240101"),
    (tl.SecurityInfo, "display_name", "text"),
    (tl.SecurityInfo, "display_name", bytearray(b"x")),
    (tl.CurrenData, "name", "text"),
]

READ_ONLY = [(tl.Tick, p) for p in ("time", "open", "a1_v", "status", "num_trades")] + [
    (tl.CurrenData, p) for p in ("last_price", "paused", "price_paces", "iopv")
]


@pytest.mark.parametrize("cls,prop,value,expected", ACCEPTED)
def test_accepted_assignment_reads_back(cls, prop, value, expected):
    r = cls()
    setattr(r, prop, value)
    assert getattr(r, prop) == expected
    assert type(getattr(r, prop)) is type(expected)


@pytest.mark.parametrize("cls,prop,value", REFUSED_TYPE)
def test_refused_assignment_leaves_the_record_unchanged(cls, prop, value):
    r = cls()
    before = getattr(r, prop)
    with pytest.raises(TypeError):
        setattr(r, prop, value)
    assert getattr(r, prop) == before


@pytest.mark.parametrize("cls,prop", READ_ONLY)
def test_read_only_properties(cls, prop):
    with pytest.raises(AttributeError):
        setattr(cls(), prop, 1)


def test_defaults():
    cd = tl.CurrenData()
    assert cd.price_paces == 2 and cd.name == b"" and cd.last_price == 0.0
    si = tl.SecurityInfo()
    assert si.display_name == b"" and si.code == "" and si.name == ""
    assert (si.start_date, si.end_date, si.sec_type) == (0, 0, 0)
    assert tl.QMXPyBarEx().security == ""
    assert tl.PyTick().code == ""


def test_bytes_properties_hand_out_the_stored_object():
    si = tl.SecurityInfo()
    raw = b"\xb9\xa4\xc9\xcc"
    si.display_name = raw
    assert si.display_name is raw


def test_invalid_utf8_raises_on_read():
    r = tl.PyTick()
    r.code = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        r.code
    with pytest.raises(UnicodeDecodeError):
        str(r)
    bar = tl.QMXPyBarEx()
    bar.security = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        bar.security


@pytest.mark.parametrize(
    "value,expected",
    [
        ("A" * 40, "A" * 31),
        ("600000.SH", "600000.SH"),
        ("中" * 11, "中" * 10),  # 33 bytes: cut before the character that would not fit
        ("", ""),
    ],
)
def test_security_keeps_at_most_31_bytes_at_a_character_boundary(value, expected):
    bar = tl.QMXPyBarEx()
    bar.security = "Z" * 31
    bar.security = value
    assert bar.security == expected


def test_tick_level_one_and_dtype():
    dt = tl.Tick.dtype
    assert isinstance(dt, np.dtype) and dt.itemsize == 120
    t = tl.Tick()
    assert (t.a1_v, t.b1_p) == (0.0, 0.0)
    assert dt.fields["a1_v"][0].shape == (5,)
    item = np.zeros(1, dtype=dt)
    assert item["a1_v"].shape == (1, 5)


def test_bar_text_form():
    b = tl.Bar()
    b.time, b.open, b.close, b.low, b.high = 1700000000, 10.1, 2, 1.5, 3.25
    b.volume, b.money, b.pre_close, b.open_interest = 100, 1e6, 9.5, 0
    assert str(b) == (
        "Bar(time=1700000000 open=10.100000381469727, close=2.0, low=1.5, high=3.25, "
        "volume=100.0, money=1000000.0, pre_close=9.5, status=0, open_interest=0.0)"
    )


def test_tick_text_form():
    assert str(tl.Tick()) == (
        "Tick(time=0 open=0.0, current=0.0, high=0.0, low=0.0, volume=0.0, money=0.0,"
        "a1_v=0.0,a1_p=0.0,b1_v=0.0,b1_p=0.0,status=0,num_trades=0.0)"
    )


def test_pytick_text_form():
    t = tl.PyTick()
    t.time, t.code, t.current, t.a1_v, t.a2_v, t.b1_p, t.status = 2**64 - 1, "沪A", 10.1, 5, 6, 1.25, -3
    assert str(t) == (
        "Tick(time=18446744073709551615, code=沪A, open=0.0, current=10.100000381469727, high=0.0, "
        "low=0.0, volume=0.0, money=0.0,a1_v=5.0,a1_p=0.0,b1_v=0.0,b1_p=1.25,status=-3,num_trades=0.0)"
    )
    assert repr(t).startswith("<tactic_link.PyTick object at ")
