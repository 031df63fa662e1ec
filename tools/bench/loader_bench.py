"""make bench: tools/bars_from_csv.py over 1.5 and 3 million generated one-minute rows of dated
futures contracts (night sessions to 23:00, 01:00 and 02:30, several contracts of five products,
every minute within its contract's life), each size loaded by the sample installation's market
rules, in a process of its own each time, three ways:
  new       the rows in time order (contract after contract) into a new store;
  existing  the same rows again into the store the first way made (every code held: each row
            replaces a stored one and the codes' chains are worked out from the store);
  shuffled  the same rows in a random order (the same order every run) into a new store.

Prints for each the rows/s and the process's peak RSS (ru_maxrss of that process); the time ratio
of "new" to the reference measured in the same run: Python's sqlite3 executemany of the same CSV
rows, parsed with csv.reader, into a table of the store's columns with its primary key, in one
transaction, into a new database file (what SQLite needs to store the rows, without a check, a
previous close or a daily bar); the time ratio of "shuffled" to "new"; and that of "existing" to the
reference (no target: each row replaces a stored one, and every code's chain is worked out again
from the store). Targets: "new" at most 3 times the reference's time; "shuffled" at most 3 times
the time of "new"; peak RSS at most 300 MB at 1.5 M rows and, each way, at most 10 % higher at 3 M
rows than at 1.5 M.

    loader_bench.py BUILD_DIR [ROWS ...]   (ROWS: the sizes to load, 1500000 3000000 by default)

BARS_LOADER=FILE measures that loader script in place of this checkout's (an earlier version, for
a comparison). The generated files are kept under BUILD_DIR/bench-data/loader (made once, by the
build's qmx_day_reference over the sample's market rules)."""
import datetime
import os
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LOADER = os.environ.get("BARS_LOADER") or os.path.join(SOURCE, "tools", "bars_from_csv.py")
INSTALL = os.path.join(SOURCE, "sample", "install")
PYTHON = "/usr/bin/python3"
# Dated contracts by product (sessions: gold and silver to 02:30, copper to 01:00, rebar and
# sugar to 23:00), each generated over its whole life, in this order, until the rows are enough.
PRODUCTS = [("sqau", 480.0, 0.02), ("sqag", 6000.0, 1.0), ("sqcu", 70000.0, 10.0), ("sqrb", 3800.0, 1.0),
            ("zsSR", 6200.0, 1.0)]
# Delivery months, in turn: Shanghai's (year digits 24, 25), Zhengzhou's (one year digit: sugar trades
# odd months).
MONTHS = [("2406", "405"), ("2408", "407"), ("2410", "409"), ("2412", "411"), ("2502", "501"), ("2504", "503"),
          ("2506", "505")]
VERSION = "1"  # of the generated files: a change of the generator makes them again

REFERENCE = r"""
import csv, sqlite3, sys
sys.path.insert(0, sys.argv[3])
from bars_from_csv import SCHEMA
con = sqlite3.connect(sys.argv[2], isolation_level=None)
con.execute(SCHEMA)
with open(sys.argv[1], newline="") as f:
    rows = csv.reader(f)
    next(rows)
    con.execute("BEGIN")
    con.executemany("INSERT INTO bars (code, unit, time, open, high, low, close, volume, money, pre_close) "
                    "VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, 0)", rows)
    con.execute("COMMIT")
con.close()
"""
# The loader run as its command line runs it, its own peak RSS reported after it.
MEASURED = r"""
import resource, runpy, sys
sys.argv = sys.argv[1:]
try:
    runpy.run_path(sys.argv[0], run_name="__main__")
    status = 0
except SystemExit as e:
    status = e.code
print(f"maxrss {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}", file=sys.stderr)
sys.exit(status)
"""


def ask(tool, lines):
    r = subprocess.run([tool, INSTALL], input="".join(q + "\n" for q in lines), capture_output=True, text=True,
                       check=True)
    return r.stdout.splitlines()


def contract_minutes(tool, code):
    """[(minute end text, trading day)] of every trading minute of the contract within its life."""
    listed, last = (int(w) for w in ask(tool, [f"life {code} 20240101"])[0].split())
    first = datetime.date(listed // 10000, listed // 100 % 100, listed % 100) - datetime.timedelta(days=4)
    end = datetime.date(last // 10000, last // 100 % 100, last % 100)
    dates = [first + datetime.timedelta(days=i) for i in range((end - first).days + 1)]
    answers = ask(tool, [f"minutes {code} {d:%Y%m%d}" for d in dates])
    out = []
    for d, answer in zip(dates, answers):
        for run in answer.split() if answer not in ("-", "?") else ():
            span, day = run.split("=")
            if not listed <= int(day) <= last:
                continue
            a, b = (int(x[:2]) * 60 + int(x[2:]) for x in span.split("-"))
            out += [(f"{d:%Y-%m-%d} {k // 60:02d}:{k % 60:02d}", day) for k in range(a, b + 1)]
    return out


def generate(tool, path, rows):
    """Writes rows minute rows of the contracts in order (each over its life, the last cut short)."""
    n, seed = 0, 12345
    with open(path + ".part", "w", newline="") as f:
        f.write("code,time,open,high,low,close,volume,money\n")
        for months in MONTHS:
            for product, price, tick in PRODUCTS:
                code = product + months[product.startswith("zs")]
                for text, _ in contract_minutes(tool, code):
                    if n == rows:
                        break
                    seed = (seed * 1103515245 + 12345) % 2147483648
                    step = (seed >> 16) % 7 - 3
                    o = price
                    c = max(tick * 10, round((price + step * tick) / tick) * tick)
                    h = max(o, c) + tick * ((seed >> 8) % 3)
                    l = max(tick, min(o, c) - tick * ((seed >> 4) % 3))
                    v = (seed >> 20) % 400 + 1
                    f.write(f"{code},{text},{o:.2f},{h:.2f},{l:.2f},{c:.2f},{v},{v * c * 10:.1f}\n")
                    price = c
                    n += 1
    if n != rows:
        raise SystemExit(f"loader_bench: the contracts give {n} rows, fewer than {rows}")
    os.replace(path + ".part", path)


def timed(argv):
    began = time.perf_counter()
    r = subprocess.run(argv, capture_output=True, text=True)
    took = time.perf_counter() - began
    if r.returncode != 0:
        raise SystemExit(f"loader_bench: {' '.join(argv[:3])} failed: {r.stderr[-2000:]}")
    return took, r


# The rows of a CSV file in a random order, the same every time, in a process of its own: a process
# started from one that held them all would carry its peak RSS (ru_maxrss) into the loader's.
SHUFFLE = r"""
import os, random, sys
with open(sys.argv[1], newline="") as f:
    header, *rows = f.readlines()
random.Random(20240102).shuffle(rows)
with open(sys.argv[2] + ".part", "w", newline="") as f:
    f.write(header)
    f.writelines(rows)
os.replace(sys.argv[2] + ".part", sys.argv[2])
"""


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(argv[1])
    sizes = [int(a) for a in argv[2:] if a.isdigit()] or [1500000, 3000000]  # other benchmarks' options ignored
    tool = os.path.join(build, "bin", "qmx_day_reference")
    data = os.path.join(build, "bench-data", "loader")
    os.makedirs(data, exist_ok=True)
    print(f"{LOADER} --install (the sample's market rules), against sqlite3 executemany of the csv.reader rows "
          "in one transaction into a new file")
    rss = {}

    def loader(store, csv_path):
        took, r = timed([PYTHON, "-c", MEASURED, LOADER, "--install", INSTALL, "--build", build, store, csv_path])
        return took, int(r.stderr.rsplit("maxrss ", 1)[1]) / 1024

    def verdict(met):
        return "met" if met else "MISSED"

    for rows in sizes:
        csv_path = os.path.join(data, f"minutes_{rows}_v{VERSION}.csv")
        if not os.path.exists(csv_path):
            generate(tool, csv_path, rows)
        random_path = os.path.join(data, f"shuffled_{rows}_v{VERSION}.csv")
        if not os.path.exists(random_path):
            subprocess.run([PYTHON, "-c", SHUFFLE, csv_path, random_path], check=True)
        with tempfile.TemporaryDirectory(dir=data) as tmp:
            reference, _ = timed([PYTHON, "-c", REFERENCE, csv_path, os.path.join(tmp, "reference.db"),
                                  os.path.join(SOURCE, "tools")])
            store = os.path.join(tmp, "store.db")
            new, rss["new", rows] = loader(store, csv_path)
            existing, rss["existing", rows] = loader(store, csv_path)
            os.remove(store)
            shuffle, rss["shuffled", rows] = loader(store, random_path)
        ratio = new / reference
        print(f"{rows:>9} rows: reference {reference:7.2f} s, {rows / reference:7.0f} rows/s")
        for way, took in (("new", new), ("existing", existing), ("shuffled", shuffle)):
            print(f"{'':>16}{way:<9} {took:7.2f} s, {rows / took:7.0f} rows/s, peak RSS {rss[way, rows]:6.1f} MB")
        print(f"{'':>16}time ratio new/reference {ratio:4.2f}x (target <= 3x: {verdict(ratio <= 3)}); "
              f"shuffled/new {shuffle / new:4.2f}x (target <= 3x: {verdict(shuffle <= 3 * new)}); "
              f"existing/reference {existing / reference:4.2f}x")
    if 1500000 in sizes:
        top = max(rss[way, 1500000] for way in ("new", "existing", "shuffled"))
        print(f"peak RSS at 1.5 M rows at most {top:.1f} MB (target <= 300 MB: {verdict(top <= 300)})")
    if 1500000 in sizes and 3000000 in sizes:
        for way in ("new", "existing", "shuffled"):
            growth = rss[way, 3000000] / rss[way, 1500000] - 1
            print(f"peak RSS {way}: {rss[way, 1500000]:.1f} MB at 1.5 M rows, {rss[way, 3000000]:.1f} MB at 3 M "
                  f"rows, {100 * growth:+.1f} % (target <= +10 %: {verdict(growth <= 0.10)})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
