"""The README's "Your first strategy", run exactly as the README shows it: its blocks are read from
README.md itself (the install command, my_strategy.py, the run command and the sqlite3 reads) and
run in a fresh folder laid out like a checkout (tools/, sample/ and build/ linked), with HOME there,
so "~/qmx-first" is a new installation made by the documented command."""
import math
import os
import re
import sqlite3
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "python", "tests"))
from fen_books import check_books  # noqa: E402  (the whole-run tests' books in whole fen)
from conftest import make_install  # noqa: E402  (the installation the Python tests make)
ORDER_LINE = re.compile(r"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d) (buy|sell) (\d+) (sh600000) (\S+)$")


def block_after(text, marker, lang):
    """The first fenced block of the language after the marker line."""
    at = text.index(marker)
    m = re.compile(r"^```" + lang + r"\n(.*?)^```", re.S | re.M).search(text, at)
    assert m, f"no ```{lang} block after {marker}"
    return m.group(1)


@pytest.fixture(scope="module")
def readme():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        return f.read()


@pytest.fixture(scope="module")
def run(readme, tmp_path_factory):
    work = tmp_path_factory.mktemp("checkout")
    for name in ("tools", "sample"):
        (work / name).symlink_to(os.path.join(ROOT, name))
    (work / "build").symlink_to(os.environ["QMX_BINARY_DIR"])
    home = work / "home"
    home.mkdir()
    (work / "my_strategy.py").write_text(block_after(readme, "<!-- first-strategy: my_strategy.py", "python"),
                                         encoding="utf-8")
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH",)}
    env.update(HOME=str(home), PYTHONDONTWRITEBYTECODE="1")

    def sh(script, timeout):
        return subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=work, env=env, capture_output=True,
                              text=True, timeout=timeout)

    install = sh(block_after(readme, "**1. Make an installation.**", "sh"), 120)
    assert install.returncode == 0, install.stderr
    result = sh(block_after(readme, "<!-- first-strategy-run -->", "sh"), 600)
    read = sh(block_after(readme, "**4. Read the results.**", "sh"), 60) if result.returncode == 0 else None
    return home, result, read


def test_the_example_fills_orders_and_writes_the_three_tables(run, readme):
    home, result, read = run
    assert result.returncode == 0, result.stdout[-2000:] + result.stderr[-4000:]
    orders = [ORDER_LINE.match(line) for line in result.stdout.splitlines() if ORDER_LINE.match(line)]
    assert orders and all(m.group(5) != "refused" for m in orders), result.stdout[-2000:]
    db = home / "qmx-first" / "Users" / "db" / "backtestDB" / "my_first" / "strategy_result" / "bt_my_first.db"
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        entrust = con.execute("SELECT instrument_id, order_status, CAST(volume_traded AS INTEGER), "
                              "CAST(commission AS REAL) FROM qmx_entrust").fetchall()
        positions = con.execute("SELECT COUNT(*), COUNT(DISTINCT date) FROM qmx_daily_position_profit").fetchone()
        days = con.execute("SELECT COUNT(*), COUNT(DISTINCT date) FROM qmx_backtest_profit_detail").fetchone()
    finally:
        con.close()
    filled = [row for row in entrust if row[1] == "F"]
    # Every order the strategy printed is stored; all but one sent on the last day are filled, with
    # the costs set in OnInit (at least the 5 yuan minimum).
    assert len(entrust) == len(orders), (entrust, orders)
    assert len(filled) >= len(orders) - 1 > 0
    assert all(code == "600000" and qty > 0 and fee >= 5 for code, _, qty, fee in filled), filled
    assert positions[0] > 0 and positions[1] > 0
    # One evaluation row per trading day of the half year.
    assert days[0] == days[1] and days[0] > 100
    # The README's sqlite3 reads work on it.
    assert read.returncode == 0, read.stderr
    assert "order_status" in read.stdout and "sharpe_ratio" in read.stdout


def test_the_output_shown_in_the_readme_is_what_the_example_prints(run, readme):
    _, result, _ = run
    shown = block_after(readme, "**3. Run it:**", "text").splitlines()
    printed = result.stdout.splitlines()
    shown_orders = [line for line in shown if ORDER_LINE.match(line)]
    assert shown_orders and shown_orders == [line for line in printed if ORDER_LINE.match(line)][:len(shown_orders)]


def test_the_fill_the_readme_describes_is_what_the_run_stored(run, readme):
    """The README's words on the first order's fill: placed at 09:30, filled at 09:31 of the signal
    day at the figures it names (the 09:31 close, its commission)."""
    home, result, _ = run
    assert result.returncode == 0, result.stderr[-4000:]
    said = re.search(r"placed at 09:30, fills at 09:31 at the 09:31 close of the signal day \(the first order "
                     r"bought (\d+) at ([\d.]+) with ([\d.]+) yuan of commission\)", " ".join(readme.split()))
    assert said, "the README no longer describes the first fill"
    qty, price, commission = int(said.group(1)), float(said.group(2)), float(said.group(3))
    first = next(ORDER_LINE.match(line) for line in result.stdout.splitlines() if ORDER_LINE.match(line))
    db = home / "qmx-first" / "Users" / "db" / "backtestDB" / "my_first" / "strategy_result" / "bt_my_first.db"
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        row = con.execute("SELECT CAST(volume_traded AS INTEGER), CAST(traded_price AS REAL), "
                          "CAST(commission AS REAL), datetime(insert_time / 1000, 'unixepoch', '+8 hours'), "
                          "datetime(update_time / 1000, 'unixepoch', '+8 hours'), order_status "
                          "FROM qmx_entrust WHERE order_ref = ?", (first.group(5),)).fetchone()
    finally:
        con.close()
    day = first.group(1)[:10]
    assert first.group(1).endswith("09:30:00")
    assert row[0] == qty and round(row[1], 2) == price and round(row[2], 2) == commission, row
    assert row[3:] == (day + " 09:30:00", day + " 09:31:00", "F"), row


def test_the_pandas_example_reads_the_tables_as_numbers(run, readme):
    """Step 4's pandas block, run as printed on the example's database (HOME as the run had it):
    every column but the two ids a number, the first day's "nan" ratios NaN."""
    home, result, _ = run
    assert result.returncode == 0, result.stderr[-4000:]
    check = ("\nassert len(orders) and len(days) > 100 and not orders[numbers].isna().any().any()\n"
             "assert all(str(t) == 'float64' for t in days.dtypes.drop(ids + ['day']))\n"
             "assert days.sort_values('date')['alpha'].isna().iloc[0] and days['total_asset'].gt(0).all()\n"
             "assert str(days['day'].iloc[0].tz) == 'Asia/Shanghai'\n")
    script = block_after(readme, "<!-- first-strategy-pandas", "python") + check
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["HOME"] = str(home)
    ran = subprocess.run(["/usr/bin/python3", "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert ran.returncode == 0, ran.stderr[-4000:]


def first_result_db(home):
    """The example run's result database, opened read-only, its rows read as sqlite3.Row."""
    db = home / "qmx-first" / "Users" / "db" / "backtestDB" / "my_first" / "strategy_result" / "bt_my_first.db"
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    con.row_factory = sqlite3.Row
    return con


def test_the_readmes_words_on_the_result_tables_hold(run, readme):
    """Step 4's description of the result tables, statement by statement, on the example's run."""
    home, result, _ = run
    assert result.returncode == 0, result.stderr[-4000:]
    printed = {m.group(5): m for m in map(ORDER_LINE.match, result.stdout.splitlines()) if m}
    con = first_result_db(home)
    try:
        entrust = [dict(r) for r in con.execute("SELECT * FROM qmx_entrust")]
        positions = [dict(r) for r in con.execute("SELECT * FROM qmx_daily_position_profit")]
        days = [dict(r) for r in con.execute("SELECT * FROM qmx_backtest_profit_detail ORDER BY CAST(date AS INTEGER)")]
        tables = {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    finally:
        con.close()
    assets = {int(d["date"]): float(d["total_asset"]) for d in days}
    near = lambda a, b: abs(float(a) - b) <= 1e-6 * abs(b) + 0.01  # prices are 4-byte floats
    china = lambda ms: (int(ms) + 8 * 3600 * 1000) % 86400000  # ms after 00:00 China time
    statements = {
        "five tables: the three results, qmx_run_record and qmx_signal":
            tables == {"qmx_entrust", "qmx_daily_position_profit", "qmx_backtest_profit_detail", "qmx_run_record",
                       "qmx_signal"} and "holds five tables" in " ".join(readme.split()),
        "each row stamped with the backtest id":
            all(r["backtest_id"] == "bt_my_first" for r in entrust + positions + days),
        "qmx_entrust: one row per order, direction 1 buy 2 sell":
            sorted(r["order_ref"] for r in entrust) == sorted(printed)
            and all(r["direction"] == ("1" if printed[r["order_ref"]].group(2) == "buy" else "2") for r in entrust),
        "order_status is one of F, R, L, C":
            {r["order_status"] for r in entrust} <= {"F", "R", "L", "C"},
        "insert_time in milliseconds (the order's time)":
            all(china(r["insert_time"]) == (9 * 3600 + 30 * 60) * 1000 for r in entrust),
        "trade_amount is traded_price times volume_traded":
            all(near(r["trade_amount"], float(r["traded_price"]) * int(r["volume_traded"])) for r in entrust),
        "qmx_daily_position_profit: date in milliseconds (00:00 China time), market_value = quantity x close":
            positions and all(china(p["date"]) == 0
                              and near(p["market_value"], int(p["quantity"]) * float(p["close_price"]))
                              for p in positions),
        "position_ratio in % of the day's total asset":
            all(abs(float(p["position_ratio"]) - float(p["market_value"]) / assets[int(p["date"])] * 100) < 1e-6
                for p in positions),
        "qmx_backtest_profit_detail: one row per day; the last holds the whole run's figures":
            len(days) == len(assets) and
            abs(float(days[-1]["strategy_profit"]) - (float(days[-1]["total_asset"]) / 1000000 - 1) * 100) < 1e-6,
        "turnover_rate: the larger of the day's bought and sold quantities over the quantity held after the day":
            all(abs(float(d["turnover_rate"]) - turnover(entrust, positions, int(d["date"]))) < 1e-9 for d in days)
            and any(float(d["turnover_rate"]) > 0 for d in days),
    }
    failed = [s for s, holds in statements.items() if not holds]
    assert not failed, failed
    for s in statements:  # each statement is the README's own
        assert all(word in readme for word in re.findall(r"[a-z_]+_[a-z_]+", s)), s


def turnover(entrust, positions, day):
    """The README's turnover rate of the day whose 00:00 China time is `day` (ms), rebuilt from the
    orders of that day and the positions held after it: 100 when something traded and nothing is
    held."""
    china_day = lambda ms: (int(ms) + 8 * 3600 * 1000) // 86400000
    traded = {"1": 0, "2": 0}
    for r in entrust:
        if china_day(r["insert_time"]) == china_day(day):
            traded[r["direction"]] += int(r["volume_traded"] or 0)
    held = sum(int(p["quantity"]) for p in positions if int(p["date"]) == day)
    most = max(traded.values())
    return most / held * 100 if held else (100.0 if most else 0.0)


def profit_detail(rows, orders, a0, rf=0.04):
    """Each day's row of qmx_backtest_profit_detail rebuilt by the README's column table from the
    stored days (total_asset A, benchmark_price B) and the orders' pnl, with the README's names."""
    r2 = lambda x: math.floor(x * 100 + 0.5) / 100  # to the fen, halves up (the figures are positive)
    ret = lambda base, v: 0.0 if v == 0 else (r2(v) - r2(base)) / r2(base)
    vol = lambda x: math.sqrt(250 / (len(x) - 1) * sum((e - sum(x) / len(x)) ** 2 for e in x)) if len(x) > 1 else 0.0
    ratio = lambda a, b: a / b if b else 0.0
    day = lambda ms: (int(ms) + 8 * 3600 * 1000) // 86400000
    b0 = float(rows[0]["pre_benchmark_price"])
    A, B, out, pnl = [], [], [], []
    for row in rows:
        A.append(float(row["total_asset"]))
        B.append(float(row["benchmark_price"]))
        pnl += [float(o["pnl"] or 0) for o in orders if day(o["insert_date"]) == day(row["date"])]
        n = len(A)
        R, P = ret(a0, A[-1]), ret(b0, B[-1])
        ar, ap = (1 + R) ** (250 / n) - 1, (1 + P) ** (250 / n) - 1
        s = [A[0] / a0 - 1] + [A[j] / A[j - 1] - 1 for j in range(1, n)]
        b = [B[0] / b0 - 1] + [B[j] / B[j - 1] - 1 for j in range(1, n)]
        e = [(1 + x) / (1 + y) - 1 for x, y in zip(s, b)]
        ms, mb = sum(s) / n, sum(b) / n
        var = sum((y - mb) ** 2 for y in b) / (n - 1) if n > 1 else 0.0
        beta = sum((x - ms) * (y - mb) for x, y in zip(s, b)) / (n - 1) / var if var else math.nan
        down = [(x - sum(s[:j + 1]) / (j + 1)) ** 2 for j, x in enumerate(s) if x < sum(s[:j + 1]) / (j + 1)]
        downside = math.sqrt(250 / n * sum(down)) if n > 1 else 0.0

        def drawdown(w, peak, excess):  # the largest fall over the peak it fell from, in %
            fall, at, end = 0.0, peak, 0
            for j, h in enumerate(w):
                if h > peak:
                    peak = h
                elif peak - h > fall:
                    fall, at, end = peak - h, peak, j
            return 0.0 if fall == 0 else abs(w[end] - 1) * 100 if excess and peak < 1 else fall / at * 100
        c = [1 + (1 + ret(a0, x)) / (1 + ret(b0, y)) - 1 for x, y in zip(A, B)]
        wins, losses = [x for x in pnl if x > 0], [x for x in pnl if x < 0]
        out.append({
            "strategy_profit": R * 100, "annualized_profit": ar * 100, "benchmark_profit": P * 100,
            "excess_profit": ((1 + R) / (1 + P) - 1) * 100, "daily_excess_profit": sum(e) / n * 100,
            "beta": beta, "alpha": ar - (rf + beta * (ap - rf)),
            "strategy_volatility": vol(s), "benchmark_volatility": vol(b), "sharpe_ratio": ratio(ar - rf, vol(s)),
            "sortino_ratio": ratio(ar - rf, downside),
            "information_ratio": ratio(ar - ap, vol([x - y for x, y in zip(s, b)])),
            "excess_profit_sharpe_ratio": ratio((1 + ar) / (1 + ap) - 1 - rf, vol(e)),
            "max_drawdown": drawdown(A, a0, False), "excess_profit_max_drawdown": drawdown(c, c[0], True),
            "daily_win_rate": sum(x > y for x, y in zip(s, b)) / n,
            "num_winning_trades": len(wins), "num_losing_trades": len(losses),
            "win_rate": ratio(len(wins), len(wins) + len(losses)),
            "profit_loss_ratio": abs(sum(wins) / sum(losses)) if losses else sum(wins),
            "profit_ratio_type": 0 if losses else 1,
            "pre_total_asset": A[-2] if n > 1 else a0, "pre_benchmark_price": B[-2] if n > 1 else b0})
    return out


def test_every_profit_detail_column_is_the_readmes_formula(run, readme):
    """Each figure of each day's row of qmx_backtest_profit_detail is what the README's column
    table works out from the stored days and orders, the risk-free rate the README names
    included."""
    home, result, _ = run
    assert result.returncode == 0, result.stderr[-4000:]
    flat = " ".join(readme.split())
    assert "the risk-free rate rf is 0.04" in flat and "N divides, not N − 1" in flat
    con = first_result_db(home)
    try:
        rows = [dict(r) for r in con.execute("SELECT * FROM qmx_backtest_profit_detail ORDER BY date")]
        orders = [dict(r) for r in con.execute("SELECT insert_date, pnl FROM qmx_entrust")]
    finally:
        con.close()
    wrong = [(i + 1, k, row[k], v) for i, (row, want) in enumerate(zip(rows, profit_detail(rows, orders, 1000000)))
             for k, v in want.items()
             if not (math.isnan(v) and row[k] == "nan" or abs(float(row[k]) - v) <= 1e-6 + 1e-9 * abs(v))]
    assert len(rows) > 100 and not wrong, wrong[:10]
    # The run met each branch the table names: a loss, a sortino ratio, an excess drawdown.
    assert rows[-1]["profit_ratio_type"] == "0" and float(rows[-1]["sortino_ratio"]) != 0
    assert float(rows[-1]["excess_profit_max_drawdown"]) > 0 and float(rows[0]["excess_profit_max_drawdown"]) == 0

def test_the_books_are_in_whole_fen(run):
    """Every amount, fee and cash figure of the tables a whole number of fen, and each day's cash
    rebuilt from the fills to the fen."""
    home, result, _ = run
    assert result.returncode == 0, result.stderr[-4000:]
    db = home / "qmx-first" / "Users" / "db" / "backtestDB" / "my_first" / "strategy_result" / "bt_my_first.db"
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    try:
        days, _ = check_books(con, 1000000)
    finally:
        con.close()
    assert days > 100


def test_a_refused_order_prints_its_reason(readme, tmp_path):
    """The example ordering an index instead (no order can trade it): every order is refused at
    once, and each line says so with the trade module's reason."""
    script = block_after(readme, "<!-- first-strategy: my_strategy.py", "python")
    mine = 'SID, BID, CODE = "my_first", "bt_my_first", "sh600000"'
    assert mine in script
    (tmp_path / "index.py").write_text(script.replace(mine, 'SID, BID, CODE = "idx", "bt_idx", "sh000300"'),
                                       encoding="utf-8")
    inst = make_install(tmp_path)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = os.path.join(os.environ["QMX_BINARY_DIR"], "lib")
    ran = subprocess.run(["/usr/bin/python3", str(tmp_path / "index.py"), str(inst)], env=env, capture_output=True,
                         text=True, timeout=600)
    assert ran.returncode == 0, ran.stderr[-4000:]
    lines = [line for line in ran.stdout.splitlines() if re.match(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d buy ", line)]
    assert lines and all(line.endswith(" 5000 sh000300 refused: fillworks: sh000300 is an index (security type 64): "
                                       "an index cannot be traded") for line in lines), ran.stdout[-2000:]
