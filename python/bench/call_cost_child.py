"""The child of call_cost_bench.py: one backtest in a process of its own (the engine serves one run
per process). argv[1] is its task as JSON:
  {"what": "index", "mode", "inst", "from", "until"}: how many bars lie in [from, until) (epoch
      seconds), the span a count measures;
  {"what": "count", "mode", "inst"}: the run for callgrind, which the engine's schedule (MARK)
      starts at the span's beginning: a "call" mode's read goes through the probe's measure() on
      the bars of the span (callgrind collects only there), a "bar" mode's OnBar does nothing and
      the counts are zeroed at its beginning and written out at its end;
  {"what": "time", "mode", "inst", "end"}: the run timed from its first OnBar to OnStop;
  {"what": "trend", "inst", "end"}: the gold trend strategy, timed the same way;
  {"what": "answers", "inst", "end", "out"}: every answer of every bar of the answers run written
      to the file `out` (call_cost_bench.py --check-answers compares two builds' files).
Prints "RESULT <json>" (bars, per-bar ns, ordinals, orders) and exits 0 when runpy answered 0."""
import json
import os
import sys
import time

import tactic_link as tl

import call_probe as probe
from call_cost_modes import BY_NAME, END, GOLD, HOLD, MARK, STOCK, WINDOWS

task = json.loads(sys.argv[1])
what = task["what"]
clock = time.perf_counter_ns
SID, BID = "s_calls", "bt_calls"


def order(s, now, code, qty, buy, offset=""):
    """One market order of `qty` at the bar's instant; whether the trade module took it."""
    futures = code.startswith("sq")
    a = tl.TradeOrderB(SID, BID, "2" if futures else "1", now, code[:2], "", "2", "", "", str(qty),
                       "1" if buy else "2", "", "", code[2:], offset, "")
    return bool(len(a)) and a[0]["errMsg"]["status"] == b"S"


class Base(tl.IStrategy):
    def __init__(self, code, daily=False):
        super().__init__()
        self.tl, self.code, self.sid, self.bid = tl, code, SID, BID
        self.daily = daily
        self.now = 0
        self.bars = 0
        self.orders = 0
        self.first = self.stop = None

    def OnInit(self, ctx):
        if not self.daily:
            ctx.SetParams("exParams", "frequency", "60000")
        if self.code.startswith("sq"):
            ctx.SetParams("exParams", "sys_benchmark", self.code)

    def OnEventNotify(self, ctx, msg):
        pass

    def OnStop(self, ctx):
        self.stop = clock()


class Index(Base):
    """How many bars lie in [at[0], at[1])."""
    def __init__(self, code, at, daily=False):
        super().__init__(code, daily)
        self.at, self.inside = at, 0

    def OnBar(self, ctx, bar):
        self.bars += 1
        if self.at[0] <= bar.time < self.at[1]:
            self.inside += 1


class Counted(Base):
    """A mode's run for callgrind. The engine's schedule places the mode's holding (HOLD, once) and
    marks the span (MARK: its first firing begins it, its third ends it)."""
    def __init__(self, mode):
        super().__init__(mode.code, mode.daily)
        self.mode = mode
        self.marks = self.calls = 0
        self.measuring = self.held = False

    def OnInit(self, ctx):
        super().OnInit(ctx)
        engine = tl.GetStrategyEngine()
        engine.Schedule(MARK)
        if self.mode.hold:
            engine.Schedule(HOLD)

    def OnSchedule(self, ctx, cron):
        now = tl.GetStrategyEngine().Now()
        if cron == HOLD and not self.held:
            self.held = True
            self.orders += order(self, now, self.code, self.mode.hold, True,
                                 "open" if self.code.startswith("sq") else "")
        elif cron == MARK:
            self.marks += 1
            if self.marks == 1:
                probe.start()
                self.begin()
            elif self.marks == 3:
                self.end()


class CountedCall(Counted):
    """A "call" mode: its read on every bar, through measure() inside the span."""
    def __init__(self, mode):
        super().__init__(mode)
        read = mode.read
        self.call = lambda: read(self)

    def begin(self):
        self.measuring = True

    def end(self):
        self.measuring = False

    def OnBar(self, ctx, bar):
        self.now = bar.time
        if self.measuring:
            self.calls += 1
            probe.measure(self.call)
        else:
            self.call()


class CountedBar(Counted):
    """A "bar" mode: an OnBar that does nothing, every thread's counts over the span."""
    def begin(self):
        probe.zero()

    def end(self):
        probe.dump()

    def OnBar(self, ctx, bar):
        pass


class Timed(Base):
    """A mode's run timed: its holding placed at the first bar, its read on every bar."""
    def __init__(self, mode):
        super().__init__(mode.code, mode.daily)
        self.mode, self.read = mode, mode.read

    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
            if self.mode.hold:
                self.orders += order(self, bar.time, self.code, self.mode.hold, True, "open")
        self.bars += 1
        if self.read:
            self.now = bar.time
            self.read(self)


class Trend(Base):
    """The gold trend strategy: each bar the newest minute's close (get_price_new), the day's
    snapshot (get_current_data: paused, limits) and the lots held (the position query, a loop over
    its rows); a fast and a slow average of the closes kept in Python; one lot bought when the
    fast crosses above the slow, sold when it falls below, never at a limit."""
    FAST, SLOW = 2 / (12 + 1), 2 / (60 + 1)

    def __init__(self):
        super().__init__(GOLD)
        self.fast = self.slow = None
        self.sent = None  # the instant of an order not yet seen in the position

    def OnInit(self, ctx):
        super().OnInit(ctx)
        for k, v in (("futures_cost_securityOpenRateAmt", "0.00005"), ("futures_cost_securityCloseRateAmt", "0.00005"),
                     ("futures_cost_securityCloseTodayRate", "0.0001"), ("futures_cost_futuresMarginRate", "0.1")):
            ctx.SetParams("exParams", k, v)

    def OnBar(self, ctx, bar):
        if self.first is None:
            self.first = clock()
        self.bars += 1
        now = bar.time
        b = tl.get_price_new("", END, GOLD, "1m", "none", 1, False, False, False, 0)
        if not len(b):
            return
        close = float(b["close"][0])
        d = tl.get_current_data(GOLD, now)
        held = 0
        for p in tl.TradeQryTakePositionBForUser(SID, BID, "2", "1", now):
            held += int(p["total_amount"])
        if self.fast is None:
            self.fast = self.slow = close
            return
        self.fast += (close - self.fast) * self.FAST
        self.slow += (close - self.slow) * self.SLOW
        if d.paused or self.sent is not None and self.sent >= now - 60:
            return
        self.sent = None
        if self.fast > self.slow and held == 0 and close < d.high_limit:
            if order(self, now, GOLD, 1, True, "open"):
                self.orders += 1
                self.sent = now
        elif self.fast < self.slow and held > 0 and close > d.low_limit:
            if order(self, now, GOLD, held, False, "close"):
                self.orders += 1
                self.sent = now


class Answers(Base):
    """Every answer of every bar, written out: get_price_new of minutes (count 1, count 5, a
    window) and of days (count 3, with and without the day in progress), get_current_data and the
    position rows, for a stock and gold's contract and continuous code, with a holding of each
    changed every 50 bars."""
    CODES = (STOCK, "sqau2406", GOLD)

    def __init__(self, out):
        super().__init__(GOLD)
        self.out = open(out, "w")

    def put(self, now, what, value):
        self.out.write(f"{now} {what} {value!r}\n")

    def OnBar(self, ctx, bar):
        self.bars += 1
        now = bar.time
        for code in self.CODES:
            for args in (("", END, "1m", 1, False, "none"), ("", END, "1m", 5, False, "pre"),
                         ("2024-01-02 09:00:00", END, "5m", 0, False, "none"), ("", END, "1d", 3, False, "post"),
                         ("", END, "1d", 3, True, "none")):
                start, end, unit, count, include_now, fq = args
                a = tl.get_price_new(start, end, code, unit, fq, count, False, False, include_now, 0)
                self.put(now, f"get_price_new {code} {args}", (str(a.dtype), a.tobytes().hex()))
            d = tl.get_current_data(code, now)
            fields = {k: getattr(d, k) for k in dir(d) if not k.startswith("_")}
            self.put(now, f"get_current_data {code}", {k: v for k, v in fields.items() if not callable(v)})
        rows = tl.TradeQryTakePositionBForUser(SID, BID, "1", "1", now)
        self.put(now, "positions", [(str(rows.dtype), rows.tobytes().hex())] + [r.tolist() for r in rows])
        if self.bars % 50 == 1:
            k = self.bars // 50
            self.orders += order(self, now, STOCK, 100, k % 3 != 2)
            self.orders += order(self, now, GOLD, 1, k % 3 != 2, "open" if k % 3 != 2 else "close")

    def OnStop(self, ctx):
        super().OnStop(ctx)
        self.out.close()


def main():
    inst = task["inst"]
    end = task.get("end")
    if what == "index":
        mode = BY_NAME[task["mode"]]
        s = Index(mode.code, [task["from"], task["until"]], mode.daily)
    elif what == "count":
        mode = BY_NAME[task["mode"]]
        s = CountedCall(mode) if mode.kind == "call" else CountedBar(mode)
    elif what == "time":
        s = Timed(BY_NAME[task["mode"]])
    elif what == "trend":
        s = Trend()
    else:
        s = Answers(task["out"])
    window = WINDOWS[s.code]
    params = {"install_path": inst, "env": "backtest", "strategy_mode": 3, "backtest_id": BID,
              "start_time": window["start"], "end_time": end or window["end"], "initial_cash": 1000000,
              "log_level": 3, "trade_time_notice": True}
    if s.code.startswith("sq"):
        params["benchmark"] = s.code
    devnull = os.open(os.devnull, os.O_WRONLY)
    saved = os.dup(1)
    os.dup2(devnull, 1)
    rc = tl.runpy(s, json.dumps({"strategyId": SID}), json.dumps(params))
    os.dup2(saved, 1)
    result = {"rc": rc, "bars": s.bars, "orders": s.orders}
    if s.first is not None and s.stop is not None and s.bars:
        result["ns"] = (s.stop - s.first) / s.bars
    if what == "index":
        result["inside"] = s.inside
    if what == "count":
        result["calls"] = s.calls
        result["marks"] = s.marks
    print("RESULT " + json.dumps(result), flush=True)
    os._exit(0 if rc == 0 else 1)


main()
