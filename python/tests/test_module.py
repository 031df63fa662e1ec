"""The module surface: import, enumeration members on the module, OrderData."""
import subprocess
import sys

import pytest

import tactic_link as tl


def test_enumeration_members_are_also_module_attributes():
    assert tl.RPCMsgType_PB is tl.RPCMsgType.RPCMsgType_PB
    assert int(tl.RPCMsgType_PB) == 1
    assert [int(getattr(tl, n)) for n in ("RPCMsgType_Binary", "RPCMsgType_Json")] == [0, 2]
    levels = ["TRACE", "DEBUG", "INFO", "WARN", "ERR", "CRITICAL", "OFF"]
    assert [int(getattr(tl.QLogLevel, n)) for n in levels] == list(range(7))
    assert tl.OFF is tl.QLogLevel.OFF and int(tl.OFF) == 6
    assert tl.QLogLevel(2) == tl.INFO
    with pytest.raises(TypeError):
        tl.OFF + 1  # plain enumerations, not arithmetic


def test_module_is_the_extension_file():
    assert tl.__name__ == "tactic_link"
    assert "looked up once" in tl.__doc__  # the strategy's callbacks: a later replacement is not seen
    assert tl.__file__.endswith(".cpython-311-x86_64-linux-gnu.so")


def test_an_interpreter_without_numpy_is_told_what_is_missing():
    # numpy made unimportable in a fresh interpreter, as under another Python without the package.
    code = "import sys; sys.modules['numpy'] = None; import tactic_link"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: tactic_link needs numpy") and sys.executable in last, run.stderr


ORDER_FIELDS = ["secCd", "orderTime", "market", "orderQty", "orderWtlb", "orderSide", "tradeModel"]


def test_order_data_starts_empty_and_fields_are_independent():
    d = tl.OrderData()
    assert [getattr(d, f) for f in ORDER_FIELDS] == [""] * 7
    d.secCd = "600000"
    d.orderQty = b"200"
    d.market = bytearray(b"sh")
    assert (d.secCd, d.orderQty, d.market) == ("600000", "200", "sh")
    assert [getattr(d, f) for f in ORDER_FIELDS[3:] if f != "orderQty"] == [""] * 3
    assert d.orderTime == ""


@pytest.mark.parametrize("value", [5, None, 1.5, "\udc80"])
def test_order_data_refuses_other_values(value):
    d = tl.OrderData()
    d.tradeModel = "1"
    with pytest.raises(TypeError):
        d.tradeModel = value
    assert d.tradeModel == "1"


def test_order_data_bad_utf8_raises_on_read_and_keeps_the_bytes():
    d = tl.OrderData()
    d.secCd = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        d.secCd
    with pytest.raises(UnicodeDecodeError):
        d.secCd  # still the same bytes


def test_order_data_takes_no_arguments():
    with pytest.raises(TypeError):
        tl.OrderData("x")
