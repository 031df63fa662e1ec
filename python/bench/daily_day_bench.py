"""What a trading day of a daily strategy costs, part by part, beside a reference build.

    daily_day_bench.py [--reference-build BUILD_DIR] [--only stock|futures|evaluation] [--annotate N]
                       [--keep DIR]

Two daily strategies run over 242 trading days each, under callgrind (valgrind must be on PATH):
- stock: the README's first strategy (a 5/20-day moving-average cross on sh600000, its OnInit and
  OnBar only) over 2023 in the sample store;
- futures: one lot of gold (sqaul8) opened or closed once a day in its daily OnBar, the day laid out
  on gold's sessions, over 2024 of generated gold minutes (as futures_books_bench.py makes them).
Counted from the second day's OnBar to the last day's (every thread; the probe of call_cost_bench
starts and dumps the counts), divided by the days evaluated meanwhile. Each part of the day is a
function's inclusive count (callgrind_annotate --tree=calling), the notices counted once:
- evaluation: the 15:40 timer's evaluation and result rows (OnDailyEvaluate);
- notices: every trade-time notice (TradeTimeNotice), wherever it is sent from;
- market events: the market-event timers without the notice each sends (OnMarketEvent);
- day end and begin: the trade module's day end and begin (OnTradeEnd, OnTradeBegin);
- bars: the bar timers without their notices (OnBarTimer: the strategy's own OnBar);
- other: the rest of the day (the clock, the timers between, other threads).
evaluation: metrics::CalcEvaluateInfo alone at day 242 and day 726 of a three-year stock run
(2022-2024; a dump after each call, its inclusive count in the dumps of those days).

The reference build is BUILD_DIR, else the build QMX_BENCH_AGAINST names (its own installation and
stand-ins: the source tree its CMake cache names). Targets (this build): market events at most
80 k instructions a day; the day at most 0.5 (stock) and 0.3 (futures) of the reference build's,
printed as aims (a miss is reported, not failed). Exit status 1 when a run failed or market events
miss their target."""
import argparse
import contextlib
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

import futures_books_bench as books  # noqa: E402 (the gold minutes)
from callgrind_builds import builds_to_measure, total_instructions  # noqa: E402

MARKET_EVENT_TARGET = 80_000
AIMS = {"stock": 0.5, "futures": 0.3}
EVALUATION_DAYS = (242, 726)

CHILD = r'''
import datetime, json, sys
import tactic_link as tl
import call_probe as probe

CHINA = datetime.timezone(datetime.timedelta(hours=8))
task = json.loads(sys.argv[1])
KIND = task["kind"]
SID, BID = "s_daily", "bt_daily"
CODE = "sh600000" if KIND != "futures" else "sqaul8"


def stamp(now):
    return datetime.datetime.fromtimestamp(now, CHINA).strftime("%Y-%m-%d %H:%M:%S")


class Marks:
    """The probe's marks: counting starts at the OnBar of task["from"] and ends (a dump) at the
    OnBar of task["until"] (the first OnBar at or after each)."""
    def __init__(self):
        self.started = self.dumped = False
        self.bars = self.orders = 0

    def at(self, text):
        self.bars += 1
        if task.get("marks", True) and not self.started and text >= task["from"]:
            probe.start()
            probe.zero()
            self.started = True
        elif self.started and not self.dumped and text >= task["until"]:
            probe.dump()
            self.dumped = True


marks = Marks()


class SmaCross(tl.IStrategy):  # the README's first strategy
    def OnInit(self, ctx):
        for key, value in {"securityOpenRateAmt": "0.0003", "securityCloseRateAmt": "0.0003",
                           "securityStampRate": "0.0005", "minCommission": "5"}.items():
            ctx.SetParams("exParams", "stock_cost_" + key, value)

    def OnBar(self, ctx, bar):
        now = tl.GetStrategyEngine().Now()
        text = stamp(now)
        marks.at(text)
        bars = tl.get_price_new("", text, CODE, "1d", "none", 21, False, False, False, 0)
        closes = [float(c) for c in bars["close"][::-1]]
        if len(closes) < 21:
            return
        above_now = sum(closes[-5:]) / 5 > sum(closes[-20:]) / 20
        above_before = sum(closes[-6:-1]) / 5 > sum(closes[-21:-1]) / 20
        held = sum(int(p["closeable_amount"]) for p in tl.TradeQryTakePositionBForUser(SID, BID, "1", "1", now))
        if above_now and not above_before and held == 0:
            self.order(now, "1", 5000)
        elif above_before and not above_now and held > 0:
            self.order(now, "2", held)

    def order(self, now, side, qty):
        tl.TradeOrderB(SID, BID, "1", now, CODE[:2], "", "2", "", "", str(qty), side, "", "", CODE[2:], "", "")
        marks.orders += 1


class GoldDaily(tl.IStrategy):  # one lot opened or closed every day
    def OnInit(self, ctx):
        for k, v in (("sys_benchmark", CODE),
                     ("futures_cost_securityOpenRateAmt", "0.00005"), ("futures_cost_securityOpenRateCount", "2"),
                     ("futures_cost_securityCloseRateAmt", "0.00005"), ("futures_cost_securityCloseRateCount", "2"),
                     ("futures_cost_securityCloseTodayRate", "0.0001"), ("futures_cost_futuresMarginRate", "0.1")):
            ctx.SetParams("exParams", k, v)
        self.held = False

    def OnBar(self, ctx, bar):
        now = tl.GetStrategyEngine().Now()
        marks.at(stamp(now))
        side, offset = ("2", "close") if self.held else ("1", "open")
        a = tl.TradeOrderB(SID, BID, "2", now, "sq", "", "2", "", "", "1", side, "", "", CODE[2:], offset, "")
        if len(a) and a[0]["errMsg"]["status"] == b"S":
            self.held = not self.held
            marks.orders += 1


params = {"install_path": task["inst"], "env": "backtest", "strategy_mode": 3, "backtest_id": BID,
          "start_time": task["start"], "end_time": task["end"], "benchmark": "sh000300" if KIND != "futures" else CODE,
          "initial_cash": 1000000, "trade_time_notice": True, "log_level": 3}
strategy = GoldDaily() if KIND == "futures" else SmaCross()
rc = tl.runpy(strategy, json.dumps({"strategyId": SID}), json.dumps(params))
print("RESULT " + json.dumps({"rc": rc, "bars": marks.bars, "orders": marks.orders, "dumped": marks.dumped}),
      flush=True)
'''

# The runs: the span counted is from the first OnBar at or after "from" to the first at or after
# "until".
RUNS = {
    "stock": {"start": "2023-01-03 09:00:00", "end": "2023-12-29 15:30:00",
              "from": "2023-01-04 00:00:00", "until": "2023-12-29 00:00:00"},
    "futures": {"start": "2024-01-02 09:00:00", "end": "2024-12-31 15:30:00",
                "from": "2024-01-03 00:00:00", "until": "2024-12-31 00:00:00"},
    "evaluation": {"start": "2022-01-04 09:00:00", "end": "2024-12-31 15:30:00", "marks": False},
}

# The parts: (label, function, callees taken out of it).
PARTS = [
    ("evaluation and result rows", "CStrategyEngine::OnDailyEvaluate(", []),
    ("trade-time notices", "CStrategyEngine::TradeTimeNotice(", []),
    ("market events", "CStrategyEngine::OnMarketEvent(", ["CStrategyEngine::TradeTimeNotice("]),
    ("day end", "CStrategyEngine::OnTradeEnd(", []),
    ("day begin", "CStrategyEngine::OnTradeBegin(", []),
    ("bars (the strategy's OnBar)", "CStrategyEngine::OnBarTimer(", ["CStrategyEngine::TradeTimeNotice("]),
]
DAYS_BY = "CStrategyEngine::OnDailyEvaluate("


def tree(path):
    """[(function, inclusive, {callee: (inclusive, calls)})] from callgrind_annotate's calling tree.
    A function may be listed more than once (parts of it inlined from other files)."""
    r = subprocess.run(["callgrind_annotate", "--tree=calling", "--inclusive=yes", "--threshold=100", path],
                       capture_output=True, text=True)
    funcs, current = [], None
    for line in r.stdout.splitlines():
        s = line.strip()
        if not s or not s[0].isdigit():
            continue
        cost = int(s.split()[0].replace(",", ""))
        if " * " in s:
            current = (function_name(s.split(" * ", 1)[1]), cost, {})
            funcs.append(current)
        elif " > " in s and current is not None:
            rest = s.split(" > ", 1)[1]
            m = re.search(r"\((\d[\d,]*)x\)", rest)
            calls = int(m.group(1).replace(",", "")) if m else 0
            callee = function_name(rest)
            c, n = current[2].get(callee, (0, 0))
            current[2][callee] = (c + cost, n + calls)
    return funcs


def function_name(text):
    """The function of "file:function (Nx) [object]"."""
    text = re.sub(r"\s*\(\d[\d,]*x\)", "", text)
    text = re.sub(r"\s*\[[^\]]*\]$", "", text.strip())
    return text.split(":", 1)[-1].strip()


def part(funcs, prefix, minus=()):
    """The inclusive count of the function named by prefix (its fullest listing), without its calls
    of the functions in minus."""
    best = None
    for name, cost, callees in funcs:
        if name.startswith(prefix) and (best is None or cost > best[1]):
            best = (name, cost, callees)
    if best is None:
        return 0
    out = best[1]
    for m in minus:
        out -= sum(c for callee, (c, _) in best[2].items() if callee.startswith(m))
    return out


def calls_of(funcs, prefix):
    """How often the function named by prefix was called (the most any caller's listing says)."""
    total = {}
    for name, _, callees in funcs:
        for callee, (_, n) in callees.items():
            if callee.startswith(prefix):
                total[name] = total.get(name, 0) + n
    return sum(total.values())


class Bench:
    def __init__(self, builds, probe_dir, tmp, annotate):
        self.builds, self.probe_dir, self.tmp, self.annotate = builds, probe_dir, tmp, annotate
        self.failed = False

    def env(self, build):
        return dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(build.binary, "lib"), self.probe_dir]),
                    PYTHONDONTWRITEBYTECODE="1", QMX_BINARY_DIR=build.binary)

    def install(self, build, kind):
        fixture = "futures" if kind == "futures" else "stock"
        if fixture not in build.inst:
            inst = os.path.join(self.tmp, f"{build.label.replace(' ', '_')}-{fixture}")
            shutil.rmtree(inst, ignore_errors=True)  # one a kept directory holds from before
            books.make_install(build.binary, build.source, inst, self.gold_store() if fixture == "futures" else None)
            build.inst[fixture] = inst
        return build.inst[fixture]

    def gold_store(self):
        """2024's gold minutes (sqaul8), made once with this build's tools."""
        own = self.builds[0]
        return books.gold_store(own.binary, own.source, self.tmp, "gold")

    def run(self, build, kind, valgrind):
        script = os.path.join(self.tmp, "child.py")
        if not os.path.exists(script):
            with open(script, "w") as f:
                f.write(CHILD)
        inst = self.install(build, kind)
        # A run of its own each time: the result database of an earlier one is moved away.
        shutil.rmtree(os.path.join(inst, "Users", "db"), ignore_errors=True)
        task = dict(RUNS[kind], kind=kind, inst=inst)
        r = subprocess.run(valgrind + [sys.executable, script, json.dumps(task)], env=self.env(build),
                           capture_output=True, text=True)
        at = r.stdout.find("RESULT ")
        result = json.loads(r.stdout[at + 7:].splitlines()[0]) if at >= 0 else None
        if r.returncode != 0 or not result or result["rc"] != 0:
            print(f"  {kind} over {build.label} failed (exit {r.returncode}): {r.stderr.strip()[-1500:]}")
            self.failed = True
            return None
        return result

    def day(self, build, kind):
        """{part: instructions a day}, with "day" the whole and "days" the days counted; or None."""
        out = os.path.join(self.tmp, f"cg-{build.label.replace(' ', '_')}-{kind}")
        for f in glob.glob(out + "*"):
            os.remove(f)
        result = self.run(build, kind, ["valgrind", "--tool=callgrind", "--instr-atstart=no",
                                        f"--callgrind-out-file={out}"])
        if result is None:
            return None
        counted = out + ".1"
        total = total_instructions(counted)
        if not result["dumped"] or total is None:
            print(f"  {kind} over {build.label}: the span was not counted")
            self.failed = True
            return None
        funcs = tree(counted)
        days = calls_of(funcs, DAYS_BY)
        if days == 0:
            print(f"  {kind} over {build.label}: no evaluation in the span")
            self.failed = True
            return None
        figures = {"day": total / days, "days": days, "orders": result["orders"]}
        named = 0.0
        for label, fn, minus in PARTS:
            figures[label] = part(funcs, fn, minus) / days
            named += figures[label]
        figures["other"] = figures["day"] - named
        if self.annotate:
            r = subprocess.run(["callgrind_annotate", "--inclusive=yes", counted], capture_output=True, text=True)
            for ln in [ln for ln in r.stdout.splitlines() if ln.strip() and ln.lstrip()[0].isdigit()][:self.annotate]:
                print("      " + ln[:200])
        return figures

    def evaluation(self, build):
        """metrics::CalcEvaluateInfo's instructions at each day of EVALUATION_DAYS, or None."""
        out = os.path.join(self.tmp, f"cg-{build.label.replace(' ', '_')}-evaluation")
        for f in glob.glob(out + "*"):
            os.remove(f)
        fn = "metrics::CalcEvaluateInfo*"
        result = self.run(build, "evaluation", ["valgrind", "--tool=callgrind", f"--dump-after={fn}",
                                                f"--callgrind-out-file={out}"])
        if result is None:
            return None
        costs = []
        for day in EVALUATION_DAYS:
            # Dump N holds the work since the call before: the call of day N whole.
            path = f"{out}.{day}"
            costs.append(part(tree(path), "metrics::CalcEvaluateInfo(") if os.path.exists(path) else None)
        if None in costs or 0 in costs:
            print(f"  evaluation over {build.label}: fewer than {EVALUATION_DAYS[-1]} evaluations")
            self.failed = True
            return None
        return costs


def ratio(mine, theirs):
    return f"{mine / theirs:.2f}" if mine is not None and theirs else "-"


def print_days(bench, kind):
    builds = bench.builds
    figures = [bench.day(b, kind) for b in builds]
    if figures[0] is None:
        return
    own = figures[0]
    ref = figures[1] if len(figures) > 1 else None
    print(f"{kind}: {own['days']} days counted, {own['orders']} orders; instructions a trading day (k)"
          + (" this build / reference / ratio" if ref else ""))
    for label in ["day"] + [p[0] for p in PARTS] + ["other"]:
        line = f"  {label:30s} {own[label] / 1000:10.1f}"
        if ref:
            line += f" {ref[label] / 1000:10.1f} {ratio(own[label], ref[label]):>6s}"
        print(line)
    events = own["market events"]
    verdict = "ok" if events <= MARKET_EVENT_TARGET else "OVER"
    print(f"  market events: {events / 1000:.1f} k a day (target <= {MARKET_EVENT_TARGET / 1000:g} k: {verdict})")
    if events > MARKET_EVENT_TARGET:
        bench.failed = True
    if ref:
        aim = AIMS[kind]
        r = own["day"] / ref["day"]
        print(f"  the day: ratio {r:.2f} to the reference (aim <= {aim}: {'met' if r <= aim else 'missed'})")
    sys.stdout.flush()


def print_evaluation(bench):
    costs = [bench.evaluation(b) for b in bench.builds]
    if costs[0] is None:
        return
    print("CalcEvaluateInfo, instructions of one call (k)" + (" this build / reference / ratio" if len(costs) > 1
                                                          else ""))
    for i, day in enumerate(EVALUATION_DAYS):
        line = f"  day {day:4d} {costs[0][i] / 1000:10.1f}"
        if len(costs) > 1 and costs[1]:
            line += f" {costs[1][i] / 1000:10.1f} {ratio(costs[0][i], costs[1][i]):>6s}"
        print(line)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reference-build")
    p.add_argument("--only", default="")
    p.add_argument("--annotate", type=int, default=0)
    p.add_argument("--keep", help="work in this directory (made) and keep it: the stores, runs and counts")
    args = p.parse_args(argv)
    kinds = [k for k in args.only.split(",") if k] or ["stock", "futures", "evaluation"]
    if any(k not in RUNS for k in kinds):
        print(f"--only takes {', '.join(RUNS)}")
        return 2
    if shutil.which("valgrind") is None:
        print("daily_day_bench: valgrind is not on PATH; nothing measured")
        return 0
    builds = builds_to_measure(SOURCE, args.reference_build)
    if builds is None:
        return 1
    binary = builds[0].binary
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    with (contextlib.nullcontext(os.path.abspath(args.keep)) if args.keep
          else tempfile.TemporaryDirectory(prefix="qmxdaily-")) as tmp:
        bench = Bench(builds, os.path.join(binary, "bench_py"), tmp, args.annotate)
        for kind in kinds:
            if kind == "evaluation":
                print_evaluation(bench)
            else:
                print_days(bench, kind)
    return 1 if bench.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
