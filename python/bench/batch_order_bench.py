"""PyTradeOrder timed inside a backtest of the sample installation (OnInit, after the period), N
securities x M bars on the sample calendar with fixed signals, against Python's own executemany of
the same rows into a fresh result database in one transaction, measured in the same run:
- the storing ("4===>" time) in rows/s, target >= 1x executemany's rows/s;
- the whole call (preparation, trade call, storing) against executemany of its rows, target >= 1x.
Usage: tactic_link_batch_bench [N [M]] (default 200 x 2000)."""
import os
import pathlib
import re
import sqlite3
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import tactic_link as tl  # noqa: E402
from conftest import backtest_text, descriptor_into, make_install, strategy_text  # noqa: E402

B = "bt_batch_bench"
START, END = "2024-01-02", "2024-06-28"
TABLES = ("qmx_entrust", "qmx_daily_position_profit", "qmx_backtest_profit_detail")
SQL = os.path.join(os.environ["QMX_SAMPLE_INSTALL"], "Python", "Lib", "site-packages", "qmxquant", "util",
                   "strategy.sql")


def fresh_db(path):
    with open(SQL, encoding="utf-8") as f, sqlite3.connect(path) as c:
        c.executescript(f.read())
    return str(path)


class Bench(tl.IStrategy):
    def __init__(self, tmp, n, m):
        super().__init__()
        self.tmp, self.n, self.m = tmp, n, m
        self.result = None
        self.error = None

    def OnInit(self, ctx):
        try:
            self.result = self.measure()
        except Exception as e:  # reported after the run
            self.error = repr(e)

    def measure(self):
        days = [1704124800 + 86400 * k for k in range(0, 181)]  # candidate days; the module asks the calendar
        n, m = self.n, self.m
        codes = [("sh600000", "sz000001", "sh600519", "sz000858")[i % 4] for i in range(n)]
        times, signals, prices = [], [], []
        for i in range(n):
            for j in range(m):
                times.append((days[j * 120 // m] + 34200 + (j % 60) * 60) * 1000)
                signals.append(1.0 if j % 10 == 0 else 2.0 if j % 10 == 5 else 0.0)
                prices.append(10.0 + (i % 7) + (j % 13) * 0.01)
        db = fresh_db(self.tmp / "result.db")
        log = self.tmp / "stdout.txt"
        # The batch trades from the account's cash: the run's initial_cash (below).
        opts = {"db_path": db, "start": START, "end": END, "backtest_id": B, "order_qty": "100"}
        # The timings are the engine's log lines, which the log echoes on standard output.
        with descriptor_into(1, log):
            t0 = time.perf_counter()
            tl.PyTradeOrder(codes, [m] * n, times, signals, prices, m, opts)
            whole = time.perf_counter() - t0
        text = log.read_text()
        ms = {k: float(re.search(k + r"\D*(\d+)ms", text).group(1)) for k in ("prepare time", "TradeOrderBat3 time",
                                                                             "4===>store time")}
        with sqlite3.connect(db) as c:
            rows = {t: c.execute(f"SELECT * FROM {t}").fetchall() for t in TABLES}
        total = sum(len(r) for r in rows.values())
        best = None
        for k in range(3):
            ref = fresh_db(self.tmp / f"ref{k}.db")
            c = sqlite3.connect(ref, isolation_level=None)
            t0 = time.perf_counter()
            c.execute("BEGIN")
            for t, r in rows.items():
                if r:
                    c.executemany(f"INSERT INTO {t} VALUES ({','.join('?' * len(r[0]))})", r)
            c.execute("COMMIT")
            took = time.perf_counter() - t0
            c.close()
            best = took if best is None else min(best, took)
        return total, whole, ms, best, {t: len(r) for t, r in rows.items()}


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        inst = make_install(tmp)
        s = Bench(tmp, n, m)
        rc = tl.runpy(s, strategy_text("s_bench"), backtest_text(inst, strategy_mode=3, backtest_id=B,
                                                                 initial_cash=1000000000,
                                                                 start_time="2024-07-01 09:30:00",
                                                                 end_time="2024-07-01 15:00:00"))
    if rc != 0 or s.result is None:
        print(f"batch_order_bench: the run failed (rc {rc}): {s.error}")
        return 1
    total, whole, ms, ref, counts = s.result
    orders = counts["qmx_entrust"]
    print(f"PyTradeOrder {n} x {m} bars: {orders:,} orders, {total:,} rows {counts}; "
          f"{orders / whole:,.0f} orders/s; preparation {ms['prepare time']:.0f} ms, "
          f"trade call {ms['TradeOrderBat3 time']:.0f} ms, storing {ms['4===>store time']:.0f} ms")
    store_s = max(ms["4===>store time"], 1) / 1000
    ok = True
    for label, value, reference, target in (
            ("storing rows/s vs executemany rows/s", total / store_s, total / ref, 1.0),
            ("whole call rows/s vs executemany rows/s", total / whole, total / ref, 1.0)):
        ratio = value / reference
        ok = ok and ratio >= target
        print(f"{label}: {value:,.0f} vs {reference:,.0f}, ratio {ratio:.2f} (target >= {target})")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
