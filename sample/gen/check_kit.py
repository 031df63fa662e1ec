#!/usr/bin/python3
"""Regenerate the sample market-rule kit into a temporary directory and compare it with the
committed files: same file set, same bytes (SQLite databases: same schema and rows, compared
through their SQL dump, because the file bytes also depend on the SQLite library version).

Usage: check_kit.py [SAMPLE_DIR]    (default: the sample/ folder above this script)
Exit status 0 when the kit matches its generator, 1 otherwise.
"""

import os
import sqlite3
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
import gen_marketrule as gen  # noqa: E402

OWNED_DIRS = (gen.RULE_DIR, gen.DB_DIR, gen.CASE_DIR)
SQLITE_MAGIC = b"SQLite format 3\x00"


def listing(root):
    out = set()
    for d in OWNED_DIRS:
        top = os.path.join(root, d)
        for dirpath, _, files in os.walk(top):
            for f in files:
                out.add(os.path.relpath(os.path.join(dirpath, f), root))
    return out


def db_dump(path):
    con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
    try:
        return "\n".join(con.iterdump())
    finally:
        con.close()


def same(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        da, db = fa.read(), fb.read()
    if da.startswith(SQLITE_MAGIC) and db.startswith(SQLITE_MAGIC):
        return db_dump(a) == db_dump(b)
    return da == db


# The statements the runtime's loaders run on each database (their texts, blanks included, are
# the loaders' own); every one must run and give rows on the sample data.
LOADER_SQL = {
    "etf.db3": [
        "select etf_code ,COUNT(*) OVER() AS count                        , date, fund_name,"
        " company_name, unit, div_cash ,cash_max_ratio ,creat_lim ,redeem_lim ,iopv_flag"
        " ,cr_flag ,record_number ,net_creat_lim ,net_redeem_lim ,creat_lim_user"
        " ,redeem_lim_user ,net_creat_lim_user ,net_redeem_lim_user"
        " FROM ETF_Info ORDER BY etf_code; ",
        "select etf_code, COUNT(*) OVER() AS count ,date,sec_code ,weight ,sub_flag ,pre_rate"
        " ,disc_rate ,creation_cash ,redem_cash FROM ETF_Constituent"
        " ORDER BY etf_code, date desc",
    ],
    "symbol_names.db3": [
        " SELECT exec_date, symbol, new_name, symbol_count, COUNT(*) OVER(PARTITION BY symbol)"
        " AS st_count, COUNT(*) OVER() AS count, abbr FROM name_changes, (SELECT"
        " COUNT(DISTINCT symbol) AS symbol_count FROM name_changes) AS T"
        " ORDER BY symbol, exec_date; ",
    ],
    "xrxd.db3": [
        " SELECT *, COUNT(*) OVER() AS symbolCount, SUM(st_count) OVER() AS rowCount FROM ("
        " SELECT symbol , group_concat(exec_date) AS exec_date"
        " , group_concat(COALESCE(type, '0')) AS type"
        " , group_concat(COALESCE(stock_div_ratio, '0')) AS stock_div_ratio"
        " , group_concat(COALESCE(cash_div_ratio, '0')) AS cash_div_ratio"
        " , group_concat(COALESCE(allot_ratio, '0')) AS allot_ratio"
        " , group_concat(COALESCE(allot_px, '0')) allot_px , COUNT(*) AS st_count"
        " FROM xrxd GROUP BY symbol )",
        " SELECT *, COUNT(*) OVER() AS symbolCount, SUM(st_count) OVER() AS rowCount FROM ("
        " SELECT symbol , group_concat(exec_date) AS exec_date"
        " , group_concat(COALESCE(TYPE, '0')) AS type"
        " , group_concat(COALESCE(float_shares, '0')) AS float_shares"
        " , group_concat(COALESCE(total_shares, '0')) AS total_shares , COUNT(*) AS st_count"
        " FROM share_change GROUP BY symbol )",
    ],
    "fin_base.db3": [
        " SELECT t.symbol, strftime('%Y%m%d', t.list_date) as list_date, t.rpt_update_time,"
        " t.rpt_period, t.employees_num, t.shareholders_num, t.free_shares, t.ba_shares,"
        " t.total_shares_latest_rpt, t.total_shares, t.circ_shares, t.h_shares,"
        " t.total_assets, t.curr_assets, t.cash, t.accounts_recv, t.inventory,"
        " t.fixed_assets, t.intang_assets, t.curr_liab, t.contract_liab, t.net_assets,"
        " t.minor_equity, t.cap_reserve, t.undist_profit, t.op_rev, t.prev_op_rev,"
        " t.total_profit, t.profit_aft_tax, t.net_profit, t.prev_net_profit, t.op_cost,"
        " t.invest_income, t.net_profit_excl, t.op_profit, t.net_op_cf, t.tot_net_cf,"
        " t.rnd_exp, t.eps_latest_rpt, t.div_ttm, t.parent_np_ttm, t.parent_np_static,"
        " t.rev_segment, t.othr_equity_inst , s.count, COUNT(t.symbol) OVER() AS countc"
        " FROM fin_base t JOIN( SELECT SUBSTR(symbol, 1, 2) AS prefix, COUNT(*) AS count"
        " FROM fin_base GROUP BY SUBSTR(symbol, 1, 2) ) s ON SUBSTR(t.symbol, 1, 2) = s.prefix"
        " ORDER BY SUBSTR(t.symbol, 1, 2); ",
    ],
    "latest_blocks.db3": [
        " SELECT COUNT(1) FROM block_dict",
        " SELECT a.type, a.qmx_typ_i8, a.blk_id_str, a.cn_name, a.display_order, a.hq_symbol,"
        " a.more_hq_symbols , LEAD(qmx_typ_i8) OVER(PARTITION BY type ORDER BY blk_id_str)"
        " AS nexttype, a.date FROM ( SELECT CASE WHEN qmx_typ_i8 IN(1,2,3) THEN 1"
        " WHEN qmx_typ_i8 IN(4,5) THEN 4 WHEN qmx_typ_i8 IN(6,7,8) THEN 6"
        " WHEN qmx_typ_i8 IN(9,10,11) THEN 9 ELSE qmx_typ_i8 END AS type ,qmx_typ_i8,"
        " blk_id_str, cn_name, display_order, hq_symbol, more_hq_symbols, date"
        " FROM block_dict ) a ORDER BY a.type, a.blk_id_str",
        " SELECT qmx_typ_i8, blk_id_str, symbols, weights FROM block_const_wide"
        " ORDER BY qmx_typ_i8, blk_id_str",
        " SELECT 6 AS block_type, ind_sw, COUNT(*) AS count FROM sec_1to1_block GROUP BY ind_sw"
        " UNION ALL SELECT 1 AS block_type, ind_tdx AS field_value, COUNT(*) AS count"
        " FROM sec_1to1_block GROUP BY ind_tdx UNION ALL SELECT 4 AS block_type,"
        " ind_cnsec AS field_value, COUNT(*) AS count FROM sec_1to1_block GROUP BY ind_cnsec"
        " UNION ALL SELECT 12 AS block_type, region_cn AS field_value, COUNT(*) AS count"
        " FROM sec_1to1_block GROUP BY region_cn UNION ALL SELECT 9 AS block_type,"
        " ind_zx AS field_value, COUNT(*) AS count FROM sec_1to1_block GROUP BY ind_zx"
        " ORDER BY block_type, count DESC",
        " SELECT symbol, ind_sw, ind_tdx, ind_cnsec, region_cn, ind_zx FROM sec_1to1_block",
        " SELECT group_idx,ref_type,symbol, COUNT(*) OVER(PARTITION BY group_idx) AS count,"
        " gi_cnt, COUNT(*) OVER() AS sum FROM cn_sec_ref, (SELECT COUNT(DISTINCT group_idx)"
        " AS gi_cnt FROM cn_sec_ref) AS T ORDER BY group_idx; ",
    ],
    "hist_blocks.db": [
        " SELECT CASE WHEN qmx_typ_i8 IN(1, 2, 3) THEN 1 WHEN qmx_typ_i8 IN(4, 5) THEN 4"
        " WHEN qmx_typ_i8 IN(6, 7, 8) THEN 6 WHEN qmx_typ_i8 IN(9, 10, 11) THEN 9 ELSE NULL"
        " END AS type, symbol, change_date, qmx_typ_i8, new_blk_id_str,"
        " COUNT(*) OVER () AS total_count FROM sec_1to1_hist"
        " ORDER BY qmx_typ_i8, symbol, change_date; ",
        "SELECT COUNT(1) FROM index_in_out",
        " SELECT blk_id_str, symbol, change_date, change_type,"
        " COUNT(*) OVER(PARTITION BY blk_id_str) AS blk_id_count FROM index_in_out"
        " ORDER BY blk_id_str, symbol, change_date; ",
    ],
    "CodeTable.db3": [
        "  SELECT COUNT(*) OVER() AS count                         , SecurityID, ListDate,"
        " SecurityType, SubType, Currency, Interest, QtyUnit, ComStatus, UniStatus,"
        " GageRatio, MinChunit, PrevClose, UpLimit, DownLimit, Symbol"
        "                        FROM SecTable ",
        "  SELECT COUNT(*) OVER() AS count                         , SecurityID, Link, Flags"
        "                        FROM ExLinkTable ",
    ],
    "MiscTypes.db": [
        " SELECT id, \"order\", name, wizardkey, namecolor, tagcolor, component, args, cnt"
        "                         FROM MiscTypes, (SELECT COUNT(1) AS cnt FROM MiscTypes)",
    ],
    "status_hist.db": [
        " SELECT COUNT(distinct code) AS ncnt, COUNT(*) AS scnt FROM status_hist WHERE ts > 0",
        " SELECT o.code, o.ts, o.map1, o.map2, COUNT(*) OVER(PARTITION BY o.code) AS count"
        "                        FROM status_hist AS o                        WHERE o.ts > 0"
        "                        ORDER BY o.code, o.ts",
        "WITH distinct_ts_count AS( SELECT COUNT(DISTINCT ts) AS scnt FROM status_hist )"
        " SELECT T.code, T.ts, T.map1, T.map2 , COUNT(*) OVER(PARTITION BY ts) AS tcnt"
        " , d.scnt AS scnt , LAG(T.map1) OVER(PARTITION BY T.code ORDER BY T.ts) AS pre_map1"
        " , LAG(T.map2) OVER(PARTITION BY T.code ORDER BY T.ts) AS pre_map2"
        " FROM status_hist T, distinct_ts_count d WHERE T.ts > 0 ORDER BY T.ts, T.code",
    ],
}

FINANCE_TABLES = ("abh_core_finance_bs", "abh_core_finance_is_cf", "abh_pro_finance_bs",
                  "abh_pro_finance_is", "abh_pro_finance_cf")
for _name, _ in gen.statement_db_builders():
    LOADER_SQL[_name] = [
        "SELECT COUNT(*) AS row_count FROM %s WHERE is_delete IS NOT 1;" % t
        for t in gen.FIN_FILES[_name[:2]]] + [
        "SELECT * FROM %s WHERE is_delete IS NOT 1 ORDER BY sec_code,"
        " rpt_period, ann_date, pairing_rpt;" % t for t in gen.FIN_FILES[_name[:2]]]


def loader_sql_problems(sample):
    problems = []
    db_dir = os.path.join(sample, gen.DB_DIR)
    for name, statements in LOADER_SQL.items():
        path = os.path.join(db_dir, name)
        if not os.path.exists(path):
            problems.append("database missing: %s" % name)
            continue
        con = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            for st in statements:
                try:
                    if not con.execute(st).fetchall():
                        problems.append("%s: no rows for: %s" % (name, st.strip()[:80]))
                except sqlite3.Error as e:
                    problems.append("%s: %s in: %s" % (name, e, st.strip()[:80]))
        finally:
            con.close()
    return problems


def main(argv):
    sample = os.path.abspath(argv[0]) if argv else os.path.dirname(HERE)
    with tempfile.TemporaryDirectory(prefix="qmx-kit-") as tmp:
        subprocess.run([sys.executable, os.path.join(HERE, "gen_marketrule.py"), "--out", tmp],
                       check=True)
        made, kept = listing(tmp), listing(sample)
        problems = ["missing from the repository: %s" % f for f in sorted(made - kept)]
        problems += ["not produced by the generator: %s" % f for f in sorted(kept - made)]
        problems += ["differs from the generator's output: %s" % f
                     for f in sorted(made & kept)
                     if not same(os.path.join(tmp, f), os.path.join(sample, f))]
    problems += loader_sql_problems(sample)
    for p in problems:
        print(p)
    if problems:
        print("The sample kit has drifted from sample/gen/gen_marketrule.py; run it and commit.")
        return 1
    print("sample kit matches its generator (%d files)" % len(made))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
