#!/usr/bin/python3
"""Generate the market-rule part of the sample installation and the loader test trees.

Writes, below the output directory (default: the sample/ folder this script lives in):
  install/Public/quantdata/ruledesk_data/xml/   rule XML files, trading calendar, delisting list
  install/Public/quantdata/ruledesk_data/db/    SQLite databases (see the db section below)
  testdata/marketrule/<case>/                  one small tree per loader edge case (see CASES.md)

The output is a pure function of this file: no clock, no time zone, no locale and no
randomness is read, dictionaries are iterated in insertion order only, and every text is
written as UTF-8 with LF line ends (except where a case asks for CRLF on purpose).

Usage: gen_marketrule.py [--out DIR]
"""

import argparse
import datetime
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUT = os.path.dirname(HERE)

RULE_DIR = "install/Public/quantdata/ruledesk_data/xml"
DB_DIR = "install/Public/quantdata/ruledesk_data/db"
CASE_DIR = "testdata/marketrule"

XML_DECL = '<?xml version="1.0" encoding="UTF-8"?>\n'
OPEN_END = 99999999


# ---------------------------------------------------------------------------------------------
# Small XML writer: attributes keep the order given, every element on its own line, one tab
# per level. Values are escaped, but the sample data holds no character that needs it (the
# loaders keep entity references untranslated).
# ---------------------------------------------------------------------------------------------

def _esc(v):
    return (str(v).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")
            .replace('"', "&quot;"))


class El:
    def __init__(self, name, attrs=None, children=None, text=None):
        self.name = name
        self.attrs = list(attrs or [])   # list of (name, value); None values are left out
        self.children = list(children or [])
        self.text = text

    def add(self, child):
        self.children.append(child)
        return child

    def render(self, depth=0):
        pad = "\t" * depth
        attrs = "".join(' %s="%s"' % (k, _esc(v)) for k, v in self.attrs if v is not None)
        if self.text is not None:
            return "%s<%s%s>%s</%s>\n" % (pad, self.name, attrs, _esc(self.text), self.name)
        if not self.children:
            return "%s<%s%s/>\n" % (pad, self.name, attrs)
        out = ["%s<%s%s>\n" % (pad, self.name, attrs)]
        for c in self.children:
            out.append(c.render(depth + 1))
        out.append("%s</%s>\n" % (pad, self.name))
        return "".join(out)


def xml_doc(children, comment=None, root="QMXStudio"):
    root_el = El(root, [("version", "1.1.1")], children)
    head = XML_DECL
    if comment:
        head += "<!-- %s -->\n" % comment
    return (head + root_el.render()).encode("utf-8")


def A(**kw):
    """Attribute list in keyword order (Python keeps it); trailing '_' strips (type_ -> type)."""
    return [(k.rstrip("_"), v) for k, v in kw.items()]


# ---------------------------------------------------------------------------------------------
# Trading calendar
# ---------------------------------------------------------------------------------------------
# Every Saturday and Sunday from 1990-01-01 to 2027-12-31 is listed, plus the weekdays on which
# the Shanghai and Shenzhen exchanges stay closed.
#
# 2019-2025: the exchanges' published holiday closures.
# 2026: the State Council holiday schedule published in November 2025 as we know it (New Year
#       1-3 Jan, Spring Festival 15-23 Feb, Qingming 4-6 Apr, Labour Day 1-5 May, Dragon Boat
#       19-21 Jun, Mid-Autumn 25-27 Sep, National Day 1-7 Oct), reduced to weekday closures;
#       check it against the exchanges' own notice before relying on it.
# 2027: no official schedule was known when this was written: a plausible schedule placed on
#       the lunar dates (Spring Festival 6 Feb 2027, Dragon Boat 9 Jun, Mid-Autumn 15 Sep).
# 1990-2018: weekends plus New Year's Day, the Spring Festival week (lunar New Year's eve and
#       the six days after it) and the National Day week (1-7 Oct); the other holidays of those
#       years are not listed, which is enough for sample backtests.

def _d(s):
    return datetime.date(int(s[0:4]), int(s[4:6]), int(s[6:8]))


def _span(a, b):
    """Dates from a to b inclusive, both YYYYMMDD texts."""
    d, e = _d(a), _d(b)
    out = []
    while d <= e:
        out.append(d)
        d += datetime.timedelta(days=1)
    return out


HOLIDAYS = {
    2018: [("20181231", "20181231")],  # New Year 2019 bridge day
    2019: [("20190101", "20190101"), ("20190204", "20190208"), ("20190405", "20190405"),
           ("20190501", "20190503"), ("20190607", "20190607"), ("20190913", "20190913"),
           ("20191001", "20191007")],
    2020: [("20200101", "20200101"), ("20200124", "20200131"), ("20200406", "20200406"),
           ("20200501", "20200505"), ("20200625", "20200626"), ("20201001", "20201008")],
    2021: [("20210101", "20210101"), ("20210211", "20210217"), ("20210405", "20210405"),
           ("20210503", "20210505"), ("20210614", "20210614"), ("20210920", "20210921"),
           ("20211001", "20211007")],
    2022: [("20220103", "20220103"), ("20220131", "20220204"), ("20220404", "20220405"),
           ("20220502", "20220504"), ("20220603", "20220603"), ("20220912", "20220912"),
           ("20221003", "20221007")],
    2023: [("20230102", "20230102"), ("20230123", "20230127"), ("20230405", "20230405"),
           ("20230501", "20230503"), ("20230622", "20230623"), ("20230929", "20231006")],
    2024: [("20240101", "20240101"), ("20240209", "20240216"), ("20240404", "20240405"),
           ("20240501", "20240503"), ("20240610", "20240610"), ("20240916", "20240917"),
           ("20241001", "20241007")],
    2025: [("20250101", "20250101"), ("20250128", "20250204"), ("20250404", "20250404"),
           ("20250501", "20250505"), ("20250602", "20250602"), ("20251001", "20251008")],
    # 2026: official schedule as recalled (see above).
    2026: [("20260101", "20260102"), ("20260216", "20260223"), ("20260406", "20260406"),
           ("20260501", "20260505"), ("20260619", "20260619"), ("20260925", "20260925"),
           ("20261001", "20261007")],
    # 2027: plausible schedule, not official (see above).
    2027: [("20270101", "20270101"), ("20270205", "20270212"), ("20270405", "20270405"),
           ("20270503", "20270505"), ("20270609", "20270609"), ("20270915", "20270915"),
           ("20271001", "20271007")],
}

# Lunar New Year's day of 1990-2018 (the Spring Festival week of the early years).
LUNAR_NEW_YEAR = {
    1990: "0127", 1991: "0215", 1992: "0204", 1993: "0123", 1994: "0210", 1995: "0131",
    1996: "0219", 1997: "0207", 1998: "0128", 1999: "0216", 2000: "0205", 2001: "0124",
    2002: "0212", 2003: "0201", 2004: "0122", 2005: "0209", 2006: "0129", 2007: "0218",
    2008: "0207", 2009: "0126", 2010: "0214", 2011: "0203", 2012: "0123", 2013: "0210",
    2014: "0131", 2015: "0219", 2016: "0208", 2017: "0128", 2018: "0216",
}


def non_trading_days(first_year=1990, last_year=2027, holidays=None):
    """Sorted list of datetime.date: weekends and holiday closures."""
    if holidays is None:
        holidays = HOLIDAYS
    days = set()
    d = datetime.date(first_year, 1, 1)
    end = datetime.date(last_year, 12, 31)
    while d <= end:
        if d.weekday() >= 5:
            days.add(d)
        d += datetime.timedelta(days=1)
    for year in range(first_year, last_year + 1):
        if year in LUNAR_NEW_YEAR:
            days.add(datetime.date(year, 1, 1))
            lny = _d("%d%s" % (year, LUNAR_NEW_YEAR[year]))
            for k in range(-1, 6):
                days.add(lny + datetime.timedelta(days=k))
            for k in range(1, 8):
                days.add(datetime.date(year, 10, k))
        for a, b in holidays.get(year, []):
            days.update(_span(a, b))
    return sorted(x for x in days if first_year <= x.year <= last_year)


def calendar_text(days, eol="\n"):
    return "".join(x.strftime("%Y%m%d") + eol for x in days).encode("ascii")


# ---------------------------------------------------------------------------------------------
# Markets ("SysMarkets.xml")
# ---------------------------------------------------------------------------------------------
# (label, full name, short name, NameLen = digits of a symbol, FreeBidCallNum, IsLevel2)
MARKETS = [
    ("sh", "上海证券交易所", "上证", 6, 5, 1),
    ("sz", "深圳证券交易所", "深证", 6, 5, 1),
    ("bj", "北京证券交易所", "北证", 6, 5, 0),
    ("zj", "中国金融期货交易所", "中金所", 6, 5, 0),
    ("sq", "上海期货交易所", "上期所", 6, 1, 0),
    ("ds", "大连商品交易所", "大商所", 6, 1, 0),
    ("zs", "郑州商品交易所", "郑商所", 5, 1, 0),
    ("gq", "广州期货交易所", "广期所", 6, 1, 0),
]


def market_el(label, name, short, namelen, bidcalls, level2):
    return El("Market", A(marketlabel=label, marketname=name, LabelLen=2, NameLen=namelen,
                          TimeZone=8, FreeBidCallNum=bidcalls, MemberBidCallNum=0,
                          SplitMinsByHour=0, IsLevel2=level2, ShowMMDL=0, Region=1),
              [El("ShorName", text=short)])


def sys_markets_xml(markets=MARKETS):
    return xml_doc([market_el(*m) for m in markets])


# ---------------------------------------------------------------------------------------------
# Security types, extended types, status bits and sub-types
# ("MarketTypes.xml", "MarketSubTypes.xml")
# ---------------------------------------------------------------------------------------------
# Type ids group by their high nibble: 0x1? stocks, 0x2? bonds, 0x3? funds, 0x4? indexes,
# 0x5? futures (generated contracts get 0x50), 0x6? options.
SEC_TYPES = [
    (0x10, "STOCK_A", "A股主板"),
    (0x11, "STOCK_B", "B股"),
    (0x12, "STOCK_STAR", "科创板"),
    (0x13, "STOCK_GEM", "创业板"),
    (0x14, "STOCK_BJ", "北证A股"),
    (0x15, "STOCK_CDR", "存托凭证"),
    (0x20, "BOND_GOV", "国债"),
    (0x21, "BOND_CORP", "企业债"),
    (0x22, "BOND_REPO", "债券回购"),
    (0x27, "BOND_CONV", "可转债"),
    (0x30, "FUND_ETF", "ETF基金"),
    (0x31, "FUND_LOF", "LOF基金"),
    (0x32, "FUND_CLOSED", "封闭式基金"),
    (0x33, "FUND_REITS", "基础设施基金"),
    (0x40, "INDEX", "指数"),
    (0x41, "INDEX_BLOCK", "板块指数"),
    (0x50, "FUTURES", "期货"),
    (0x60, "OPTION", "期权"),
    (0x70, "OTHER", "其他"),
]

SEC_EX_TYPES = [
    (0x0001, "MAIN_BOARD", "主板"),
    (0x0002, "STAR_BOARD", "科创板"),
    (0x0003, "GEM_BOARD", "创业板"),
    (0x0004, "BSE_BOARD", "北交所"),
    (0x0010, "INDEX_EXCHANGE", "交易所指数"),
    (0x0020, "ETF_EQUITY", "股票ETF"),
    (0x0021, "ETF_BOND", "债券ETF"),
    (0x0022, "ETF_GOLD", "黄金ETF"),
    (0x0023, "ETF_CROSS", "跨境ETF"),
    (0x0030, "FUT_INDEX", "股指期货"),
    (0x0031, "FUT_BOND", "国债期货"),
    (0x0032, "FUT_METAL", "金属期货"),
    (0x0033, "FUT_ENERGY", "能源化工期货"),
    (0x0034, "FUT_AGRI", "农产品期货"),
]

# Bits of a security's ComStatus word. They are the masks the status queries use.
COM_STATUS = [
    (0x001, "LISTED", "上市"),
    (0x002, "HALTED", "暂停上市"),
    (0x004, "DELISTED", "退市"),
    (0x008, "ST", "ST"),
    (0x010, "STAR_ST", "*ST"),
    (0x020, "DELISTING", "退市整理期"),
    (0x040, "SUSPENDED", "停牌"),
    (0x080, "DAY_SUSPENDED", "当日停牌"),
    (0x100, "PART_SUSPENDED", "盘中停牌"),
]

UNI_STATUS = [
    (0x01, "MARGIN", "融资融券标的"),
    (0x02, "CONNECT", "沪深港通标的"),
    (0x04, "REGISTERED", "注册制"),
    (0x08, "PROFITLESS", "未盈利"),
    (0x10, "WEIGHTED_VOTE", "表决权差异"),
]

SUB_TYPES = [
    (0x0001, "MAIN", "主板"),
    (0x0002, "SME", "中小板"),
    (0x0003, "GEM", "创业板"),
    (0x0004, "STAR", "科创板"),
    (0x0005, "BSE", "北交所"),
]


def _names(section, entry, items, width):
    fmt = "0x%%0%dX" % width
    return El(section, [], [El(entry, A(Id=fmt % i, Name=n, CnName=c)) for i, n, c in items])


def market_types_xml(types=SEC_TYPES, extypes=SEC_EX_TYPES):
    return xml_doc([_names("Types", "Type", types, 2), _names("ExTypes", "ExType", extypes, 4)])


def market_subtypes_xml():
    return xml_doc([_names("ComStatus", "ComStatu", COM_STATUS, 3),
                    _names("UniStatus", "UniStatu", UNI_STATUS, 2),
                    _names("SubTypes", "SubType", SUB_TYPES, 4)])


# ---------------------------------------------------------------------------------------------
# Delisting list ("delist.txt"): code,listing date,delisting date
# ---------------------------------------------------------------------------------------------
DELIST = [
    ("sh600087", 19970627, 20140605),
    ("sh600432", 20030312, 20180706),
    ("sh601558", 20101111, 20200528),
    ("sz000406", 19960620, 20130322),
    ("sz000939", 19990708, 20200519),
    ("sz002473", 20100831, 20230616),
    ("sz300104", 20100812, 20200810),
    ("bj430047", 20211115, 20240628),
]


def delist_text(rows=DELIST):
    return "".join("%s,%d,%d\n" % r for r in rows).encode("ascii")


# ---------------------------------------------------------------------------------------------
# Market rules ("MarketRules.xml")
# ---------------------------------------------------------------------------------------------
# Conventions of the sample data for the free-form characters and texts:
#   Fee type:     C commission, S stamp duty, T transfer fee (stocks and funds);
#                 R rate of the traded value, F fixed amount per lot (futures)
#   side:         B buy, S sell, * both
#   close_type:   O open, C close, T close today, * any
#   tj_type:      S speculation, H hedge, * any
#   Earnest type: M margin rate of the contract value
# Rates are decimal fractions (0.0003 = 0.03 %) or money per lot; at most 7 characters, so the
# small futures rates are written with an exponent (2.3e-5).

def T(start, end, type_, desc):
    return ("MarketTime", A(start=start, end=end, desc=desc, type_=type_))


def PL(start, end, event, up, down, days=None):
    return ("Limit", A(start=start, end=end, event=event, days=days,
                       price_ceiling=up, price_floor=down))


def DEC(start, end, places, unit):
    return ("Decimal", A(start=start, end=end, places=places, unit=unit))


def QTY(start, end, unit, minq, mkt_max=None, lim_max=None, pos=None):
    return ("Limit", A(start=start, end=end, min_order_unit=unit, min_quantity=minq,
                       market_max_quantity=mkt_max, limit_max_quantity=lim_max,
                       position_limit=pos))


def FEE(start, end, type_, rate, side="*", close_type="*", tj_type="*"):
    return ("Fee", A(start=start, end=end, type_=type_, side=side, close_type=close_type,
                     tj_type=tj_type, rate=rate))


def EAR(start, end, rate, tj_type="*", type_="M"):
    return ("Earnest", A(start=start, end=end, type_=type_, tj_type=tj_type, rate=rate))


def _groups(section, group, groups):
    """groups: list of (tag, [(item name, attrs), ...])."""
    return El(section, [], [El(group, A(tag=tag), [El(n, a) for n, a in items])
                            for tag, items in groups])


# --- trading times -----------------------------------------------------------------------------
# Before a market had a closing call auction the close is written as the one-instant session
# 1500,1500: the close of the day without an auction, so that every rule names its closing time.
DAY_FUT = "0900,1015;1030,1130;1330,1500"


def stock_times(auction_from):
    return [T(19900101, auction_from, "open", "0915,0925"),
            T(19900101, auction_from, "continuous", "0930,1130;1300,1500"),
            T(19900101, auction_from, "close", "1500,1500"),
            T(auction_from, OPEN_END, "open", "0915,0925"),
            T(auction_from, OPEN_END, "continuous", "0930,1130;1300,1457"),
            T(auction_from, OPEN_END, "close", "1457,1500")]


def after_hours_times(start):
    # Fixed-price trading after the close (STAR and ChiNext): neither auction nor continuous.
    return stock_times(start)[3:] + [T(start, OPEN_END, "after_hours", "1505,1530")]


def night_times(night_from, night_end):
    return [T(19900101, night_from, "open", "0855,0900"),
            T(19900101, night_from, "continuous", DAY_FUT),
            T(19900101, night_from, "close", "1500,1500"),
            T(night_from, OPEN_END, "open", "2055,2100"),
            T(night_from, OPEN_END, "continuous", "2100,%s;%s" % (night_end, DAY_FUT)),
            T(night_from, OPEN_END, "close", "1500,1500")]


def day_fut_times():
    return [T(19900101, OPEN_END, "open", "0855,0900"),
            T(19900101, OPEN_END, "continuous", DAY_FUT),
            T(19900101, OPEN_END, "close", "1500,1500")]


# --- stock markets -----------------------------------------------------------------------------

def R(name, split, sectype, extype, time_tag, price_tag, decimal_tag, qty_tag, fee_tag,
      currency="CNY", wizard=None, mainindex=None, **more):
    attrs = A(name=name, wizard_name=wizard, stksplitrule=split, securitytype=sectype,
              securityextype=extype, currency=currency, mainindex=mainindex,
              time_tag=time_tag, price_tag=price_tag, decimal_tag=decimal_tag,
              qty_tag=qty_tag, fee_tag=fee_tag)
    attrs += [(k.rstrip("_"), v) for k, v in more.items()]
    return El("Rule", attrs)


STOCK_FEES = [
    FEE(19900101, OPEN_END, "C", "0.0003"),
    FEE(20070530, 20080424, "S", "0.003"),
    FEE(20080424, 20080919, "S", "0.001"),
    FEE(20080919, 20230828, "S", "0.001", side="S"),
    FEE(20230828, OPEN_END, "S", "0.0005", side="S"),
    FEE(20150801, 20220429, "T", "0.00002"),
    FEE(20220429, OPEN_END, "T", "0.00001"),
]
FUND_FEES = [FEE(19900101, OPEN_END, "C", "0.0003")]


def main_board_limits(board_from=19961216):
    return [PL(19900101, board_from, "Regular", 0, 0),
            PL(board_from, OPEN_END, "Regular", 10, 10),
            PL(19980422, OPEN_END, "Risk_Warning_ST_STAR", 5, 5),
            PL(20140101, 20230410, "First_Trading_Day", 44, 36),
            PL(20230410, OPEN_END, "First_Five_Days", 0, 0, days=5),
            PL(19900101, OPEN_END, "ReListing_First_Day", 0, 0),
            PL(19900101, OPEN_END, "Delisting_Consolidation", 10, 10)]


def stock_market(label, rules, times, limits, decimals, qtys, fees, mainindex):
    return El("Market", A(marketlabel=label), [
        El("Rules", [], rules),
        _groups("TimeRules", "LimitTime", times),
        _groups("PriceLimits", "LimitRule", limits),
        _groups("DecimalRules", "DecimalPlaces", decimals),
        _groups("QtyRules", "Unit", qtys),
        _groups("FeeRules", "Fees", fees),
        El("MainIndex", text=mainindex),
    ])


def market_sh():
    rules = [
        R("上证A股", "600###,601###,603###,605###", "STOCK_A", "MAIN_BOARD", "SH_STK",
          "SH_MAIN", "PX2", "SH_MAIN", "STK", wizard="SHA"),
        R("科创板", "688###,689###", "STOCK_STAR", "STAR_BOARD", "SH_STAR", "SH_STAR", "PX2",
          "SH_STAR", "STK", wizard="KCB", mainindex="sh000688"),
        R("上证B股", "900###", "STOCK_B", "MAIN_BOARD", "SH_STK", "SH_MAIN", "PX3", "SH_MAIN",
          "STK", currency="USD", wizard="SHB", mainindex="sh000003"),
        R("上证指数", "000###", "INDEX", "INDEX_EXCHANGE", "SH_STK", None, "PX2", None, None,
          wizard="SHZS"),
        R("上证ETF", "510###,511###,512###,513###,515###,516###,517###,518###,560###,"
          "561###,562###,563###,588###", "FUND_ETF", "ETF_EQUITY", "SH_STK", "FUND",
          "PX3", "FUND", "FUND", wizard="SHETF"),
        R("上证可转债", "110###,111###,113###,118###", "BOND_CONV", None, "SH_STK", "CONV",
          "PX3", "BOND", "FUND", wizard="SHKZZ"),
    ]
    times = [("SH_STK", stock_times(20180820)),
             ("SH_STAR", after_hours_times(20190722))]
    limits = [("SH_MAIN", main_board_limits()),
              ("SH_STAR", [PL(20190722, OPEN_END, "Regular", 20, 20),
                           PL(20190722, OPEN_END, "Risk_Warning_ST_STAR", 20, 20),
                           PL(20190722, OPEN_END, "First_Five_Days", 0, 0, days=5),
                           PL(20190722, OPEN_END, "Delisting_Consolidation", 20, 20)]),
              ("FUND", [PL(19961216, OPEN_END, "Regular", 10, 10)]),
              ("CONV", [PL(20220801, OPEN_END, "Regular", 20, 20),
                        PL(20220801, OPEN_END, "First_Trading_Day", 57, 43)])]
    decimals = [("PX2", [DEC(19900101, OPEN_END, 2, "0.01")]),
                ("PX3", [DEC(19900101, OPEN_END, 3, "0.001")])]
    qtys = [("SH_MAIN", [QTY(19900101, OPEN_END, 100, 100, 500000, 1000000)]),
            ("SH_STAR", [QTY(20190722, OPEN_END, 1, 200, 50000, 100000)]),
            ("FUND", [QTY(19900101, OPEN_END, 100, 100, 1000000, 1000000)]),
            ("BOND", [QTY(19900101, OPEN_END, 10, 10, 100000, 100000)])]
    fees = [("STK", STOCK_FEES), ("FUND", FUND_FEES)]
    return stock_market("sh", rules, times, limits, decimals, qtys, fees, "sh000001")


def market_sz():
    rules = [
        R("深证A股", "000###,001###,002###,003###", "STOCK_A", "MAIN_BOARD", "SZ_STK",
          "SZ_MAIN", "PX2", "SZ_MAIN", "STK", wizard="SZA"),
        R("创业板", "300###,301###", "STOCK_GEM", "GEM_BOARD", "SZ_GEM", "SZ_GEM", "PX2",
          "SZ_GEM", "STK", wizard="CYB", mainindex="sz399006"),
        R("深证B股", "200###", "STOCK_B", "MAIN_BOARD", "SZ_STK", "SZ_MAIN", "PX2", "SZ_MAIN",
          "STK", currency="HKD", wizard="SZB", mainindex="sz399108"),
        R("深证指数", "399###", "INDEX", "INDEX_EXCHANGE", "SZ_STK", None, "PX2", None, None,
          wizard="SZZS"),
        R("深证ETF", "159###", "FUND_ETF", "ETF_EQUITY", "SZ_STK", "FUND", "PX3", "FUND",
          "FUND", wizard="SZETF"),
        R("深证可转债", "123###,127###,128###", "BOND_CONV", None, "SZ_STK", "CONV", "PX3",
          "BOND", "FUND", wizard="SZKZZ"),
    ]
    times = [("SZ_STK", stock_times(20060701)),
             ("SZ_GEM", stock_times(20060701) + [T(20200824, OPEN_END, "after_hours",
                                                   "1505,1530")])]
    limits = [("SZ_MAIN", main_board_limits()),
              ("SZ_GEM", [PL(20091030, 20200824, "Regular", 10, 10),
                          PL(20091030, 20200824, "Risk_Warning_ST_STAR", 5, 5),
                          PL(20140101, 20200824, "First_Trading_Day", 44, 36),
                          PL(20200824, OPEN_END, "Regular", 20, 20),
                          PL(20200824, OPEN_END, "Risk_Warning_ST_STAR", 20, 20),
                          PL(20200824, OPEN_END, "First_Five_Days", 0, 0, days=5),
                          PL(20091030, OPEN_END, "Delisting_Consolidation", 20, 20)]),
              ("FUND", [PL(19961216, OPEN_END, "Regular", 10, 10)]),
              ("CONV", [PL(20220801, OPEN_END, "Regular", 20, 20),
                        PL(20220801, OPEN_END, "First_Trading_Day", 57, 43)])]
    decimals = [("PX2", [DEC(19900101, OPEN_END, 2, "0.01")]),
                ("PX3", [DEC(19900101, OPEN_END, 3, "0.001")])]
    qtys = [("SZ_MAIN", [QTY(19900101, OPEN_END, 100, 100, 1000000, 1000000)]),
            ("SZ_GEM", [QTY(19900101, 20200824, 100, 100, 1000000, 1000000),
                        QTY(20200824, OPEN_END, 100, 100, 150000, 300000)]),
            ("FUND", [QTY(19900101, OPEN_END, 100, 100, 1000000, 1000000)]),
            ("BOND", [QTY(19900101, OPEN_END, 10, 10, 100000, 100000)])]
    fees = [("STK", STOCK_FEES), ("FUND", FUND_FEES)]
    return stock_market("sz", rules, times, limits, decimals, qtys, fees, "sz399001")


def market_bj():
    rules = [
        R("北证A股", "430###,83####,87####,920###", "STOCK_BJ", "BSE_BOARD", "BJ_STK", "BJ",
          "PX2", "BJ", "STK", wizard="BJA"),
        R("北证指数", "899###", "INDEX", "INDEX_EXCHANGE", "BJ_STK", None, "PX2", None, None,
          wizard="BJZS"),
    ]
    times = [("BJ_STK", stock_times(20211115)[3:])]
    limits = [("BJ", [PL(20211115, OPEN_END, "Regular", 30, 30),
                      PL(20211115, OPEN_END, "Risk_Warning_ST_STAR", 30, 30),
                      PL(20211115, OPEN_END, "First_Trading_Day", 0, 0, days=1)])]
    decimals = [("PX2", [DEC(19900101, OPEN_END, 2, "0.01")])]
    qtys = [("BJ", [QTY(20211115, OPEN_END, 1, 100, 500000, 1000000)])]
    fees = [("STK", [f for f in STOCK_FEES if f[1][2][1] != "T"])]
    return stock_market("bj", rules, times, limits, decimals, qtys, fees, "bj899050")


# --- futures markets ---------------------------------------------------------------------------
# One product per tuple:
# (product, name, unit, multiplier, extype, listing_date, listing_vars, code_rule, last_trade,
#  time_tag, limit %, decimals, tick, margin, [fees], position limit, code_rule_tag)

def F(product, name, unit, mult, extype, listing, lvars, code_rule, last_trade, time_tag,
      limit, places, tick, margin, fees, pos=None, code_tag=None, digits=4, dead_date=None):
    return dict(product=product, name=name, unit=unit, mult=mult, extype=extype,
                listing=listing, lvars=lvars, code_rule=code_rule, last_trade=last_trade,
                time_tag=time_tag, limit=limit, places=places, tick=tick, margin=margin,
                fees=fees, pos=pos, code_tag=code_tag, digits=digits, dead_date=dead_date)


def RATE(open_, close_today=None):
    out = [FEE(19900101, OPEN_END, "R", open_, close_type="O"),
           FEE(19900101, OPEN_END, "R", open_, close_type="C")]
    out.append(FEE(19900101, OPEN_END, "R", close_today or open_, close_type="T"))
    return out


def FIXED(open_, close_today=None):
    return [FEE(19900101, OPEN_END, "F", open_, close_type="O"),
            FEE(19900101, OPEN_END, "F", open_, close_type="C"),
            FEE(19900101, OPEN_END, "F", close_today or open_, close_type="T")]


FUTURES = {
    "zj": [
        F("IF", "沪深300股指", "点", 300, "FUT_INDEX", 20100416, "1005,1006,1009,1012",
          "2month,2quarter", "3Fri.", "ZJ_IDX", 10, 1, "0.2", "0.12", RATE("2.3e-5", "2.3e-4"),
          pos=5000),
        F("IH", "上证50股指", "点", 300, "FUT_INDEX", 20150416, "1505,1506,1509,1512",
          "2month,2quarter", "3Fri.", "ZJ_IDX", 10, 1, "0.2", "0.12", RATE("2.3e-5", "2.3e-4"),
          pos=5000),
        F("IC", "中证500股指", "点", 200, "FUT_INDEX", 20150416, "1505,1506,1509,1512",
          "2month,2quarter", "3Fri.", "ZJ_IDX", 10, 1, "0.2", "0.14", RATE("2.3e-5", "2.3e-4"),
          pos=5000),
        F("IM", "中证1000股指", "点", 200, "FUT_INDEX", 20220722, "2208,2209,2212,2303",
          "2month,2quarter", "3Fri.", "ZJ_IDX", 10, 1, "0.2", "0.15", RATE("2.3e-5", "2.3e-4"),
          pos=5000),
        F("TF", "5年期国债", "元", 10000, "FUT_BOND", 20130906, "1312,1403,1406",
          "3quarter", "2Fri.", "ZJ_BOND", 1, 3, "0.005", "0.012", FIXED("3"), pos=2000),
        F("T", "10年期国债", "元", 10000, "FUT_BOND", 20150320, "1509,1512,1603",
          "3quarter", "2Fri.", "ZJ_BOND", 2, 3, "0.005", "0.02", FIXED("3"), pos=2000),
    ],
    "sq": [
        F("cu", "沪铜", "吨", 5, "FUT_METAL", 19960102, "", "12month", "15", "SQ_N0100",
          7, 0, "10", "0.10", RATE("5e-5", "1e-4")),
        F("al", "沪铝", "吨", 5, "FUT_METAL", 19960102, "", "12month", "15", "SQ_N0100",
          7, 0, "5", "0.10", FIXED("3")),
        F("au", "沪金", "克", 1000, "FUT_METAL", 20080109, "", "12month", "15", "SQ_N0230",
          6, 2, "0.02", "0.08", FIXED("10")),
        F("ag", "沪银", "千克", 15, "FUT_METAL", 20120510, "", "12month", "15", "SQ_N0230",
          9, 0, "1", "0.10", RATE("5e-5")),
        F("rb", "螺纹钢", "吨", 10, "FUT_METAL", 20090327, "", "12month", "15", "SQ_N2300",
          7, 0, "1", "0.09", RATE("1e-4")),
        F("ru", "橡胶", "吨", 10, "FUT_ENERGY", 20100104, "", "1,3,4,5,6,7,8,9,10,11", "15",
          "SQ_N2300", 8, 0, "5", "0.10", FIXED("3"), code_tag="SQ_RU"),
        F("wr", "线材", "吨", 10, "FUT_METAL", 20090327, "", "12month", "15", "SQ_DAY",
          7, 0, "1", "0.20", RATE("4e-5")),
    ],
    "ds": [
        F("m", "豆粕", "吨", 10, "FUT_AGRI", 20000717, "", "1,3,5,7,8,9,11,12", "10Day.",
          "DS_N2300", 7, 0, "1", "0.08", FIXED("1.5")),
        F("c", "玉米", "吨", 10, "FUT_AGRI", 20040922, "", "1,3,5,7,9,11", "10Day.",
          "DS_N2300", 5, 0, "1", "0.08", FIXED("1.2")),
        F("i", "铁矿石", "吨", 100, "FUT_METAL", 20131018, "", "12month", "10Day.",
          "DS_N2300", 11, 1, "0.5", "0.13", RATE("1e-4")),
        F("jd", "鸡蛋", "500千克", 10, "FUT_AGRI", 20131108, "", "12month", "10Day.",
          "DS_DAY", 6, 0, "1", "0.09", RATE("1.5e-4")),
    ],
    "zs": [
        F("SR", "白糖", "吨", 10, "FUT_AGRI", 20060106, "", "1,3,5,7,9,11", "10Day.",
          "ZS_N2300", 6, 0, "1", "0.07", FIXED("3"), digits=3),
        F("CF", "棉花", "吨", 5, "FUT_AGRI", 20040601, "", "1,3,5,7,9,11", "10Day.",
          "ZS_N2300", 6, 0, "5", "0.07", FIXED("4.3"), digits=3),
        F("TA", "PTA", "吨", 5, "FUT_ENERGY", 20061218, "", "12month", "10Day.", "ZS_N2300",
          6, 0, "2", "0.07", FIXED("3"), digits=3),
        F("AP", "苹果", "吨", 10, "FUT_AGRI", 20171222, "", "1,3,4,5,10,11,12", "10Day.",
          "ZS_DAY", 9, 0, "1", "0.10", FIXED("5", "20"), digits=3),
    ],
    "gq": [
        # Both listed mid-cycle: the first day lists the contracts named in listing_vars.
        F("si", "工业硅", "吨", 5, "FUT_METAL", 20221222, "2308,2309,2310,2311,2312", "12month",
          "10Day.", "GQ_DAY", 9, 0, "5", "0.09", RATE("1e-4")),
        F("lc", "碳酸锂", "吨", 1, "FUT_METAL", 20230721, "2401,2402,2403,2404,2405,2406,2407",
          "12month", "10Day.", "GQ_DAY", 9, 0, "20", "0.09", RATE("1.6e-4")),
    ],
}

FUTURES_TIMES = {
    "zj": [("ZJ_IDX", [T(20100416, 20160101, "open", "0910,0915"),
                       T(20100416, 20160101, "continuous", "0915,1130;1300,1515"),
                       T(20100416, 20160101, "close", "1515,1515"),
                       T(20160101, OPEN_END, "open", "0925,0930"),
                       T(20160101, OPEN_END, "continuous", "0930,1130;1300,1500"),
                       T(20160101, OPEN_END, "close", "1500,1500"),
                       T(20160101, OPEN_END, "last_day", "0930,1130;1300,1500")]),
           ("ZJ_BOND", [T(20130906, 20200720, "open", "0910,0915"),
                        T(20130906, 20200720, "continuous", "0915,1130;1300,1515"),
                        T(20130906, 20200720, "close", "1515,1515"),
                        T(20200720, OPEN_END, "open", "0925,0930"),
                        T(20200720, OPEN_END, "continuous", "0930,1130;1300,1515"),
                        T(20200720, OPEN_END, "close", "1515,1515"),
                        T(20130906, OPEN_END, "last_day", "0930,1130")])],
    "sq": [("SQ_N0100", night_times(20131220, "0100")),
           ("SQ_N0230", night_times(20130705, "0230")),
           ("SQ_N2300", night_times(20141226, "2300")),
           ("SQ_DAY", day_fut_times())],
    "ds": [("DS_N2300", night_times(20141226, "2300")),
           ("DS_DAY", day_fut_times())],
    "zs": [("ZS_N2300", night_times(20141212, "2300")),
           ("ZS_DAY", day_fut_times())],
    "gq": [("GQ_DAY", day_fut_times())],
}

# Listing history of rubber: twelve consecutive months until 2010, one contract in February
# of 2019 listed out of rule, the January 2019 contract listed only inside its own range, and
# no new contract on the day the exchanges reopened after the 2020 Spring Festival closure.
CODE_RULES = {
    "sq": [("SQ_RU", [
        El("Rule", A(start=19990104, end=20100104, code_rule="12month", last_trade="15",
                     listing_vars="")),
        El("StopNew", A(start=20200203, end=20200204)),
        El("Include", [], [El("Sec", A(start=20180216, end=20190215, code="1902"))]),
        El("Exclude", [], [El("Sec", A(start=20180116, end=20181217, code="1901"))]),
    ])],
}


def futures_market(label):
    products = FUTURES[label]
    rules, limits, decimals, qtys, fees, earnests = [], [], [], [], [], []
    for p in products:
        tag = p["product"].upper()
        # The dated contracts, then the continuous codes (product, "l" or "L", one digit: sqaul8),
        # so that every code a user can hold finds its product's rules.
        split = p["product"] + "#" * p["digits"] + "," + p["product"] + "##"
        rules.append(El("Rule", A(
            name=p["name"], wizard_name=p["product"], stksplitrule=split,
            securitytype="FUTURES", securityextype=p["extype"], currency="CNY",
            time_tag=p["time_tag"], price_tag=tag, decimal_tag=tag, qty_tag=tag, fee_tag=tag,
            earnest_tag=tag, code_rule_tag=p["code_tag"], unit_tag=p["unit"]
            if len(p["unit"].encode()) <= 3 else None,
            code_rule=p["code_rule"], last_trade=p["last_trade"],
            listing_date=p["listing"], listing_vars=p["lvars"] or None,
            multiplier=p["mult"], dead_date=p["dead_date"])))
        limits.append((tag, [PL(p["listing"], OPEN_END, "Regular", p["limit"], p["limit"])]))
        decimals.append((tag, [DEC(p["listing"], OPEN_END, p["places"], p["tick"])]))
        qtys.append((tag, [QTY(p["listing"], OPEN_END, 1, 1, 1000 if label != "zj" else 100,
                               1000 if label != "zj" else 200, p["pos"])]))
        fees.append((tag, p["fees"]))
        earnests.append((tag, [EAR(p["listing"], OPEN_END, p["margin"], tj_type="S"),
                               EAR(p["listing"], OPEN_END, p["margin"], tj_type="H")]))
    children = [
        El("Rules", [], rules),
        _groups("TimeRules", "LimitTime", FUTURES_TIMES[label]),
        _groups("PriceLimits", "LimitRule", limits),
        _groups("DecimalRules", "DecimalPlaces", decimals),
        _groups("QtyRules", "Unit", qtys),
        _groups("FeeRules", "Fees", fees),
        _groups("EarnestRules", "Earnests", earnests),
    ]
    if label == "zj":
        children.append(El("MainIndex", text="sh000300"))
    if label in CODE_RULES:
        children.append(El("CodeRules", [], [El("CodeRule", A(tag=t), items)
                                             for t, items in CODE_RULES[label]]))
    return El("Market", A(marketlabel=label), children)


def market_rules_xml():
    markets = [market_sh(), market_sz(), market_bj()]
    markets += [futures_market(m) for m in ("zj", "sq", "ds", "zs", "gq")]
    return xml_doc(markets)


# ---------------------------------------------------------------------------------------------
# Special price limits ("SpecialZdf.xml") and special futures fees ("SpecialFut.xml")
# ---------------------------------------------------------------------------------------------

def special_zdf_xml():
    items = [
        # No limit on the first day back after a long suspension, on the first day of the
        # delisting period and on the first day on the Beijing exchange.
        El("Limit", A(symbol="sz000002", start=20240105, end=20240106,
                      price_ceiling=0, price_floor=0)),
        El("Limit", A(symbol="sh600087", start=20140325, end=20140326,
                      price_ceiling=0, price_floor=0)),
        El("Limit", A(symbol="bj830799", start=20211115, end=20211116,
                      price_ceiling=0, price_floor=0)),
        # A tighter limit for a stock under special treatment.
        El("Limit", A(symbol="sh600010", start=20230601, end=20240611,
                      price_ceiling=5, price_floor=5)),
    ]
    return xml_doc([El("Special", [], items)])


def special_fut_xml():
    fees = [
        El("Fee", A(symbol="zjIF2412", start=20241101, end=20241221, type_="R",
                    side="*", close_type="T", tj_type="*", rate="1.2e-4")),
        El("Fee", A(symbol="sqcu2501", start=20241201, end=20250116, type_="R",
                    side="*", close_type="T", tj_type="*", rate="5e-5")),
        El("Fee", A(symbol="dsi2501", start=20241201, end=20250116, type_="R",
                    side="*", close_type="O", tj_type="*", rate="2e-4")),
    ]
    earnests = [
        El("Earnest", A(symbol="sqcu2501", start=20241216, end=20250116, type_="M",
                        tj_type="S", rate="0.15")),
        El("Earnest", A(symbol="zsSR501", start=20241216, end=20250116, type_="M",
                        tj_type="S", rate="0.12")),
    ]
    return xml_doc([El("FeeRules", [], fees), El("EarnestRules", [], earnests)])


# ---------------------------------------------------------------------------------------------
# System blocks ("SysBlocks.xml")
# ---------------------------------------------------------------------------------------------
# Only one folder level and a single top-level BLKTYPE_FN_BLKS: the loader sizes its tables
# from exactly that shape.

def B(type_, id_, name, shortname=None, **attrs):
    children = attrs.pop("children", [])
    return El("Item", A(type_=type_, id=id_, name=name, shortname=shortname or name)
              + [(k.rstrip("_"), v) for k, v in attrs.items()], children)


def COMB(id_, name, market, sectype, wizard=None, shortname=None, **more):
    return B("BLKTYPE_COMBINE", id_, name, shortname, wizardkey=wizard, market=market,
             securitytype=sectype, **more)


def sys_blocks_xml():
    a_shares = [
        COMB("1", "沪深A股", "sh,sz", "STOCK_A,STOCK_STAR,STOCK_GEM", "HSAG"),
        COMB("2", "北证A股", "bj", "STOCK_BJ", "BZAG"),
        # 3, 4 and 5 are the market groups callers ask by id: both exchanges, Shanghai, Shenzhen.
        COMB("3", "沪深两市A股", "sh,sz", "STOCK_A,STOCK_STAR,STOCK_GEM", "HSLS", "沪深两市"),
        COMB("4", "上证A股", "sh", "STOCK_A,STOCK_STAR", "SHAG"),
        COMB("5", "深证A股", "sz", "STOCK_A,STOCK_GEM", "SZAG"),
        COMB("6", "上证主板", "sh", "STOCK_A", "SHZB"),
        COMB("7", "深证主板", "sz", "STOCK_A", "SZZB"),
        COMB("8", "上证B股", "sh", "STOCK_B", "SHBG"),
        COMB("9", "深证B股", "sz", "STOCK_B", "SZBG"),
        COMB("a", "沪深B股", "sh,sz", "STOCK_B", "HSBG"),
        COMB("b", "创业板", "sz", "STOCK_GEM", "CYB"),
        COMB("c", "科创板", "sh", "STOCK_STAR", "KCB"),
        COMB("d", "沪深主板", "sh,sz", "STOCK_A", "HSZB"),
        COMB("10e", "风险警示股", "sh,sz", "STOCK_A,STOCK_GEM,STOCK_STAR", "ST", "ST股",
             comstatus="ST,STAR_ST",
             children=[El("Exclude", A(market="sh,sz", comstatus="DELISTED"))]),
        B("BLKTYPE_SECTYPE", "2", "退市整理股", "退市整理", wizardkey="TSZL", market="sh,sz",
          comstatus="DELISTING"),
        B("BLKTYPE_SECTYPE", "3", "融资融券标的", "两融", wizardkey="RZRQ",
          market="sh,sz,bj", unistatus="MARGIN",
          children=[El("Exclude", A(market="sh,sz,bj", comstatus="DELISTED"))]),
    ]
    funds = [
        COMB("111", "ETF基金", "sh,sz", "FUND_ETF", "ETF"),
        COMB("211", "封闭式基金", "sh,sz", "FUND_CLOSED", "FBJJ"),
        COMB("311", "LOF基金", "sz", "FUND_LOF", "LOF"),
        COMB("e12", "可转债", "sh,sz", "BOND_CONV", "KZZ"),
        B("BLKTYPE_SECTYPE", "11", "债券ETF", wizardkey="ZQETF", market="sh,sz",
          securitytype="FUND_ETF", securityextype="ETF_BOND"),
    ]
    futures = [
        COMB("11f", "中金所期货", "zj", "FUTURES", "ZJS"),
        COMB("21f", "上期所期货", "sq", "FUTURES", "SQS"),
        COMB("31f", "大商所期货", "ds", "FUTURES", "DSS"),
        COMB("41f", "郑商所期货", "zs", "FUTURES", "ZSS"),
        COMB("51f", "广期所期货", "gq", "FUTURES", "GQS"),
    ]
    indexes = [
        B("BLKTYPE_SECTYPE", "21", "沪深京指数", "指数", wizardkey="ZS", market="sh,sz,bj",
          securitytype="INDEX"),
        # Members from the constituent table row of index block 000300 (type 34).
        B("BLKTYPE_SECTYPE", "22", "沪深300成分股", "300成分", wizardkey="HS300",
          link_id="34|000300"),
        # Members from the miscellaneous-type table (row id 0xa3000001).
        B("BLKTYPE_MISCSECTYPE", "1", "重点关注", wizardkey="ZDGZ"),
    ]
    top = [
        B("BLKTYPE_FN_FOLDER", "1", "沪深京股票", "股票", children=a_shares),
        B("BLKTYPE_FN_FOLDER", "2", "基金债券", "基金", children=funds),
        B("BLKTYPE_FN_LINE", "1", "-"),
        B("BLKTYPE_FN_FOLDER", "3", "期货", children=futures),
        B("BLKTYPE_FN_FOLDER", "4", "指数", children=indexes),
        B("BLKTYPE_FN_LINE", "2", "-"),
        B("BLKTYPE_FN_BLKS", "1", "板块分类", "分类"),
        B("BLKTYPE_FN_FOLDER", "5", "我的", children=[
            B("BLKTYPE_ZXG", "0", "自选股", "自选", wizardkey="ZXG", userself="1"),
        ]),
    ]
    return xml_doc([El("Types", [], top)])


# ---------------------------------------------------------------------------------------------
# The sample installation
# ---------------------------------------------------------------------------------------------

def install_files():
    """{relative path below the rule directory: bytes}."""
    return {
        "SysMarkets.xml": sys_markets_xml(),
        "MarketTypes.xml": market_types_xml(),
        "MarketSubTypes.xml": market_subtypes_xml(),
        "MarketRules.xml": market_rules_xml(),
        "SysBlocks.xml": sys_blocks_xml(),
        "SpecialZdf.xml": special_zdf_xml(),
        "SpecialFut.xml": special_fut_xml(),
        "notrade_day.txt": calendar_text(non_trading_days()),
        "delist.txt": delist_text(),
    }


# ---------------------------------------------------------------------------------------------
# Databases (install/Public/quantdata/ruledesk_data/db/)
# ---------------------------------------------------------------------------------------------
# The sample universe. Names are invented ("样本" = sample); codes follow the exchanges' code
# ranges so that the market rules above type them. Kinds: index, stock (main board), star,
# gem, bj, etf.
# (code, name, abbreviation, listing date, kind, sub-type, SW level-3 industry, region)
UNIVERSE = [
    ("sh000001", "上证指数", "SZZS", 19901219, "index", 0, None, None),
    ("sh000016", "上证50", "SZ50", 20040102, "index", 0, None, None),
    ("sh000300", "沪深300", "HS300", 20050408, "index", 0, None, None),
    ("sh000905", "中证500", "ZZ500", 20070115, "index", 0, None, None),
    ("sz399001", "深证成指", "SZCZ", 19950123, "index", 0, None, None),
    ("sz399006", "创业板指", "CYBZ", 20100601, "index", 0, None, None),
    ("bj899050", "北证50", "BZ50", 20221121, "index", 0, None, None),
    ("sh600000", "样本银行", "YBYH", 19991110, "stock", 1, "110102", "31"),
    ("sh600010", "样本钢铁", "YBGT", 20010309, "stock", 1, "140101", "13"),
    ("sh600087", "样本油运", "YBYY", 19970627, "stock", 1, "180101", "42"),
    ("sh600519", "样本酒业", "YBJY", 20010827, "stock", 1, "120101", "52"),
    ("sh601318", "样本保险", "YBBX", 20070301, "stock", 1, "130101", "44"),
    ("sh688001", "样本芯片", "YBXP", 20190722, "star", 4, "150101", "32"),
    ("sh688002", "样本光电", "YBGD", 20190722, "star", 4, "150201", "31"),
    ("sz000001", "样本商行", "YBSH", 19910403, "stock", 1, "110102", "44"),
    ("sz000002", "样本地产", "YBDC", 19910129, "stock", 1, "170101", "44"),
    ("sz000858", "样本酿酒", "YBNJ", 19980427, "stock", 1, "120101", "51"),
    ("sz300001", "样本电气", "YBDQ", 20091030, "gem", 3, "160201", "37"),
    ("sz300750", "样本电池", "YBDC", 20180611, "gem", 3, "160101", "35"),
    ("bj830799", "样本精工", "YBJG", 20211115, "bj", 5, "190101", "32"),
    ("sh510300", "样本300ETF", "300ETF", 20120528, "etf", 0, None, None),
    ("sz159915", "样本创业板ETF", "CYBETF", 20111209, "etf", 0, None, None),
]
UNIVERSE_CODES = [u[0] for u in UNIVERSE]

# Status changes after listing: (code, date, ComStatus mask). Listing itself is LISTED (0x1).
STATUS_EVENTS = [
    ("sh600010", 20230601, 0x009),   # special treatment (ST)
    ("sh600010", 20240611, 0x001),   # ST removed
    ("sh600087", 20130409, 0x011),   # *ST
    ("sh600087", 20140325, 0x031),   # delisting period
    ("sh600087", 20140605, 0x004),   # delisted
    ("sh600519", 20230315, 0x081),   # suspended for the day
    ("sh600519", 20230316, 0x001),
    ("sz000002", 20240103, 0x041),   # suspended over several days
    ("sz000002", 20240105, 0x001),
]

_EPOCH = datetime.date(1970, 1, 1)


def china_midnight(ymd):
    """Seconds since 1970 of 00:00 China time (UTC+8) on the day YYYYMMDD."""
    return (_d(str(ymd)) - _EPOCH).days * 86400 - 8 * 3600


def _check_trading_days(dates):
    closed = set(x.strftime("%Y%m%d") for x in non_trading_days())
    bad = sorted(d for d in dates if str(d) in closed)
    if bad:
        raise SystemExit("sample data dated on non-trading days: %s" % bad)


def status_rows():
    rows = [(c, china_midnight(d), 0x1, 0) for c, _, _, d, _, _, _, _ in UNIVERSE]
    rows += [(c, china_midnight(d), m, 0) for c, d, m in STATUS_EVENTS]
    _check_trading_days([u[3] for u in UNIVERSE] + [e[1] for e in STATUS_EVENTS])
    return sorted(rows)


def build_db(path, statements, tables):
    """Create a fresh database: statements (DDL) then tables {name: (columns, rows)}."""
    import sqlite3
    if os.path.exists(path):
        os.remove(path)
    con = sqlite3.connect(path)
    try:
        con.execute("PRAGMA page_size = 4096")
        for st in statements:
            con.execute(st)
        for name, (cols, rows) in tables.items():
            con.executemany("INSERT INTO %s (%s) VALUES (%s)" % (
                name, ", ".join(cols), ", ".join("?" * len(cols))), rows)
        con.commit()
    finally:
        con.close()


def db_status_hist(path):
    build_db(path, [
        "CREATE TABLE status_hist (code TEXT NOT NULL, ts INTEGER NOT NULL, "
        "map1 INTEGER NOT NULL DEFAULT 0, map2 INTEGER NOT NULL DEFAULT 0, "
        "PRIMARY KEY (code, ts))",
    ], {"status_hist": (("code", "ts", "map1", "map2"), status_rows())})


TYPE_OF_KIND = {"index": 0x40, "stock": 0x10, "star": 0x12, "gem": 0x13, "bj": 0x14,
                "etf": 0x30}
DELISTED_ON = {"sh600087": 20140605}


def last_status(code, ymd=OPEN_END):
    """The ComStatus mask of code on the day YYYYMMDD (the last status event at or before it;
    listed before any), by default the current one."""
    m = 0x1
    for c, d, mask in STATUS_EVENTS:
        if c == code and d <= ymd:
            m = mask
    return m


def sample_price(code):
    """A made-up previous close in units of 1e-5 (deterministic per code)."""
    n = (int("".join(ch for ch in code if ch.isdigit())) * 7919 + 13) % 20011
    kind = dict((u[0], u[4]) for u in UNIVERSE)[code]
    if kind == "index":
        return (1000 + n % 9000) * 100000 + (n % 97) * 1000
    if kind == "etf":
        return 1000 * (800 + n % 3000)
    return 1000 * (300 + n % 20000)


def limit_percent(code, kind, ymd=OPEN_END):
    """The daily price limit of code in % on the day YYYYMMDD (by default today's), as the
    PriceLimits above give it from 2020-08-24 on (0: none): the rule of its board, under special
    treatment (*ST, ST: status 0x10, 0x08) Risk_Warning_ST_STAR (5 % on the main boards)."""
    if kind in ("index",):
        return 0
    if last_status(code, ymd) & 0x18:
        return {"stock": 5, "etf": 10, "star": 20, "gem": 20, "bj": 30}[kind]
    return {"stock": 10, "etf": 10, "star": 20, "gem": 20, "bj": 30}[kind]


def sec_table_rows():
    rows = []
    for code, name, _, listed, kind, subtype, _, _ in UNIVERSE:
        px = sample_price(code)
        pct = limit_percent(code, kind)
        tick = 100 if kind == "etf" else 1000      # 0.001 and 0.01 in units of 1e-5
        up = ((px * (100 + pct) // 100 + tick // 2) // tick) * tick if pct else 0
        down = ((px * (100 - pct) // 100 + tick // 2) // tick) * tick if pct else 0
        uni = 0
        if kind in ("stock", "star", "gem", "etf") and code not in DELISTED_ON:
            uni |= 0x01 | 0x02                      # margin trading and Stock Connect
        if kind == "star":
            uni |= 0x04
        rows.append((code, listed, TYPE_OF_KIND[kind], subtype, 0, 0,
                     0 if kind == "index" else 100, last_status(code), uni,
                     DELISTED_ON.get(code, 0), 0, px, up, down, name))
    return rows


# The security table's schema is the one the runtime also gives the user's own copy.
SEC_TABLE_DDL = (
    "CREATE TABLE SecTable (SecurityID TEXT NULL, ListDate INTEGER NULL, "
    "SecurityType INTEGER NULL, SubType INTEGER NULL, Currency INTEGER NULL, "
    "Interest INTEGER NULL, QtyUnit INTEGER NULL, ComStatus INTEGER NULL, "
    "UniStatus INTEGER NULL, GageRatio INTEGER NULL, MinChunit INTEGER NULL, "
    "PrevClose BIGINT NULL, UpLimit BIGINT NULL, DownLimit BIGINT NULL, Symbol TEXT NULL, "
    "PRIMARY KEY(SecurityID, Symbol))")
SEC_TABLE_COLS = ("SecurityID", "ListDate", "SecurityType", "SubType", "Currency", "Interest",
                  "QtyUnit", "ComStatus", "UniStatus", "GageRatio", "MinChunit", "PrevClose",
                  "UpLimit", "DownLimit", "Symbol")


def db_code_table(path):
    # Exchange links: the exchange's own instrument id of a futures contract; flag 1 marks
    # the dominant contract behind a continuous code.
    links = [("zjIF2412", "IF2412", 0), ("sqcu2501", "cu2501", 0), ("zsSR501", "SR501", 0),
             ("zjIFL8", "zjIF2412", 1)]
    build_db(path, [
        SEC_TABLE_DDL,
        "CREATE TABLE ExLinkTable (SecurityID TEXT NOT NULL, Link TEXT NOT NULL, "
        "Flags INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(SecurityID, Link))",
    ], {"SecTable": (SEC_TABLE_COLS, sec_table_rows()),
        "ExLinkTable": (("SecurityID", "Link", "Flags"), links)})


def db_misc_types(path):
    rows = [(0xA3000001, 1, "重点关注", "关注", "ZDGZ", "#FF0000", "#FFFFFF",
             "sh600000,sh600519,sz300750", "")]
    build_db(path, [
        'CREATE TABLE MiscTypes (id INTEGER PRIMARY KEY, "order" INTEGER, name TEXT, '
        'shortname TEXT, wizardkey TEXT, namecolor TEXT, tagcolor TEXT, component TEXT, '
        'args TEXT)',
    ], {"MiscTypes": (('id', '"order"', 'name', 'shortname', 'wizardkey', 'namecolor',
                       'tagcolor', 'component', 'args'), rows)})


# Block dictionary: (level type, code, name, hq_symbol, more_hq_symbols, date). Codes nest by
# prefix, so that in code order every block follows its parent.
SW_TREE = [
    ("11", "银行"), ("1101", "银行Ⅱ"), ("110101", "国有大型银行"), ("110102", "股份制银行"),
    ("12", "食品饮料"), ("1201", "白酒Ⅱ"), ("120101", "白酒Ⅲ"),
    ("13", "非银金融"), ("1301", "保险Ⅱ"), ("130101", "保险Ⅲ"),
    ("14", "钢铁"), ("1401", "普钢"), ("140101", "板材"),
    ("15", "电子"), ("1501", "半导体"), ("150101", "数字芯片设计"),
    ("1502", "光学光电子"), ("150201", "面板"),
    ("16", "电力设备"), ("1601", "电池"), ("160101", "锂电池"),
    ("1602", "电网设备"), ("160201", "输变电设备"),
    ("17", "房地产"), ("1701", "房地产开发"), ("170101", "住宅开发"),
    ("18", "交通运输"), ("1801", "航运港口"), ("180101", "航运"),
    ("19", "机械设备"), ("1901", "通用设备"), ("190101", "金属制品"),
]
ZX_TREE = [
    ("01", "银行"), ("0101", "全国性银行"), ("010101", "国有银行"), ("010102", "股份制银行"),
    ("02", "食品饮料"), ("0201", "酒类"), ("020101", "白酒"),
]
ZX_OF = {"sh600000": "010102", "sz000001": "010102", "sh600519": "020101",
         "sz000858": "020101"}
REGIONS = [("13", "河北"), ("31", "上海"), ("32", "江苏"), ("35", "福建"), ("37", "山东"),
           ("42", "湖北"), ("44", "广东"), ("51", "四川"), ("52", "贵州")]
CONCEPTS = [("880001", "人工智能", "sh688001,sh688002,sz300750"),
            ("880002", "新能源车", "sz300750,sz300001"),
            ("880003", "高股息", "sh600000,sz000001,sh601318,sh600010")]
# Index blocks: (code, name, hq symbol, more hq symbols, base date, members, weights)
INDEX_BLOCKS = [
    ("000001", "上证指数", "sh000001", None, 19901219,
     "sh600000,sh600010,sh600519,sh601318,sh688001,sh688002", None),
    ("000016", "上证50", "sh000016", None, 20040102, "sh600000,sh600519,sh601318",
     "0.0283,0.1512,0.0856"),
    ("000300", "沪深300", "sh000300", "sz399300", 20050408,
     "sh600000,sh600519,sh601318,sz000001,sz000002,sz000858,sz300750",
     "0.0121,0.0452,0.0287,0.0108,0.0065,0.0130,0.0310"),
    ("000905", "中证500", "sh000905", "sz399905", 20070115, "sh688002,sz300001",
     "0.0021,0.0017"),
    ("399001", "深证成指", "sz399001", None, 19950123, "sz000001,sz000002,sz000858,sz300750",
     "0.0254,0.0118,0.0391,0.0620"),
    ("399006", "创业板指", "sz399006", None, 20100601, "sz300001,sz300750", "0.0102,0.1853"),
    ("899050", "北证50", "bj899050", None, 20221121, "bj830799", "0.0093"),
]
# Index entries (1) and exits (0): (index code, symbol, date, change type)
INDEX_IN_OUT = [
    ("000016", "sh600000", 20040102, 1), ("000016", "sh600519", 20040102, 1),
    ("000016", "sh601318", 20070611, 1),
    ("000300", "sh600000", 20050408, 1), ("000300", "sh600010", 20050408, 1),
    ("000300", "sh600010", 20230612, 0), ("000300", "sh600087", 20050408, 1),
    ("000300", "sh600087", 20120702, 0), ("000300", "sh600519", 20050408, 1),
    ("000300", "sh601318", 20070611, 1), ("000300", "sz000001", 20050408, 1),
    ("000300", "sz000002", 20050408, 1), ("000300", "sz000858", 20050408, 1),
    ("000300", "sz300750", 20181217, 1),
    ("399006", "sz300001", 20100601, 1), ("399006", "sz300750", 20181217, 1),
]
# Industry reclassifications beyond the first classification at listing:
# (symbol, date, level type, new block code or None when the symbol leaves the scheme)
INDUSTRY_CHANGES = [
    ("sz300750", 20210730, 8, "160101"),
    ("sh600087", 20140605, 8, None),
]
FIRST_SW = {"sz300750": "160201"}


def _levels(tree, first):
    return [(first + len(code) // 2 - 1, code, name) for code, name in tree]


def block_dict_rows():
    rows, order = [], 0
    for level, code, name in _levels(SW_TREE, 6) + _levels(ZX_TREE, 9):
        order += 1
        rows.append((level, code, name, order, None, None, 20140101))
    for code, name in REGIONS:
        order += 1
        rows.append((12, code, name, order, None, None, 20000101))
    for code, name, _ in CONCEPTS:
        order += 1
        rows.append((32, code, name, order, None, None, 20180101))
    for code, name, hq, more, date, _, _ in INDEX_BLOCKS:
        order += 1
        rows.append((34, code, name, order, hq, more, date))
    return rows


def stock_universe():
    return [u for u in UNIVERSE if u[4] not in ("index", "etf")]


def db_latest_blocks(path):
    const = [(34, c, members, weights) for c, _, _, _, _, members, weights in INDEX_BLOCKS]
    const += [(32, c, members, None) for c, _, members in CONCEPTS]
    one_to_one = [(u[0], u[6], None, None, u[7], ZX_OF.get(u[0])) for u in stock_universe()]
    refs = [(1, 1, "sh000300"), (1, 2, "sh510300"), (2, 1, "sz399006"), (2, 2, "sz159915")]
    build_db(path, [
        "CREATE TABLE block_dict (qmx_typ_i8 INTEGER NOT NULL, blk_id_str TEXT NOT NULL, "
        "cn_name TEXT, display_order INTEGER, hq_symbol TEXT, more_hq_symbols TEXT, "
        "date INTEGER, PRIMARY KEY (qmx_typ_i8, blk_id_str))",
        "CREATE TABLE block_const_wide (qmx_typ_i8 INTEGER NOT NULL, blk_id_str TEXT NOT NULL, "
        "symbols TEXT, weights TEXT, PRIMARY KEY (qmx_typ_i8, blk_id_str))",
        "CREATE TABLE sec_1to1_block (symbol TEXT PRIMARY KEY, ind_sw TEXT, ind_tdx TEXT, "
        "ind_cnsec TEXT, region_cn TEXT, ind_zx TEXT)",
        "CREATE TABLE cn_sec_ref (group_idx INTEGER NOT NULL, ref_type INTEGER NOT NULL, "
        "symbol TEXT NOT NULL, PRIMARY KEY (group_idx, symbol))",
    ], {
        "block_dict": (("qmx_typ_i8", "blk_id_str", "cn_name", "display_order", "hq_symbol",
                        "more_hq_symbols", "date"), block_dict_rows()),
        "block_const_wide": (("qmx_typ_i8", "blk_id_str", "symbols", "weights"), const),
        "sec_1to1_block": (("symbol", "ind_sw", "ind_tdx", "ind_cnsec", "region_cn",
                            "ind_zx"), one_to_one),
        "cn_sec_ref": (("group_idx", "ref_type", "symbol"), refs),
    })


def db_hist_blocks(path):
    hist = []
    for code, _, _, listed, _, _, sw, _ in stock_universe():
        hist.append((code, listed, 8, FIRST_SW.get(code, sw)))
        if code in ZX_OF:
            hist.append((code, listed, 11, ZX_OF[code]))
    hist += INDUSTRY_CHANGES
    hist.sort(key=lambda r: (r[2], r[0], r[1]))
    _check_trading_days([r[1] for r in hist] + [r[2] for r in INDEX_IN_OUT])
    build_db(path, [
        "CREATE TABLE sec_1to1_hist (symbol TEXT NOT NULL, change_date INTEGER NOT NULL, "
        "qmx_typ_i8 INTEGER NOT NULL, new_blk_id_str TEXT, "
        "PRIMARY KEY (qmx_typ_i8, symbol, change_date))",
        "CREATE TABLE index_in_out (blk_id_str TEXT NOT NULL, symbol TEXT NOT NULL, "
        "change_date INTEGER NOT NULL, change_type INTEGER NOT NULL, "
        "PRIMARY KEY (blk_id_str, symbol, change_date))",
    ], {
        "sec_1to1_hist": (("symbol", "change_date", "qmx_typ_i8", "new_blk_id_str"), hist),
        "index_in_out": (("blk_id_str", "symbol", "change_date", "change_type"),
                         sorted(INDEX_IN_OUT)),
    })


class Lcg:
    """A tiny deterministic number source (same sequence on every machine and version)."""

    def __init__(self, seed):
        self.x = (seed * 2654435761 + 12345) & 0xFFFFFFFF

    def next(self):
        self.x = (self.x * 1103515245 + 12345) & 0x7FFFFFFF
        return self.x / 0x7FFFFFFF

    def between(self, lo, hi):
        return lo + (hi - lo) * self.next()


def _seed(code):
    return int("".join(ch for ch in code if ch.isdigit()) or "0") + ord(code[0]) * 1000003


# Total shares at the latest report, in shares; the rest of a company's figures scale with it.
TOTAL_SHARES = {
    "sh600000": 29352080397, "sh600010": 31773426905, "sh600087": 3400000000,
    "sh600519": 1256197800, "sh601318": 18210234607, "sh688001": 400000000,
    "sh688002": 725000000, "sz000001": 19405918198, "sz000002": 11930709471,
    "sz000858": 3881608005, "sz300001": 1044000000, "sz300750": 4403394911,
    "bj830799": 150000000,
}
FIN_INT_COLS = ("rpt_update_time", "rpt_period", "employees_num", "shareholders_num",
                "free_shares", "ba_shares", "total_shares_latest_rpt", "total_shares",
                "circ_shares", "h_shares")
FIN_REAL_COLS = ("total_assets", "curr_assets", "cash", "accounts_recv", "inventory",
                 "fixed_assets", "intang_assets", "curr_liab", "contract_liab", "net_assets",
                 "minor_equity", "cap_reserve", "undist_profit", "op_rev", "prev_op_rev",
                 "total_profit", "profit_aft_tax", "net_profit", "prev_net_profit", "op_cost",
                 "invest_income", "net_profit_excl", "op_profit", "net_op_cf", "tot_net_cf",
                 "rnd_exp", "eps_latest_rpt", "div_ttm", "parent_np_ttm", "parent_np_static")
REV_SEGMENTS = {
    "110": "利息净收入:72.5%;手续费及佣金:18.3%;其他:9.2%",
    "120": "高端酒:86.1%;系列酒:12.7%;其他:1.2%",
    "130": "寿险及健康险:62.4%;财产险:25.8%;银行及其他:11.8%",
    "140": "板材:58.0%;长材:27.5%;其他:14.5%",
    "150": "芯片设计:81.0%;技术服务:19.0%",
    "160": "动力电池:71.2%;储能系统:21.4%;其他:7.4%",
    "170": "房地产开发:88.6%;物业服务:8.9%;其他:2.5%",
    "180": "原油运输:76.3%;成品油运输:23.7%",
    "190": "金属制品:92.0%;其他:8.0%",
}


def _r(x):
    """Round a generated amount to whole yuan (exactly representable, stable text)."""
    return float(round(x))


def fin_base_rows():
    rows = []
    for code, _, _, listed, _, _, sw, _ in stock_universe():
        g = Lcg(_seed(code))
        total = TOTAL_SHARES[code]
        delisted = code in DELISTED_ON
        period = 20131231 if delisted else 20240930
        updated = china_midnight(20140430 if delisted else 20241030)
        circ = int(total * g.between(0.75, 1.0))
        bank_like = sw.startswith("11") or sw.startswith("13")
        assets = total * g.between(200, 400) if bank_like else total * g.between(8, 40)
        rev = assets * (g.between(0.02, 0.05) if bank_like else g.between(0.3, 0.9))
        margin = g.between(0.05, 0.35)
        profit = rev * margin
        net = profit * 0.78
        liab_ratio = g.between(0.88, 0.93) if bank_like else g.between(0.25, 0.7)
        real = {
            "total_assets": assets, "curr_assets": assets * g.between(0.3, 0.7),
            "cash": assets * g.between(0.05, 0.2), "accounts_recv": assets * g.between(0.0, 0.1),
            "inventory": 0.0 if bank_like else assets * g.between(0.05, 0.3),
            "fixed_assets": assets * g.between(0.01, 0.3),
            "intang_assets": assets * g.between(0.0, 0.05),
            "curr_liab": assets * liab_ratio * 0.8, "contract_liab": assets * g.between(0, 0.05),
            "net_assets": assets * (1 - liab_ratio), "minor_equity": assets * g.between(0, 0.02),
            "cap_reserve": assets * g.between(0.01, 0.1),
            "undist_profit": assets * g.between(0.02, 0.2), "op_rev": rev,
            "prev_op_rev": rev / g.between(0.9, 1.25), "total_profit": profit,
            "profit_aft_tax": net, "net_profit": net * 0.98,
            "prev_net_profit": net / g.between(0.85, 1.3), "op_cost": rev * (1 - margin - 0.05),
            "invest_income": rev * g.between(0, 0.03), "net_profit_excl": net * 0.95,
            "op_profit": profit * 1.01, "net_op_cf": net * g.between(0.6, 1.6),
            "tot_net_cf": net * g.between(-0.5, 0.5), "rnd_exp": rev * g.between(0.0, 0.12),
        }
        eps = real["net_profit"] / total
        real = dict((k, _r(v)) for k, v in real.items())
        real["eps_latest_rpt"] = round(eps, 4)
        real["div_ttm"] = _r(net * 0.3)
        real["parent_np_ttm"] = _r(net * 1.3 * 0.98)
        real["parent_np_static"] = _r(net * 1.25 * 0.98)
        ints = {
            "rpt_update_time": updated, "rpt_period": period,
            "employees_num": int(g.between(800, 90000)),
            "shareholders_num": int(g.between(20000, 600000)),
            "free_shares": int(circ * g.between(0.5, 0.9)), "ba_shares": circ,
            "total_shares_latest_rpt": total, "total_shares": total, "circ_shares": circ,
            "h_shares": 0,
        }
        d = str(listed)
        rows.append((code, "%s-%s-%s" % (d[:4], d[4:6], d[6:]))
                    + tuple(ints[c] for c in FIN_INT_COLS)
                    + tuple(real[c] for c in FIN_REAL_COLS)
                    + (REV_SEGMENTS[sw[:3]], 0.0))
    return rows


def db_fin_base(path):
    cols = ("symbol", "list_date") + FIN_INT_COLS + FIN_REAL_COLS + ("rev_segment",
                                                                     "othr_equity_inst")
    ddl = ("CREATE TABLE fin_base (symbol TEXT PRIMARY KEY, list_date TEXT, "
           + "".join("%s INTEGER, " % c for c in FIN_INT_COLS)
           + "".join("%s REAL, " % c for c in FIN_REAL_COLS)
           + "rev_segment TEXT, othr_equity_inst REAL)")
    build_db(path, [ddl], {"fin_base": (cols, fin_base_rows())})


# Ex-rights and dividends: (symbol, date, type, bonus shares per 10, cash per 10, rights
# shares per 10, rights price). Types: 1 cash dividend, 2 bonus shares, 3 both, 4 rights issue.
XRXD = [
    ("sh600000", 20220720, 1, 0.0, 4.1, 0.0, 0),
    ("sh600000", 20230719, 1, 0.0, 3.2, 0.0, 0),
    ("sh600000", 20240719, 1, 0.0, 3.0, 0.0, 0),
    ("sh600010", 20080910, 4, 0.0, 0.0, 3.0, 4),
    ("sh600519", 20230630, 1, 0.0, 259.11, 0.0, 0),
    ("sh600519", 20231220, 1, 0.0, 191.06, 0.0, 0),
    ("sh600519", 20240619, 1, 0.0, 308.76, 0.0, 0),
    ("sh601318", 20230726, 1, 0.0, 15.0, 0.0, 0),
    ("sh601318", 20240712, 1, 0.0, 15.0, 0.0, 0),
    ("sz000001", 20240614, 1, 0.0, 7.19, 0.0, 0),
    ("sz000002", 20220818, 1, 0.0, 9.68, 0.0, 0),
    ("sz000858", 20240719, 1, 0.0, 31.67, 0.0, 0),
    ("sz300750", 20220721, 3, 8.0, 2.52, 0.0, 0),
    ("sz300750", 20240430, 1, 0.0, 50.28, 0.0, 0),
]
# Share changes: (symbol, date, type, float shares, total shares). Types: 1 listing,
# 2 restricted shares released, 3 bonus shares, 4 rights issue.
SHARE_CHANGES_EXTRA = [
    ("sh600010", 20080910, 4, 29000000000, 31773426905),
    ("sh688001", 20200722, 2, 400000000, 400000000),
    ("sh688002", 20200722, 2, 725000000, 725000000),
    ("sz300750", 20190611, 2, 1200000000, 2195000000),
    ("sz300750", 20220721, 3, 2160000000, 4403394911),
]


def share_change_rows():
    extra = dict()
    for r in SHARE_CHANGES_EXTRA:
        extra.setdefault(r[0], []).append(r)
    rows = []
    for code, _, _, listed, _, _, _, _ in stock_universe():
        total = TOTAL_SHARES[code]
        later = extra.get(code, [])
        first_total = int(total * 0.8) if later else total
        float_part = 0.25 if code[2:4] in ("68", "30", "83") else 0.6
        rows.append((code, listed, 1, int(first_total * float_part), first_total))
        rows.extend(later)
    rows.sort(key=lambda r: (r[0], r[1]))
    return rows


def db_xrxd(path):
    rows = sorted(XRXD, key=lambda r: (r[0], r[1]))
    changes = share_change_rows()
    _check_trading_days([r[1] for r in rows] + [r[1] for r in changes])
    build_db(path, [
        "CREATE TABLE xrxd (symbol TEXT NOT NULL, exec_date INTEGER NOT NULL, type INTEGER, "
        "stock_div_ratio REAL, cash_div_ratio REAL, allot_ratio REAL, allot_px REAL, "
        "PRIMARY KEY (symbol, exec_date))",
        "CREATE TABLE share_change (symbol TEXT NOT NULL, exec_date INTEGER NOT NULL, "
        "type INTEGER, float_shares INTEGER, total_shares INTEGER, "
        "PRIMARY KEY (symbol, exec_date))",
    ], {
        "xrxd": (("symbol", "exec_date", "type", "stock_div_ratio", "cash_div_ratio",
                  "allot_ratio", "allot_px"), rows),
        "share_change": (("symbol", "exec_date", "type", "float_shares", "total_shares"),
                         changes),
    })


# Name changes beyond the name taken at listing: (date, symbol, new name, abbreviation)
NAME_CHANGES = [
    (20230601, "sh600010", "ST样钢", "STYG"),
    (20240611, "sh600010", "样本钢铁", "YBGT"),
    (20130409, "sh600087", "*ST样运", "*STYY"),
    (20140325, "sh600087", "样运退", "YYT"),
    (20190325, "sz000002", "样本地产A", "YBDCA"),
    (20191018, "sz000002", "样本地产", "YBDC"),
]


def db_symbol_names(path):
    rows = [(u[3], u[0], u[1], u[2]) for u in UNIVERSE] + NAME_CHANGES
    rows.sort(key=lambda r: (r[1], r[0]))
    _check_trading_days([r[0] for r in rows])
    build_db(path, [
        "CREATE TABLE name_changes (exec_date INTEGER NOT NULL, symbol TEXT NOT NULL, "
        "new_name TEXT, abbr TEXT, PRIMARY KEY (symbol, exec_date))",
    ], {"name_changes": (("exec_date", "symbol", "new_name", "abbr"), rows)})


# Exchange-traded funds: (fund, tracked index block, fund name, creation unit, cash limit)
ETFS = [
    ("sh510300", "000300", "样本沪深300ETF", 900000, 0.5),
    ("sz159915", "399006", "样本创业板ETF", 1000000, 0.4),
]
ETF_DATES = (20241231, 20241230)   # newest first, as the loader expects them per fund
ETF_INFO_COLS = ("etf_code", "date", "fund_name", "company_name", "unit", "div_cash",
                 "cash_max_ratio", "creat_lim", "redeem_lim", "iopv_flag", "cr_flag",
                 "record_number", "net_creat_lim", "net_redeem_lim", "creat_lim_user",
                 "redeem_lim_user", "net_creat_lim_user", "net_redeem_lim_user")


def db_etf(path):
    members = dict((b[0], b[5].split(",")) for b in INDEX_BLOCKS)
    info, const = [], []
    for fund, index, name, unit, cash_ratio in ETFS:
        secs = members[index]
        info.append((fund, ETF_DATES[0], name, "样本基金管理有限公司", unit, 0.0, cash_ratio,
                     1200000000, 1200000000, "1", 1, len(secs), 0.0, 0.0, 0.0, 0.0, 0.0,
                     0.0))
        for date in ETF_DATES:
            for i, sec in enumerate(secs):
                g = Lcg(_seed(fund + sec) + date)
                qty = 100 * int(g.between(3, 60))
                if date == ETF_DATES[0] and i == 0:
                    qty += 100                     # the basket changed between the two days
                sub_flag = 1 if sec.startswith("sh") == fund.startswith("sh") else 2
                const.append((fund, date, sec, float(qty), sub_flag, 0.1, 0.0,
                              0.0 if sub_flag == 1 else round(qty * g.between(5, 60), 2),
                              0.0 if sub_flag == 1 else round(qty * g.between(5, 60), 2)))
    build_db(path, [
        "CREATE TABLE ETF_Info (etf_code TEXT NOT NULL, date INTEGER NOT NULL, "
        "fund_name TEXT, company_name TEXT, unit INTEGER, div_cash REAL, cash_max_ratio REAL, "
        "creat_lim INTEGER, redeem_lim INTEGER, iopv_flag TEXT, cr_flag INTEGER, "
        "record_number INTEGER, net_creat_lim REAL, net_redeem_lim REAL, "
        "creat_lim_user REAL, redeem_lim_user REAL, net_creat_lim_user REAL, "
        "net_redeem_lim_user REAL, PRIMARY KEY (etf_code, date))",
        "CREATE TABLE ETF_Constituent (etf_code TEXT NOT NULL, date INTEGER NOT NULL, "
        "sec_code TEXT NOT NULL, weight REAL, sub_flag INTEGER, pre_rate REAL, "
        "disc_rate REAL, creation_cash REAL, redem_cash REAL, "
        "PRIMARY KEY (etf_code, date, sec_code))",
    ], {
        "ETF_Info": (ETF_INFO_COLS, info),
        "ETF_Constituent": (("etf_code", "date", "sec_code", "weight", "sub_flag", "pre_rate",
                             "disc_rate", "creation_cash", "redem_cash"), const),
    })


# Statement items, in the order of the runtime's row records (the database columns carry
# these names).
FIN_ITEMS = {
    "abh_core_finance_bs": """
        bs_cash bs_trading_assets bs_recv_notes bs_recv_acct bs_prepay bs_other_recv
        bs_inventory bs_due_1y_assets bs_other_cur_assets bs_total_cur_assets bs_lt_recv
        bs_lt_equity bs_fixed_assets bs_cip bs_eng_mat bs_intang_assets bs_goodwill
        bs_lt_defer_exp bs_defer_tax_assets bs_total_noncur_assets bs_total_assets bs_st_borrow
        bs_trading_liabs bs_pay_notes bs_pay_acct bs_adv_recv bs_pay_staff bs_pay_tax
        bs_other_pay bs_due_1y_liabs bs_other_cur_liabs bs_total_cur_liabs bs_lt_borrow
        bs_pay_bond bs_defer_tax_liabs bs_total_noncur_liabs bs_total_liabs bs_paid_cap
        bs_cap_reserve bs_surplus_reserve bs_retain_earn bs_total_equity bs_parent_equity
        bs_defer_income_cur bs_contract_liabs_cur bs_contract_assets_cur bs_dev_exp
    """.split(),
    "abh_core_finance_is_cf": """
        is_total_rev is_op_rev is_op_cost is_bus_tax is_sales_exp is_admin_exp is_fin_exp
        is_asset_imp_loss is_invest_inc is_op_profit is_non_op_inc is_non_op_exp is_total_profit
        is_inc_tax is_net_profit is_parent_net_profit is_basic_eps is_diluted_eps is_int_inc
        is_int_exp is_r_and_d_exp is_total_op_cost cf_op_net_cash cf_invest_net_cash
        cf_fin_net_cash cf_asset_impairment cf_dep_fix_assets cf_amort_intangible
        cf_amort_deferred
    """.split(),
    "abh_pro_finance_bs": """
        bs_recv_affil bs_recv_int bs_recv_div bs_consum_bio bs_afs_assets bs_htm_invest
        bs_invest_re bs_fixed_dispose bs_prod_bio bs_oil_gas bs_other_noncur_assets bs_pay_int
        bs_pay_div bs_pay_affil bs_lt_pay bs_spec_pay bs_provision bs_other_noncur_liabs
        bs_less_treasury bs_minority bs_fx_trans_diff bs_nonoper_adj bs_total_liabs_equity
        bs_spec_reserve bs_gen_risk_reserve bs_other_ci bs_defer_income_noncur bs_settle_reserve
        bs_place_out bs_loan_adv_cur bs_deriv_assets bs_recv_premium bs_recv_reins
        bs_recv_reins_rsv bs_buy_resell_assets bs_assets_hfs bs_loan_adv_noncur bs_borrow_cb
        bs_deposit_interbank bs_place_in bs_deriv_liabs bs_sell_repo_assets bs_pay_fee_comm
        bs_pay_reins bs_insurance_rsv bs_agent_trade_sec bs_agent_uw_sec bs_liabs_hfs
        bs_provision_cur bs_pref_shares_noncur bs_perp_bond_noncur bs_lt_pay_staff
        bs_other_equity_instr bs_pref_shares_equity bs_perp_bond_equity bs_debt_invest_noncur
        bs_other_debt_invest bs_other_equity_invest bs_other_noncur_fin_assets
        bs_trading_liabs_cur bs_pay_notes_acct_cur bs_recv_notes_acct_cur bs_recv_finance
        bs_right_use_assets bs_lease_liabs bs_cur_assets_balance bs_noncur_assets_balance
        bs_cur_liabs_balance bs_noncur_liabs_balance bs_parent_equity_balance
        bs_total_equity_balance
    """.split(),
    "abh_pro_finance_is": """
        is_exp_exp is_fair_value_gain is_equity_inv_inc is_other_op_inc is_sub_inc
        is_noncur_asset_loss is_other_profit_items is_other_net_profit_items
        is_minority_net_profit is_forex_gain is_other_comprehensive is_total_comprehensive
        is_parent_comprehensive is_minority_comprehensive is_earned_prem is_fee_comm_inc
        is_fee_comm_exp is_policy_refund is_claims_exp is_ins_rsv_exp is_policy_dividend_exp
        is_reins_exp is_noncur_asset_gain is_other_income is_asset_disposal_inc
        is_ongoing_profit is_discontinued_profit is_credit_imp_loss is_hedging_net_profit
        is_int_exp_fin is_int_inc_fin is_credit_imp_loss_2019style is_asset_imp_loss_2019style
        is_total_rev_balance is_total_cost_balance is_other_income_balance is_net_profit_balance
        is_total_comp_balance is_op_profit_balance is_total_profit_balance
    """.split(),
    "abh_pro_finance_cf": """
        cf_cash_sales cf_tax_refund cf_op_cash_in cf_op_in_total cf_cash_paid_goods
        cf_cash_to_emps cf_tax_paid cf_op_cash_out cf_op_out_total cf_invest_recovery
        cf_invest_income cf_asset_disposal cf_sub_disposal cf_recv_other_invest
        cf_invest_in_total cf_asset_purchase cf_invest_payment cf_sub_acquisition
        cf_pay_other_invest cf_invest_out_total cf_invest_inflows cf_borrowing_in cf_fin_inflows
        cf_fin_in_total cf_debt_payment cf_div_interest cf_pay_other_fin cf_fin_out_total
        cf_exchange_rate cf_other_reasons cf_net_cash_increase cf_cash_begin cf_cash_end
        cf_net_profit cf_asset_disposal_loss cf_asset_scrap_loss cf_fair_value_loss
        cf_fin_expenses cf_invest_loss cf_def_tax_asset_decrease cf_def_tax_liab_increase
        cf_inventory_decrease cf_op_recv_decrease cf_op_pay_increase cf_other_adjustments
        cf_op_net_cash_two cf_debt_to_equity cf_convertible_bonds cf_lease_asset_in
        cf_cash_end_balance cf_cash_begin_balance cf_cash_equiv_end_balance
        cf_cash_equiv_begin_balance cf_other_reasons_two cf_net_cash_increase_two
        cf_pledged_loan_increase cf_bond_issue_cash cf_cust_deposit_increase cf_cb_loan_increase
        cf_other_finance_increase cf_insurance_premium_cash cf_reinsurance_cash_in
        cf_policyholder_deposit_increase cf_fair_value_disposal cf_fee_interest_cash
        cf_borrowed_funds_increase cf_repo_funds_increase cf_customer_loans_increase
        cf_central_bank_deposit_increase cf_insurance_claim_cash cf_fee_interest_cash_out
        cf_policy_dividends cf_sub_minority_invest cf_sub_minority_dividends
        cf_invest_property_depreciation cf_credit_impairment cf_op_in_balance cf_op_out_balance
        cf_invest_in_balance cf_invest_out_balance cf_fin_in_balance cf_fin_out_balance
        cf_op_cash_adjust cf_non_cash_invest_finance cf_cash_equiv_balance
        cf_lease_asset_depreciation
    """.split(),
}

FIN_HEADER = ("jgid", "sec_code", "ann_date", "rpt_period", "pairing_rpt", "is_delete")
FIN_FILES = {"co": ("abh_core_finance_bs", "abh_core_finance_is_cf"),
             "pr": ("abh_pro_finance_bs", "abh_pro_finance_is", "abh_pro_finance_cf")}
FIN_YEARS = {2023: (202303, 202306, 202309, 202312), 2024: (202403, 202406, 202409)}
# Items a company of that kind does not report (NULL in the files, "no value" to the queries).
BANK_ONLY = ("bs_deposit_interbank", "bs_borrow_cb", "bs_loan_adv_cur", "bs_loan_adv_noncur",
             "bs_place_in", "bs_place_out", "cf_cust_deposit_increase",
             "cf_central_bank_deposit_increase", "cf_customer_loans_increase")
INSURER_ONLY = ("bs_recv_premium", "bs_recv_reins", "bs_recv_reins_rsv", "bs_insurance_rsv",
                "bs_pay_reins", "is_earned_prem", "is_policy_refund", "is_claims_exp",
                "is_ins_rsv_exp", "is_policy_dividend_exp", "is_reins_exp",
                "cf_insurance_premium_cash", "cf_reinsurance_cash_in",
                "cf_policyholder_deposit_increase", "cf_insurance_claim_cash",
                "cf_policy_dividends")


def _next_trading_day(ymd):
    closed = _closed_days()
    d = _d(str(ymd))
    while d.strftime("%Y%m%d") in closed:
        d += datetime.timedelta(days=1)
    return int(d.strftime("%Y%m%d"))


_CLOSED = []


def _closed_days():
    if not _CLOSED:
        _CLOSED.append(set(x.strftime("%Y%m%d") for x in non_trading_days()))
    return _CLOSED[0]


def announcement_date(period):
    y, m = divmod(period, 100)
    raw = {3: y * 10000 + 428, 6: y * 10000 + 828, 9: y * 10000 + 1028,
           12: (y + 1) * 10000 + 328}[m]
    return _next_trading_day(raw)


def statement_values(code, period):
    """{item: value or None} for every item of the five tables, for one company and period.
    Balance items are at the period end; income and cash-flow items are year to date."""
    kind_sw = dict((u[0], u[6]) for u in UNIVERSE)[code]
    bank, insurer = kind_sw.startswith("11"), kind_sw.startswith("13")
    y, m = divmod(period, 100)
    q = m // 3
    g = Lcg(_seed(code) * 31 + period)
    base = Lcg(_seed(code))                 # company constants, the same in every period
    shares = TOTAL_SHARES[code]
    growth = 1.0 + 0.015 * ((y - 2023) * 4 + q)
    assets = shares * (base.between(200, 400) if bank or insurer else base.between(8, 40))
    assets *= growth
    liab_ratio = base.between(0.88, 0.93) if bank or insurer else base.between(0.25, 0.7)
    revenue = assets * (base.between(0.02, 0.05) if bank else base.between(0.3, 0.9))
    revenue = revenue * q / 4 * g.between(0.95, 1.05)
    gross = base.between(0.2, 0.6)
    liabs, equity = assets * liab_ratio, assets * (1 - liab_ratio)
    cur_assets = assets * base.between(0.3, 0.7)
    cur_liabs = liabs * 0.7
    op_profit = revenue * (gross - base.between(0.05, 0.15))
    total_profit = op_profit * 1.01
    tax = total_profit * 0.2
    net = total_profit - tax
    v = {
        "bs_total_assets": assets, "bs_total_cur_assets": cur_assets,
        "bs_total_noncur_assets": assets - cur_assets, "bs_total_liabs": liabs,
        "bs_total_cur_liabs": cur_liabs, "bs_total_noncur_liabs": liabs - cur_liabs,
        "bs_total_equity": equity, "bs_parent_equity": equity * 0.97,
        "bs_total_liabs_equity": assets, "bs_minority": equity * 0.03,
        "bs_paid_cap": float(shares), "bs_cash": cur_assets * 0.3,
        "bs_inventory": 0.0 if bank or insurer else cur_assets * 0.25,
        "bs_retain_earn": equity * 0.45, "bs_cap_reserve": equity * 0.2,
        "bs_surplus_reserve": equity * 0.08,
        "is_total_rev": revenue, "is_op_rev": revenue, "is_op_cost": revenue * (1 - gross),
        "is_total_op_cost": revenue - op_profit, "is_op_profit": op_profit,
        "is_total_profit": total_profit, "is_inc_tax": tax, "is_net_profit": net,
        "is_parent_net_profit": net * 0.97, "is_minority_net_profit": net * 0.03,
        "is_basic_eps": round(net * 0.97 / shares, 4),
        "is_diluted_eps": round(net * 0.97 / shares, 4),
        "is_non_op_inc": op_profit * 0.015, "is_non_op_exp": op_profit * 0.005,
        "is_total_comprehensive": net * 1.01, "is_parent_comprehensive": net * 0.98,
        "cf_op_net_cash": net * g.between(0.7, 1.5), "cf_invest_net_cash": -net * 0.4,
        "cf_fin_net_cash": -net * 0.3, "cf_net_profit": net,
        "cf_net_cash_increase": net * 0.2, "cf_cash_end": cur_assets * 0.3,
        "cf_cash_begin": cur_assets * 0.3 - net * 0.2,
    }
    out = {}
    for table in ("abh_core_finance_bs", "abh_core_finance_is_cf", "abh_pro_finance_bs",
                  "abh_pro_finance_is", "abh_pro_finance_cf"):
        for item in FIN_ITEMS[table]:
            if item in out:
                continue
            if item in v:
                val = v[item]
            elif (item in BANK_ONLY and not bank) or (item in INSURER_ONLY and not insurer):
                val = None
            elif item.endswith("_balance") or item.endswith("_2019style"):
                val = 0.0
            elif item.startswith("bs_"):
                val = assets * g.between(0.0, 0.02)
            else:
                val = revenue * g.between(-0.01, 0.03)
            out[item] = val if val is None or item.endswith("eps") else float(round(val, 2))
    return out


def statement_rows(table, year, codes=None):
    rows = []
    for code in codes or [u[0] for u in stock_universe() if u[0] not in DELISTED_ON]:
        jgid = "JG%08d" % (int(code[2:]) * 37 % 100000000)
        for period in FIN_YEARS[year]:
            if period // 100 * 10000 + 1231 < dict((u[0], u[3]) for u in UNIVERSE)[code]:
                continue
            vals = statement_values(code, period)
            head = (jgid, code, announcement_date(period), period, 0, 0)
            rows.append(head + tuple(vals[i] for i in FIN_ITEMS[table]))
            if code == "sh600000" and period == 202312:
                # A correction published a month later supersedes the annual report.
                corrected = tuple(None if x is None else round(x * 1.002, 2)
                                  for x in (vals[i] for i in FIN_ITEMS[table]))
                rows.append((jgid, code, _next_trading_day(20240426), period, 1, 0) + corrected)
            if code == "sz000002" and period == 202306:
                # A row withdrawn by the data vendor: marked deleted, never loaded.
                rows.append((jgid, code, announcement_date(period), period, 0, 1)
                            + tuple(0.0 for _ in FIN_ITEMS[table]))
    return rows


def build_statement_db(path, prefix, year, codes=None):
    ddl, tables = [], {}
    for table in FIN_FILES[prefix]:
        ddl.append("CREATE TABLE %s (jgid TEXT NOT NULL, sec_code TEXT NOT NULL, "
                   "ann_date INTEGER, rpt_period INTEGER, pairing_rpt INTEGER, "
                   "is_delete INTEGER, %s)" % (table, ", ".join(
                       "%s REAL" % i for i in FIN_ITEMS[table])))
        tables[table] = (FIN_HEADER + tuple(FIN_ITEMS[table]),
                         statement_rows(table, year, codes))
    build_db(path, ddl, tables)


def statement_db_builders():
    out = []
    for year in sorted(FIN_YEARS):
        for prefix in ("co", "pr"):
            name = "%s_%d0101_%d1231.db3" % (prefix, year, year)
            out.append((name, lambda p, prefix=prefix, year=year:
                        build_statement_db(p, prefix, year)))
    return out


DATABASES = [
    ("status_hist.db", db_status_hist),
    ("CodeTable.db3", db_code_table),
    ("MiscTypes.db", db_misc_types),
    ("latest_blocks.db3", db_latest_blocks),
    ("hist_blocks.db", db_hist_blocks),
    ("fin_base.db3", db_fin_base),
    ("xrxd.db3", db_xrxd),
    ("symbol_names.db3", db_symbol_names),
    ("etf.db3", db_etf),
] + statement_db_builders()


def write_databases(db_dir):
    os.makedirs(db_dir, exist_ok=True)
    for name, fn in DATABASES:
        fn(os.path.join(db_dir, name))


# ---------------------------------------------------------------------------------------------
# Loader test trees (testdata/marketrule/<case>/)
# ---------------------------------------------------------------------------------------------
# Every case folder is a complete rule directory for application type 6 (which needs only the
# XML and text files: markets, types, sub-types, rules, blocks and the calendar), made from the
# minimal set "min" with one change. A test points the rule directory (and, for the user-market
# case, the user directory) at the folder.

MIN_MARKETS = [m for m in MARKETS if m[0] in ("sh", "sz", "zj")]


def min_market_rules_xml(sh_attrs=None, sh_rules=None, time_items=None, limit_items=None,
                         earnest_items=None, code_rule_items=None, extra_markets=()):
    sh_rules = sh_rules if sh_rules is not None else [
        R("上证A股", "60####,688###", "STOCK_A", "MAIN_BOARD", "STK", "STK", "PX2", "STK",
          "STK", wizard="SHA"),
        R("上证指数", "000###", "INDEX", "INDEX_EXCHANGE", "STK", None, "PX2", None, None),
        R("上证ETF", "51####", "FUND_ETF", "ETF_EQUITY", "STK", "FUND", "PX3", "FUND", "FUND"),
    ]
    sh = El("Market", sh_attrs if sh_attrs is not None else A(marketlabel="sh"), [
        El("Rules", [], sh_rules),
        _groups("TimeRules", "LimitTime", [("STK", time_items or [
            T(20180820, OPEN_END, "open", "0915,0925"),
            T(20180820, OPEN_END, "continuous", "0930,1130;1300,1457"),
            T(20180820, OPEN_END, "close", "1457,1500")])]),
        _groups("PriceLimits", "LimitRule", [
            ("STK", limit_items or [PL(19961216, OPEN_END, "Regular", 10, 10),
                                    PL(19980422, OPEN_END, "Risk_Warning_ST_STAR", 5, 5)]),
            ("FUND", [PL(19961216, OPEN_END, "Regular", 10, 10)])]),
        _groups("DecimalRules", "DecimalPlaces", [("PX2", [DEC(19900101, OPEN_END, 2, "0.01")]),
                                                  ("PX3", [DEC(19900101, OPEN_END, 3, "0.001")])]),
        _groups("QtyRules", "Unit", [("STK", [QTY(19900101, OPEN_END, 100, 100)]),
                                     ("FUND", [QTY(19900101, OPEN_END, 100, 100)])]),
        _groups("FeeRules", "Fees", [("STK", STOCK_FEES[-3:]), ("FUND", FUND_FEES)]),
        _groups("EarnestRules", "Earnests", [("STK", earnest_items or [])]),
        El("MainIndex", text="sh000001"),
    ])
    zj = El("Market", A(marketlabel="zj"), [
        El("Rules", [], [El("Rule", A(
            name="沪深300股指", wizard_name="IF", stksplitrule="IF####", securitytype="FUTURES",
            securityextype="FUT_INDEX", currency="CNY", time_tag="IDX", price_tag="IF",
            decimal_tag="IF", qty_tag="IF", fee_tag="IF", earnest_tag="IF", code_rule_tag="IF",
            code_rule="2month,2quarter", last_trade="3Fri.", listing_date=20100416,
            listing_vars="1005,1006,1009,1012", multiplier=300))]),
        _groups("TimeRules", "LimitTime", FUTURES_TIMES["zj"][:1]),
        _groups("PriceLimits", "LimitRule", [("IF", [PL(20100416, OPEN_END, "Regular", 10, 10)])]),
        _groups("DecimalRules", "DecimalPlaces", [("IF", [DEC(20100416, OPEN_END, 1, "0.2")])]),
        _groups("QtyRules", "Unit", [("IF", [QTY(20100416, OPEN_END, 1, 1, 100, 200, 5000)])]),
        _groups("FeeRules", "Fees", [("IF", RATE("2.3e-5", "2.3e-4"))]),
        _groups("EarnestRules", "Earnests", [("IF", [EAR(20100416, OPEN_END, "0.12")])]),
        El("CodeRules", [], [El("CodeRule", A(tag="IF"), code_rule_items or [
            El("Rule", A(start=20100416, end=20100517, code_rule="2month,2quarter",
                         last_trade="3Fri.", listing_vars="1005,1006,1009,1012")),
            El("StopNew", A(start=20200203, end=20200204)),
            El("Include", [], [El("Sec", A(start=20150105, end=20150320, code="1503"))]),
            El("Exclude", [], [El("Sec", A(start=20150101, end=20150601, code="1509"))]),
        ])]),
    ])
    return xml_doc([sh] + list(extra_markets) + [zj])


def min_sys_blocks_xml(top=None):
    top = top if top is not None else [
        B("BLKTYPE_FN_LINE", "1", "-"),
        B("BLKTYPE_FN_FOLDER", "1", "沪深", children=[
            B("BLKTYPE_SECTYPE", "1", "上证A股", market="sh", securitytype="STOCK_A",
              comstatus="LISTED",
              children=[El("Exclude", A(market="sh", comstatus="DELISTED"))]),
            B("BLKTYPE_SECTYPE", "2", "上证指数", market="sh", securitytype="INDEX"),
        ]),
        B("BLKTYPE_FN_BLKS", "1", "板块分类"),
        B("BLKTYPE_ZXG", "0", "自选股", "自选", userself="1"),
        COMB("11f", "中金所期货", "zj", "FUTURES"),
    ]
    return xml_doc([El("Types", [], top)])


def min_files():
    return {
        "SysMarkets.xml": sys_markets_xml(MIN_MARKETS),
        "MarketTypes.xml": market_types_xml(),
        "MarketSubTypes.xml": market_subtypes_xml(),
        "MarketRules.xml": min_market_rules_xml(),
        "SysBlocks.xml": min_sys_blocks_xml(),
        "SpecialZdf.xml": xml_doc([El("Special", [], [
            El("Limit", A(symbol="sh600010", start=20230601, end=20240101,
                          price_ceiling=5, price_floor=5))])]),
        "SpecialFut.xml": xml_doc([
            El("FeeRules", [], [El("Fee", A(symbol="zjIF2406", start=20240501, end=20240622,
                                            type_="R", close_type="T", rate="1.2e-4"))]),
            El("EarnestRules", [], [El("Earnest", A(symbol="zjIF2406", start=20240501,
                                                    end=20240622, rate="0.15"))])]),
        "notrade_day.txt": calendar_text(non_trading_days(2024, 2024)),
        "delist.txt": delist_text(DELIST[:2]),
    }


def _case_parse_error():
    """A markets file broken on line 3: returns (bytes, line, column, description)."""
    line3 = '\t<Market marketlabel="sh" marketname="SSE" <ShorName>SH</ShorName></Market>\n'
    text = XML_DECL + '<QMXStudio version="1.1.1">\n' + line3 + "</QMXStudio>\n"
    return text.encode("ascii"), 3, line3.index("<ShorName") + 1, "expected >"


def cases():
    """[(name, {file: bytes or None (removed)}, what it provokes)]; files change min_files()."""
    out = []

    def case(name, changes, expect):
        out.append((name, changes, expect))

    case("min", {}, "Loads cleanly with application type 6: markets sh, sz, zj; calendar of "
         "12784 days (1990-01-01 to 2024-12-31, \"load calendar count:12784\"), 2024 "
         "weekends and holidays non-trading; sh rule entries for stocks (sh60, sh688, length 8), "
         "index and ETF; zj IF with its code rules; 8 classification blocks under "
         "BLKTYPE_FN_BLKS; code 0.")

    # --- calendar ---
    cal = non_trading_days(2024, 2024)
    case("calendar_crlf", {"notrade_day.txt": calendar_text(cal, "\r\n")},
         "Every line ends in CR LF. The calendar must equal that of `min` (a trailing CR is "
         "dropped before the 8-character rule).")
    case("calendar_single_day", {"notrade_day.txt": b"20240101\n"},
         "Only 20240101: count 12784, every day a trading day ('1') except 2024-01-01.")
    case("calendar_first_day", {"notrade_day.txt": b"19900101\n19900106\n19900107\n"},
         "First item {'0', 19900101} with no '1' item before it; end date 19901231, count 365.")
    case("calendar_no_final_newline", {"notrade_day.txt": calendar_text(cal)[:-1]},
         "The last line has no line feed; the calendar equals that of `min`.")
    case("calendar_short_lines",
         {"notrade_day.txt": b"\n20240101\n\n202401\n20240106\n20240107\n"
                             b"20240113 Sat\n20240114\n   \n"},
         "Empty lines, the 6-character line and the blank line are ignored; the line "
         "\"20240113 Sat\" gives 20240113 (its rest, 4 characters, is no date piece; a rest "
         "of 8 or more characters would be read as a further piece). Non-trading: 0101, "
         "0106, 0107, 0113, 0114 of "
         "2024; count 12784.")
    case("calendar_empty", {"notrade_day.txt": b""},
         "Warning code 1, \"非交易日文件数据为空(%s)\" with the path; no calendar; the "
         "initialisation goes on (the other files still load; the calendar queries answer "
         "\"no tradingday data\").")
    case("calendar_no_dates", {"notrade_day.txt": b"\n2024\n\n1231\n"},
         "No 8-character piece: warning code 1, \"非交易日文件数据为空(%s)\", as for an empty file.")
    case("calendar_missing", {"notrade_day.txt": None},
         "The initialisation's check of the required files stops first: code -1, "
         "\"Error: Not Exist File(%s)\" with the calendar's path. The loader called on the "
         "path by itself answers code -1, \"交易日历文件打开失败(%s)\".")
    case("calendar_bad_date", {"notrade_day.txt": b"20240101\n2024-1-6\n20240107\n"},
         "The 8-character line \"2024-1-6\" is no date (its leading digits read 2024, before "
         "1990). No message is fixed for such files: the sound answer is to refuse the file "
         "with code -1 and a message naming the line, never a silently shifted calendar.")
    case("calendar_unsorted", {"notrade_day.txt": b"20240106\n20240101\n20240107\n"},
         "Dates out of order. No message is fixed; the sound answer is code -1 (or sorting), "
         "never an unsorted table that the date search answers wrongly.")

    # --- markets ---
    mk = MIN_MARKETS
    case("markets_no_market", {"SysMarkets.xml": xml_doc([])},
         "No `Market` element: success, no market table.")
    m0 = market_el(*mk[0])
    m0.attrs = [(k, v) for k, v in m0.attrs if k != "LabelLen"]
    m0.attrs = [(k, "2" if k == "IsLevel2" else ("x8" if k == "TimeZone" else v))
                for k, v in m0.attrs]
    case("markets_missing_numeric", {"SysMarkets.xml": xml_doc([m0] + [market_el(*m)
                                                                    for m in mk[1:]])},
         "sh has no `LabelLen` (0), `IsLevel2`=\"2\" (1) and `TimeZone`=\"x8\" (0); the "
         "load succeeds with 3 markets.")
    m1 = market_el(*mk[1])
    m1.attrs = [(k, v) for k, v in m1.attrs if k != "marketlabel"]
    case("markets_missing_label", {"SysMarkets.xml": xml_doc([market_el(*mk[0]), m1,
                                                             market_el(*mk[2])])},
         "The second `Market` has no `marketlabel`: code -1, \"XML(%s) has error market label "
         "%s\" with an empty label; sh stays loaded, zj is not read; the initialisation fails.")
    m2 = market_el("shx", "错误市场", "错", 6, 0, 0)
    case("markets_bad_label", {"SysMarkets.xml": xml_doc([market_el(*mk[0]), m2])},
         "Label \"shx\": code -1, \"XML(%s) has error market label %s\" with \"shx\".")
    data, line, col, desc = _case_parse_error()
    case("markets_malformed", {"SysMarkets.xml": data},
         "code -1, \"XML(%%s) parse error at line %%d, column %%d: %%s\" with line %d, column "
         "%d and the parser's description (rapidxml: \"%s\"): an attribute list not closed "
         "before the next tag." % (line, col, desc))
    case("markets_truncated", {"SysMarkets.xml": sys_markets_xml(mk)[:200]},
         "The file ends inside an element: code -1 with the parse-error message (\"unexpected "
         "end of data\" or the parser's own wording for it).")
    case("markets_wrong_root", {"SysMarkets.xml": xml_doc([market_el(*m) for m in mk],
                                                          root="qmxstudio")},
         "Root `qmxstudio`: code -1, \"XML(%s) Could not find root node QMXStudio\".")
    case("markets_bom", {"SysMarkets.xml": b"\xef\xbb\xbf" + sys_markets_xml(mk)},
         "A UTF-8 byte-order mark before the declaration is skipped; loads as `min`.")
    case("markets_user", {"UsrMarkets.xml": xml_doc([
        market_el("zd", "自定义市场", "自定义", 6, 0, 0),
        market_el("sh", "用户上海", "用户沪", 6, 0, 0)])},
         "Point the user directory at this folder too (application type 0 reads "
         "\"UsrMarkets.xml\"): the two user markets follow the three system markets, both with "
         "isUser 1; zd has id 0x7A64 and isCustom 1; the user sh record sits beside the system "
         "one.")

    # --- types ---
    types = [(0x10, "STOCK_A", "A股主板"), (0x40, "INDEX", "指数"), (0x30, "FUND_ETF", "ETF")]
    tdoc = xml_doc([El("Types", [], [El("Type", A(Id="0x%02X" % i, Name=n, CnName=c))
                                     for i, n, c in types] + [
        El("Type", A(Id="0x80000000", Name="HIGH_BIT", CnName="高位")),
        El("Type", A(Id="0X11", Name="UPPER_X", CnName="大写前缀")),
        El("Type", A(Id="12", Name="NO_PREFIX", CnName="无前缀")),
        El("Type", A(Id="0x50", CnName="无名称")),
        El("Type", A(Id="0x50", Name="FUTURES", CnName="期货"))]),
        _names("ExTypes", "ExType", SEC_EX_TYPES, 4)])
    case("types_hex_ids", {"MarketTypes.xml": tdoc},
         "Ids: 0x80000000 gives 2147483648, 0X11 gives 17 (the prefix is skipped unread), a bare "
         "12 gives 0; the `Type` without `Name` is kept with an empty name and matches no "
         "lookup, so FUTURES resolves to 0x50 through the later item.")

    # --- market rules ---
    case("rules_label_one_char", {"MarketRules.xml": min_market_rules_xml(
        sh_attrs=A(marketlabel="s"))},
         "code -1, \"XML(%s) marketlabel len is %zu , not 2\" with length 1.")
    case("rules_no_label", {"MarketRules.xml": min_market_rules_xml(sh_attrs=[])},
         "code -1, \"XML(%s) not have marketlabel\".")
    case("rules_time_no_type", {"MarketRules.xml": min_market_rules_xml(time_items=[
        T(20180820, OPEN_END, "open", "0915,0925"),
        ("MarketTime", A(start=20180820, end=OPEN_END, desc="0930,1130;1300,1457")),
        T(20180820, OPEN_END, "close", "1457,1500")])},
         "The second `MarketTime` has no `type`: code -1, \"MarketRules.xml not have %s\" "
         "with \"type\"; the load stops after the time rules of sh.")
    case("rules_limit_no_event", {"MarketRules.xml": min_market_rules_xml(limit_items=[
        ("Limit", A(start=19961216, end=OPEN_END, price_ceiling=10, price_floor=10))])},
         "`Limit` without `event`: code -1, \"MarketRules.xml not have %s\" with \"event\".")
    case("rules_earnest_no_end", {"MarketRules.xml": min_market_rules_xml(earnest_items=[
        ("Earnest", A(start=20100416, rate="0.12"))])},
         "`Earnest` without `end`: code -1, \"MarketRules.xml not have %s\" with \"end\".")
    case("rules_type_warnings", {"MarketRules.xml": min_market_rules_xml(sh_rules=[
        R("两类证券", "60####", "STOCK_A,INDEX", "MAIN_BOARD,STAR_BOARD", "STK", "STK", "PX2",
          "STK", "STK"),
        R("两类指数", "000###", "INDEX,FUND_ETF", "INDEX_EXCHANGE", "STK", None, "PX2", None,
          None),
        R("未知类型", "51####", "NO_SUCH_TYPE", "NO_SUCH_EXTYPE", "STK", "FUND", "PX3", "FUND",
          "FUND")])},
         "Loads with code 3 (warnings): the first entry gets type 255 and extended type 0xFFFF, "
         "the second type 255; the message ends in \"|XMR:ST|XMR:SET|XMR:ST\" (the copy linked "
         "into the SDK leaves the message empty). The unknown names give 255 and 0xFFFF "
         "without a warning.")
    case("rules_code_no_sec_code", {"MarketRules.xml": min_market_rules_xml(code_rule_items=[
        El("Include", [], [El("Sec", A(start=20150105, end=20150320))])])},
         "With application type 2, 4 or 6: `Sec` without `code` gives code -1, "
         "\"MarketRules.xml not have %s\" with \"code\". Other application types do not read "
         "`CodeRules` and load cleanly.")
    case("rules_bad_session", {"MarketRules.xml": min_market_rules_xml(time_items=[
        T(20180820, OPEN_END, "open", "0915,0925"),
        T(20180820, OPEN_END, "continuous", "0930-1130;1300,1457;"),
        T(20180820, OPEN_END, "night", "2100,0230")])},
         "Loads cleanly: the session \"0930-1130\" gives no span (one span 130000-145700 for "
         "the continuous rule; the trailing ';' adds nothing); type \"night\" is stored as 4 "
         "and its span 210000-23000 is kept as written.")

    # --- blocks ---
    case("blocks_no_types", {"SysBlocks.xml": xml_doc([El("Items")])},
         "code -1, \"XML(%s) Could not find root node Types\" (reported by the sizing pass).")
    case("blocks_nested_folder", {"SysBlocks.xml": min_sys_blocks_xml(top=[
        B("BLKTYPE_FN_FOLDER", "1", "外层", children=[
            B("BLKTYPE_SECTYPE", "1", "上证A股", market="sh", securitytype="STOCK_A"),
            B("BLKTYPE_FN_FOLDER", "2", "内层", children=[
                B("BLKTYPE_SECTYPE", "2", "上证指数", market="sh", securitytype="INDEX"),
                B("BLKTYPE_SECTYPE", "3", "上证ETF", market="sh", securitytype="FUND_ETF"),
                B("BLKTYPE_FN_BLKS", "1", "板块分类")])])])},
         "A folder inside a folder, with the classification list inside it. The outer folder "
         "holds the first rule block only; the inner folder holds the other two. A sizing "
         "pass that counts one folder level runs short here: the sound loader sizes "
         "recursively and loads every block (5 + 8 classification blocks), or fails with a "
         "negative code; it never drops blocks while reporting success.")
    case("blocks_seven_markets", {"SysBlocks.xml": min_sys_blocks_xml(top=[
        COMB("1", "七个市场", "sh,sz,bj,zj,sq,ds,zs", "STOCK_A")])},
         "One block with seven market labels: five market rules (sh, sz, bj, zj, sq); the "
         "rest are ignored; code 0.")

    # --- special limits and delisting ---
    case("special_sort", {"SpecialZdf.xml": xml_doc([El("Special", [], [
        El("Limit", A(symbol="sz000001", start=20240101, end=20240201, price_ceiling=5,
                      price_floor=5)),
        El("Limit", A(symbol="sh600000", start=20240101, end=20240201, price_ceiling=5,
                      price_floor=5)),
        El("Limit", A(start=20240101, end=20240201, price_ceiling=5, price_floor=5)),
        El("Limit", A(symbol="sh600000", start=20240201, end=20240301, price_ceiling=0,
                      price_floor=0)),
        El("Limit", A(symbol="sh60000", start=20240101, end=OPEN_END, price_ceiling=1,
                      price_floor=1))])])},
         "Four items stored (the one without `symbol` is skipped and takes no room), sorted "
         "sh60000, sh600000, sh600000, sz000001; each with event 98 and days 0.")
    case("delist_fields", {"delist.txt": b"sh600087,19970627,20140605\r\n"
                           b"sz000406,19960620\n"
                           b"sz000407,19960620,\n"
                           b"sz000408,19960620,,\n"
                           b"\n"
                           b"sh6000000000000000000000000000000000000001,20000101,20100101\n"
                           b"bj430047,20211115,20240628,extra\n"},
         "Stored: sh600087 (the CR is dropped), sz000408 with delisting date 0, the 42-character "
         "code cut to 31 characters (sh60000000000000000000000000000), bj430047 (the fourth "
         "field ignored); skipped: the two-field line and the line ended by one comma. Every "
         "stored record gets -1 in its MinChunit field. Without security tables (application "
         "type 6) each line creates a security of the market named by its first two "
         "characters.")
    return out


FINANCE_CASE = "finance_files"


def finance_case_note():
    rows = statement_rows("abh_core_finance_bs", 2023, ["sh600000", "sz000002"])
    deleted = sum(1 for r in rows if r[5])
    return (
        "A finance directory, not a rule directory: point the finance path at it. Only "
        "co_20230101_20231231.db3 (sh600000 and sz000002, 2023: %d core balance-sheet rows, "
        "%d of them marked deleted, so %d load; sh600000 has two rows for 202312, the "
        "correction announced later comes first after the sort) and the two pr_ files match "
        "the name patterns; co_2023.db3, co_2023010_20231231.db3 (seven digits) and "
        "co_20230101_20231231.db3.bak are decoys holding rows of sh600519, which must not "
        "appear. The extended statements of sz000002 are split over pr_20230101_20230630.db3 "
        "and pr_20230701_20231231.db3 and end up as one run, newest period first."
        % (len(rows), deleted, len(rows) - deleted))


def write_finance_case(case_dir):
    d = os.path.join(case_dir, FINANCE_CASE)
    os.makedirs(d, exist_ok=True)
    two = ["sh600000", "sz000002"]
    build_statement_db(os.path.join(d, "co_20230101_20231231.db3"), "co", 2023, two)
    for decoy in ("co_2023.db3", "co_2023010_20231231.db3", "co_20230101_20231231.db3.bak"):
        build_statement_db(os.path.join(d, decoy), "co", 2023, ["sh600519"])
    saved = FIN_YEARS[2023]
    try:
        FIN_YEARS[2023] = saved[:2]
        build_statement_db(os.path.join(d, "pr_20230101_20230630.db3"), "pr", 2023,
                           ["sz000002"])
        FIN_YEARS[2023] = saved[2:]
        build_statement_db(os.path.join(d, "pr_20230701_20231231.db3"), "pr", 2023,
                           ["sz000002"])
    finally:
        FIN_YEARS[2023] = saved


USER_CASE = "user_blocks_old"
USER_CASE_NOTE = (
    "A user directory, not a rule directory: point the user path at it. \"UsrBlocks.db3\" "
    "has the older schema without `shortname`: the first start adds the column (the blocks "
    "load with empty short names), the second start sets the short name of block 0xB0000000 "
    "to \"自选\". Besides the six default blocks it holds two user blocks, 0xB0000001 "
    "\"样本银行股\" (sh600000,sz000001) and 0xB2000001 \"样本自定义\" bound to sh600519.")


def write_user_case(case_dir):
    d = os.path.join(case_dir, USER_CASE)
    os.makedirs(d, exist_ok=True)
    stamp = "2024-01-02 09:00:00"      # fixed, so that the file does not depend on the clock
    rows = [
        (2952790016, 4, "自选股", None, None, None, None, None, None, stamp),
        (2969567232, 5, "临时条件股", None, None, None, None, None, None, stamp),
        (3154116608, 6, "上次选股", None, None, None, None, None, None, stamp),
        (3170893824, 7, "上次浏览", None, None, None, None, None, None, stamp),
        (3036676096, 8, "雷达板块", None, None, None, None, None, None, stamp),
        (3053453312, 9, "预警板块", None, None, None, None, None, None, stamp),
        (2952790017, 10, "样本银行股", "YHG", "#FF0000", "#FFFFFF", "sh600000,sz000001", "",
         None, stamp),
        (2986344449, 11, "样本自定义", "ZDY", "", "", "sh600519", "", "sh600519", stamp),
    ]
    build_db(os.path.join(d, "UsrBlocks.db3"), [
        "CREATE TABLE UsrBlocks ( id INTEGER NULL, 'order' INTEGER NULL, name TEXT UNIQUE, "
        "wizardkey TEXT NULL, namecolor TEXT NULL, tagcolor TEXT NULL, component TEXT NULL, "
        "args TEXT NULL, securityid TEXT NULL, "
        "update_time TIMESTAMP DEFAULT CURRENT_TIMESTAMP)",
    ], {"UsrBlocks": (("id", "'order'", "name", "wizardkey", "namecolor", "tagcolor",
                       "component", "args", "securityid", "update_time"), rows)})


def cases_md(case_list):
    lines = [
        "# Loader test trees of the market-rule library",
        "",
        "Generated by `sample/gen/gen_marketrule.py`; do not edit by hand.",
        "",
        "Each folder is a complete rule directory for application type 6 (markets, types, "
        "sub-types, market rules, system blocks and the trading calendar; plus the special "
        "limits, special futures fees and the delisting list). It is the folder `min` with the "
        "change the case names. Point the rule directory at the folder (and the user "
        "directory too for `markets_user`). `%s` in a message stands for the file's path.",
        "",
        "The `min` calendar lists the weekends and exchange holidays of 2024 only, so its table "
        "runs from 1990-01-01 to 2024-12-31 with every weekday before 2024 a trading day.",
        "",
        "| Case | Changed file | What it provokes |",
        "|---|---|---|",
    ]
    for name, changes, expect in case_list:
        changed = ", ".join(("%s (removed)" % f) if d is None else f
                            for f, d in changes.items()) or "-"
        lines.append("| `%s` | %s | %s |" % (name, changed, expect.replace("|", "\\|")))
    lines.append("| `%s` | (finance files) | %s |" % (FINANCE_CASE, finance_case_note()))
    lines.append("| `%s` | (user files) | %s |" % (USER_CASE, USER_CASE_NOTE))
    return ("\n".join(lines) + "\n").encode("utf-8")


def case_files():
    """{relative path below testdata/marketrule: bytes}."""
    files = {}
    base = min_files()
    case_list = cases()
    for name, changes, _ in case_list:
        tree = dict(base)
        for f, data in changes.items():
            if data is None:
                tree.pop(f, None)
            else:
                tree[f] = data
        for f in sorted(tree):
            files["%s/%s" % (name, f)] = tree[f]
    files["CASES.md"] = cases_md(case_list)
    return files


# ---------------------------------------------------------------------------------------------
# Field widths
# ---------------------------------------------------------------------------------------------
# The runtime keeps texts in fixed fields and cuts longer ones; the sample data must fit whole
# (in UTF-8 bytes, terminator excluded), so that nothing is cut inside a character.
XML_WIDTHS = {
    ("Market", "marketlabel"): 3, ("Market", "marketname"): 63, ("ShorName", None): 31,
    ("Type", "Name"): 63, ("Type", "CnName"): 127, ("ExType", "Name"): 63,
    ("ExType", "CnName"): 127, ("ComStatu", "Name"): 63, ("ComStatu", "CnName"): 127,
    ("UniStatu", "Name"): 63, ("UniStatu", "CnName"): 127, ("SubType", "Name"): 63,
    ("SubType", "CnName"): 127,
    ("Rule", "name"): 63, ("Rule", "wizard_name"): 15, ("Rule", "mainindex"): 31,
    ("Rule", "time_tag"): 15, ("Rule", "price_tag"): 15, ("Rule", "decimal_tag"): 15,
    ("Rule", "qty_tag"): 15, ("Rule", "fee_tag"): 15, ("Rule", "earnest_tag"): 15,
    ("Rule", "code_rule_tag"): 15, ("Rule", "unit_tag"): 3, ("Rule", "code_rule"): 31,
    ("Rule", "last_trade"): 7, ("Rule", "last_close"): 7, ("Rule", "listing_vars"): 127,
    ("Rule", "stk_acct_type"): 2, ("MarketTime", "desc"): 255, ("Decimal", "unit"): 7,
    ("Fee", "rate"): 7, ("Earnest", "rate"): 7, ("Fee", "symbol"): 31,
    ("Earnest", "symbol"): 31, ("Limit", "symbol"): 31, ("Sec", "code"): 4,
    ("MainIndex", None): 31,
    ("Item", "name"): 63, ("Item", "shortname"): 31, ("Item", "wizardkey"): 7,
    ("Item", "hiden"): 31, ("Item", "link_id"): 63,
}
# Tags are matched whole, so they must fit whole as well.
for _tagged in ("LimitTime", "LimitRule", "DecimalPlaces", "Unit", "Fees", "Earnests",
                "CodeRule"):
    XML_WIDTHS[(_tagged, "tag")] = 15


def check_xml_widths(name, data):
    import xml.etree.ElementTree as ET
    problems = []
    for el in ET.fromstring(data).iter():
        for (tag, attr), width in XML_WIDTHS.items():
            if el.tag != tag:
                continue
            value = el.text if attr is None else el.get(attr)
            if value is not None and len(value.encode("utf-8")) > width:
                problems.append("%s: <%s %s> %r is longer than %d bytes"
                                % (name, tag, attr or "text", value, width))
    return problems


DB_WIDTHS = [  # (table, column, bytes)
    ("SecTable", "Symbol", 63), ("SecTable", "SecurityID", 31),
    ("name_changes", "new_name", 31), ("name_changes", "abbr", 31),
    ("block_dict", "cn_name", 63), ("block_dict", "hq_symbol", 31),
    ("block_dict", "more_hq_symbols", 159), ("fin_base", "rev_segment", 255),
    ("ETF_Info", "fund_name", 39), ("ETF_Info", "company_name", 63),
    ("MiscTypes", "name", 63), ("MiscTypes", "shortname", 31), ("MiscTypes", "wizardkey", 7),
    ("status_hist", "code", 15),
]


def check_db_widths(path):
    import sqlite3
    problems = []
    con = sqlite3.connect(path)
    try:
        tables = set(r[0] for r in con.execute("SELECT name FROM sqlite_master"))
        for table, col, width in DB_WIDTHS:
            if table in tables:
                for (v,) in con.execute("SELECT %s FROM %s" % (col, table)):
                    if isinstance(v, str) and len(v.encode("utf-8")) > width:
                        problems.append("%s: %s.%s %r is longer than %d bytes"
                                        % (os.path.basename(path), table, col, v, width))
    finally:
        con.close()
    return problems


def check_universe_rules(rules_xml):
    """Every sample security must match a rule entry whose type is the one the security table
    gives it (first matching entry of its market: same length, code starts with the prefix)."""
    import xml.etree.ElementTree as ET
    type_ids = dict((n, i) for i, n, _ in SEC_TYPES)
    entries = []
    for market in ET.fromstring(rules_xml).iter("Market"):
        label = market.get("marketlabel")
        for rule in market.find("Rules").iter("Rule"):
            for pat in rule.get("stksplitrule", "").split(","):
                entries.append((label + pat.split("#")[0], 2 + len(pat),
                                type_ids.get(rule.get("securitytype"), 255), rule.get("name")))
    problems = []
    for code, _, _, _, kind, _, _, _ in UNIVERSE:
        hit = next((e for e in entries if len(code) == e[1] and code.startswith(e[0])), None)
        if hit is None or hit[2] != TYPE_OF_KIND[kind]:
            problems.append("%s: rule %s does not give type 0x%X" % (code, hit and hit[3],
                                                                     TYPE_OF_KIND[kind]))
    return problems


# ---------------------------------------------------------------------------------------------
# Writing
# ---------------------------------------------------------------------------------------------

def write_tree(base, files):
    for rel, data in files.items():
        path = os.path.join(base, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--out", default=DEFAULT_OUT, help="output directory (default: sample/)")
    args = ap.parse_args(argv)
    out = os.path.abspath(args.out)

    rule_dir = os.path.join(out, RULE_DIR)
    db_dir = os.path.join(out, DB_DIR)
    case_dir = os.path.join(out, CASE_DIR)
    # Only the generator's own outputs are replaced; other files of sample/ are left alone.
    for d in (rule_dir, db_dir, case_dir):
        if os.path.isdir(d):
            shutil.rmtree(d)
    files = install_files()
    problems = [p for n, d in files.items() if n.endswith(".xml")
                for p in check_xml_widths(n, d)]
    problems += check_universe_rules(files["MarketRules.xml"])
    write_tree(rule_dir, files)
    write_databases(db_dir)
    problems += [p for n, _ in DATABASES for p in check_db_widths(os.path.join(db_dir, n))]
    if problems:
        raise SystemExit("\n".join(problems))
    write_tree(case_dir, case_files())
    write_finance_case(case_dir)
    write_user_case(case_dir)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
