"""What the guide's "Reading results right" (python/GUIDE.md) says a run does, checked by running
it: one small strategy over two days of one-minute bars (in a process of its own) records what it
sees, and each statement below is checked against that record, the run's standard error and its
result tables. The README's first strategy (a daily run) is checked by
tools/tests/test_readme_first_strategy.py."""
import json
import sqlite3
import subprocess
import sys

import pytest

from conftest import backtest_text, make_install, result_db, strategy_text

S, B, CODE = "s_what", "bt_what", "sh600000"
DAY1, DAY2 = "2024-01-02", "2024-01-03"

STRATEGY = r'''
import datetime, json, sys
import tactic_link as tl
S, B, CODE = "s_what", "bt_what", "sh600000"
CHINA = datetime.timezone(datetime.timedelta(hours=8))

def text(t):
    return datetime.datetime.fromtimestamp(t, CHINA).strftime("%Y-%m-%d %H:%M:%S")

def day_start(d):
    return int(datetime.datetime.strptime(d, "%Y-%m-%d").replace(tzinfo=CHINA).timestamp())

def order(now, side, qty, code=CODE[2:], limit=""):
    ans = tl.TradeOrderB(S, B, "1", now, "sh", "", "1" if limit else "2", "", limit, str(qty), side, "", "", code,
                         "", "")
    return {"id": bytes(ans["orderId"][0]).decode(), "status": bytes(ans["errMsg"]["status"][0]).decode(),
            "text": bytes(ans["errMsg"]["text"][0]).decode()}

def record(r):
    out = {k: bytes(r[k]).decode() for k in ("orderId", "orderStat", "orderSide", "orderTime", "tradeTime",
                                             "successPrice")}
    out["reason"] = bytes(r["errMsg"]["text"]).decode()
    return out

def next_close(minute):
    """The store's close of the minute bar ending at minute (read by the test, not the strategy)."""
    import os, sqlite3
    end = int(datetime.datetime.strptime(minute, "%Y-%m-%d %H:%M").replace(tzinfo=CHINA).timestamp())
    with sqlite3.connect(os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")) as c:
        return c.execute("SELECT close FROM bars WHERE code = ? AND unit = 1 AND time = ?", (CODE, end)).fetchone()[0]

class What(tl.IStrategy):
    def __init__(self):
        super().__init__()
        self.seen = {"bars": {}, "events": [], "orders": {}, "schedules": [], "errors": [], "fill_bar": []}

    def OnInit(self, ctx):
        ctx.SetParams("exParams", "frequency", "60000")
        for key, value in {"securityOpenRateAmt": "0.0003", "securityCloseRateAmt": "0.0003",
                           "securityStampRate": "0.0005", "minCommission": "5"}.items():
            ctx.SetParams("exParams", "stock_cost_" + key, value)
        engine = tl.GetStrategyEngine()
        self.seen["schedule_answers"] = [engine.Schedule("0 45 14 * * *"), engine.Schedule("0 0 20 * * *"),
                                         engine.Schedule("not a cron text")]

    def place(self, name, now, *args, **kw):
        self.seen["orders"][name] = dict(order(now, *args, **kw), at=text(now))

    def OnBar(self, ctx, bar):
        try:
            now = tl.GetStrategyEngine().Now()
            t = text(now)
            day, hm = t[:10], t[11:16]
            self.seen["bars"][day] = self.seen["bars"].get(day, 0) + 1
            if t in ("2024-01-02 09:30:00", "2024-01-02 14:59:00", "2024-01-02 15:00:00", "2024-01-03 09:30:00"):
                rows = tl.GetPriceLimit([CODE], day_start("2024-01-01"), day_start("2024-01-31"), 0)
                self.seen.setdefault("limits", {})[t] = [[text(r[0])[:10], r[2], r[3]] for r in rows]
            if t == "2024-01-03 09:30:00":
                last = tl.get_price_new("", t, CODE, "1m", "none", 1, False, False, False, 0)
                self.seen["last_bar_at_0930"] = text(int(last["time"][0]))
            if t == "2024-01-02 09:30:00":
                newest = tl.get_price_new("", t, CODE, "1d", "none", 3, False, False, False, 0)
                self.seen["daily_times_newest_first"] = [int(x) for x in newest["time"]]
                self.seen["close_dtype"] = str(newest["close"].dtype)
                self.seen["unknown_code_bars"] = len(tl.get_price_new("", t, "sh999999", "1m", "none", 5, False,
                                                                      False, False, 0))
                try:
                    self.seen["block_id"] = tl.GetBlockId("no such block")
                except RuntimeError as e:
                    self.seen["block_id"] = "RuntimeError"
            if t in (DAY1 + " 11:00:00", DAY1 + " 11:01:00"):  # the bar before at_1100's fill, and its own
                self.seen["fill_bar"].append(["OnBar", t, sum(int(p["total_amount"]) for p in
                                                             tl.TradeQryTakePositionBForUser(S, B, "1", "1", now))])
            if t == "2024-01-02 13:00:00":
                last = tl.get_price_new("", t, CODE, "1m", "none", 1, False, False, False, 0)
                self.seen["last_bar_at_1300"] = text(int(last["time"][0]))
            if day == DAY1 and hm == "10:00":
                self.place("too_big", now, "1", 500000)  # the most a market order may buy
                self.place("unknown_code", now, "1", 100, code="999999")
            if day == DAY1 and hm == "10:30":  # a buy limit at exactly the next bar's close
                self.place("limit_at_next", now, "1", 100, limit="%.2f" % next_close(DAY1 + " 10:31"))
            if day == DAY1 and hm == "11:00":
                self.place("at_1100", now, "1", 1000)
                self.place("limit_1e308", now, "1", 100, limit="1e308")
            if day == DAY1 and hm == "11:30":
                self.place("at_1130", now, "1", 100)
            if day == DAY1 and hm == "11:02":
                self.place("same_day_sale", now, "2", 100)
            if day == DAY2 and hm == "09:35":
                self.place("sale", now, "2", 1000)
        except Exception as e:
            self.seen["errors"].append(repr(e))

    def OnEventNotify(self, ctx, msg):
        now = tl.GetStrategyEngine().Now()
        name = msg.FuncName()
        event = {"name": name, "at": text(now)}
        if name in ("TradeFillNotify", "TradeOrderRefused"):
            event.update(record(tl.create_qry_collent_ans(msg)[0]))
        self.seen["events"].append(event)
        if name == "TradeTimeNoticeB" and event["at"] == DAY1 + " 11:01:00":
            # The notice's fills: those of the fills query that filled now.
            filled = [bytes(f["orderId"]).decode() for f in tl.TradeQryTrnTradeB(now, S, B, "1", "1")
                      if bytes(f["tradeTime"]).decode() == str(now * 1000)]
            self.seen["fill_bar"].append([name, event["at"], filled])
        if name == "TradeFillNotify" and event["at"] == DAY1 + " 11:01:00":
            self.seen["fill_bar"].append([name, event["at"], [event["orderId"]]])
        if name == "close" and text(now).startswith(DAY1):
            self.place("in_close_event", now, "1", 100)
        if name in ("openAuction", "openAuctionEnd") and text(now).startswith(DAY2):
            self.place("in_" + name, now, "1", 100)
        if (name == "TradeFillNotify" and event["orderId"] == self.seen["orders"].get("at_1100", {}).get("id")
                and "in_fill_event" not in self.seen["orders"]):
            self.place("in_fill_event", now, "1", 100)

    def OnSchedule(self, ctx, cron):
        now = tl.GetStrategyEngine().Now()
        self.seen["schedules"].append([cron, text(now)])
        if cron == "0 0 20 * * *" and text(now).startswith(DAY1):
            self.place("evening", now, "1", 100)

    def OnStop(self, ctx):
        now = tl.GetStrategyEngine().Now()
        self.seen["collent"] = [record(r) for r in tl.TradeQryCollentB(S, B, "1", "1", "", 0, 0)]
        self.seen["fills"] = [{"orderId": bytes(f["orderId"]).decode(), "orderSide": bytes(f["orderSide"]).decode(),
                               "orderTime": bytes(f["orderTime"]).decode(),
                               "tradeTime": bytes(f["tradeTime"]).decode()}
                              for f in tl.TradeQryTrnTradeB(0, S, B, "1", "1")]
        bars = tl.get_price_new(DAY1 + " 09:30:00", DAY2 + " 15:00:00", CODE, "1m", "none", 0, False, False, False, 0)
        self.seen["closes"] = {text(int(t))[:16]: round(float(c), 2) for t, c in zip(bars["time"], bars["close"])}

DAY1, DAY2 = "2024-01-02", "2024-01-03"
s = What()
rc = tl.runpy(s, sys.argv[1], sys.argv[2])
s.seen["rc"] = rc
s.seen["second_runpy"] = tl.runpy(What(), sys.argv[1], sys.argv[2])
with open(sys.argv[3], "w") as f:
    json.dump(s.seen, f)
'''


@pytest.fixture(scope="module")
def run(tmp_path_factory):
    root = tmp_path_factory.mktemp("what")
    inst = make_install(root)
    script = root / "what.py"
    script.write_text(STRATEGY, encoding="utf-8")
    out = root / "seen.json"
    bt = backtest_text(inst, strategy_mode=3, backtest_id=B, trade_time_notice=True,
                       start_time=DAY1 + " 09:00:00", end_time=DAY2 + " 15:00:00")
    done = subprocess.run([sys.executable, str(script), strategy_text(S), bt, str(out)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stdout[-2000:] + done.stderr[-4000:]
    with open(out, encoding="utf-8") as f:
        seen = json.load(f)
    db = result_db(inst, S, B)
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    con.row_factory = sqlite3.Row
    try:
        entrust = {r["order_ref"]: dict(r) for r in con.execute("SELECT * FROM qmx_entrust")}
    finally:
        con.close()
    assert seen["rc"] == 0 and not seen["errors"], (seen["errors"], done.stderr[-4000:])
    return seen, entrust, done.stderr


def ms(t):
    """ms of a China time text "YYYY-MM-DD HH:MM"."""
    import datetime
    d = datetime.datetime.strptime(t, "%Y-%m-%d %H:%M").replace(tzinfo=datetime.timezone(datetime.timedelta(hours=8)))
    return int(d.timestamp()) * 1000


def fill_of(seen, name):
    oid = seen["orders"][name]["id"]
    return next(e for e in seen["events"] if e["name"] == "TradeFillNotify" and e["orderId"] == oid)


def stored(entrust, seen, name):
    return entrust.get(seen["orders"][name]["id"])


def collent(seen, name):
    return next(r for r in seen["collent"] if r["orderId"] == seen["orders"][name]["id"])


# Each statement of the guide (and of the README where it says the same) and how the run shows it.
STATEMENTS = {
    "OnBar fires 242 times a day with one-minute bars":
        lambda s, e, err: s["bars"] == {DAY1: 242, DAY2: 242},
    "at 09:30 and 13:00 no new bar has ended; get_price_new answers the last bar before":
        lambda s, e, err: s["last_bar_at_0930"] == DAY1 + " 15:00:00" and s["last_bar_at_1300"] == DAY1 + " 11:30:00",
    "an order placed at 11:00 fills at 11:01 at the 11:01 bar's close":
        lambda s, e, err: fill_of(s, "at_1100")["tradeTime"] == str(ms(DAY1 + " 11:01"))
        and round(float(fill_of(s, "at_1100")["successPrice"]), 2) == s["closes"][DAY1 + " 11:01"]
        and s["closes"][DAY1 + " 11:01"] != s["closes"][DAY1 + " 11:00"],
    "one placed at 11:30 fills at the 13:01 notice at the 13:01 close":
        lambda s, e, err: fill_of(s, "at_1130")["tradeTime"] == str(ms(DAY1 + " 13:01"))
        and round(float(fill_of(s, "at_1130")["successPrice"]), 2) == s["closes"][DAY1 + " 13:01"],
    "orders placed in the auction events (09:15, 09:25) fill at the 09:31 close":
        lambda s, e, err: all(fill_of(s, n)["tradeTime"] == str(ms(DAY2 + " 09:31"))
                              and round(float(fill_of(s, n)["successPrice"]), 2) == s["closes"][DAY2 + " 09:31"]
                              for n in ("in_openAuction", "in_openAuctionEnd")),
    "an order placed in OnEventNotify at a fill fills at the next bar's close, not its own":
        lambda s, e, err: s["orders"]["in_fill_event"]["at"] == DAY1 + " 11:01:00"
        and fill_of(s, "in_fill_event")["tradeTime"] == str(ms(DAY1 + " 11:02"))
        and round(float(fill_of(s, "in_fill_event")["successPrice"]), 2) == s["closes"][DAY1 + " 11:02"],
    "a limit order at exactly the next bar's close fills there":
        lambda s, e, err: fill_of(s, "limit_at_next")["tradeTime"] == str(ms(DAY1 + " 10:31")),
    "no fill takes an older close, and none is warned about":
        lambda s, e, err: all(" lapsed at " in line for line in err.splitlines() if "fillworks: warning" in line),
    "an order placed at the day's last notice (in the close event) lapses, with a warning, at the trade end":
        lambda s, e, err: collent(s, "in_close_event")["orderStat"] == "L"
        and stored(e, s, "in_close_event")["order_status"] == "L"
        and stored(e, s, "in_close_event")["update_time"] == str(ms(DAY1 + " 15:00"))
        and err.count("order %s of %s placed at" % (s["orders"]["in_close_event"]["id"], CODE)) == 1,
    "an order placed once the day's results are stored (an evening Schedule) is refused, naming why, whole":
        lambda s, e, err: s["orders"]["evening"]["status"] == "E" and s["orders"]["evening"]["id"] == ""
        and s["orders"]["evening"]["text"] == "委托时间 %s 20:00:00 属交易日 %s (%s), 该日结果已于 %s 15:40:00 保存, "
        "此后只保存其后的交易日: 这笔委托不会保存 (此时没有夜盘: 收盘后的委托仍属当日)" % (DAY1, DAY1, CODE, DAY1),
    "a buy without the cash ends refused (R) with a TradeOrderRefused event naming the reason":
        lambda s, e, err: collent(s, "too_big")["orderStat"] == "R" and stored(e, s, "too_big")["order_status"] == "R"
        and any(x["name"] == "TradeOrderRefused" and x["orderId"] == s["orders"]["too_big"]["id"]
                and x["reason"] == "insufficient cash" for x in s["events"]),
    "stocks are T+1: a same-day sale is refused at once":
        lambda s, e, err: s["orders"]["same_day_sale"]["status"] == "E",
    "an order refused at once (E) has no id and never reaches qmx_entrust":
        lambda s, e, err: all(s["orders"][n]["status"] == "E" and s["orders"][n]["id"] == ""
                              for n in ("same_day_sale", "limit_1e308", "unknown_code"))
        and len(e) == sum(1 for o in s["orders"].values() if o["status"] == "S"),  # every order taken is stored
    "a limit price the record cannot hold is refused, naming the price":
        lambda s, e, err: "1e308" in s["orders"]["limit_1e308"]["text"],
    "orders for a code the market rules do not know are refused; an unknown code gives empty bars":
        lambda s, e, err: s["orders"]["unknown_code"]["status"] == "E" and s["unknown_code_bars"] == 0,
    "TradeQryCollentB: orderSide 0 bought, 1 sold, times in seconds":
        lambda s, e, err: collent(s, "at_1100")["orderSide"] == "0" and collent(s, "sale")["orderSide"] == "1"
        and collent(s, "at_1100")["tradeTime"] == str(ms(DAY1 + " 11:01") // 1000),
    "fill events and TradeQryTrnTradeB: orderSide 1 buy, 2 sell, times in ms":
        lambda s, e, err: fill_of(s, "at_1100")["orderSide"] == "1" and fill_of(s, "sale")["orderSide"] == "2"
        and fill_of(s, "sale")["orderTime"] == str(ms(DAY2 + " 09:35"))
        and {f["orderId"]: f["orderSide"] for f in s["fills"]}[s["orders"]["sale"]["id"]] == "2"
        and {f["orderId"]: f["tradeTime"] for f in s["fills"]}[s["orders"]["sale"]["id"]] == str(ms(DAY2 + " 09:36")),
    "qmx_entrust.direction is 1 buy, 2 sell; insert_time in ms":
        lambda s, e, err: stored(e, s, "at_1100")["direction"] == "1" and stored(e, s, "sale")["direction"] == "2"
        and stored(e, s, "sale")["insert_time"] == str(ms(DAY2 + " 09:35")),
    "at the bar an order fills at: TradeTimeNoticeB (the fills query names the fill) reaches OnEventNotify before "
    "OnBar, whose position query holds the fill; TradeFillNotify comes after that OnBar":
        lambda s, e, err: s["fill_bar"] == [
            ["OnBar", DAY1 + " 11:00:00", s["fill_bar"][0][2]],
            ["TradeTimeNoticeB", DAY1 + " 11:01:00", [s["orders"]["at_1100"]["id"]]],
            ["OnBar", DAY1 + " 11:01:00", s["fill_bar"][0][2] + 1000],
            ["TradeFillNotify", DAY1 + " 11:01:00", [s["orders"]["at_1100"]["id"]]]],
    "OnEventNotify hears the market events, TradeFillNotify and TradeTimeNoticeB with the fills":
        lambda s, e, err: {"openAuction", "openAuctionEnd", "open", "closeAuction", "closeAuctionEnd", "close",
                           "TradeFillNotify", "TradeOrderRefused", "TradeTimeNoticeB"}
        == {x["name"] for x in s["events"]}
        and any(x["name"] == "TradeTimeNoticeB" and x["at"] == DAY1 + " 11:01:00" for x in s["events"]),
    "Schedule takes six fields (second minute hour day month year) and answers 0 accepted or not":
        lambda s, e, err: s["schedule_answers"] == [0, 0, 0]
        and [x for x in s["schedules"] if x[0] == "0 45 14 * * *"]
        == [["0 45 14 * * *", DAY1 + " 14:45:00"], ["0 45 14 * * *", DAY2 + " 14:45:00"]],
    "GetPriceLimit answers no day whose previous close is after now: today's from the morning on, "
    "tomorrow's from today's close (15:00) on, at 1.1 and 0.9 times that close":
        lambda s, e, err: [r[0] for r in s["limits"][DAY1 + " 09:30:00"]] == [DAY1]
        and s["limits"][DAY1 + " 14:59:00"] == s["limits"][DAY1 + " 09:30:00"]
        and [r[0] for r in s["limits"][DAY1 + " 15:00:00"]] == [DAY1, DAY2]
        and s["limits"][DAY2 + " 09:30:00"] == s["limits"][DAY1 + " 15:00:00"]
        and abs(s["limits"][DAY1 + " 15:00:00"][1][1] - s["closes"][DAY1 + " 15:00"] * 1.1) < 0.006
        and abs(s["limits"][DAY1 + " 15:00:00"][1][2] - s["closes"][DAY1 + " 15:00"] * 0.9) < 0.006,
    "prices are 4-byte floats":
        lambda s, e, err: s["close_dtype"] == "float32",
    "get_price_new with a count is newest first":
        lambda s, e, err: s["daily_times_newest_first"] == sorted(s["daily_times_newest_first"], reverse=True),
    "GetBlockId of an unknown name raises RuntimeError":
        lambda s, e, err: s["block_id"] == "RuntimeError",
    "one run per process: a second runpy is refused with -1":
        lambda s, e, err: s["second_runpy"] == -1,
}


@pytest.mark.parametrize("statement", list(STATEMENTS))
def test_the_guide_says_what_the_run_does(run, statement):
    seen, entrust, err = run
    assert STATEMENTS[statement](seen, entrust, err), (statement, seen["orders"], err[-3000:])
