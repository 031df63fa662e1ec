"""The modes of the call-cost benchmark (call_cost_bench.py), one row each: a read a strategy makes
once a bar, or a bar with nothing read. Imported by the driver (which never imports tactic_link)
and by its child (which passes the module in). A new read is one more row: a function read(s) of
the child strategy `s` (s.tl the module, s.code, s.now the bar's time in seconds, s.sid and s.bid
the run's ids) and its row in MODES.

Kinds:
- "call": instructions inside the measured call, one call a bar, the first at its instant
  (callgrind collects only inside the probe's measure(), around the read), and its wall time a
  bar over the empty OnBar of the same fixture (`over`);
- "bar": every instruction of every thread a bar of an OnBar that does nothing (over whole trading
  days: their ends spread over their bars), and the wall time a bar.
A `daily` mode runs without "frequency": one OnBar a trading day (09:30 under the default stock
benchmark), so a read there is a daily strategy's one read a day.

Fixtures: "sample" is the sample installation, whose store holds sh600000's minute bars and the
gold contract's (sqau2406, continuous codes sqaul7-9, 2023-12-25 to 2024-01-31); a mode with
`hold` buys that many lots (or shares) at its first bar and holds them."""
from typing import Callable, NamedTuple, Optional

END = "2030-01-01 00:00:00"  # a read's end: the engine's clock cuts it


class Mode(NamedTuple):
    name: str
    label: str
    fixture: str
    code: str
    kind: str                       # "call" or "bar"
    target: Optional[float]         # instructions, thousands (None: no target)
    over: Optional[str] = None      # "call": the empty-OnBar mode its wall time is set against
    hold: int = 0                   # lots (shares) bought at the first bar and held
    read: Optional[Callable] = None
    daily: bool = False             # one OnBar a trading day (no "frequency"), not one a minute


def nothing(s):
    return None


def price_new(s):
    b = s.tl.get_price_new("", END, s.code, "1m", "none", 1, False, False, False, 0)
    if len(b):  # none before the day's first bar has ended
        return b["close"][0], b["volume"][0]
    return None


def price_new_day(s):
    # The newest three days, to a far end (the clock cuts it), without the day in progress.
    b = s.tl.get_price_new("", END, s.code, "1d", "none", 3, False, False, False, 0)
    return b["close"][0] if len(b) else None


def current_data(s):
    return s.tl.get_current_data(s.code, s.now)


def positions(s):
    # The lots counted as a strategy counts them (the gold trend's loop): a Python int of each
    # row's field, not NumPy's own arithmetic on its int32 (about 9 k a row in NumPy 1.24).
    lots = 0
    for p in s.tl.TradeQryTakePositionBForUser(s.sid, s.bid, "1", "1", s.now):
        lots += int(p["total_amount"])
    return lots


STOCK, GOLD, CONTRACT = "sh600000", "sqaul8", "sqau2406"

MODES = [
    Mode("empty_stock", "empty OnBar, sh600000", "sample", STOCK, "bar", None),
    Mode("empty_futures", "empty OnBar, a gold lot held, time notices", "sample", GOLD, "bar", 10, hold=1),
    Mode("floor", "the probe's own call of an empty function", "sample", STOCK, "call", None, "empty_stock",
         read=nothing),
    Mode("get_price_new", "get_price_new 1m count 1, two field reads", "sample", STOCK, "call", 15, "empty_stock",
         read=price_new),
    Mode("get_price_new_futures", "get_price_new 1m count 1, sqaul8", "sample", GOLD, "call", 15, "empty_futures",
         hold=1, read=price_new),
    Mode("get_price_new_contract", "get_price_new 1m count 1, sqau2406", "sample", CONTRACT, "call", 15,
         "empty_futures", hold=1, read=price_new),
    Mode("get_current_data_stock", "get_current_data, sh600000", "sample", STOCK, "call", 30, "empty_stock",
         read=current_data),
    Mode("get_current_data_futures", "get_current_data, sqaul8", "sample", GOLD, "call", 50, "empty_futures",
         hold=1, read=current_data),
    Mode("get_current_data_contract", "get_current_data, sqau2406", "sample", CONTRACT, "call", 50, "empty_futures",
         hold=1, read=current_data),
    Mode("get_price_new_day_stock", "get_price_new 1d count 3, sh600000", "sample", STOCK, "call", None,
         "empty_stock", read=price_new_day),
    Mode("get_price_new_day_futures", "get_price_new 1d count 3, sqaul8", "sample", GOLD, "call", None,
         "empty_futures", hold=1, read=price_new_day),
    Mode("get_price_new_day_contract", "get_price_new 1d count 3, sqau2406", "sample", CONTRACT, "call", None,
         "empty_futures", hold=1, read=price_new_day),
    Mode("empty_daily", "empty daily OnBar, sh600000", "sample", STOCK, "bar", None, daily=True),
    Mode("get_price_new_day_daily", "get_price_new 1d count 3 in a daily OnBar, sh600000", "sample", STOCK, "call",
         None, "empty_daily", read=price_new_day, daily=True),
    Mode("positions_futures", "TradeQryTakePositionBForUser, a loop over its rows", "sample", GOLD, "call", 24,
         "empty_futures", hold=1, read=positions),
]

BY_NAME = {m.name: m for m in MODES}

# The windows of a fixture's code (China time): the run a measure makes ("start" to "end"; a timed
# run to "timed_end"), and for callgrind the span measured in it, from the first firing of MARK (the
# engine's schedule: 20:00 of each trading day) to its third, `from` and `until`: two whole trading
# days with their ends (a futures trading day begins with the night session the evening before).
# A holding is bought at the first firing of HOLD (10:00 of the first day), before the span.
MARK, HOLD = "0 0 20 * * *", "0 0 10 * * *"
WINDOWS = {
    code: {"start": "2024-01-02 09:00:00", "end": "2024-01-05 16:00:00",
           "from": "2024-01-02 20:00:00", "until": "2024-01-04 20:00:00",
           "timed_end": "2024-01-31 16:00:00"}
    for code in (STOCK, GOLD, CONTRACT)
}
