"""The financial-data functions from Python, in research mode on a copy of the sample
installation ("env" "backtest"), rules loaded in the process and bars from the stand-in's store.

Sample facts: sh600519 balance sheets 202303..202409 (annual 202312 announced 2024-03-28,
bs_total_assets 30696001182.2), ex-rights 2023-06-30 (259.11), 2023-12-20 (191.06), 2024-06-19
(308.76); sh688001 has no ex-rights records; daily bars of every stock 2022-01-04..2024-12-31."""
import datetime
import math
import os
import sqlite3

import pytest

import tactic_link as tl
from conftest import backtest_text, strategy_text

CHINA = datetime.timezone(datetime.timedelta(hours=8))

TABLE = ["GetXRxd", "GetDYTTM", "GetEfficiencyCWZB", "GetCashFlowCWZB", "GetGrowthCWZB", "GetValuationCWZB",
         "GetAssetCWZB", "GetFinanceDataMr", "GetFinanceDataPit", "GetValuationIndicator", "GetEfficiencyIndicators",
         "GetCashFlowIndicators", "GetAssetIndicators", "GetGrowthIndicators"]
CWZB = ["GetEfficiencyCWZB", "GetCashFlowCWZB", "GetGrowthCWZB", "GetValuationCWZB", "GetAssetCWZB"]
LISTS = ["GetValuationIndicator", "GetEfficiencyIndicators", "GetCashFlowIndicators", "GetAssetIndicators",
         "GetGrowthIndicators"]


def at(ymd):
    return int(datetime.datetime(ymd // 10000, ymd // 100 % 100, ymd % 100, tzinfo=CHINA).timestamp())


def test_before_research_mode_nothing_runs(install):
    assert tl.GetAssetCWZB([], 20240603, "x") == []
    for call in (lambda: tl.GetXRxd(["sh600519"], 0, -1),
                 lambda: tl.GetAssetIndicators(["sh600519"], 20240603, ["x"]),
                 lambda: tl.GetDYTTM(["sh600519"], 20240630, at(20240630))):
        with pytest.raises(RuntimeError):
            call()
    # Started from a folder without statements: the engine names the installation's statement
    # folder, so the statement queries below see the sample's statements all the same.
    elsewhere = install.parent / "elsewhere"
    elsewhere.mkdir()
    os.chdir(elsewhere)
    assert tl.InitResearchMode(strategy_text(), backtest_text(install)) is not None


def test_registration_order_docstrings_and_argument_checks():
    assert [n for n in vars(tl) if n in TABLE] == TABLE
    for n in TABLE:
        assert getattr(tl, n).__doc__.rstrip().endswith(n)
    assert "List[str]" in tl.GetFinanceDataMr.__doc__
    with pytest.raises(TypeError):
        tl.GetAssetCWZB(codes=["sh600519"], date=20240603, name="x")
    with pytest.raises(TypeError):
        tl.GetAssetIndicators(["sh600519"], 20240603, "x")
    with pytest.raises(TypeError):
        tl.GetXRxd("sh600519", 0, -1)


@pytest.mark.parametrize("fn", CWZB + LISTS)
def test_indicator_rows_and_refusals(fn):
    f = getattr(tl, fn)
    arg = ["a", "b"] if fn in LISTS else "a"
    rows = f(["sh600519", "sz300750"], 20240603, arg)
    if fn in LISTS:
        assert rows == [[20240603, "sh600519", 0.0, 0.0], [20240603, "sz300750", 0.0, 0.0]]
    else:
        assert rows == [["sh600519", 20240603, 0.0], ["sz300750", 20240603, 0.0]]
    assert f([], 2024, arg) == []
    for date in (2024060, 202406030):
        with pytest.raises(ValueError):
            f(["sh600519"], date, arg)
    with pytest.raises(ValueError):
        f(["sh600519", "s" * 32], 20240603, arg)


def test_indicators_forms_skip_a_security_without_bar():
    # No bar before 2022: the Indicators forms of the bar categories drop the row, CWZB keeps it.
    assert tl.GetAssetIndicators(["sh600519"], 20210601, []) == []
    assert tl.GetValuationIndicator(["sh600519"], 20210601, ["x"]) == []
    assert tl.GetAssetCWZB(["sh600519"], 20210601, "x") == [["sh600519", 20210601, 0.0]]
    assert tl.GetAssetIndicators(["sh600519"], 20240603, []) == [[20240603, "sh600519"]]


def test_xrxd_windows(capfd):
    rows = tl.GetXRxd(["sh600519", "sh688001"], 20230101, 20231231)
    assert rows == [["sh600519", 20230630, 1, 0.0, 259.11, 0.0, 0], ["sh600519", 20231220, 1, 0.0, 191.06, 0.0, 0]]
    assert [r[1] for r in tl.GetXRxd(["sh600519"], 20231221, -1)] == [20240619]
    assert capfd.readouterr().out == ""


def daily_close(code, day):
    db = os.path.join(os.environ["QMX_BINARY_DIR"], "sample", "hqdata", "bars.db")
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return c.execute("SELECT close FROM bars WHERE code = ? AND unit = 2 AND time = ?", (code, at(day))).fetchone()[0]


def test_dividend_yield_over_the_last_daily_bar():
    # A Sunday: the last bar is Friday's; the year's dividends up to the date are 2024-06-19's.
    rows = tl.GetDYTTM(["sh600519", "sh688001"], 20240630, at(20240630))
    close = daily_close("sh600519", 20240628)
    assert rows[0][:2] == ["sh600519", at(20240628)]
    assert rows[0][2] == pytest.approx(30.876 / close * 100, rel=1e-6)
    assert rows[1] == ["sh688001", at(20240628), 0.0]
    # 2024-06-18: nothing paid yet this year.
    assert tl.GetDYTTM(["sh600519"], 20240618, at(20240618))[0][2] == 0.0


def test_dividend_yield_without_bar_or_date():
    # Before the first bar there is no close: no row.
    assert tl.GetDYTTM(["sh600519"], 20210630, at(20210630)) == []
    assert tl.GetDYTTM([], 2024063, 0) == []
    with pytest.raises(ValueError):
        tl.GetDYTTM(["sh600519"], 2024063, 0)


def test_finance_data_over_periods(capfd):
    rows = tl.GetFinanceDataMr(["sh600519", "sh999999", "sz300750"], ["bs_total_assets", "is_op_rev"], 0,
                               202301, 202412, 1)
    out = capfd.readouterr().out
    assert "Error: GetRptData Info: " in out and "sh999999" in out
    assert [r[:2] for r in rows if r[0] == "sh600519"] == [
        ["sh600519", p] for p in ("202303", "202306", "202309", "202312", "202403", "202406", "202409")]
    assert {r[0] for r in rows} == {"sh600519", "sz300750"}
    assert rows[3] == ["sh600519", "202312", 30696001182.2, 14054537595.5]
    # An end year one before the start year leaves no room; two before fails the call.
    assert tl.GetFinanceDataMr(["sh600519"], ["bs_total_assets"], 0, 202401, 202312, 1) == []
    with pytest.raises(ValueError):
        tl.GetFinanceDataMr(["sh600519"], ["bs_total_assets"], 0, 202401, 202212, 1)
    with pytest.raises(ValueError):
        tl.GetFinanceDataMr(["sh600519"], ["b" * 64], 0, 202301, 202412, 1)


@pytest.mark.parametrize("kind,period", [(0, 202406), (4, 202312), (5, 202406), (7, 202406), (12, 202312)])
def test_finance_data_at_a_date(kind, period):
    rows = tl.GetFinanceDataPit(["sh600519"], ["bs_total_assets"], kind, 20240901, 0)
    assert len(rows) == 1 and rows[0][:2] == ["sh600519", period]
    assert not math.isnan(rows[0][2])
    if kind == 12:
        assert rows[0][2] == 30696001182.2


def test_finance_data_at_a_date_edges(capfd):
    assert tl.GetFinanceDataPit(["sh600519"], [], 0, 20240901, 0) == [["sh600519", 202406]]
    assert tl.GetFinanceDataPit(["sh999999"], ["bs_total_assets"], 0, 20240901, 0) == []
    assert "Error: GetRptPeriodNearest Info: " in capfd.readouterr().out


def test_finance_data_at_a_date_unknown_codes_and_names(capfd):
    known = ["bs_total_assets", "is_op_rev", "bs_total_liabs"]
    [alone] = tl.GetFinanceDataPit(["sh600519"], known, 12, 20240901, 0)
    # Unknown codes between known ones leave only their error lines.
    mixed = tl.GetFinanceDataPit(["sh999999", "sh600519", "xx1", "sh600519"], known, 12, 20240901, 0)
    assert mixed == [alone, alone]
    # Many items answer as few: each value is the one its name gives alone.
    assert tl.GetFinanceDataPit(["sh600519"], known * 100, 12, 20240901, 0) == [alone[:2] + alone[2:] * 100]
    capfd.readouterr()
    # A name the statements do not hold (here not even UTF-8) fails each code as before, wherever it
    # stands: one error line per known code, no row.
    for names in ([b"\xff\xfe"] + known * 100, known * 100 + [b"\xff\xfe"]):
        assert tl.GetFinanceDataPit(["sh600519", "sh999999"] * 3, names, 12, 20240901, 0) == []
        lines = capfd.readouterr().out.splitlines()
        assert sum(x.startswith("Error: GetRptDataDerived Info: ") for x in lines) == 3
        assert sum(x.startswith("Error: GetRptPeriodNearest Info: ") for x in lines) == 3


def test_indicators_from_python_over_the_statements():
    # The latest annual report at the date, as the raw query reads it.
    [[_, period, liabs, assets, cash, cur_liabs]] = tl.GetFinanceDataPit(
        ["sh600519"], ["bs_total_liabs", "bs_total_assets", "bs_cash", "bs_total_cur_liabs"], 12, 20240603, 0)
    assert period == 202312
    rows = tl.GetAssetIndicators(["sh600519"], 20240603, ["debt_to_asset_ratio_lyr", "cash_ratio_lyr", "x"])
    assert rows[0][:2] == [20240603, "sh600519"]
    assert rows[0][2] == pytest.approx(liabs / assets, rel=1e-12)
    assert rows[0][3] == pytest.approx(cash / cur_liabs, rel=1e-12)
    assert rows[0][4] == 0.0
    assert tl.GetValuationCWZB(["sh600519"], 20240603, "total_shares") == [["sh600519", 20240603, 1256197800.0]]
