// The SQL table: one row per database data id, in a fixed order, each with its count statement,
// data statement, count and row callbacks and whether a failing file stops the load. The
// statements are run exactly as stored; the runs of blanks inside them mean nothing to SQLite.
// A row whose row callback is still null belongs to a loader not built yet; its data id has no
// entry in the loader table either, so the driver reports it instead of loading nothing.
#include "marketrule/loaders/block_rows.h"
#include "marketrule/loaders/corpact_rows.h"
#include "marketrule/loaders/secmaster_rows.h"
#include "marketrule/loaders/sqlite_layer.h"
#include "marketrule/loaders/status_rows.h"

namespace {

const SqlTableEntry kSqlTable[] = {
    // Data id 7, "MiscTypes.db".
    {7,
        "",
        " SELECT id, \"order\", name, wizardkey, namecolor, tagcolor, component, args, cnt              "
        "           FROM MiscTypes, (SELECT COUNT(1) AS cnt FROM MiscTypes)",
        nullptr, LoadMiscTypesRow, false, nullptr},
    // Data id 8, "CodeTable.db3".
    {8,
        "",
        "  SELECT COUNT(*) OVER() AS count                         , SecurityID, ListDate, "
        "SecurityType, SubType, Currency, Interest, QtyUnit, ComStatus, UniStatus, GageRatio, "
        "MinChunit, PrevClose, UpLimit, DownLimit, Symbol                        FROM SecTable ",
        nullptr, LoadSecTableRow, false, nullptr},
    // Data id 27, "CodeTable.db3".
    {27,
        "",
        "  SELECT COUNT(*) OVER() AS count                         , SecurityID, Link, Flags            "
        "            FROM ExLinkTable ",
        nullptr, LoadExLinkTableRow, false, nullptr},
    // Data id 17, "UsrCodeTable.db3".
    {17,
        "",
        " SELECT COUNT(*) OVER() AS count                         , SecurityID, ListDate, SecurityType, "
        "SubType, Currency, Interest, QtyUnit, ComStatus, UniStatus, GageRatio, MinChunit, PrevClose, "
        "UpLimit, DownLimit, Symbol                        FROM SecTable ",
        nullptr, LoadSecTableRow, false, nullptr},
    // Data id 10, "status_hist.db".
    {10,
        " SELECT COUNT(distinct code) AS ncnt, COUNT(*) AS scnt FROM status_hist WHERE ts > 0",
        " SELECT o.code, o.ts, o.map1, o.map2, COUNT(*) OVER(PARTITION BY o.code) AS count              "
        "          FROM status_hist AS o                        WHERE o.ts > 0                        "
        "ORDER BY o.code, o.ts",
        CountStatusHist, LoadStatusHistRow, false, nullptr,
        // The rows the statement's condition leaves out are skipped rows of the file too.
        " SELECT COUNT(*) FROM status_hist WHERE ts IS NULL OR NOT (ts > 0)",
        "status_hist.ts NULL or not above 0"},
    // Data id 28, "status_hist.db".
    {28,
        "",
        "WITH distinct_ts_count AS(                            SELECT COUNT(DISTINCT ts) AS scnt        "
        "                                                  FROM status_hist                             "
        "                                          )                                                    "
        "                                      SELECT T.code, T.ts, T.map1, T.map2                      "
        "                                  , COUNT(*) OVER(PARTITION BY ts) AS tcnt                     "
        "                              , d.scnt AS scnt                                                 "
        "                          , LAG(T.map1) OVER(PARTITION BY T.code ORDER BY T.ts) AS pre_map1    "
        "                      , LAG(T.map2) OVER(PARTITION BY T.code ORDER BY T.ts) AS pre_map2        "
        "                  FROM status_hist T, distinct_ts_count d                                      "
        "              WHERE T.ts > 0                                                                   "
        "          ORDER BY T.ts, T.code",
        nullptr, LoadTimeStatusRow, false, nullptr},
    // Data id 12, "latest_blocks.db3".
    {12,
        " SELECT COUNT(1) FROM block_dict",
        " SELECT a.type, a.qmx_typ_i8, a.blk_id_str, a.cn_name, a.display_order, a.hq_symbol, "
        "a.more_hq_symbols                        , LEAD(qmx_typ_i8) OVER(PARTITION BY type ORDER BY "
        "blk_id_str) AS nexttype, a.date                        FROM                        (           "
        "             SELECT CASE WHEN qmx_typ_i8 IN(1,2,3) THEN 1                             WHEN "
        "qmx_typ_i8 IN(4,5) THEN 4                             WHEN qmx_typ_i8 IN(6,7,8) THEN 6         "
        "                    WHEN qmx_typ_i8 IN(9,10,11) THEN 9                             ELSE "
        "qmx_typ_i8 END AS type                        ,qmx_typ_i8, blk_id_str, cn_name, display_order, "
        "hq_symbol, more_hq_symbols, date                        FROM block_dict                        "
        ") a                        ORDER BY a.type, a.blk_id_str",
        nullptr, LoadBlockDictRow, false, nullptr},
    // Data id 13, "latest_blocks.db3".
    {13,
        "",
        " SELECT qmx_typ_i8, blk_id_str, symbols, weights                         FROM block_const_wide "
        "                        ORDER BY qmx_typ_i8, blk_id_str",
        nullptr, LoadBlockConstWideRow, false, nullptr},
    // Data id 14, "latest_blocks.db3".
    {14,
        " SELECT 6 AS block_type, ind_sw, COUNT(*) AS count                                             "
        "        FROM sec_1to1_block GROUP BY ind_sw                                                    "
        "               UNION ALL                                                                       "
        "                      SELECT 1 AS block_type, ind_tdx AS field_value, COUNT(*) AS count        "
        "                             FROM sec_1to1_block GROUP BY ind_tdx                              "
        "                                    UNION ALL                                                  "
        "                                           SELECT 4 AS block_type, ind_cnsec AS field_value, "
        "COUNT(*) AS count                                   FROM sec_1to1_block GROUP BY ind_cnsec     "
        "                                                           UNION ALL                           "
        "                                                                  SELECT 12 AS block_type, "
        "region_cn AS field_value, COUNT(*) AS count                                  FROM "
        "sec_1to1_block GROUP BY region_cn                                                              "
        "  UNION ALL                                                                                    "
        "         SELECT 9 AS block_type, ind_zx AS field_value, COUNT(*) AS count                      "
        "                FROM sec_1to1_block GROUP BY ind_zx                                            "
        "                       ORDER BY block_type, count DESC",
        " SELECT symbol, ind_sw, ind_tdx, ind_cnsec, region_cn, ind_zx FROM sec_1to1_block",
        CountSec1to1Block, LoadSec1to1BlockRow, false, nullptr},
    // Data id 15, "UsrBlocks.db3".
    {15,
        "",
        " SELECT id, \"order\", securityid, name, wizardkey, namecolor, tagcolor, component, args       "
        "                  , COUNT(*) OVER() AS count, shortname                         FROM UsrBlocks "
        "                        ORDER BY CASE WHEN (id & 0xFFFFFF) = 0 THEN 0 "
        "WHEN securityid IS NOT NULL AND securityid <> '' THEN 1 ELSE 2 END, (id & 0xFF);",
        nullptr, LoadUsrBlocksRow, false, nullptr},
    // Data id 16, "fin_base.db3". The prefix counts are joined with LEFT JOIN: a row whose symbol
    // is NULL still reaches the row callback, which counts it as skipped instead of the join
    // dropping it unseen.
    {16,
        "",
        " SELECT t.symbol, strftime('%Y%m%d', t.list_date) as list_date, t.rpt_update_time, "
        "t.rpt_period, t.employees_num, t.shareholders_num, t.free_shares, t.ba_shares, "
        "t.total_shares_latest_rpt, t.total_shares, t.circ_shares, t.h_shares, t.total_assets, "
        "t.curr_assets, t.cash, t.accounts_recv, t.inventory, t.fixed_assets, t.intang_assets, "
        "t.curr_liab, t.contract_liab, t.net_assets, t.minor_equity, t.cap_reserve, t.undist_profit, "
        "t.op_rev, t.prev_op_rev, t.total_profit, t.profit_aft_tax, t.net_profit, t.prev_net_profit, "
        "t.op_cost, t.invest_income, t.net_profit_excl, t.op_profit, t.net_op_cf, t.tot_net_cf, "
        "t.rnd_exp, t.eps_latest_rpt, t.div_ttm, t.parent_np_ttm, t.parent_np_static, t.rev_segment, "
        "t.othr_equity_inst                            , s.count, COUNT(t.symbol) OVER() AS countc      "
        "                   FROM fin_base t                         LEFT JOIN(                         "
        "SELECT SUBSTR(symbol, 1, 2) AS prefix, COUNT(*) AS count                         FROM fin_base "
        "                        GROUP BY SUBSTR(symbol, 1, 2)                         ) s              "
        "           ON SUBSTR(t.symbol, 1, 2) = s.prefix                         ORDER BY "
        "SUBSTR(t.symbol, 1, 2); ",
        nullptr, LoadFinBaseRow, false, nullptr},
    // Data id 21, "xrxd.db3". Every list, the dates included, lists a NULL as 0, so that the joined
    // lists stay the same length and value i of each belongs to the same event (ids 21 and 22).
    // group_concat writes a REAL with 15 significant digits, which is not the stored double (10/3
    // would read back as 3.33333333333333): each ratio stored as a REAL is written as the text
    // SQLite itself uses for a REAL that must read back exactly ("%!.20e", 21 digits), so the
    // record holds the double the file holds. Other values (integers, texts, NULL) pass as before.
    {21,
        "",
        " SELECT *, COUNT(*) OVER() AS symbolCount, SUM(st_count) OVER() AS rowCount FROM (             "
        "            SELECT symbol                                                                      "
        "       , group_concat(COALESCE(exec_date, '0')) AS exec_date                                  "
        "  , group_concat(COALESCE(type, '0')) AS type                                               , "
        "group_concat(CASE WHEN typeof(stock_div_ratio) = 'real' THEN printf('%!.20e', stock_div_ratio) "
        "ELSE COALESCE(stock_div_ratio, '0') END) AS stock_div_ratio, "
        "group_concat(CASE WHEN typeof(cash_div_ratio) = 'real' THEN printf('%!.20e', cash_div_ratio) "
        "ELSE COALESCE(cash_div_ratio, '0') END) AS cash_div_ratio, "
        "group_concat(CASE WHEN typeof(allot_ratio) = 'real' THEN printf('%!.20e', allot_ratio) "
        "ELSE COALESCE(allot_ratio, '0') END) AS allot_ratio, "
        "group_concat(COALESCE(allot_px, '0')) allot_px                                          , "
        "COUNT(*) AS st_count                                                                   FROM "
        "xrxd                                                                                 GROUP BY "
        "symbol                                                                           )",
        nullptr, LoadXrxdRow, false, nullptr},
    // Data id 22, "xrxd.db3".
    {22,
        "",
        " SELECT *, COUNT(*) OVER() AS symbolCount, SUM(st_count) OVER() AS rowCount FROM (             "
        "            SELECT symbol                                                                      "
        "     , group_concat(COALESCE(exec_date, '0')) AS exec_date                                  , "
        "group_concat(COALESCE(TYPE, '0')) AS type                                             , "
        "group_concat(COALESCE(float_shares, '0')) AS float_shares                             , "
        "group_concat(COALESCE(total_shares, '0')) AS total_shares                             , "
        "COUNT(*) AS st_count                                                                  FROM "
        "share_change                                                                       GROUP BY "
        "symbol                                                                         )",
        nullptr, LoadShareChangeRow, false, nullptr},
    // Data id 23, "latest_blocks.db3".
    {23,
        "",
        " SELECT group_idx,ref_type,symbol,                         COUNT(*) OVER(PARTITION BY "
        "group_idx) AS count, gi_cnt, COUNT(*) OVER() AS sum                         FROM               "
        "          cn_sec_ref, (SELECT COUNT(DISTINCT group_idx) AS gi_cnt FROM cn_sec_ref) AS T        "
        "                 ORDER BY                         group_idx; ",
        nullptr, LoadSecRefRow, false, nullptr},
    // Data id 24, "hist_blocks.db".
    {24,
        "",
        " SELECT                          CASE                              WHEN qmx_typ_i8 IN(1, 2, 3) "
        "THEN 1                              WHEN qmx_typ_i8 IN(4, 5) THEN 4                            "
        "  WHEN qmx_typ_i8 IN(6, 7, 8) THEN 6                              WHEN qmx_typ_i8 IN(9, 10, "
        "11) THEN 9                              ELSE NULL                         END AS type,         "
        "                symbol,                         change_date,                         "
        "qmx_typ_i8,                         new_blk_id_str,                         COUNT(*) OVER () "
        "AS total_count                         FROM                             sec_1to1_hist          "
        "               ORDER BY                         qmx_typ_i8,                         symbol,    "
        "                     change_date; ",
        nullptr, LoadSec1to1HistRow, false, nullptr},
    // Data id 25, "hist_blocks.db".
    {25,
        "SELECT COUNT(1) FROM index_in_out",
        " SELECT                              blk_id_str,                              symbol,          "
        "                    change_date,                              change_type,                     "
        "         COUNT(*) OVER(PARTITION BY blk_id_str) AS blk_id_count                         FROM   "
        "                           index_in_out                         ORDER BY                       "
        "       blk_id_str,                              symbol,                              "
        "change_date; ",
        CountIndexInOut, LoadIndexInOutRow, false, FinishIndexInOut},
    // Data id 26, "symbol_names.db3".
    {26,
        "",
        " SELECT                            exec_date, symbol, new_name, symbol_count,                  "
        "         COUNT(*) OVER(PARTITION BY symbol) AS st_count,                            COUNT(*) "
        "OVER() AS count, abbr                         FROM                            name_changes, "
        "(SELECT COUNT(DISTINCT symbol) AS symbol_count FROM name_changes) AS T                         "
        "ORDER BY                            symbol,                            exec_date; ",
        nullptr, LoadNameChangesRow, false, nullptr},
    // Data ids 29 to 33, the statement files: only a row flagged 1 is left out as deleted; any
    // other flag but 0 or NULL reaches the row callback, which counts the row as skipped.
    // Data id 29, "co_{8}_{8}.db3".
    {29,
        "SELECT COUNT(*) AS row_count FROM abh_core_finance_bs WHERE is_delete IS NOT 1;",
        "SELECT * FROM abh_core_finance_bs WHERE is_delete IS NOT 1 ORDER BY sec_code, rpt_period, ann_date, "
        "pairing_rpt;",
        nullptr, LoadFinanceCoreBSRow, true, nullptr},
    // Data id 30, "co_{8}_{8}.db3".
    {30,
        "SELECT COUNT(*) AS row_count FROM abh_core_finance_is_cf WHERE is_delete IS NOT 1;",
        "SELECT * FROM abh_core_finance_is_cf WHERE is_delete IS NOT 1 ORDER BY sec_code, rpt_period, ann_date, "
        "pairing_rpt;",
        nullptr, LoadFinanceCoreISCFRow, true, nullptr},
    // Data id 31, "pr_{8}_{8}.db3".
    {31,
        "SELECT COUNT(*) AS row_count FROM abh_pro_finance_bs WHERE is_delete IS NOT 1;",
        "SELECT * FROM abh_pro_finance_bs WHERE is_delete IS NOT 1 ORDER BY sec_code, rpt_period, ann_date, "
        "pairing_rpt;",
        nullptr, LoadFinanceProBSRow, true, nullptr},
    // Data id 32, "pr_{8}_{8}.db3".
    {32,
        "SELECT COUNT(*) AS row_count FROM abh_pro_finance_is WHERE is_delete IS NOT 1;",
        "SELECT * FROM abh_pro_finance_is WHERE is_delete IS NOT 1 ORDER BY sec_code, rpt_period, ann_date, "
        "pairing_rpt;",
        nullptr, LoadFinanceProISRow, true, nullptr},
    // Data id 33, "pr_{8}_{8}.db3".
    {33,
        "SELECT COUNT(*) AS row_count FROM abh_pro_finance_cf WHERE is_delete IS NOT 1;",
        "SELECT * FROM abh_pro_finance_cf WHERE is_delete IS NOT 1 ORDER BY sec_code, rpt_period, ann_date, "
        "pairing_rpt;",
        nullptr, LoadFinanceProCFRow, true, nullptr},
    // Data id 34, "etf.db3".
    {34,
        "",
        "select etf_code ,COUNT(*) OVER() AS count                        , date, fund_name, "
        "company_name, unit, div_cash ,cash_max_ratio                         ,creat_lim ,redeem_lim "
        ",iopv_flag ,cr_flag ,record_number ,net_creat_lim ,net_redeem_lim                        "
        ",creat_lim_user ,redeem_lim_user ,net_creat_lim_user ,net_redeem_lim_user                      "
        "  FROM ETF_Info ORDER BY etf_code; ",
        nullptr, LoadETFInfoRow, true, nullptr},
    // Data id 35, "etf.db3".
    {35,
        "",
        "select etf_code, COUNT(*) OVER() AS count                        ,date,sec_code ,weight "
        ",sub_flag ,pre_rate ,disc_rate ,creation_cash ,redem_cash                        FROM "
        "ETF_Constituent ORDER BY etf_code, date desc",
        nullptr, LoadETFConstituentRow, true, nullptr},
};

constexpr size_t kSqlTableCount = sizeof(kSqlTable) / sizeof(kSqlTable[0]);
static_assert(kSqlTableCount == 24);

}  // namespace

const SqlTableEntry* SqlTable(size_t* count) {
  if (count) *count = kSqlTableCount;
  return kSqlTable;
}

const SqlTableEntry* FindSqlEntry(int32_t dataId) {
  for (const auto& e : kSqlTable)
    if (e.dataId == dataId) return &e;
  return nullptr;
}
