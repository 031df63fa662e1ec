#!/usr/bin/python3
"""Generate the extended-data store of the sample installation (auxd.db3), deterministically.

Usage: gen_auxd.py [--out SAMPLE_DIR]     write install/Public/quantdata/auxd/auxd.db3
       gen_auxd.py --check [SAMPLE_DIR]   exit 1 when the committed store differs from the output

Tables (see sample/README.md):
  data_set(category, name, data_type, store_type, period_type, remark, form, record_size)
  content(category, name, code, item_size, count, payload)
Every record is little-endian and begins with an int64 time in milliseconds since 1970
(00:00 China time for a day), by which the service selects records.
"""

import argparse
import os
import sqlite3
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import gen_marketrule as mr  # noqa: E402

STORE = "install/Public/quantdata/auxd/auxd.db3"
YEAR = 2024
FLOW_CODE = "sh000300"
FLOW_BUCKETS = ((10, 30), (11, 30), (15, 0))  # China time ends of the three flow buckets

DDL = (
    "CREATE TABLE data_set (category TEXT NOT NULL, name TEXT NOT NULL, data_type INTEGER NOT NULL,"
    " store_type INTEGER NOT NULL, period_type INTEGER NOT NULL, remark TEXT NOT NULL,"
    " form TEXT NOT NULL CHECK (form IN ('content', 'spot')), record_size INTEGER NOT NULL,"
    " PRIMARY KEY (category, name))",
    "CREATE TABLE content (category TEXT NOT NULL, name TEXT NOT NULL, code TEXT NOT NULL,"
    " item_size INTEGER NOT NULL, count INTEGER NOT NULL, payload BLOB NOT NULL,"
    " PRIMARY KEY (category, name, code))",
)


def trading_days(year=YEAR):
    closed = set(mr.non_trading_days(year, year))
    import datetime
    d, out = datetime.date(year, 1, 1), []
    while d.year == year:
        if d not in closed:
            out.append(int(d.strftime("%Y%m%d")))
        d += datetime.timedelta(days=1)
    return out


def day_ms(ymd):
    return mr.china_midnight(ymd) * 1000


class Lcg:
    """A small generator of its own, so the data never depend on Python's random module."""

    def __init__(self, seed):
        self.s = seed & 0xFFFFFFFF

    def unit(self):
        self.s = (self.s * 1664525 + 1013904223) & 0xFFFFFFFF
        return self.s / 4294967296.0


def suspended_days(code):
    """Days a sample status history marks as suspended (0x40): no turnover on them."""
    out, since = set(), None
    for c, d, mask in mr.STATUS_EVENTS:
        if c != code:
            continue
        if since is not None:
            out.update(x for x in trading_days(since // 10000) if since <= x < d)
        since = d if mask & 0x40 else None
    return out


def turnover_payload(code, days):
    g = Lcg(mr._seed(code))
    base = 0.3 + 2.5 * g.unit()
    halted = suspended_days(code)
    return b"".join(struct.pack("<qf", day_ms(d), 0.0 if d in halted else round(base * (0.5 + g.unit()), 4))
                    for d in days)


def flow_payload(days):
    g = Lcg(300)
    items = []
    for d in days:
        ms = day_ms(d)
        item = struct.pack("<qII", ms, len(FLOW_BUCKETS), 0)
        for h, m in FLOW_BUCKETS:
            item += struct.pack("<qf", ms + (h * 60 + m) * 60000, round((g.unit() - 0.5) * 200.0, 2))
        items.append(item)
    return b"".join(items)


def rows():
    days = trading_days()
    sets = [
        ("sample", "turnover", 1, 1, 1, "样本股票每日换手率(%)，每交易日一条：日期毫秒(int64)、换手率(float32)",
         "content", 12),
        ("sample", "intraday_flow", 1, 2, 1,
         "沪深300盘中资金净流入(亿元)，每交易日一项：16字节项头后接三个时段记录(时段毫秒 int64、净流入 float32)",
         "spot", 52),
    ]
    content = []
    for u in mr.stock_universe():
        code, listed = u[0], u[3]
        if u[0] in mr.DELISTED_ON:
            continue
        ds = [d for d in days if d >= listed]
        content.append(("sample", "turnover", code, 12, len(ds), turnover_payload(code, ds)))
    content.append(("sample", "intraday_flow", FLOW_CODE, 52, len(days), flow_payload(days)))
    for _, _, _, size, count, blob in content:
        assert len(blob) == size * count
    return sets, content


def write_store(path):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    sets, content = rows()
    mr.build_db(path, DDL, {
        "data_set": (("category", "name", "data_type", "store_type", "period_type", "remark", "form",
                      "record_size"), sets),
        "content": (("category", "name", "code", "item_size", "count", "payload"), content),
    })


def dump(path):
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return "\n".join(con.iterdump())
    finally:
        con.close()


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=os.path.dirname(HERE), help="sample directory (default: sample/)")
    ap.add_argument("--check", nargs="?", const=os.path.dirname(HERE), metavar="SAMPLE_DIR",
                    help="compare the committed store with the generator's output")
    args = ap.parse_args(argv)
    if args.check:
        committed = os.path.join(os.path.abspath(args.check), STORE)
        with tempfile.TemporaryDirectory() as tmp:
            fresh = os.path.join(tmp, "auxd.db3")
            write_store(fresh)
            if not os.path.exists(committed) or dump(committed) != dump(fresh):
                print("%s differs from gen/gen_auxd.py's output; run sample/gen/gen_auxd.py" % committed)
                return 1
        return 0
    write_store(os.path.join(os.path.abspath(args.out), STORE))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
