"""The day's previous close and price limits from the start of the day: get_current_data and
GetPriceLimit asked at 09:30 (the first OnBar of a daily and of a minute run, before the day's
first minute bar has ended)
answer the day's own figures, as from 09:31 on, on an ordinary day (2024-04-29) and on sz300750's
ex-date (2024-04-30, cash 50.28 per 10: the ex-rights reference price). Two runs, each in a process
of its own: a daily one and a one-minute one.

Then stores made with tools/bars_from_csv.py, whose ex-date carries the plain previous close
(70.86) without the installation's market rules and the reference price (65.83) with them:
what get_current_data and GetPriceLimit answer at each instant is the limit the fills obey. The
stores hold a 10 % stock at its limit-up (previous close 181.83, closes of 200.01), a security
the market rules list under no price rule and one under a rule of 7 decimals, both with an
ex-rights record on the ex-date: at 09:30 get_current_data's previous close is the one the store
was given and the fills' reference, its limits those the fills obey, and a fill lies on its tick.
Two one-day minute runs, side by side."""
import contextlib
import datetime
import json
import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import backtest_text, make_install, result_db, strategy_text

STORE = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
CHINA = datetime.timezone(datetime.timedelta(hours=8))
CODES = ("sz300750", "sh600000")
DAYS = ("2024-04-29", "2024-04-30")


def china(text):
    return int(datetime.datetime.strptime(text, "%Y-%m-%d %H:%M").replace(tzinfo=CHINA).timestamp())


STRATEGY = r'''
import datetime, json, sys
import tactic_link as tl
CHINA = datetime.timezone(datetime.timedelta(hours=8))
MINUTE = sys.argv[3] == "1"
CODES = ("sz300750", "sh600000")

class Looker(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = []  # [now, code, pre_close, high, low, last, [GetPriceLimit row of the day]]
        self.errors = []

    def OnInit(self, ctx):
        if MINUTE:
            ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        try:
            now = tl.GetStrategyEngine().Now()
            hm = datetime.datetime.fromtimestamp(now, CHINA).strftime("%H:%M")
            if hm not in ("09:30", "09:31", "13:01"):
                return
            day = now - (now + 8 * 3600) % 86400
            for code in CODES:
                d = tl.get_current_data(code, now)
                rows = [[int(r[0]), float(r[2]), float(r[3])] for r in tl.GetPriceLimit([code], day, now, 0)
                        if int(r[0]) == day]
                self.seen.append([now, code, d.pre_close, d.high_limit, d.low_limit, d.last_price, rows])
        except Exception as e:  # kept for the test: nothing may leave a callback
            self.errors.append(repr(e))

s = Looker()
rc = tl.runpy(s, sys.argv[1], sys.argv[2])
print(json.dumps({"rc": rc, "errors": s.errors[:5], "seen": s.seen}))
'''


def start_run(inst, root, strategy, sid, args, **params):
    """The strategy's script run in a process of its own on installation inst, with the backtest
    parameters params and args after the two texts: the process, started."""
    script = root / "looker.py"
    script.write_text(strategy, encoding="utf-8")
    bt = backtest_text(inst, strategy_mode=3, **params)
    return subprocess.Popen([sys.executable, str(script), strategy_text(sid), bt] + args,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def what_it_saw(proc):
    """What a run started by start_run saw, once it ended well."""
    stdout, stderr = proc.communicate(timeout=600)
    assert proc.returncode == 0, stdout[-2000:] + stderr[-4000:]
    out = json.loads(stdout.strip().splitlines()[-1])
    assert out["rc"] == 0 and not out["errors"], out
    return out["seen"]


def run(root, minute, end):
    return what_it_saw(start_run(make_install(root), root, STRATEGY, "s_day_start", ["1" if minute else "0"],
                                 start_time="2024-04-29 09:00:00", end_time=end))


def day_figures():
    """(code, day start) -> the store's pre_close of the day, to the fen."""
    with sqlite3.connect(f"file:{STORE}?mode=ro", uri=True) as con:
        return {(code, china(day + " 00:00")): round(con.execute(
            "SELECT pre_close FROM bars WHERE code = ? AND unit = 2 AND time = ?",
            (code, china(day + " 00:00"))).fetchone()[0], 2) for code in CODES for day in DAYS}


@pytest.fixture(scope="module")
def daily(tmp_path_factory):
    return run(tmp_path_factory.mktemp("d"), False, "2024-04-30 15:00:00")


@pytest.fixture(scope="module")
def minute(tmp_path_factory):
    return run(tmp_path_factory.mktemp("m"), True, "2024-04-30 15:00:00")


def by_time(seen, hm):
    return {(code, now - (now + 8 * 3600) % 86400): (round(pre, 2), round(hi, 2), round(lo, 2), last, rows)
            for now, code, pre, hi, lo, last, rows in seen
            if datetime.datetime.fromtimestamp(now, CHINA).strftime("%H:%M") == hm}


# The figures a new user reads on both days (sz300750 on its ex-date from the reference price).
EXPECTED = {("sz300750", "2024-04-29"): (69.60, 83.52, 55.68), ("sz300750", "2024-04-30"): (65.83, 79.00, 52.66)}


def test_at_09_30_the_day_s_previous_close_and_limits(daily, minute):
    opening = by_time(daily, "09:30")
    assert sorted(opening) == sorted((c, china(d + " 00:00")) for c in CODES for d in DAYS)
    # A minute run's first OnBar of the day comes at 09:30 too.
    assert by_time(minute, "09:30") == opening
    later = by_time(minute, "13:01")
    first_minute = by_time(minute, "09:31")
    store = day_figures()
    for key, (pre, hi, lo, last, rows) in opening.items():
        # Before the day's first minute bar has ended: no price of the day yet.
        assert last == 0, key
        assert pre == store[key], key
        # The same as the same call answers later in the day, and as the day's GetPriceLimit row
        # asked then and there.
        assert (pre, hi, lo) == later[key][:3] == first_minute[key][:3], key
        assert len(rows) == 1 and (round(rows[0][1], 2), round(rows[0][2], 2)) == (hi, lo), (key, rows)
        assert rows == later[key][4], key
    for (code, day), want in EXPECTED.items():
        assert opening[(code, china(day + " 00:00"))][:3] == want


# ---- stores made with tools/bars_from_csv.py -------------------------------------------------------

BARS_FROM_CSV = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "bars_from_csv.py")
NO_RULE = "sh799001"  # listed by the market rules under no price rule (added to the installation here)
SEVEN = "sh798001"  # listed under a 10 % rule of 7 decimals (added here): a tick of 0.00001 yuan
# Both are paid 1.23456 yuan per 10 shares on 2024-04-30: previous closes of 10.00 and 20.00 give
# the reference prices 9.87654 and 19.87654 at their tick (by its prefix, a 2-decimal code's 9.88).
REFERENCE = {NO_RULE: 9.87654, SEVEN: 19.87654}
SEVEN_UP = 21.86419  # 19.87654 x 1.1 at the tick

CSV_STRATEGY = r'''
import datetime, json, sys
import tactic_link as tl
CHINA = datetime.timezone(datetime.timedelta(hours=8))
S, B = sys.argv[3], sys.argv[4]
CODES = ("sz300750", "sh600000", "sh799001", "sh798001")
ORDERS = {"09:30": (("600000", "sh"), ("799001", "sh"), ("798001", "sh")), "10:00": (("300750", "sz"),)}

class Looker(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = []  # [hh:mm, code, pre_close, high, low, [[upper, lower] of the day's GetPriceLimit row],
                        #  price_paces]
        self.errors = []

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")

    def OnBar(self, ctx, bar):
        try:
            now = tl.GetStrategyEngine().Now()
            hm = datetime.datetime.fromtimestamp(now, CHINA).strftime("%H:%M")
            if hm in ("09:30", "09:31", "10:00", "14:00", "15:00"):
                day = now - (now + 8 * 3600) % 86400
                for code in CODES:
                    d = tl.get_current_data(code, now)
                    rows = [[float(r[2]), float(r[3])] for r in tl.GetPriceLimit([code], day, now, 0) if int(r[0]) == day]
                    self.seen.append([hm, code, d.pre_close, d.high_limit, d.low_limit, rows, d.price_paces])
            for code, market in ORDERS.get(hm, ()):
                tl.TradeOrderB(S, B, "1", now, market, "", "2", "", "", "100", "1", "", "", code, "", "")
        except Exception as e:  # kept for the test: nothing may leave a callback
            self.errors.append(repr(e))

s = Looker()
rc = tl.runpy(s, sys.argv[1], sys.argv[2])
print(json.dumps({"rc": rc, "errors": s.errors[:5], "seen": s.seen}))
'''


def minute_rows(code, day, closes):
    """CSV lines of code's minute bars of day, each minute flat at its close (closes: hh:mm -> close
    from that minute on)."""
    out, price = [], None
    t = datetime.datetime.strptime(day, "%Y-%m-%d")
    for m in list(range(9 * 60 + 31, 11 * 60 + 31)) + list(range(13 * 60 + 1, 15 * 60 + 1)):
        hm = f"{m // 60:02d}:{m % 60:02d}"
        price = closes.get(hm, price)
        out.append(f"{code},{t:%Y-%m-%d} {hm},{price},{price},{price},{price},100,{price * 100:.2f}")
    return out


def csv_text():
    """sz300750's minute bars of 2024-04-29 and 2024-04-30 from the sample store, but 04-30's 10:01
    at 80.00 (between the adjusted limit-up 79.00 and the plain one 85.03); sh600000 closing
    04-29 at 181.83 and opening 04-30 at its limit-up 200.01 for two minutes; NO_RULE up 50 %."""
    lines = ["code,time,open,high,low,close,volume,money"]
    with sqlite3.connect(f"file:{STORE}?mode=ro", uri=True) as con:
        for t, o, h, l, c, v, m in con.execute(
                "SELECT time, open, high, low, close, volume, money FROM bars WHERE code = 'sz300750' AND unit = 1 "
                "AND time > ? AND time <= ? ORDER BY time", (china("2024-04-29 00:00"), china("2024-04-30 15:00"))):
            hm = datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d %H:%M")
            if hm == "2024-04-30 10:01":
                o = h = l = c = 80.00
            lines.append(f"sz300750,{hm},{o},{h},{l},{c},{v},{m}")
    lines += minute_rows("sh600000", "2024-04-29", {"09:31": 181.83})
    lines += minute_rows("sh600000", "2024-04-30", {"09:31": 200.01, "09:33": 199.99, "09:34": 199.50})
    lines += minute_rows(NO_RULE, "2024-04-29", {"09:31": 10.00})
    lines += minute_rows(NO_RULE, "2024-04-30", {"09:31": 15.12345})
    lines += minute_rows(SEVEN, "2024-04-29", {"09:31": 20.00})
    lines += minute_rows(SEVEN, "2024-04-30", {"09:31": SEVEN_UP, "09:32": 21.12345})
    return "\n".join(lines) + "\n"


def add_fixture_securities(inst):
    """NO_RULE and SEVEN as the market rules' security table and status history list them (copies of
    sh600000's record, listed 2020-01-02): no market rule's code pattern matches NO_RULE, SEVEN's is
    a 10 % rule of 7 decimals; and their ex-rights records of 2024-04-30."""
    rules = inst / "Public" / "quantdata" / "ruledesk_data"
    xml = rules / "xml" / "MarketRules.xml"
    text = xml.read_text(encoding="utf-8")
    a_shares = text.index('<Rule name="上证A股"')
    text = (text[:a_shares] + '<Rule name="七位" wizard_name="SH7" stksplitrule="798###" securitytype="STOCK_A" '
            'securityextype="MAIN_BOARD" currency="CNY" time_tag="SH_STK" price_tag="SH_MAIN" decimal_tag="PX7" '
            'qty_tag="SH_MAIN" fee_tag="STK"/>\n\t\t\t' + text[a_shares:])
    px2 = text.index('<DecimalPlaces tag="PX2">')
    text = (text[:px2] + '<DecimalPlaces tag="PX7"><Decimal start="19900101" end="99999999" places="7" '
            'unit="1e-7"/></DecimalPlaces>\n\t\t\t' + text[px2:])
    xml.write_text(text, encoding="utf-8")
    db = rules / "db"
    with contextlib.closing(sqlite3.connect(db / "CodeTable.db3")) as con, con:
        row = list(con.execute("SELECT * FROM SecTable WHERE SecurityID = 'sh600000'").fetchone())
        for code, name in ((NO_RULE, "无规则"), (SEVEN, "七位")):
            row[0], row[1], row[-1] = code, 20200102, name
            con.execute(f"INSERT INTO SecTable VALUES ({','.join('?' * len(row))})", row)
    with contextlib.closing(sqlite3.connect(db / "status_hist.db")) as con, con:
        con.executemany("INSERT INTO status_hist (code, ts, map1, map2) VALUES (?, ?, 1, 0)",
                        [(code, china("2020-01-02 00:00")) for code in (NO_RULE, SEVEN)])
    with contextlib.closing(sqlite3.connect(db / "xrxd.db3")) as con, con:
        con.executemany("INSERT INTO xrxd VALUES (?, 20240430, 1, 0, 1.23456, 0, 0)", [(NO_RULE,), (SEVEN,)])


def start_csv_run(root, records):
    """The run over a store made with (records) or without the installation's market rules."""
    csv = root / "minutes.csv"
    csv.write_text(csv_text(), encoding="utf-8")
    store = root / "bars.db"
    store.touch()
    inst = make_install(root, store)
    add_fixture_securities(inst)
    rules = ["--install", str(inst), "--build", os.environ["QMX_BINARY_DIR"]] if records else []
    subprocess.run([sys.executable, BARS_FROM_CSV] + rules + [str(store), str(csv)], check=True,
                   stdout=subprocess.DEVNULL)
    sid, bid = "s_csv", "bt_csv"
    proc = start_run(inst, root, CSV_STRATEGY, sid, [sid, bid], backtest_id=bid, trade_time_notice=True,
                     start_time="2024-04-30 09:00:00", end_time="2024-04-30 15:00:00")
    return proc, result_db(inst, sid, bid), store


@pytest.fixture(scope="module")
def csv_runs(tmp_path_factory):
    """{records: (seen {(hh:mm, code): (pre, high, low, rows)}, fills {code: (hh:mm, price)},
    exact {(hh:mm, code): (pre, high, low, rows, price_paces)}, store {code: the ex-date's daily
    pre_close}, amounts {code: the fill's amount})} of the two runs, without and with the market rules, run side by side."""
    started = {records: start_csv_run(tmp_path_factory.mktemp("csv1" if records else "csv0"), records)
               for records in (False, True)}
    out = {}
    for records, (proc, db, store) in started.items():
        exact = {(hm, code): (pre, hi, lo, rows, paces) for hm, code, pre, hi, lo, rows, paces in what_it_saw(proc)}
        seen = {key: (round(pre, 2), round(hi, 2), round(lo, 2), [[round(u, 2), round(d, 2)] for u, d in rows])
                for key, (pre, hi, lo, rows, _) in exact.items()}
        with contextlib.closing(sqlite3.connect(f"file:{store}?mode=ro", uri=True)) as con:
            stored = dict(con.execute("SELECT code, pre_close FROM bars WHERE unit = 2 AND time = ?",
                                      (china("2024-04-30 00:00"),)))
        with contextlib.closing(sqlite3.connect(f"file:{db}?mode=ro", uri=True)) as con:
            fills = {x.lower() + code: (datetime.datetime.fromtimestamp(int(t) // 1000, CHINA).strftime("%H:%M"),
                                        float(price))
                     for x, code, price, t in con.execute(
                         "SELECT exchange_id, instrument_id, traded_price, update_time FROM qmx_entrust "
                         "WHERE order_status = 'F'")}
            amounts = dict(con.execute("SELECT lower(exchange_id) || instrument_id, trade_amount FROM qmx_entrust "
                                       "WHERE order_status = 'F'"))
        out[records] = (seen, fills, exact, stored, amounts)
    return out


INF = float("inf")


def test_what_a_strategy_is_told_a_limit_is_is_the_limit_its_order_meets(csv_runs):
    plain = csv_runs[False][0]
    # Before the ex-date's first bar: the previous close through the record; from the bar on, the
    # bar's previous close as the store holds it, at 10:00 and 14:00 alike, in both answers.
    assert plain[("09:30", "sz300750")] == (65.83, 79.00, 52.66, [[79.00, 52.66]])
    for hm in ("10:00", "14:00"):
        assert plain[(hm, "sz300750")] == (70.86, 85.03, 56.69, [[85.03, 56.69]]), hm
        assert plain[(hm, "sh600000")] == (181.83, 200.01, 163.65, [[200.01, 163.65]]), hm


def test_the_fills_obey_the_limits_answered(csv_runs):
    plain = csv_runs[False][1]
    adjusted = csv_runs[True][1]
    # 80.00 is inside the plain limits (85.03): a buy placed at 10:00 fills at the 10:01 bar; under
    # the adjusted ones (79.00) it waits for the first later bar below the limit.
    assert plain["sz300750"] == ("10:01", 80.00)
    assert adjusted["sz300750"] == ("10:02", 65.45)
    # At the limit-up 200.01 (stored as 200.009995) a buy placed at 09:30 waits; it fills at the
    # first bar below it. A security without a price rule has no limit to wait at.
    for fills in (plain, adjusted):
        assert fills["sh600000"] == ("09:33", 199.99)
        assert fills[NO_RULE][0] == "09:31"


def test_with_the_records_the_ex_date_s_previous_close_is_the_reference_price_at_every_instant(csv_runs):
    seen = csv_runs[True][0]
    for hm in ("09:30", "09:31", "10:00", "14:00", "15:00"):
        assert seen[(hm, "sz300750")] == (65.83, 79.00, 52.66, [[79.00, 52.66]]), hm


def test_a_security_without_a_price_rule(csv_runs):
    for records in (False, True):
        seen = csv_runs[records][0]
        for hm in ("09:30", "10:00", "14:00"):
            pre, hi, lo, rows = seen[(hm, NO_RULE)]
            assert (hi, lo, rows) == (0, 0, [[INF, -INF]]), (records, hm)
    assert csv_runs[False][0][("10:00", NO_RULE)][0] == 10.00


def test_a_code_without_a_rule_or_with_7_decimals_has_one_tick_on_both_sides(csv_runs):
    for records in (False, True):
        _, fills, exact, stored, amounts = csv_runs[records]
        for code, want in REFERENCE.items():
            pre, hi, lo, rows, paces = exact[("09:30", code)]
            # The previous close through the record at 0.00001 yuan, before the day's first bar.
            assert round(pre, 5) == want, (records, code)
            # The store written with the market rules carries that same figure.
            assert (round(stored[code], 5) == want) == records, (records, code, stored[code])
            # price_paces is the rule's own figure: 7, and 0 without a rule.
            assert paces == (7 if code == SEVEN else 0), (records, code)
        # The 7-decimal rule's limits, at its tick, from that reference.
        pre, hi, lo, rows, _ = exact[("09:30", SEVEN)]
        assert (round(hi, 5), round(lo, 5)) == (SEVEN_UP, 17.88888)
        assert [[round(u, 5), round(d, 5)] for u, d in rows] == [[SEVEN_UP, 17.88888]]
        # The fills at the bar's price to the 0.00001 yuan: 100 shares at 15.12345 are 1512.35
        # yuan (1512.00 at a tick of 0.01). The order record writes its price to 4 decimals.
        assert round(float(amounts[NO_RULE]), 2) == 1512.35, (records, amounts)
        if records:
            # From 09:31 on the day's bar carries the same reference: the fills hold a buy at the
            # upper limit (09:31) and fill it at the next bar.
            assert fills[SEVEN][0] == "09:32" and round(float(amounts[SEVEN]), 2) == 2112.35, fills[SEVEN]
        else:
            # The plain previous close 20.00 gives the limit 22.00 from 09:31 on: 21.86419 fills.
            assert fills[SEVEN][0] == "09:31" and round(float(amounts[SEVEN]), 2) == 2186.42, fills[SEVEN]
