"""What each read of a strategy costs, one call a bar inside a backtest, and the gold trend
strategy's time a bar; every figure against a reference build's in the same run when one is named.

    call_cost_bench.py [--reference-build BUILD_DIR] [--rounds N] [--only MODE[,MODE...]]
                       [--annotate N] [--no-trend] [--check-answers]

The modes are the table of call_cost_modes.py. For each:
- under valgrind (when it is on PATH): callgrind's count of instructions over two whole trading
  days (from 20:00 to 20:00 two days later, marked by the engine's schedule), a "call" mode's inside
  the probe's measure() around the read (--toggle-collect: only the calling thread, only there), a
  "bar" mode's of every thread (its OnBar does nothing), divided by the calls or bars measured;
  --annotate N prints the N dearest functions of each count, inclusive;
- the wall time a bar (the best of the rounds, each run a process of its own, the builds taking
  turns): a "call" mode's over the empty OnBar of its fixture, a "bar" mode's itself.
The gold trend strategy (call_cost_child.py's Trend: get_price_new, get_current_data and the
position each bar, one lot on the crossings of two averages) runs over three months of gold minutes
generated as futures_books_bench.py generates its year (sqaul8, a seeded random walk), timed a bar.
--check-answers writes every answer of every bar of one run (call_cost_child.py's Answers) in each
build and compares the two files: the reference build is needed, and the check fails on the first
line that differs.

The reference build is BUILD_DIR, else the build QMX_BENCH_AGAINST names (configured and built;
its source tree as its CMake cache names it: its own installation and stand-ins). Each target is a
ceiling on this build's figure; exit status 1 when a run failed or the answers differ."""
import argparse
import datetime
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
CHILD = os.path.join(HERE, "call_cost_child.py")
CHINA = datetime.timezone(datetime.timedelta(hours=8))
sys.path.insert(0, HERE)

from call_cost_modes import BY_NAME, GOLD, MODES, WINDOWS  # noqa: E402
import futures_books_bench as books  # noqa: E402 (the gold minutes)
from callgrind_builds import builds_to_measure, total_instructions  # noqa: E402

TREND_FIRST, TREND_LAST = datetime.date(2023, 12, 28), datetime.date(2024, 3, 29)
TREND_END = "2024-03-29 15:30:00"
ANSWERS_END = "2024-01-31 15:30:00"  # the sample store's gold minutes end there
PROBE = "qmx_probe_measure"


def seconds(text):
    return int(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").replace(tzinfo=CHINA).timestamp())


class Bench:
    def __init__(self, builds, probe_dir, tmp, rounds, annotate):
        self.builds, self.probe_dir, self.tmp = builds, probe_dir, tmp
        self.rounds, self.annotate = rounds, annotate
        self.failed = False
        self.spans = {}

    def env(self, build):
        return dict(os.environ, PYTHONPATH=os.pathsep.join([build.lib, self.probe_dir, HERE]),
                    PYTHONDONTWRITEBYTECODE="1", QMX_BINARY_DIR=build.binary)

    def child(self, build, task, valgrind=None):
        """Runs the child over `build` with `task`; its RESULT, or None (said) when it failed."""
        cmd = (valgrind or []) + [sys.executable, CHILD, json.dumps(task)]
        r = subprocess.run(cmd, env=self.env(build), capture_output=True, text=True)
        at = r.stdout.find("RESULT ")
        if at < 0 or r.returncode != 0:
            print(f"  {task['what']} {task.get('mode', '')} over {build.label} failed (exit {r.returncode}):"
                  f" {r.stderr.strip()[-1500:]}")
            self.failed = True
            return None
        return json.loads(r.stdout[at + 7:].splitlines()[0])

    def install(self, build, fixture):
        if fixture not in build.inst:
            inst = os.path.join(self.tmp, f"{build.label.replace(' ', '_')}-{fixture}")
            store = self.gold_store() if fixture == "gold3m" else None
            books.make_install(build.binary, build.source, inst, store)
            build.inst[fixture] = inst
        return build.inst[fixture]

    def gold_store(self):
        """Three months of gold minutes (sqaul8), made once with this build's tools."""
        own = self.builds[0]
        return books.gold_store(own.binary, own.source, self.tmp, "gold3m", TREND_FIRST, TREND_LAST)

    # -- instructions -------------------------------------------------------------------------
    def span_bars(self, build, mode):
        """How many bars the measured span holds (a run without valgrind counts them)."""
        key = (build.label, mode.fixture, mode.code)
        if key not in self.spans:
            w = WINDOWS[mode.code]
            r = self.child(build, {"what": "index", "mode": mode.name, "inst": self.install(build, mode.fixture),
                                   "from": seconds(w["from"]), "until": seconds(w["until"])})
            self.spans[key] = r["inside"] if r and r["inside"] > 0 else None
        return self.spans[key]

    def instructions(self, build, mode):
        """Instructions a call or a bar, or None."""
        bars = self.span_bars(build, mode) if mode.kind == "bar" else None
        if mode.kind == "bar" and not bars:
            return None
        out = os.path.join(self.tmp, f"cg-{build.label.replace(' ', '_')}-{mode.name}")
        for f in glob.glob(out + "*"):
            os.remove(f)
        valgrind = ["valgrind", "--tool=callgrind", "--instr-atstart=no", f"--callgrind-out-file={out}"]
        if mode.kind == "call":
            valgrind.append(f"--toggle-collect={PROBE}")
        r = self.child(build, {"what": "count", "mode": mode.name, "inst": self.install(build, mode.fixture)}, valgrind)
        if r is None:
            return None
        if r["marks"] < 3 or (mode.kind == "call" and not r["calls"]):
            print(f"  {mode.name} over {build.label}: the span was not run through ({r['marks']} marks)")
            self.failed = True
            return None
        counted = out if mode.kind == "call" else out + ".1"
        total = total_instructions(counted)
        if total is None:
            print(f"  {mode.name} over {build.label}: no callgrind count in {counted}")
            self.failed = True
            return None
        if self.annotate:
            annotate(counted, self.annotate)
        return total / (r["calls"] if mode.kind == "call" else bars)

    # -- wall time ----------------------------------------------------------------------------
    def timed(self, build, task, fixture):
        task = dict(task, inst=self.install(build, fixture))
        r = self.child(build, task)
        return r["ns"] if r and "ns" in r else None

    def best_times(self, task, fixture):
        """The best ns a bar of each build over the rounds, the builds taking turns."""
        best = [None] * len(self.builds)
        for k in range(self.rounds):
            order = list(range(len(self.builds)))
            if k % 2:
                order.reverse()
            for i in order:
                ns = self.timed(self.builds[i], task, fixture)
                if ns is not None and (best[i] is None or ns < best[i]):
                    best[i] = ns
        return best


def annotate(path, lines):
    """Prints the `lines` dearest functions of a callgrind output file, inclusive."""
    r = subprocess.run(["callgrind_annotate", "--inclusive=yes", path], capture_output=True, text=True)
    for ln in [ln for ln in r.stdout.splitlines() if ln.strip() and ln.lstrip()[0].isdigit()][:lines]:
        print("      " + ln[:200])


def ratio_text(mine, theirs, unit, scale):
    if mine is None:
        return "failed"
    text = f"{mine / scale:.2f} {unit}"
    if theirs is not None:
        text += f"; reference {theirs / scale:.2f} {unit}, ratio {mine / theirs:.2f}"
    return text


def run_modes(bench, names, valgrind):
    builds = bench.builds
    for mode in [m for m in MODES if not names or m.name in names]:
        print(f"{mode.name}: {mode.label}")
        if valgrind:
            counts = [bench.instructions(b, mode) for b in builds]
            line = "  instructions a " + ("call" if mode.kind == "call" else "bar") + ": " + \
                ratio_text(counts[0], counts[1] if len(counts) > 1 else None, "k", 1000)
            if mode.target is not None and counts[0] is not None:
                line += f" (target <= {mode.target:g} k: {'ok' if counts[0] <= mode.target * 1000 else 'OVER'})"
            print(line, flush=True)
        own = bench.best_times({"what": "time", "mode": mode.name, "end": WINDOWS[mode.code]["timed_end"]},
                               mode.fixture)
        if mode.kind == "call":
            empty = bench.best_times({"what": "time", "mode": mode.over, "end": WINDOWS[mode.code]["timed_end"]},
                                     mode.fixture)
            own = [a - b if a is not None and b is not None else None for a, b in zip(own, empty)]
            what = f"wall time a bar over {mode.over}"
        else:
            what = "wall time a bar"
        print(f"  {what}: " + ratio_text(own[0], own[1] if len(own) > 1 else None, "us", 1000), flush=True)


def run_trend(bench):
    times = bench.best_times({"what": "trend", "end": TREND_END}, "gold3m")
    print("gold trend, three months of sqaul8 minutes: time a bar " +
          ratio_text(times[0], times[1] if len(times) > 1 else None, "us", 1000), flush=True)


def check_answers(bench):
    files = []
    for b in bench.builds:
        out = os.path.join(bench.tmp, f"answers-{b.label.replace(' ', '_')}.txt")
        r = bench.child(b, {"what": "answers", "inst": bench.install(b, "sample"), "end": ANSWERS_END, "out": out})
        if r is None:
            return False
        files.append((out, r))
    (mine, r0), (theirs, r1) = files
    with open(mine) as a, open(theirs) as b:
        for n, (x, y) in enumerate(zip(a, b), 1):
            if x != y:
                print(f"answers differ at line {n}:\n  this build: {x[:600]}\n  reference:  {y[:600]}")
                return False
        rest = a.readline() or b.readline()
    if rest:
        print("answers differ: one file is longer")
        return False
    lines = sum(1 for _ in open(mine))
    print(f"answers: {lines:,} lines over {r0['bars']:,} bars ({r0['orders']} orders) the same in both builds")
    return True


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--reference-build")
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--only", default="")
    p.add_argument("--annotate", type=int, default=0)
    p.add_argument("--no-trend", action="store_true")
    p.add_argument("--check-answers", action="store_true")
    args = p.parse_args(argv)
    names = [n for n in args.only.split(",") if n]
    unknown = [n for n in names if n not in BY_NAME]
    if unknown:
        print(f"unknown modes {unknown}; the modes: {', '.join(BY_NAME)}")
        return 2
    builds = builds_to_measure(SOURCE, args.reference_build)
    if builds is None:
        return 1
    binary = builds[0].binary
    probe_dir = os.path.join(binary, "bench_py")
    if args.check_answers and len(builds) < 2:
        print("--check-answers needs a reference build")
        return 2
    valgrind = shutil.which("valgrind") is not None and not args.check_answers
    if not valgrind and not args.check_answers:
        print("valgrind is not on PATH: wall times only")
    with tempfile.TemporaryDirectory(prefix="qmxcallcost-") as tmp:
        bench = Bench(builds, probe_dir, tmp, max(1, args.rounds), args.annotate)
        if args.check_answers:
            return 0 if check_answers(bench) else 1
        run_modes(bench, names, valgrind)
        if not args.no_trend and not names:
            run_trend(bench)
    return 1 if bench.failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
