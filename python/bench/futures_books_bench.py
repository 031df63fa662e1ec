"""The daily books of a futures account over a year: a backtest of 2024 over one-minute bars of the
gold continuous code sqaul8 (a seeded random walk on the minutes of its sessions, loaded with
tools/bars_from_csv.py --install into a temporary installation), a strategy that opens or closes one
lot every 32 bars (about 17 orders a trading day) and holds one lot throughout, so that every day
starts with a position. Measured inside the
run:
- the step from a trading day's last bar to the next (the 15:00 bar's OnBar returning to the next
  OnBar: the trade end, the day's result tables, the next session's start);
- the time per trading day (one day's first OnBar to the next day's first);
each month's best day (the targets are judged on it: a shared machine's load stretches any day it
falls on) and median.
Targets: the last month's step under 1 ms, as the first month's; the last month's time per trading
day within 1.05x of the first month's (the reference, measured in the same run). The books must not
grow with the orders already in them.

    futures_books_bench.py [--reference-build BUILD_DIR]

--reference-build runs the same backtest over another build (its lib/ and tools), before this one's,
and prints its figures beside them (the ratio of each month's figure to the reference build's)."""
import datetime
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
CHINA = datetime.timezone(datetime.timedelta(hours=8))
CODE = "sqaul8"
FIRST, LAST = datetime.date(2023, 12, 28), datetime.date(2024, 12, 31)
START, END = "2024-01-02 09:00:00", "2024-12-31 15:30:00"
EVERY = 32  # bars between two orders
STEP_TARGET_MS = 1.0
DAY_TARGET = 1.05


def trading_minutes(build, inst, first=FIRST, last=LAST):
    """[(minute end in seconds, trading day YYYYMMDD)] of CODE over first..last, as the runtime's
    own tool answers them from the installation's market rules."""
    dates = [first + datetime.timedelta(days=k) for k in range((last - first).days + 1)]
    questions = "".join(f"minutes {CODE} {d:%Y%m%d}\n" for d in dates)
    r = subprocess.run([os.path.join(build, "bin", "qmx_day_reference"), str(inst)], input=questions,
                       capture_output=True, text=True, check=True)
    out = []
    for d, line in zip(dates, r.stdout.splitlines()):
        midnight = datetime.datetime(d.year, d.month, d.day, tzinfo=CHINA)
        for run in line.split():
            if run in ("-", "?"):
                continue
            span, day = run.split("=")
            first, last = (int(x[:2]) * 60 + int(x[2:]) for x in span.split("-"))
            for m in range(first, last + 1):
                out.append((int((midnight + datetime.timedelta(minutes=m)).timestamp()), int(day)))
    return out


def write_csv(path, minutes):
    """A seeded random walk on the tick (0.02 yuan) over the minutes, one CSV line each."""
    rng = random.Random(20240102)
    price, lines = 478.0, ["code,time,open,high,low,close,volume,money"]
    for t, _ in minutes:
        o = price
        c = round(round(max(300.0, o * (1 + rng.gauss(0, 0.0004))) / 0.02) * 0.02, 2)
        h, low = round(max(o, c) + 0.04, 2), round(min(o, c) - 0.02, 2)
        v = rng.randint(20, 900)
        stamp = datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d %H:%M")
        lines.append(f"{CODE},{stamp},{o:.2f},{h:.2f},{low:.2f},{c:.2f},{v},{v * 1000 * c:.2f}")
        price = c
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def make_install(build, source, inst, store=None):
    subprocess.run(["bash", os.path.join(source, "tools", "make-install.sh"), "--build", build, str(inst)] +
                   ([str(store)] if store else []), check=True, stdout=subprocess.DEVNULL)


def gold_store(build, source, tmp, name, first=FIRST, last=LAST):
    """The gold minutes from `first` to `last` in the store tmp/NAME.db, loaded once with the
    build's tools (an installation of its market rules in tmp/rules)."""
    store = os.path.join(tmp, name + ".db")
    if not os.path.exists(store):
        rules = os.path.join(tmp, "rules")
        make_install(build, source, rules)
        csv_path = os.path.join(tmp, name + ".csv")
        write_csv(csv_path, trading_minutes(build, rules, first, last))
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "bars_from_csv.py"), "--install", rules,
                        "--build", build, store, csv_path], check=True, stdout=subprocess.DEVNULL)
    return store


CHILD = r'''
import datetime, json, os, sys, time
import tactic_link as tl

CHINA = datetime.timezone(datetime.timedelta(hours=8))
CODE, EVERY = %(code)r, %(every)d
clock = time.perf_counter_ns


class Trader(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.bars = 0
        self.orders = 0
        self.refused = 0
        self.why = None          # the first refusal's text
        self.lots = 0            # held long, from the fill events
        self.fills = 0
        self.last_end = None     # clock at the end of the previous OnBar
        self.last_close = False  # the previous bar was a day's last (15:00)
        self.last_day = None     # the China date of that bar
        self.day_start = None    # clock at the current trading day's first OnBar
        self.steps = []          # (date of the day's last bar, ns)
        self.days = []           # (date of the day's last bar, ns of the whole day)

    def OnInit(self, ctx):
        for k, v in (("frequency", "60000"), ("sys_benchmark", CODE),
                     ("futures_cost_securityOpenRateAmt", "0.00005"), ("futures_cost_securityOpenRateCount", "2"),
                     ("futures_cost_securityCloseRateAmt", "0.00005"), ("futures_cost_securityCloseRateCount", "2"),
                     ("futures_cost_securityCloseTodayRate", "0.0001"), ("futures_cost_futuresMarginRate", "0.1")):
            ctx.SetParams("exParams", k, v)

    def OnBar(self, ctx, bar):
        begin = clock()
        if self.last_close:
            self.steps.append((self.last_day, begin - self.last_end))
            if self.day_start is not None:
                self.days.append((self.last_day, begin - self.day_start))
            self.day_start = begin
        elif self.day_start is None:
            self.day_start = begin
        now = tl.GetStrategyEngine().Now()
        self.bars += 1
        if self.bars %% EVERY == 0:
            # A lot held throughout (every day starts with a position), a second opened and closed.
            side, offset = ("2", "close") if self.lots > 1 else ("1", "open")
            a = tl.TradeOrderB(S, B, "2", now, "sq", "", "2", "", "", "1", side, "", "", CODE[2:], offset, "")
            if len(a) and a[0]["errMsg"]["status"] == b"S":
                self.orders += 1
            else:
                self.refused += 1
                if self.why is None:
                    self.why = bytes(a[0]["errMsg"]["text"]).decode(errors="replace") if len(a) else "no answer"
        at = datetime.datetime.fromtimestamp(now, CHINA)
        self.last_close = at.hour == 15 and at.minute == 0
        self.last_day = at.strftime("%%Y-%%m")
        self.last_end = clock()

    def OnEventNotify(self, ctx, msg):
        name = msg.FuncName()
        if name in ("TradeFillNotify", "TradeOrderRefused"):
            rec = tl.create_qry_collent_ans(msg)[0]
            if name == "TradeFillNotify":
                self.lots += 1 if rec["orderSide"] == b"1" else -1
                self.fills += 1
            elif self.why is None:
                self.why = bytes(rec["errMsg"]["text"]).decode(errors="replace")


S, B = "s_books", "bt_books"
inst = sys.argv[1]
params = {"install_path": inst, "env": "backtest", "strategy_mode": 3, "start_time": %(start)r,
          "end_time": %(end)r, "backtest_id": B, "initial_cash": 1000000, "log_level": 2, "benchmark": CODE,
          "trade_time_notice": True}
s = Trader()
devnull = os.open(os.devnull, os.O_WRONLY)
saved = os.dup(1)
os.dup2(devnull, 1)
rc = tl.runpy(s, json.dumps({"strategyId": S}), json.dumps(params))
os.dup2(saved, 1)
print("RESULT " + json.dumps({"rc": rc, "bars": s.bars, "orders": s.orders, "fills": s.fills, "refused": s.refused, "why": s.why,
                              "steps": s.steps, "days": s.days}), flush=True)
'''


def run(build, inst, script):
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "lib"), PYTHONDONTWRITEBYTECODE="1",
               QMX_BINARY_DIR=build)
    r = subprocess.run([sys.executable, script, str(inst)], env=env, capture_output=True, text=True)
    at = r.stdout.find("RESULT ")
    if at < 0:
        print(f"futures_books_bench: the run over {build} printed no result (exit {r.returncode}):\n"
              f"{r.stderr[-2000:]}")
        return None
    result = json.loads(r.stdout[at + 7:].splitlines()[0])
    if result["rc"] != 0:
        print(f"futures_books_bench: the run over {build} answered {result['rc']}:\n{r.stderr[-2000:]}")
        return None
    return result


FIRST_MONTH, LAST_MONTH = "2024-01", "2024-12"


def monthly(pairs, month, best=True):
    """A month's figure in ms and the count of its days: the best day's (the one a shared machine's
    load disturbed least: the targets are judged on it), or the median."""
    values = [ns for m, ns in pairs if m == month]
    if not values:
        return float("nan"), 0
    return (min(values) if best else statistics.median(values)) / 1e6, len(values)


def figures(result):
    return {"step": (monthly(result["steps"], FIRST_MONTH), monthly(result["steps"], LAST_MONTH)),
            "day": (monthly(result["days"], FIRST_MONTH), monthly(result["days"], LAST_MONTH))}


def main(argv):
    reference = None
    if argv[:1] == ["--reference-build"] and len(argv) == 2:
        reference = os.path.abspath(argv[1])
    elif argv:
        print(__doc__)
        return 2
    build = os.environ.get("QMX_BINARY_DIR") or os.path.join(SOURCE, "build")
    with tempfile.TemporaryDirectory() as tmp:
        rules = os.path.join(tmp, "rules")
        make_install(build, SOURCE, rules)
        minutes = trading_minutes(build, rules)
        csv_path, store = os.path.join(tmp, "gold.csv"), os.path.join(tmp, "gold.db")
        write_csv(csv_path, minutes)
        subprocess.run([sys.executable, os.path.join(SOURCE, "tools", "bars_from_csv.py"), "--install", rules,
                        "--build", build, store, csv_path], check=True, stdout=subprocess.DEVNULL)
        script = os.path.join(tmp, "child.py")
        with open(script, "w") as f:
            f.write(CHILD % {"code": CODE, "every": EVERY, "start": START, "end": END})
        runs = []
        if reference:
            ref_source = os.path.dirname(reference)
            if not os.path.exists(os.path.join(ref_source, "tools", "make-install.sh")):
                ref_source = SOURCE
            make_install(reference, ref_source, os.path.join(tmp, "ref"), store)
            runs.append(("reference build", reference, os.path.join(tmp, "ref")))
        make_install(build, SOURCE, os.path.join(tmp, "own"), store)
        runs.append(("this build", build, os.path.join(tmp, "own")))
        results = {}
        for label, b, inst in runs:
            r = run(b, inst, script)
            if r is None:
                return 1
            results[label] = r
    days = len({m for m, _ in results["this build"]["days"]})
    own = figures(results["this build"])
    r = results["this build"]
    print(f"{CODE} 2024: {r['bars']:,} bars, {r['orders']:,} orders ({r['refused']} refused, "
          f"{r['fills']:,} filled), "
          f"{len(r['steps'])} day ends over {days} months")
    if r["refused"]:
        print(f"the first refusal: {r['why']}")
    months = sorted({m for m, _ in r["steps"]})
    for best, label in ((True, "best day"), (False, "median")):
        print(f"step by month, {label} (ms): " +
              " ".join(f"{monthly(r['steps'], m, best)[0]:.2f}" for m in months))
        print(f"trading day by month, {label} (ms): " +
              " ".join(f"{monthly(r['days'], m, best)[0]:.1f}" for m in months))
    if "reference build" in results:
        ref = figures(results["reference build"])
        for what, unit in (("step", "ms"), ("day", "ms")):
            for k, month in ((0, "first"), (1, "last")):
                (v, n), (rv, _) = own[what][k], ref[what][k]
                print(f"{what} {month} month, best day: {v:.3f} {unit} vs reference build {rv:.3f} {unit}, "
                      f"ratio {v / rv:.2f} ({n} days)")
    (s0, n0), (s1, n1) = own["step"]
    (d0, _), (d1, _) = own["day"]
    print("the months' best days:")
    print(f"day's last bar to the next, first month: {s0:.3f} ms ({n0} days; target < {STEP_TARGET_MS} ms)")
    print(f"day's last bar to the next, last month: {s1:.3f} ms ({n1} days) vs first month {s0:.3f} ms, "
          f"ratio {s1 / s0:.2f} (target < {STEP_TARGET_MS} ms)")
    print(f"time per trading day, last month: {d1:.1f} ms vs first month {d0:.1f} ms, ratio {d1 / d0:.3f} "
          f"(target <= {DAY_TARGET}x)")
    ok = s0 < STEP_TARGET_MS and s1 < STEP_TARGET_MS and d1 <= DAY_TARGET * d0
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
