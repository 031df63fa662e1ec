"""The books of a run's result database in whole fen (the whole-run tests share it): every amount,
fee and cash figure of the result tables a whole number of fen, and each day's cash (its
`total_asset` less its positions' `market_value`) equal to the cash rebuilt from the fills and the
cash dividends of the sample's ex-rights records, to the fen."""
import datetime
import os
import sqlite3
from decimal import ROUND_HALF_UP, Decimal

XRXD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "sample", "install", "Public",
                    "quantdata", "ruledesk_data", "db", "xrxd.db3")
CHINA = datetime.timezone(datetime.timedelta(hours=8))
FIGURES = {"qmx_entrust": ("trade_amount", "commission", "pnl"),
           "qmx_daily_position_profit": ("market_value", "profit", "daily_pnl", "total_buy", "total_sell"),
           "qmx_backtest_profit_detail": ("total_asset", "pre_total_asset")}


def fen(text, what):
    """The number of fen of a figure's text; fails when it holds a fraction of a fen."""
    value = Decimal(str(text)) * 100
    assert value == value.to_integral_value(), f"{what} = {text!r} is not a whole number of fen"
    return int(value)


def day_ms(ymd):
    """00:00 China time of a YYYYMMDD day, in ms (the tables' `date`)."""
    d = datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, tzinfo=CHINA)
    return int(d.timestamp()) * 1000


def check_books(con, initial_cash):
    """Asserts both on the result database con; returns (days checked, dividends credited)."""
    for table, columns in FIGURES.items():
        for row in con.execute(f"SELECT {', '.join(columns)} FROM {table}"):
            for name, text in zip(columns, row):
                fen(text, f"{table}.{name}")
    with sqlite3.connect(f"file:{XRXD}?mode=ro", uri=True) as rules:
        dividends = {}
        for code, ymd, ratio in rules.execute("SELECT symbol, exec_date, cash_div_ratio FROM xrxd "
                                              "WHERE type IN (1, 3)"):
            dividends.setdefault(day_ms(ymd), []).append((code, Decimal(str(ratio))))
    flows = {}
    for t, direction, amount, fee in con.execute("SELECT CAST(update_time AS INTEGER), direction, trade_amount, "
                                                 "commission FROM qmx_entrust WHERE order_status = 'F'"):
        day = day_ms(int(datetime.datetime.fromtimestamp(t // 1000, CHINA).strftime("%Y%m%d")))
        a, f = fen(amount, "trade_amount"), fen(fee, "commission")
        flows[day] = flows.get(day, 0) + (a - f if direction == "2" else -(a + f))
    held = {}
    for d, code, qty, value in con.execute("SELECT CAST(date AS INTEGER), lower(exchange_id) || instrument_id, "
                                           "CAST(quantity AS INTEGER), market_value FROM qmx_daily_position_profit"):
        held.setdefault(d, {})[code] = (qty, fen(value, "market_value"))
    cash, before, credited = fen(initial_cash, "initial cash"), {}, 0
    days = con.execute("SELECT CAST(date AS INTEGER), total_asset FROM qmx_backtest_profit_detail ORDER BY 1").fetchall()
    for d, total in days:
        # Credited on the ex-date: the shares held at the previous day's end x cash per 10 / 10.
        for code, ratio in dividends.get(d, []):
            if code in before:
                cash += int((before[code][0] * ratio * 10).quantize(Decimal(1), rounding=ROUND_HALF_UP))
                credited += 1
        cash += flows.get(d, 0)
        now = held.get(d, {})
        stored = fen(total, "total_asset") - sum(value for _, value in now.values())
        assert stored == cash, (datetime.datetime.fromtimestamp(d // 1000, CHINA).date(), stored / 100, cash / 100)
        before = now
    return len(days), credited
