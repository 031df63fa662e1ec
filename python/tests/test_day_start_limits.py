"""The day's previous close and price limits from the start of the day: get_current_data and
GetPriceLimit asked at 09:30 (the first OnBar of a daily and of a minute run, before the day's
first minute bar has ended)
answer the day's own figures, as from 09:31 on, on an ordinary day (2024-04-29) and on sz300750's
ex-date (2024-04-30, cash 50.28 per 10: the ex-rights reference price). Two runs, each in a process
of its own: a daily one and a one-minute one."""
import datetime
import json
import os
import sqlite3
import subprocess
import sys

import pytest

from conftest import backtest_text, make_install, strategy_text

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


def run(root, minute, end):
    inst = make_install(root)
    script = root / "looker.py"
    script.write_text(STRATEGY, encoding="utf-8")
    bt = backtest_text(inst, strategy_mode=3, start_time="2024-04-29 09:00:00", end_time=end)
    done = subprocess.run([sys.executable, str(script), strategy_text("s_day_start"), bt, "1" if minute else "0"],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["rc"] == 0 and not out["errors"], out
    return out["seen"]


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
