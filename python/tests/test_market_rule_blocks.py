"""Industries, indexes and named blocks, fund baskets, futures contracts and security lists by date
from Python, in research mode on a copy of the sample installation.

Sample facts: SW has 9 level-1 industries and ZX 2; sz300750 moved from 输变电设备 to 锂电池 on
2021-07-30; sh600010 left index 000300 on 2023-06-12; the main index of sh688001's market
(sh000688) has no index block; region 江苏 holds bj830799 and sh688001; sh510300's basket has 7
members on each of two dates; sh688001 and sh688002 were listed on 2019-07-22."""
import datetime

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))


def at(ymd):
    return int(datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, tzinfo=CHINA).timestamp())


# The registration table: 34 names, 40 definitions, in this order.
TABLE = [("GetBlockId", 1), ("GetPartStocks", 1), ("GetIndustryList", 1), ("GetIndustryStock", 1),
         ("GetIndexBySecurity", 1), ("GetIndustryBySecurity", 1), ("GetTradeDate", 1), ("GetTradeTimeRule", 1),
         ("GetPriceLimit", 1), ("GetNetValue", 1), ("GetEtfStocks", 1), ("GetIPODate", 1),
         ("GetLatestStatusTime", 1), ("IsListing", 1), ("IsStatus", 1), ("CountStatusChange", 1),
         ("GetHisAllSec", 1), ("GetHisAllSecForEx", 1), ("GetStockRanges", 1), ("GetDpInfo", 1),
         ("CountStatusDays", 1), ("CountLatestStatusDays", 1), ("CountListingDays", 1), ("GetTotalFzNum", 1),
         ("GetIndexStocks", 1), ("GetTradeDates", 3), ("GetSecType", 1), ("PyGetTradeDays", 1),
         ("GetIndexList", 1), ("CountDiffTradeDays", 3), ("GetOffsetDays", 3), ("TimeRangeST", 1),
         ("GetFutureContracts", 1), ("TestBlock", 1)]


def test_registration_table():
    assert len(TABLE) == 34 and sum(n for _, n in TABLE) == 40
    names = [n for n, _ in TABLE]
    assert [n for n in vars(tl) if n in names] == names
    for name, overloads in TABLE:
        doc = getattr(tl, name).__doc__
        if overloads > 1:
            assert [i for i in range(1, 5) if f"\n{i}. {name}(" in doc] == list(range(1, overloads + 1)), name
        assert doc.rstrip().endswith("GetStockRange" if name == "GetStockRanges" else name), name


def test_research_mode(install):
    with pytest.raises(RuntimeError):
        tl.GetIndexList(0)
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None


def industry_id(level, name):
    ids = [code for code, n, _ in tl.GetIndustryList(level, 0) if n == name.encode()]
    assert len(ids) == 1, (level, name)
    return ids[0]


def test_industry_lists():
    sw1 = tl.GetIndustryList("sw_l1", 0)
    assert len(sw1) == 9 and len(tl.GetIndustryList("zx_l1", 0)) == 2
    assert [n.decode() for _, n, _ in sw1][:3] == ["银行", "食品饮料", "非银金融"]
    for code, name, date in sw1:
        assert isinstance(code, str) and code.isdigit() and isinstance(name, bytes) and date == 20140101
    # Depth first: the level-2 industries under each level-1 one in turn.
    assert [n.decode() for _, n, _ in tl.GetIndustryList("zx_l2", 0)] == ["全国性银行", "酒类"]
    assert [n.decode() for _, n, _ in tl.GetIndustryList("zx_l3", 0)] == ["国有银行", "股份制银行", "白酒"]
    for level in ("SW_L1", "sw_l4", "", "zx_l0"):
        assert tl.GetIndustryList(level, 0) == []


def test_industry_by_security():
    r = tl.GetIndustryBySecurity(["sh600000", "sh000300", "sh600000"], 0)
    assert list(r) == ["sh000300", "sh600000"]
    assert r["sh000300"] == {}
    levels = r["sh600000"]
    assert list(levels) == ["sw_l1", "sw_l2", "sw_l3", "zx_l1", "zx_l2", "zx_l3"]
    want = {"sw_l1": "银行", "sw_l2": "银行Ⅱ", "sw_l3": "股份制银行", "zx_l1": "银行", "zx_l2": "全国性银行",
            "zx_l3": "股份制银行"}
    for level, name in want.items():
        assert levels[level] == {"industry_code": industry_id(level, name), "industry_name": name.encode()}
    assert tl.GetIndustryBySecurity([], 0) == {}
    with pytest.raises(RuntimeError, match="sh999999"):
        tl.GetIndustryBySecurity(["sh600000", "sh999999"], 0)


def test_industry_stocks_by_date():
    lithium = industry_id("sw_l3", "锂电池")
    grid = industry_id("sw_l3", "输变电设备")
    assert tl.GetIndustryStock(lithium, at(20200102)) == []
    assert tl.GetIndustryStock(lithium, at(20220104)) == ["sz300750"]
    assert tl.GetIndustryStock(grid, at(20200102)) == ["sz300001", "sz300750"]
    assert tl.GetIndustryStock(grid, at(20220104)) == ["sz300001"]
    assert tl.GetIndustryStock(" " + lithium + "x", at(20220104)) == ["sz300750"]
    assert tl.GetIndustryStock(" 123x", 0) == []
    with pytest.raises(ValueError, match="^invalid stoi argument$"):
        tl.GetIndustryStock("abc", 0)
    with pytest.raises(IndexError, match="^stoi argument out of range$"):
        tl.GetIndustryStock("2147483648", 0)


def test_indexes():
    rows = tl.GetIndexList(0)
    assert [r[0] for r in rows] == ["sh000001", "sh000016", "sh000300", "sh000905", "sz399001", "sz399006",
                                    "bj899050"]
    assert ["sh000300", "沪深300", "20050408", "0"] in rows
    before = tl.GetIndexStocks("sh000300", at(20230609))
    after = tl.GetIndexStocks("sh000300", at(20230613))
    assert "sh600010" in before and "sh600010" not in after
    assert set(before) - set(after) == {"sh600010"}
    assert tl.GetIndexStocks("sh600000", 0) == []


def test_index_by_security():
    assert tl.GetIndexBySecurity(["sh600000", "sh688001"], 0, -1) == []
    rows = tl.GetIndexBySecurity(["sh600000", "sh688001", "sz300750"], 0, at(20240102))
    assert rows[0] == ["sh600000", "sh000001", "上证指数"]
    assert rows[1] == ["sh688001", "sh000688", ""]
    assert rows[2] == ["sz300750", "sz399006", "创业板指"]
    # Listed after the time: no row.
    assert [r[0] for r in tl.GetIndexBySecurity(["sh600000", "sh688001"], 0, at(20190101))] == ["sh600000"]
    with pytest.raises(RuntimeError, match="^sh999999 查询失败！$"):
        tl.GetIndexBySecurity(["sh600000", "sh999999"], 0, at(20240102))


def test_dp_info_and_named_blocks():
    codes = ["sh600000", "sh688001"]
    assert tl.GetDpInfo(codes, "code") == [["sh600000", "sh000001"], ["sh688001", "sh000688"]]
    for field in ("name", "Code"):
        assert tl.GetDpInfo(codes, field) == [["sh600000", "上证指数".encode()], ["sh688001", b""]]
    assert tl.GetBlockId("沪深A股") == "sz2768240641"
    with pytest.raises(RuntimeError, match="没有这个板块"):
        tl.GetBlockId("没有这个板块")
    assert tl.GetPartStocks("江苏") == ["sh688001"]
    assert tl.GetPartStocks("没有这个板块") == []


def test_etf_and_futures():
    rows = tl.GetEtfStocks("sh510300", 0)
    assert len(rows) == 14
    assert [r[1] for r in rows] == [20241231] * 7 + [20241230] * 7
    for d in (at(20200102), 20241231, 1):
        assert tl.GetEtfStocks("sh510300", d) == rows
    code, date, weight, sub_flag, cash, pre_rate = rows[0]
    assert code == "sh600000" and isinstance(weight, int) and weight % 100 == 0 and sub_flag == 1
    assert isinstance(cash, float) and pre_rate == pytest.approx(0.1)
    assert tl.GetEtfStocks("sh600000", 0) == [] and tl.GetEtfStocks("sh999999", 0) == []
    assert tl.GetNetValue(["sh510300"], 0) == [] and tl.GetNetValue([], 0) == []
    contracts = tl.GetFutureContracts("IF", 20240115)
    assert contracts and all(c.startswith("zjIF") for c in contracts)
    assert tl.GetFutureContracts("if", 20240115) == contracts
    assert tl.GetFutureContracts("IFX", 20240115) == []


def test_his_all_sec():
    d = at(20240105)
    a_shares = tl.GetHisAllSec(d, [])
    codes = [r[0] for r in a_shares]
    assert "sh600000" in codes and "sz300750" in codes and "sh600087" not in codes and "bj830799" not in codes
    assert all(len(r) == 5 and isinstance(r[4], int) for r in a_shares)
    row = a_shares[codes.index("sh600000")]
    assert row[1:4] == ["样本银行", "19991110", "0"]
    wide = [r[0] for r in tl.GetHisAllSec(d, [16, 13, 20])]
    assert wide[:len(codes)] == codes and "bj830799" in wide
    indexes = tl.GetHisAllSec(d, [64])
    assert [r[0] for r in indexes] == [r[0] for r in tl.GetIndexList(d)]
    assert all(r[4] == 64 for r in indexes)
    for t in ([15], [96], [112], [17], [65]):
        assert tl.GetHisAllSec(d, t) == [], t
    # Before sh688001 and sh688002 were listed.
    early = [r[0] for r in tl.GetHisAllSec(at(20190102), [])]
    assert "sh688001" not in early and "sh600000" in early


def test_futures_lists():
    d = at(20240105)
    # The handle refuses the dated lists of the other futures blocks; 0xa500051f holds the
    # continuous codes, which have no expiry date.
    for block in (0xa500011f, 0xa500021f, 0xa500031f, 0xa500041f, 1 << 40):
        assert tl.GetHisAllSecForEx(d, block) == [], hex(block)
    live = tl.GetHisAllSecForEx(d, 0xa500051f)
    assert "gqsi" in live
    for date in (d, 0):
        rows = tl.GetHisAllSec(date, [80])
        assert [r[0] for r in rows] == live
        assert all(r[3] == "0" and r[4] == 80 for r in rows)


def test_stock_ranges():
    r = tl.GetStockRanges(["20230609", "20230613", "20230609"], ["sh000300"])
    assert list(sorted(r)) == ["20230609", "20230613"]
    assert "sh600010" in r["20230609"] and "sh600010" not in r["20230613"]
    both = tl.GetStockRanges(["20240105"], ["sh", "sz", "hs"])["20240105"]
    assert len(both) == len(set(both))
    assert {c[:2] for c in both} == {"sh", "sz"}
    # A date before the group's previous one starts the group afresh.
    back = tl.GetStockRanges(["20240105", "20190102"], ["sh"])
    assert "sh688001" in back["20240105"] and "sh688001" not in back["20190102"]
    assert tl.GetStockRanges(["20240105"], ["sh600000"]) == {"20240105": []}
    with pytest.raises(ValueError):
        tl.GetStockRanges(["2024-13-45"], ["sh"])
