"""get_price_new's "dc/bar" requests byte for byte (as the data-center stand-in records them, under
any zone) and its reading of answers the stand-in is made to force. Research mode."""
import datetime
import struct

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))
HEAD = struct.Struct("<QQIIIbbbbI")  # DCBarReq up to the code: 36 bytes
BAR = struct.Struct("<I7fif")        # DCBarAns, 40 bytes


def ms(*args):
    return int(datetime.datetime(*args, tzinfo=CHINA).timestamp() * 1000)


@pytest.fixture
def sent(tmp_path, monkeypatch):
    path = tmp_path / "requests.txt"
    monkeypatch.setenv("DATACENTER_RECORD", str(path))

    def lines():
        out = []
        for line in path.read_text().splitlines():
            fields = dict(f.split("=", 1) for f in line.split(" ")[1:])
            out.append((line.split(" ")[0], int(fields["item"]), bytes.fromhex(fields["data"])))
        return out
    return lines


def body(start, end, unit, per, count, flags, fq, code):
    head = HEAD.pack(start, end, unit, per, count, *flags, fq, len(code))
    return head + code + bytes(17)


def test_without_engine_the_answer_is_empty():
    got = tl.get_price_new("2024-01-02", "2024-01-03", "sh600000", "1d", "", 0, False, False, False, 0)
    assert got.shape == (0,) and got.dtype.itemsize == 80
    for args in ((None, "", "sh600000", "1d", ""), ("", "", None, "1d", ""), ("", "", "sh600000", None, ""),
                 ("", "", "sh600000", "1d", None)):
        with pytest.raises(TypeError):
            tl.get_price_new(*args, 0, False, False, False, 0)


CASES = [
    # (start, end, code, frequency, fq, count, skip, fill, include_now) -> request fields
    (("", "", "sh600000", "1d", "", 0, False, False, False), (0, 7 * 3600000, 2, 1, 0, (0, 0, 0), 1)),
    # Daily: from the start's 00:00 to the end's 15:00 when the end is a date alone; an end with a
    # time of day is a moment, which research mode keeps (a backtest's clock cuts it there).
    (("2024-01-02 13:30:00", "2024-01-05", "sh600000", "1d", "none", 3, True, False, True),
     (ms(2024, 1, 2), ms(2024, 1, 5, 15), 2, 1, 3, (1, 0, 1), 0)),
    (("2024-01-02 13:30:00", "2024-01-05 10:00:00", "sh600000", "1d", "none", 3, True, False, True),
     (ms(2024, 1, 2), ms(2024, 1, 5, 10), 2, 1, 3, (1, 0, 1), 0)),
    (("2024-01-02 09:30:00", "2024-01-02 10:00:00", "sh600000", "5m", "post", 0, False, True, False),
     (ms(2024, 1, 2, 9, 30), ms(2024, 1, 2, 10), 1, 5, 0, (0, 1, 0), 2)),
    # A date alone reads its whole day with every unit: weeks and months to its 15:00 too.
    (("", "2024-01-05", "sh6000001", "1w", "Post", 2, False, False, False), (0, ms(2024, 1, 5, 15), 3, 1, 2, (0, 0, 0), 1)),
    (("", "2024-01-05", "sz000001", "2M", "pre", 0, False, False, False), (0, ms(2024, 1, 5, 15), 4, 2, 0, (0, 0, 0), 1)),
]


def test_requests_byte_for_byte(install, sent):
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None
    for args, _ in CASES:
        tl.get_price_new(*args, 0)
    got = [r for r in sent() if r[0] == "dc/bar"]
    assert len(got) == len(CASES)
    for (args, (start, end, unit, per, count, flags, fq)), (_, item, data) in zip(CASES, got):
        code = args[2].encode()
        assert (item, len(data)) == (53 + len(code), 53 + len(code)), args
        assert data == body(start, end, unit, per, count, flags, fq, code), args


@pytest.mark.parametrize("count, size, want", [
    (0, 120, [1, 2, 3]),     # count 0: the answer's order
    (3, 120, [3, 2, 1]),     # a count: newest first
    (0, 119, [1, 2]),        # a partial record is not read
    (0, 0, []),
])
def test_answers_are_read_by_whole_records(install, monkeypatch, count, size, want):
    bars = [(1704159060, 1.0, 1.5, 0.5, 2.0, 100.0, 150.0, 1.0, 0, 0.0),
            (1704159120, 2.0, 2.5, 1.5, 3.0, 100.0, 250.0, 1.5, -1, 7.0),
            (0xFFFFFFFF, 3.0, 3.5, 2.5, 4.0, 100.0, 350.0, 2.5, 2, 0.0)]
    data = b"".join(BAR.pack(*b) for b in bars)
    monkeypatch.setenv("DATACENTER_FORCE", "40,%d,%s" % (size, data.hex()))
    monkeypatch.setenv("DATACENTER_FORCE_FUNC", "dc/bar")
    got = tl.get_price_new("", "2024-01-02", "sh600000", "1m", "", count, False, False, False, 0)
    assert [int(o) for o in got["open"]] == want
    by_open = {int(r["open"]): r for r in got}
    if 2 in by_open:
        assert by_open[2]["status"] == -1 and by_open[2]["open_interest"] == 7.0
        assert by_open[2]["security"] == b"sh600000"
    if 3 in by_open:
        assert by_open[3]["time"] == 4294967295  # zero-extended, not -1
