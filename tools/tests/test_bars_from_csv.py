"""tools/bars_from_csv.py: minute bars from CSV with their daily aggregates and pre_close chains,
the same rows as the README's SQL example gives, and a bad file loading nothing."""
import os
import re
import sqlite3
import subprocess
import sys

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "tools", "bars_from_csv.py")
HEADER = "code,time,open,high,low,close,volume,money\n"
# Two days of sh600000 (the second day's first minute opens below the first day's close) and one
# minute of sz000001.
GOOD = HEADER + """sh600000,2024-01-02 09:31,10.00,10.20,9.90,10.10,1000,10100
sh600000,2024-01-02 15:00,10.10,10.30,10.00,10.25,2000,20500
sh600000,2024-01-03 09:31,10.20,10.22,10.05,10.08,1500,15200
sh600000,2024-01-03 13:01,10.08,10.40,10.08,10.35,500,5150
sz000001,2024-01-02 11:30,9.00,9.10,8.95,9.05,300,2710
"""
CHINA_DAY_0102 = 1704124800  # 2024-01-02 00:00 China time


def load(store, text, tmp_path, name="bars.csv"):
    csv = tmp_path / name
    csv.write_text(text, encoding="utf-8")
    return subprocess.run([sys.executable, SCRIPT, str(store), str(csv)], capture_output=True, text=True)


def rows(store):
    con = sqlite3.connect(store)
    try:
        return con.execute("SELECT code, unit, time, open, close, low, high, volume, money, pre_close FROM bars "
                           "ORDER BY code, unit, time").fetchall()
    finally:
        con.close()


def test_minutes_and_daily_bars(tmp_path):
    store = tmp_path / "bars.db"
    r = load(store, GOOD, tmp_path)
    assert r.returncode == 0, r.stderr
    got = rows(store)
    daily = [row for row in got if row[0] == "sh600000" and row[1] == 2]
    assert daily == [
        ("sh600000", 2, CHINA_DAY_0102, 10.0, 10.25, 9.9, 10.3, 3000.0, 30600.0, 10.0),
        ("sh600000", 2, CHINA_DAY_0102 + 86400, 10.2, 10.35, 10.05, 10.4, 2000.0, 20350.0, 10.25),
    ]
    minutes = [(row[2], row[9]) for row in got if row[0] == "sh600000" and row[1] == 1]
    # pre_close: the bar's own open first, then the previous minute's close across the day break.
    assert [p for _, p in minutes] == [10.0, 10.1, 10.25, 10.08]
    assert ("sz000001", 2, CHINA_DAY_0102, 9.0, 9.05, 8.95, 9.1, 300.0, 2710.0, 9.0) in got
    # Loading the same file again replaces the rows: nothing doubles.
    assert load(store, GOOD, tmp_path).returncode == 0 and rows(store) == got


def test_the_readme_sql_gives_the_same_rows(tmp_path):
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    sql = re.search(r"<!-- bars-sql -->\n```sql\n(.*?)```", readme, re.S).group(1)
    with open(os.path.join(ROOT, "sample", "README.md"), encoding="utf-8") as f:
        schema = re.search(r"(CREATE TABLE bars \(.*?WITHOUT ROWID)", f.read(), re.S).group(1)
    store = tmp_path / "by_script.db"
    assert load(store, GOOD, tmp_path).returncode == 0
    by_sql = tmp_path / "by_sql.db"
    con = sqlite3.connect(by_sql)
    con.execute(schema)
    con.execute("CREATE TABLE m (code, time, open, high, low, close, volume, money)")
    con.executemany("INSERT INTO m VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                    [(code, t, o, h, l, c, v, mo) for code, unit, t, o, c, l, h, v, mo, _ in rows(store) if unit == 1])
    con.executescript(sql)
    con.close()
    assert rows(by_sql) == rows(store)


@pytest.mark.parametrize("line, words", [
    ("600000,2024-01-02 09:31,10,10.2,9.9,10.1,1,1", "no market prefix"),
    ("sh600000,2024-01-02 09:30,10,10.2,9.9,10.1,1,1", "not the end of a trading minute"),
    ("sh600000,2024-01-02 12:00,10,10.2,9.9,10.1,1,1", "not the end of a trading minute"),
    ("sh600000,2024/01/02 09:31,10,10.2,9.9,10.1,1,1", "bad.csv:3"),
    ("sh600000,2024-01-02 09:32,10,9.0,9.9,10.1,1,1", "low <= open, close <= high"),
    ("sh600000,2024-01-02 09:32,0,10.2,0,10.1,1,1", "positive"),
    ("sh600000,2024-01-02 09:32,10,10.2,9.9,ten,1,1", "bad.csv:3"),
])
def test_a_bad_row_loads_nothing(tmp_path, line, words):
    store = tmp_path / "bars.db"
    assert load(store, GOOD, tmp_path).returncode == 0
    before = store.read_bytes()
    bad = HEADER + "sh600000,2024-01-04 09:31,10,10.2,9.9,10.1,1,1\n" + line + "\n"
    r = load(store, bad, tmp_path, "bad.csv")
    assert r.returncode == 1 and words in r.stderr and "nothing written" in r.stderr, r.stderr
    assert store.read_bytes() == before


def test_a_header_without_a_column_is_refused(tmp_path):
    store = tmp_path / "bars.db"
    r = load(store, "code,time,open,high,low,close,volume\n", tmp_path, "bad.csv")
    assert r.returncode == 1 and "money" in r.stderr
