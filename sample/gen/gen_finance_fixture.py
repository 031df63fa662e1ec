#!/usr/bin/python3
"""Generate the financial-indicator fixture: the sample market-rule data with the statements,
share changes and dividends of one stock (sh600519) replaced by small, distinct numbers.

Writes OUT/xml (the sample's rule files) and OUT/db (the sample's databases, changed as below),
a pure function of this file and the sample: no clock, no randomness.

The stock's statements (core balance sheet, income and cash-flow tables) cover 2022 to 2024,
quarterly: the period with index q (202203 is 0, 202206 is 1, ..., 202409 is 10) gives item k
(its place in ITEMS) the value (k + 1) * (q + 2) + q; income and cash-flow items are year to
date. Every other item is NULL. Announcements as the sample's (period end + about one month,
the annual report the next March) except:
  - 202312 is restated on 2024-04-26: the later row adds 7 * (k + 1) to every item;
  - 202403 is announced on 2024-06-05, after the fixture's mid-year query date 2024-06-03.
Share changes: 2022-03-01 (float 300, total 800), 2023-06-01 (350, 900), 2023-11-01 (400, 1000).
Dividends (cash per 10 shares): 3.0 on 2023-06-15, 5.0 on 2024-05-20.

Usage: gen_finance_fixture.py --sample SAMPLE_INSTALL --out DIR
"""

import argparse
import os
import shutil
import sqlite3
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gen_marketrule as mr  # noqa: E402

CODE = "sh600519"
# Keep in step with python/tests/indicator_table_test.cpp (kItems).
ITEMS = """
    bs_adv_recv bs_cap_reserve bs_cash bs_cip bs_defer_income_cur bs_dev_exp bs_eng_mat
    bs_fixed_assets bs_goodwill bs_intang_assets bs_inventory bs_lt_borrow bs_other_cur_liabs
    bs_other_pay bs_other_recv bs_parent_equity bs_pay_acct bs_pay_bond bs_pay_staff bs_pay_tax
    bs_prepay bs_recv_acct bs_recv_notes bs_retain_earn bs_surplus_reserve bs_total_assets
    bs_total_cur_assets bs_total_cur_liabs bs_total_equity bs_total_liabs bs_total_noncur_assets
    bs_trading_assets bs_total_noncur_liabs bs_due_1y_liabs bs_pay_notes bs_st_borrow
    cf_amort_deferred cf_amort_intangible cf_dep_fix_assets cf_asset_impairment cf_op_net_cash
    cf_invest_net_cash cf_fin_net_cash is_basic_eps is_bus_tax is_diluted_eps is_fin_exp
    is_inc_tax is_int_exp is_int_inc is_net_profit is_non_op_exp is_non_op_inc is_op_cost
    is_op_profit is_op_rev is_parent_net_profit is_total_op_cost is_total_profit is_total_rev
""".split()
PERIODS = [y * 100 + m for y in (2022, 2023, 2024) for m in (3, 6, 9, 12) if y * 100 + m <= 202409]
RESTATED, RESTATED_ON = 202312, 20240426
LATE, LATE_ON = 202403, 20240605
SHARES = [(20220301, 1, 300, 800), (20230601, 2, 350, 900), (20231101, 3, 400, 1000)]
DIVIDENDS = [(20230615, 1, 0.0, 3.0, 0.0, 0.0), (20240520, 1, 0.0, 5.0, 0.0, 0.0)]


def value(item, period, restated=False):
    if item not in ITEMS:
        return None
    k, q = ITEMS.index(item), PERIODS.index(period)
    return float((k + 1) * (q + 2) + q + (7 * (k + 1) if restated else 0))


def statement_rows(table, year):
    jgid = "JG%08d" % (int(CODE[2:]) * 37 % 100000000)
    rows = []
    for period in PERIODS:
        if period // 100 != year:
            continue
        ann = LATE_ON if period == LATE else mr.announcement_date(period)
        rows.append((jgid, CODE, ann, period, 0, 0) + tuple(value(i, period) for i in mr.FIN_ITEMS[table]))
        if period == RESTATED:
            rows.append((jgid, CODE, RESTATED_ON, period, 1, 0)
                        + tuple(value(i, period, True) for i in mr.FIN_ITEMS[table]))
    return rows


def replace_statements(db_dir):
    for year in (2022, 2023, 2024):
        for prefix, tables in mr.FIN_FILES.items():
            path = os.path.join(db_dir, "%s_%d0101_%d1231.db3" % (prefix, year, year))
            con = sqlite3.connect(path)
            for table in tables:
                con.execute("CREATE TABLE IF NOT EXISTS %s (jgid TEXT NOT NULL, sec_code TEXT NOT NULL, "
                            "ann_date INTEGER, rpt_period INTEGER, pairing_rpt INTEGER, is_delete INTEGER, %s)"
                            % (table, ", ".join("%s REAL" % i for i in mr.FIN_ITEMS[table])))
                con.execute("DELETE FROM %s WHERE sec_code = ?" % table, (CODE,))
                if prefix == "co":
                    cols = mr.FIN_HEADER + tuple(mr.FIN_ITEMS[table])
                    con.executemany("INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(cols),
                                                                         ", ".join("?" * len(cols))),
                                    statement_rows(table, year))
            con.commit()
            con.close()


def replace_corporate_actions(db_dir):
    con = sqlite3.connect(os.path.join(db_dir, "xrxd.db3"))
    con.execute("DELETE FROM share_change WHERE symbol = ?", (CODE,))
    con.executemany("INSERT INTO share_change (symbol, exec_date, type, float_shares, total_shares) "
                    "VALUES (?, ?, ?, ?, ?)", [(CODE,) + r for r in SHARES])
    con.execute("DELETE FROM xrxd WHERE symbol = ?", (CODE,))
    con.executemany("INSERT INTO xrxd (symbol, exec_date, type, stock_div_ratio, cash_div_ratio, allot_ratio, "
                    "allot_px) VALUES (?, ?, ?, ?, ?, ?, ?)", [(CODE,) + r for r in DIVIDENDS])
    con.commit()
    con.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sample", required=True, help="the sample installation")
    ap.add_argument("--out", required=True, help="output directory (replaced)")
    args = ap.parse_args()
    src = os.path.join(args.sample, "Public", "quantdata", "ruledesk_data")
    if os.path.exists(args.out):
        shutil.rmtree(args.out)
    shutil.copytree(os.path.join(src, "xml"), os.path.join(args.out, "xml"))
    shutil.copytree(os.path.join(src, "db"), os.path.join(args.out, "db"))
    db_dir = os.path.join(args.out, "db")
    replace_statements(db_dir)
    replace_corporate_actions(db_dir)


if __name__ == "__main__":
    main()
