"""tools/bars_from_csv.py: minute bars from CSV with their daily aggregates and pre_close chains,
the same rows as the README's SQL example gives, ex-dates through the installation's ex-rights
records, futures minutes by their sessions and trading days, and a bad file or record loading
nothing (a store the load would have made left behind neither)."""
import datetime
import os
import random
import re
import shutil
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
CHINA = datetime.timezone(datetime.timedelta(hours=8))


BUILD = os.environ["QMX_BINARY_DIR"]


def load(store, text, tmp_path, name="bars.csv", install=None):
    """Runs the tool on text (bytes as they are, str as UTF-8) written to tmp_path/name."""
    csv = tmp_path / name
    csv.write_bytes(text if isinstance(text, bytes) else text.encode("utf-8"))
    given = ["--install", str(install), "--build", BUILD] if install else []
    return subprocess.run([sys.executable, SCRIPT] + given + [str(store), str(csv)], capture_output=True, text=True)


SAMPLE_INSTALL = os.path.join(ROOT, "sample", "install")
# sz300750 closes 2024-04-29 at 70.86; its ex-date 2024-04-30 (50.28 per 10) opens at 65.90.
EX_DATE = HEADER + """sz300750,2024-04-29 15:00,70.50,70.90,70.40,70.86,1000,70860
sz300750,2024-04-30 09:31,65.90,66.00,65.80,65.95,1000,65950
sz300750,2024-04-30 09:32,65.95,66.10,65.90,66.05,1000,66050
"""
DAY_0430 = 1714406400  # 2024-04-30 00:00 China time


def install_with_records(path, rows):
    """An installation holding the sample's market rules with the ex-rights records rows
    (code, date, bonus, cash, rights, rights price per 10) in place of the sample's."""
    rules = path / "Public" / "quantdata" / "ruledesk_data"
    shutil.copytree(os.path.join(SAMPLE_INSTALL, "Public", "quantdata", "ruledesk_data"), rules)
    con = sqlite3.connect(rules / "db" / "xrxd.db3")
    con.execute("DELETE FROM xrxd")
    con.executemany("INSERT INTO xrxd VALUES (?, ?, 1, ?, ?, ?, ?)", rows)
    con.commit()
    con.close()
    return path


def pre_closes(store, code):
    return [(unit, t, p) for c, unit, t, *_, p in rows(store) if c == code]


def test_an_ex_date_takes_the_reference_price_given_the_records(tmp_path):
    plain, adjusted = tmp_path / "plain.db", tmp_path / "adjusted.db"
    assert load(plain, EX_DATE, tmp_path).returncode == 0
    r = load(adjusted, EX_DATE, tmp_path, install=SAMPLE_INSTALL)
    assert r.returncode == 0 and "market rules" in r.stdout, r.stderr
    # (70.86 - 5.028) to the fen: 65.83, on the day's first minute and its daily bar; the second
    # minute follows the first.
    want = {(2, DAY_0430): 65.83, (1, DAY_0430 + 9 * 3600 + 31 * 60): 65.83, (1, DAY_0430 + 9 * 3600 + 32 * 60): 65.95}
    got = {(unit, t): p for unit, t, p in pre_closes(adjusted, "sz300750") if t >= DAY_0430}
    assert got == want
    plain_got = {(unit, t): p for unit, t, p in pre_closes(plain, "sz300750") if t >= DAY_0430}
    assert plain_got == {**want, (2, DAY_0430): 70.86, (1, DAY_0430 + 9 * 3600 + 31 * 60): 70.86}


def test_records_between_two_days_with_bars_all_apply(tmp_path):
    """A record on a day without bars (a suspension) and one on the next day with bars apply in
    date order, each to the tick; one after the day and one of another code do not; a fund's tick
    is 0.001. 20.00 -> (200.0 - 2.0) / 10 = 19.80 -> 19.80 x 10 / 20 = 9.90."""
    inst = install_with_records(tmp_path / "inst", [("sh600000", 20240103, 0, 2.0, 0, 0),
                                           ("sh600000", 20240104, 10.0, 0, 0, 0),
                                           ("sh600000", 20240105, 10.0, 0, 0, 0),
                                           ("sz000001", 20240104, 0, 5.0, 0, 0),
                                           ("sh510300", 20240104, 0, 0.1234, 0, 0)])
    text = HEADER + """sh600000,2024-01-02 15:00,20.00,20.00,20.00,20.00,1,20
sh600000,2024-01-04 09:31,9.90,9.90,9.90,9.90,1,9.9
sh510300,2024-01-02 15:00,3.501,3.501,3.501,3.501,1,3.5
sh510300,2024-01-04 09:31,3.49,3.49,3.49,3.49,1,3.49
"""
    store = tmp_path / "bars.db"
    assert load(store, text, tmp_path, install=inst).returncode == 0
    day4 = CHINA_DAY_0102 + 2 * 86400
    assert [p for unit, t, p in pre_closes(store, "sh600000") if t >= day4] == [9.9, 9.9]
    # 3.501 - 0.01234 = 3.48866 -> 3.489.
    assert [p for unit, t, p in pre_closes(store, "sh510300") if t >= day4] == [3.489, 3.489]


def test_a_record_the_arithmetic_cannot_take_loads_nothing(tmp_path):
    store = tmp_path / "bars.db"
    assert load(store, GOOD, tmp_path).returncode == 0
    before = store.read_bytes()
    for i, record in enumerate([("sh600000", 20240103, 1e7, 0, 0, 0), ("sh600000", 20240103, 0, 300.0, 0, 0)]):
        r = load(store, GOOD, tmp_path, install=install_with_records(tmp_path / f"bad{i}", [record]))
        assert r.returncode == 1 and "sh600000 on 20240103" in r.stderr and "nothing written" in r.stderr, r.stderr
        assert store.read_bytes() == before
    # Without the build's tool, nothing either.
    r = subprocess.run([sys.executable, SCRIPT, "--install", SAMPLE_INSTALL, "--build", str(tmp_path / "none"),
                        str(store), str(tmp_path / "bars.csv")], capture_output=True, text=True)
    assert r.returncode == 1 and "qmx_day_reference" in r.stderr and "nothing written" in r.stderr, r.stderr
    assert store.read_bytes() == before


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
    # A day-first date, seconds that are not 00: none of the forms read.
    ("sh600000,02/01/2024 09:31,10,10.2,9.9,10.1,1,1", "bad.csv:3: time '02/01/2024 09:31' is not read: the times "
                                                      'read are "YYYY-MM-DD HH:MM" or "YYYY/MM/DD HH:MM"'),
    ("sh600000,2024/1/4 9:32:30,10,10.2,9.9,10.1,1,1", "bad.csv:3: time '2024/1/4 9:32:30' is not read"),
    ("sh600000,2024-02-30 09:31,10,10.2,9.9,10.1,1,1", "bad.csv:3: time '2024-02-30 09:31' is not read"),
    ("sh600000,2024-01-02 09:32,10,9.0,9.9,10.1,1,1", "low <= open, close <= high"),
    ("sh600000,2024-01-02 09:32,0,10.2,0,10.1,1,1", "positive"),
    ("sh600000,2024-01-02 09:32,10,10.2,9.9,ten,1,1", "bad.csv:3"),
    # The last row would win: both rows named.
    ("sh600000,2024-01-04 09:31,10,10.3,9.9,10.2,1,1",
     "bad.csv:3: sh600000 2024-01-04 09:31 repeats the minute of " + "{dir}/bad.csv:2"),
    ("SH600000,2024-01-04 09:31,10,10.3,9.9,10.2,1,1",
     "bad.csv:3: sh600000 2024-01-04 09:31 repeats the minute of " + "{dir}/bad.csv:2"),
    # A decimal comma splits the open in two: the values would shift.
    ("sh600000,2024-01-04 09:32,470,5,470.9,470.1,470.5,1,470", "bad.csv:3: 9 fields where the header has 8 "
                                                                 "(a decimal comma, as in 470,5? write 470.5)"),
    ("sh600000,2024-01-04 09:32,10,10.2", "bad.csv:3: 4 fields where the header has 8"),
    ("sh600000,2024-01-04 09:32,10,inf,9.9,10.1,1,1", "bad.csv:3: high 'inf' is no finite number"),
    ("sh600000,2024-01-04 09:32,nan,nan,nan,nan,1,1", "bad.csv:3: open 'nan' is no finite number"),
    ("sh600000,2024-01-04 09:32,10,10.2,9.9,10.1,1,1e999", "bad.csv:3: money '1e999' is no finite number"),
    (b"sh600000,2024-01-04 09:32,10,10.2,9.9,10.1,1,\xb9\xfa", "bad.csv:3: not UTF-8 text (byte 0xb9)"),
    # A code the runtime would never read (stored apart from sh600000).
    ("sh600000\0,2024-01-04 09:32,10,10.2,9.9,10.1,1,1", "bad.csv:3: code 'sh600000\\x00' holds a NUL byte"),
])
def test_a_bad_row_loads_nothing(tmp_path, line, words):
    store = tmp_path / "bars.db"
    assert load(store, GOOD, tmp_path).returncode == 0
    before = store.read_bytes()
    first = HEADER + "sh600000,2024-01-04 09:31,10,10.2,9.9,10.1,1,1\n"
    bad = first.encode() + line + b"\n" if isinstance(line, bytes) else first + line + "\n"
    words = words.replace("{dir}", str(tmp_path))
    r = load(store, bad, tmp_path, "bad.csv")
    assert r.returncode == 1 and words in r.stderr and "nothing written" in r.stderr, r.stderr
    assert store.read_bytes() == before


def as_a_spreadsheet_writes(text):
    """text with the header's names capitalised and each time as a spreadsheet in a Chinese locale
    writes it: year/month/day without leading zeros, every other row with ":00" seconds."""
    header, *lines = text.splitlines()
    out = [header.title()]
    for i, line in enumerate(lines):
        code, t, rest = line.split(",", 2)
        d = datetime.datetime.strptime(t, "%Y-%m-%d %H:%M")
        out.append(f"{code},{d.year}/{d.month}/{d.day} {d.hour}:{d.minute:02d}{':00' * (i % 2)},{rest}")
    return "\n".join(out) + "\n"


def test_what_a_spreadsheet_writes_loads_as_the_runtime_spells_it(tmp_path):
    """A UTF-8 byte-order mark before the header, codes in capitals, the header's names in
    capitals and the times as a spreadsheet in a Chinese locale writes them: stored as the runtime
    writes them (the store is read by that spelling), the same rows as the plain file gives."""
    gold = {day: ms for day, ms in gold_minutes().items() if day <= 20240103}
    cases = [(GOOD, "\ufeff" + GOOD.replace("sh600000", "SH600000").replace("sz000001", "Sz000001"), None),
             (GOOD, "\ufeff" + GOOD.replace("sh600000", "SH600000"), SAMPLE_INSTALL),
             (gold_csv(gold), "\ufeff" + gold_csv(gold, "SQAU2406"), SAMPLE_INSTALL),
             (GOOD, as_a_spreadsheet_writes(GOOD), None),
             (gold_csv(gold), as_a_spreadsheet_writes(gold_csv(gold)), SAMPLE_INSTALL)]
    for i, (plain, sheet, install) in enumerate(cases):
        want, got = tmp_path / f"want{i}.db", tmp_path / f"sheet{i}.db"
        assert load(want, plain, tmp_path, install=install).returncode == 0
        r = load(got, sheet, tmp_path, "sheet.csv", install=install)
        assert r.returncode == 0, r.stderr
        assert rows(got) == rows(want), i
    assert {row[0] for row in rows(got)} == {"sqau2406"}


@pytest.mark.parametrize("header, words", [
    ("code,time,open,high,low,close,volume", "bad.csv: the header lacks money"),
    ("code,time,open,high,low,close,volume,money,Code", "bad.csv: the header names code twice"),
])
def test_a_header_without_each_column_once_is_refused(tmp_path, header, words):
    store = tmp_path / "bars.db"
    r = load(store, header + "\n", tmp_path, "bad.csv")
    assert r.returncode == 1 and words in r.stderr, r.stderr
    assert not store.exists()


def test_the_help_lists_the_times_a_refusal_names(tmp_path):
    r = load(tmp_path / "bars.db", HEADER + "sh600000,2024.01.02 09:31,10,10,10,10,1,10\n", tmp_path)
    forms = r.stderr.split("the times read are ", 1)[1].rsplit("; nothing written", 1)[0]
    usage = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
    assert usage.returncode == 2 and " ".join(forms.split()) in " ".join(usage.stderr.split()), usage.stderr


# Gold (sqau2406: night session 21:00-02:30, day sessions 09:00-10:15, 10:30-11:30, 13:30-15:00) by
# trading day: (the evening whose night session it holds or None, the day). Friday 2023-12-29's
# evening, before the New Year holiday (Monday 2024-01-01), holds none, so 01-02 has its day
# session only; Friday 01-05's evening and Saturday's small hours belong to Monday 01-08.
GOLD_DAYS = [(None, "2024-01-02"), ("2024-01-02", "2024-01-03"), ("2024-01-04", "2024-01-05"),
             ("2024-01-05", "2024-01-08")]
GOLD_DAY_SESSIONS = [(9 * 60, 75), (10 * 60 + 30, 60), (13 * 60 + 30, 90)]


def gold_minutes(code="sqau2406"):
    """{trading day YYYYMMDD: [(minute end, open, high, low, close, volume, money)]} of made-up
    minutes of every session."""
    out, price, k = {}, 478.0, 0

    def stamps(day, begin, n):
        base = datetime.datetime.strptime(day, "%Y-%m-%d").replace(tzinfo=CHINA)
        return [int((base + datetime.timedelta(minutes=begin + i + 1)).timestamp()) for i in range(n)]

    for evening, day in GOLD_DAYS:
        ts = stamps(evening, 21 * 60, 330) if evening else []
        for begin, n in GOLD_DAY_SESSIONS:
            ts += stamps(day, begin, n)
        rows = []
        for t in ts:
            k += 1
            o, c = price, round(price + 0.02 * ((k * 7) % 5 - 2), 2)
            rows.append((t, o, round(max(o, c) + 0.04, 2), round(min(o, c) - 0.02, 2), c, float(k % 50 + 1),
                         round((k % 50 + 1) * 1000 * c, 2)))
            price = c
        out[int(day.replace("-", ""))] = rows
    return out


def gold_csv(minutes, code="sqau2406"):
    lines = [f"{code},{datetime.datetime.fromtimestamp(t, CHINA):%Y-%m-%d %H:%M},{o},{h},{l},{c},{v},{m}"
             for rows in minutes.values() for t, o, h, l, c, v, m in rows]
    return HEADER + "\n".join(lines) + "\n"


def test_futures_minutes_by_trading_day_into_a_new_store(tmp_path):
    """Night minutes (a Friday night, the evening before a holiday closure without one) stored one
    for one; each trading day's daily bar, stamped at its 00:00, is the user's own aggregate of
    its night and day minutes; pre_close the previous trading day's last close (on the 0.02 tick,
    as the runtime reads it)."""
    minutes = gold_minutes()
    store = tmp_path / "gold.db"
    r = load(store, gold_csv(minutes) + gold_csv(gold_minutes(), "sqaul8")[len(HEADER):], tmp_path,
             install=SAMPLE_INSTALL)
    assert r.returncode == 0, r.stderr
    got = rows(store)
    for code in ("sqau2406", "sqaul8"):
        stored = [(t, o, h, l, c, v, m) for cd, unit, t, o, c, l, h, v, m, _ in got if cd == code and unit == 1]
        assert stored == [m for day in minutes.values() for m in day]
        daily = [(t, o, c, l, h, v, m, p) for cd, unit, t, o, c, l, h, v, m, p in got if cd == code and unit == 2]
        want, prev = [], None
        for day, ms in minutes.items():
            midnight = int(datetime.datetime(day // 10000, day // 100 % 100, day % 100, tzinfo=CHINA).timestamp())
            want.append((midnight, ms[0][1], ms[-1][4], min(x[3] for x in ms), max(x[2] for x in ms),
                         sum(x[5] for x in ms), pytest.approx(sum(x[6] for x in ms)), prev or ms[0][1]))
            prev = ms[-1][4]
        assert daily == want
    assert [len(ms) for ms in minutes.values()] == [225, 555, 555, 555]


@pytest.mark.parametrize("line, install, words", [
    ("sqau2406,2023-12-29 21:01,478,478,478,478,1,478000", True, "not the end of a trading minute of sqau2406"),
    ("sqau2406,2024-01-03 10:20,478,478,478,478,1,478000", True, "not the end of a trading minute of sqau2406"),
    ("sqau2406,2024-01-06 09:01,478,478,478,478,1,478000", True, "not the end of a trading minute of sqau2406"),
    ("sqau2406,2024-01-03 21:01,478,478,478,478,1,478000", False, "give --install"),
    ("sh600000,2024-01-03 21:01,10,10,10,10,1,10", True, "not the end of a trading minute of sh600000"),
    ("sqau2406,2024-01-03 09:01,478,478,478,478,1,478000", True,
     "bars.csv:1892: sqau2406 2024-01-03 09:01 repeats the minute of {dir}/bars.csv:557"),
])
def test_a_refused_load_leaves_no_store_behind(tmp_path, line, install, words):
    store = tmp_path / "new.db"
    r = load(store, gold_csv(gold_minutes()) + line + "\n", tmp_path, install=SAMPLE_INSTALL if install else None)
    words = words.replace("{dir}", str(tmp_path))
    assert r.returncode == 1 and words in r.stderr and "nothing written" in r.stderr, r.stderr
    assert not store.exists() and not os.path.exists(str(store) + "-journal")


@pytest.mark.parametrize("order", ["in time order", "reversed"])
@pytest.mark.parametrize("held", [False, True], ids=["a new store", "a store holding the code"])
def test_a_minute_given_twice_names_both_lines(tmp_path, order, held):
    """The repeat comes after a later minute of its code, so it is written at the end, in time order
    with the other rows out of order: the lines are named all the same."""
    body = GOOD.splitlines()[1:]
    body = body if order == "in time order" else body[::-1]
    repeat = "sh600000,2024-01-02 15:00,10.10,10.30,10.00,10.25,2000,20500"
    store = tmp_path / "bars.db"
    if held:
        assert load(store, GOOD, tmp_path, "before.csv").returncode == 0
    before = store.read_bytes() if held else None
    r = load(store, HEADER + "\n".join(body + [repeat]) + "\n", tmp_path)
    first = body.index(repeat) + 2
    assert r.returncode == 1
    assert (f"bars.csv:{len(body) + 2}: sh600000 2024-01-02 15:00 repeats the minute of {tmp_path}/bars.csv:{first}: "
            "which row holds the bar?; nothing written") in r.stderr, r.stderr
    assert (store.read_bytes() == before) if held else not store.exists()


# sqag2406 (silver, night session 21:00-02:30) is listed 2023-06-16, its last trading day Monday
# 2024-06-17; zsSR405 names the 2014 contract (2013-05-15 to 2014-05-14) in the 2010s and the
# 2024 one (2023-05-18 to 2024-05-17) in the 2020s.
SQAG_LIFE = "listed 2023-06-16, last trading day 2024-06-17"


@pytest.mark.parametrize("row, day, life", [
    ("sqag2406,2024-06-18 09:01", "2024-06-18", SQAG_LIFE),
    # The last trading day's evening belongs to the next trading day.
    ("sqag2406,2024-06-17 21:01", "2024-06-18", SQAG_LIFE),
    ("sqag2406,2023-06-15 09:01", "2023-06-15", SQAG_LIFE),
    ("zsSR405,2024-05-20 09:01", "2024-05-20", "listed 2023-05-18, last trading day 2024-05-17"),
    ("zsSR405,2014-05-15 09:01", "2014-05-15", "listed 2013-05-15, last trading day 2014-05-14"),
    # In 2019 the rules read zsSR409 as the 2024 contract (the nearest year ending in 4); the
    # refusal quotes the contract of the minute's own decade.
    ("zsSR409,2019-06-03 09:01", "2019-06-03", "listed 2013-09-16, last trading day 2014-09-12"),
])
def test_a_minute_outside_its_contracts_life_loads_nothing(tmp_path, row, day, life):
    store = tmp_path / "bars.db"
    assert load(store, GOOD, tmp_path).returncode == 0  # built earlier: neither checked nor changed
    before = store.read_bytes()
    code, t = row.split(",")
    # A minute of the contract's last trading day first: the load stops all the same.
    text = HEADER + f"sqag2406,2024-06-17 10:00,7800,7800,7800,7800,1,7800\n{row},7800,7800,7800,7800,1,7800\n"
    r = load(store, text, tmp_path, "bad.csv", install=SAMPLE_INSTALL)
    assert r.returncode == 1
    assert (f"bad.csv:3: {code} {t} (trading day {day}) is outside the contract's life in the market rules of "
            f"{SAMPLE_INSTALL}: {life}; nothing written") in r.stderr, r.stderr
    assert store.read_bytes() == before


def test_minutes_within_their_contracts_life_load(tmp_path):
    """From the listing day's night session (the evening before it) to the last trading day's day
    session, and a zs code's contract of the minute's own decade."""
    minutes = ["sqag2406,2023-06-15 21:01", "sqag2406,2023-06-16 09:01", "sqag2406,2024-06-17 15:00",
            "zsSR405,2014-05-14 09:01"]
    store = tmp_path / "bars.db"
    r = load(store, HEADER + "".join(f"{m},7800,7800,7800,7800,1,7800\n" for m in minutes), tmp_path,
             install=SAMPLE_INSTALL)
    assert r.returncode == 0, r.stderr
    midnight = lambda y, m, d: int(datetime.datetime(y, m, d, tzinfo=CHINA).timestamp())
    assert [(code, t) for code, unit, t, *_ in rows(store) if unit == 2] == [
        ("sqag2406", midnight(2023, 6, 16)), ("sqag2406", midnight(2024, 6, 17)), ("zsSR405", midnight(2014, 5, 14))]


def day_session_csv(code, days, price):
    """Made-up minutes of the day sessions (09:01-10:15, 10:31-11:30, 13:31-15:00 minute ends) of
    the days (YYYY-MM-DD), each a step from the one before, from price on."""
    lines, k = [], 0
    for day in days:
        base = datetime.datetime.strptime(day, "%Y-%m-%d")
        for begin, n in GOLD_DAY_SESSIONS:
            for i in range(n):
                k += 1
                o, c = price, price + (k * 7) % 5 - 2
                lines.append(f"{code},{base + datetime.timedelta(minutes=begin + i + 1):%Y-%m-%d %H:%M},"
                             f"{o},{max(o, c) + 1},{min(o, c) - 1},{c},{k % 9 + 1},{(k % 9 + 1) * 10 * c}")
                price = c
    return lines


# zsSR405 of 2014 (listed 2013-05-15) and of 2024 (listed 2023-05-18): ten years and 1,500 yuan apart.
SUGAR_2014 = day_session_csv("zsSR405", ["2014-03-03", "2014-03-04", "2014-03-05"], 4680)
SUGAR_2024 = day_session_csv("zsSR405", ["2024-03-04", "2024-03-05"], 6190)


def test_a_contracts_first_bar_takes_its_own_open_not_an_earlier_decades_close(tmp_path):
    """The 2024 contract's first minute and first daily bar take their own open as pre_close, in one
    file with the 2014 contract's bars or loaded after them; the 2014 bars stay as they were."""
    alone, together, after = tmp_path / "alone.db", tmp_path / "together.db", tmp_path / "after.db"
    assert load(alone, HEADER + "\n".join(SUGAR_2014) + "\n", tmp_path, install=SAMPLE_INSTALL).returncode == 0
    r = load(together, HEADER + "\n".join(SUGAR_2014 + SUGAR_2024) + "\n", tmp_path, install=SAMPLE_INSTALL)
    assert r.returncode == 0, r.stderr
    assert load(after, HEADER + "\n".join(SUGAR_2014) + "\n", tmp_path, install=SAMPLE_INSTALL).returncode == 0
    r = load(after, HEADER + "\n".join(SUGAR_2024) + "\n", tmp_path, install=SAMPLE_INSTALL)
    assert r.returncode == 0, r.stderr
    day_0304 = int(datetime.datetime(2024, 3, 4, tzinfo=CHINA).timestamp())
    for store in (together, after):
        got = rows(store)
        later = {unit: [(o, p) for _, u, t, o, *_, p in got if u == unit and t >= day_0304] for unit in (1, 2)}
        assert later[1][0] == (6190.0, 6190.0) and later[2][0] == (6190.0, 6190.0), store
        assert min(p for unit in (1, 2) for _, p in later[unit]) > 6000, store
        assert [row for row in got if row[2] < day_0304] == rows(alone), store
    assert rows(together) == rows(after)


def test_a_multi_contract_file_loads_the_same_whole_or_in_parts(tmp_path):
    """Gold, silver and the two decades' zsSR405 (night sessions, a Friday night, a holiday's eve):
    the stored rows are the same loaded whole, contract by contract, in halves, in rows taken in
    turn, or in reverse order, each part in a run of its own."""
    gold = gold_csv(gold_minutes()).splitlines()[1:]
    lines = gold + [g.replace("sqau2406", "sqag2406") for g in gold] + SUGAR_2014 + SUGAR_2024
    half = len(lines) // 2
    # The later sugar contract first: the earlier one's bars come into a store that holds the later's.
    ways = {"contract by contract": [[x for x in lines if x.startswith(c)]
                                     for c in ("sqau2406,", "sqag2406,", "zsSR405,2024", "zsSR405,2014")],
            "halves": [lines[half:], lines[:half]], "in turn": [lines[0::2], lines[1::2]], "reversed": [lines[::-1]],
            "shuffled": [random.Random(5).sample(lines, len(lines))],
            "shuffled into a store holding them": [lines, random.Random(6).sample(lines, len(lines))]}
    whole = tmp_path / "whole.db"
    r = load(whole, HEADER + "\n".join(lines) + "\n", tmp_path, install=SAMPLE_INSTALL)
    assert r.returncode == 0, r.stderr
    want = typed(rows(whole))
    assert sum(len(part) for part in ways["contract by contract"]) == len(lines)
    for i, (way, parts) in enumerate(ways.items()):
        store = tmp_path / f"parts{i}.db"
        for part in parts:
            r = load(store, HEADER + "\n".join(part) + "\n", tmp_path, install=SAMPLE_INSTALL)
            assert r.returncode == 0, (way, r.stderr)
        assert typed(rows(store)) == want, way


def typed(stored):
    """The rows with each value's type: an integer stored for a real would compare equal."""
    return [tuple((v, type(v)) for v in row) for row in stored]


def test_a_full_disk_names_the_cause_and_the_store_and_writes_nothing(tmp_path, monkeypatch, capsys):
    """SQLite rolls the transaction back itself when the store can grow no further (a page limit
    here, as a full disk): that is reported, not the loader's own rollback finding none."""
    sys.path.insert(0, os.path.dirname(SCRIPT))
    import bars_from_csv
    store = tmp_path / "bars.db"
    assert load(store, GOOD, tmp_path).returncode == 0
    before = store.read_bytes()
    csv = tmp_path / "gold.csv"
    csv.write_text(gold_csv(gold_minutes()))
    connect = sqlite3.connect

    def full(*args, **kwargs):  # the store as large as it is
        con = connect(*args, **kwargs)
        (pages,), = con.execute("PRAGMA page_count").fetchall()
        con.execute(f"PRAGMA max_page_count = {pages}")
        return con

    monkeypatch.setattr(bars_from_csv.sqlite3, "connect", full)
    status = bars_from_csv.main(["bars_from_csv.py", "--install", SAMPLE_INSTALL, "--build", BUILD, str(store),
                                 str(csv)])
    monkeypatch.undo()
    assert status == 1
    assert capsys.readouterr().err == f"bars_from_csv: {store}: database or disk is full; nothing written\n"
    assert store.read_bytes() == before and not os.path.exists(f"{store}-journal")


# A load with a pragma run on each connection it opens (sys.argv[2]), and when sys.argv[3] is not 0
# each file it writes bounded to that many bytes, as on a disk that fills (a write past it fails).
BOUNDED_LOAD = """
import resource, signal, sys
sys.path.insert(0, sys.argv[1])
import bars_from_csv
connect, pragma, limit = bars_from_csv.sqlite3.connect, sys.argv[2], int(sys.argv[3])


def with_pragma(*args, **kwargs):
    con = connect(*args, **kwargs)
    con.execute(pragma)
    return con


bars_from_csv.sqlite3.connect = with_pragma
if limit:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # the write fails instead
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
sys.exit(bars_from_csv.main(["bars_from_csv.py"] + sys.argv[4:]))
"""


@pytest.mark.parametrize("room", ["the store's", "the temporary files'"])
def test_a_load_out_of_room_leaves_the_store_as_it_was_and_names_whose_room_ran_out(tmp_path, room):
    """The store's pages written as its cache spills (its least) until its file can grow no more: SQLite
    can no longer roll back in place and leaves the store changed beside its journal, which the loader
    rolls back before it exits. The rows out of their code's time order filling SQLite's temporary
    files (their page limit here): the message names their directory. Nothing written either way, and
    no journal left that a run would refuse."""
    store, temporary = tmp_path / "bars.db", tmp_path / "sqlite-tmp"
    temporary.mkdir()
    gold = gold_csv(gold_minutes())
    if room == "the store's":
        assert load(store, gold, tmp_path, install=SAMPLE_INSTALL).returncode == 0
        text, pragma, limit = gold.replace("sqau2406", "sqag2406"), "PRAGMA cache_size = 1", os.path.getsize(store) + 100
        said = "disk I/O error"
    else:
        header, *lines = gold.splitlines(keepends=True)
        text, pragma, limit = header + "".join(random.Random(7).sample(lines, len(lines))), "PRAGMA temp.max_page_count = 8", 0
        said = (f"database or disk is full in SQLite's temporary directory {temporary} (its temporary files hold the "
                "rows that come after a later minute of their code until the load's end; SQLITE_TMPDIR names a "
                "directory with more room)")
    before = store.read_bytes() if store.exists() else None
    csv = tmp_path / "more.csv"
    csv.write_text(text)
    r = subprocess.run([sys.executable, "-c", BOUNDED_LOAD, os.path.dirname(SCRIPT), pragma, str(limit), "--install",
                        SAMPLE_INSTALL, "--build", BUILD, str(store), str(csv)],
                       capture_output=True, text=True, env=dict(os.environ, SQLITE_TMPDIR=str(temporary)))
    assert (r.returncode, r.stderr) == (1, f"bars_from_csv: {store}: {said}; nothing written\n")
    assert (store.read_bytes() if store.exists() else None) == before
    assert not os.path.exists(f"{store}-journal")


def test_progress_shows_on_a_terminal_only(tmp_path):
    csv = tmp_path / "gold.csv"
    csv.write_text(gold_csv(gold_minutes()))
    given = ["--install", SAMPLE_INSTALL, "--build", BUILD]
    leader, follower = os.openpty()
    try:
        r = subprocess.run([sys.executable, SCRIPT] + given + [str(tmp_path / "tty.db"), str(csv)],
                           stdout=subprocess.PIPE, stderr=follower, text=True)
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # EIO: the writer side is closed and everything was read
                break
            if not chunk:
                break
            shown += chunk
    finally:
        os.close(leader)
    assert r.returncode == 0
    assert re.search(r"bars_from_csv: 1890 rows read, \d+ rows a second; pre_close and daily bars of 1 code",
                     shown.decode()), shown
    r = load(tmp_path / "pipe.db", gold_csv(gold_minutes()), tmp_path, install=SAMPLE_INSTALL)
    assert r.returncode == 0 and r.stderr == ""


# A load held once it has written rows into its transaction, until it is killed; the store's cache
# at its least, so that the changed pages reach the file, as a large load's do.
HELD_LOAD = """
import sys
sys.path.insert(0, sys.argv[1])
import bars_from_csv
flush, connect = bars_from_csv.Load.flush, bars_from_csv.sqlite3.connect


def held(self):
    rows = len(self.inserts) + len(self.upserts)
    flush(self)
    if rows:
        print("written", flush=True)
        sys.stdin.read()


def small_cache(*args, **kwargs):
    con = connect(*args, **kwargs)
    con.execute("PRAGMA cache_size = 1")
    return con


bars_from_csv.Load.flush, bars_from_csv.sqlite3.connect = held, small_cache
bars_from_csv.main(sys.argv[1:])
"""
# A backtest of one day over the installation: the data module refuses a store it cannot read.
ONE_DAY = """
import json, sys
import tactic_link as tl
bt = {"install_path": sys.argv[1], "env": "backtest", "strategy_mode": 3, "backtest_id": "bt_killed",
      "start_time": "2024-01-02 09:30:00", "end_time": "2024-01-02 15:00:00", "initial_cash": 1000000}
sys.exit(tl.runpy(tl.IStrategy(), json.dumps({"strategyId": "s_killed", "name": "killed"}), json.dumps(bt)))
"""


def test_a_killed_load_is_named_to_a_run_and_mended_by_the_next_load(tmp_path):
    store, fine = tmp_path / "bars.db", tmp_path / "fine.db"
    gold = gold_csv(gold_minutes())
    for s in (store, fine):
        assert load(s, GOOD, tmp_path).returncode == 0
    assert load(fine, gold, tmp_path, install=SAMPLE_INSTALL).returncode == 0
    csv = tmp_path / "gold.csv"
    csv.write_text(gold)
    held = subprocess.Popen([sys.executable, "-c", HELD_LOAD, os.path.dirname(SCRIPT), "--install", SAMPLE_INSTALL,
                             "--build", BUILD, str(store), str(csv)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    assert held.stdout.readline() == "written\n"
    held.kill()
    held.wait()
    held.stdin.close()
    held.stdout.close()
    assert os.path.exists(f"{store}-journal")
    inst = tmp_path / "inst"
    subprocess.run(["bash", os.path.join(ROOT, "tools", "make-install.sh"), "--build", BUILD, str(inst), str(store)],
                   check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "lib"))

    def run():
        return subprocess.run([sys.executable, "-c", ONE_DAY, str(inst)], env=env, capture_output=True, text=True)

    refused = run()
    assert refused.returncode != 0
    said = refused.stdout + refused.stderr
    assert ("the bar store's last load did not finish (killed or out of disk room): run tools/bars_from_csv.py on "
            "it again to roll that load back: ") in said and "bars.db" in said, said[-3000:]
    r = load(store, gold, tmp_path, install=SAMPLE_INSTALL)
    assert r.returncode == 0, r.stderr
    assert not os.path.exists(f"{store}-journal") and typed(rows(store)) == typed(rows(fine))
    again = run()
    assert again.returncode == 0, again.stderr[-3000:]
