// The five financial-statement row records and their column maps: every record is the common
// 64-byte header (jgid, sec_code, ann_date, rpt_period, pairing_rpt) followed by one double per
// statement item, in the order of the item lists below; the database columns carry the member
// names, so a row is set column by column through the map and the loader needs no fixed column
// order (added columns are ignored, missing ones stay 0).
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/loaders/corpact_rows.h"
#include "marketrule/loaders/row_columns.h"
#include "marketrule/loaders/sqlite_layer.h"

namespace {

// FinanceCoreBS: 47 doubles after the header (440 bytes).
const char* const kFinanceCoreBSItems[] = {
    "bs_cash", "bs_trading_assets", "bs_recv_notes", "bs_recv_acct", "bs_prepay", "bs_other_recv",
    "bs_inventory", "bs_due_1y_assets", "bs_other_cur_assets", "bs_total_cur_assets", "bs_lt_recv",
    "bs_lt_equity", "bs_fixed_assets", "bs_cip", "bs_eng_mat", "bs_intang_assets", "bs_goodwill",
    "bs_lt_defer_exp", "bs_defer_tax_assets", "bs_total_noncur_assets", "bs_total_assets", "bs_st_borrow",
    "bs_trading_liabs", "bs_pay_notes", "bs_pay_acct", "bs_adv_recv", "bs_pay_staff", "bs_pay_tax",
    "bs_other_pay", "bs_due_1y_liabs", "bs_other_cur_liabs", "bs_total_cur_liabs", "bs_lt_borrow",
    "bs_pay_bond", "bs_defer_tax_liabs", "bs_total_noncur_liabs", "bs_total_liabs", "bs_paid_cap",
    "bs_cap_reserve", "bs_surplus_reserve", "bs_retain_earn", "bs_total_equity", "bs_parent_equity",
    "bs_defer_income_cur", "bs_contract_liabs_cur", "bs_contract_assets_cur", "bs_dev_exp",
};
// The literals 47 and 440 in kTables repeat this count and its row size, 64 + 47 x 8, so a changed
// list needs all three changed together. The check also catches a lost comma, which would silently
// join two names into one.
static_assert(sizeof(kFinanceCoreBSItems) / sizeof(kFinanceCoreBSItems[0]) == 47);

// FinanceCoreISCF: 29 doubles after the header (296 bytes).
const char* const kFinanceCoreISCFItems[] = {
    "is_total_rev", "is_op_rev", "is_op_cost", "is_bus_tax", "is_sales_exp", "is_admin_exp", "is_fin_exp",
    "is_asset_imp_loss", "is_invest_inc", "is_op_profit", "is_non_op_inc", "is_non_op_exp", "is_total_profit",
    "is_inc_tax", "is_net_profit", "is_parent_net_profit", "is_basic_eps", "is_diluted_eps", "is_int_inc",
    "is_int_exp", "is_r_and_d_exp", "is_total_op_cost", "cf_op_net_cash", "cf_invest_net_cash",
    "cf_fin_net_cash", "cf_asset_impairment", "cf_dep_fix_assets", "cf_amort_intangible", "cf_amort_deferred",
};
// The position of a name fixes its offset in the record, so reordering names keeps this count but
// moves the members for every reader of the row.
static_assert(sizeof(kFinanceCoreISCFItems) / sizeof(kFinanceCoreISCFItems[0]) == 29);

// FinanceProBS: 71 doubles after the header (632 bytes).
const char* const kFinanceProBSItems[] = {
    "bs_recv_affil", "bs_recv_int", "bs_recv_div", "bs_consum_bio", "bs_afs_assets", "bs_htm_invest",
    "bs_invest_re", "bs_fixed_dispose", "bs_prod_bio", "bs_oil_gas", "bs_other_noncur_assets", "bs_pay_int",
    "bs_pay_div", "bs_pay_affil", "bs_lt_pay", "bs_spec_pay", "bs_provision", "bs_other_noncur_liabs",
    "bs_less_treasury", "bs_minority", "bs_fx_trans_diff", "bs_nonoper_adj", "bs_total_liabs_equity",
    "bs_spec_reserve", "bs_gen_risk_reserve", "bs_other_ci", "bs_defer_income_noncur", "bs_settle_reserve",
    "bs_place_out", "bs_loan_adv_cur", "bs_deriv_assets", "bs_recv_premium", "bs_recv_reins",
    "bs_recv_reins_rsv", "bs_buy_resell_assets", "bs_assets_hfs", "bs_loan_adv_noncur", "bs_borrow_cb",
    "bs_deposit_interbank", "bs_place_in", "bs_deriv_liabs", "bs_sell_repo_assets", "bs_pay_fee_comm",
    "bs_pay_reins", "bs_insurance_rsv", "bs_agent_trade_sec", "bs_agent_uw_sec", "bs_liabs_hfs",
    "bs_provision_cur", "bs_pref_shares_noncur", "bs_perp_bond_noncur", "bs_lt_pay_staff",
    "bs_other_equity_instr", "bs_pref_shares_equity", "bs_perp_bond_equity", "bs_debt_invest_noncur",
    "bs_other_debt_invest", "bs_other_equity_invest", "bs_other_noncur_fin_assets", "bs_trading_liabs_cur",
    "bs_pay_notes_acct_cur", "bs_recv_notes_acct_cur", "bs_recv_finance", "bs_right_use_assets",
    "bs_lease_liabs", "bs_cur_assets_balance", "bs_noncur_assets_balance", "bs_cur_liabs_balance",
    "bs_noncur_liabs_balance", "bs_parent_equity_balance", "bs_total_equity_balance",
};
static_assert(sizeof(kFinanceProBSItems) / sizeof(kFinanceProBSItems[0]) == 71);

// FinanceProIS: 40 doubles after the header (384 bytes).
const char* const kFinanceProISItems[] = {
    "is_exp_exp", "is_fair_value_gain", "is_equity_inv_inc", "is_other_op_inc", "is_sub_inc",
    "is_noncur_asset_loss", "is_other_profit_items", "is_other_net_profit_items", "is_minority_net_profit",
    "is_forex_gain", "is_other_comprehensive", "is_total_comprehensive", "is_parent_comprehensive",
    "is_minority_comprehensive", "is_earned_prem", "is_fee_comm_inc", "is_fee_comm_exp", "is_policy_refund",
    "is_claims_exp", "is_ins_rsv_exp", "is_policy_dividend_exp", "is_reins_exp", "is_noncur_asset_gain",
    "is_other_income", "is_asset_disposal_inc", "is_ongoing_profit", "is_discontinued_profit",
    "is_credit_imp_loss", "is_hedging_net_profit", "is_int_exp_fin", "is_int_inc_fin",
    "is_credit_imp_loss_2019style", "is_asset_imp_loss_2019style", "is_total_rev_balance",
    "is_total_cost_balance", "is_other_income_balance", "is_net_profit_balance", "is_total_comp_balance",
    "is_op_profit_balance", "is_total_profit_balance",
};
static_assert(sizeof(kFinanceProISItems) / sizeof(kFinanceProISItems[0]) == 40);

// FinanceProCF: 86 doubles after the header (752 bytes).
const char* const kFinanceProCFItems[] = {
    "cf_cash_sales", "cf_tax_refund", "cf_op_cash_in", "cf_op_in_total", "cf_cash_paid_goods",
    "cf_cash_to_emps", "cf_tax_paid", "cf_op_cash_out", "cf_op_out_total", "cf_invest_recovery",
    "cf_invest_income", "cf_asset_disposal", "cf_sub_disposal", "cf_recv_other_invest", "cf_invest_in_total",
    "cf_asset_purchase", "cf_invest_payment", "cf_sub_acquisition", "cf_pay_other_invest",
    "cf_invest_out_total", "cf_invest_inflows", "cf_borrowing_in", "cf_fin_inflows", "cf_fin_in_total",
    "cf_debt_payment", "cf_div_interest", "cf_pay_other_fin", "cf_fin_out_total", "cf_exchange_rate",
    "cf_other_reasons", "cf_net_cash_increase", "cf_cash_begin", "cf_cash_end", "cf_net_profit",
    "cf_asset_disposal_loss", "cf_asset_scrap_loss", "cf_fair_value_loss", "cf_fin_expenses",
    "cf_invest_loss", "cf_def_tax_asset_decrease", "cf_def_tax_liab_increase", "cf_inventory_decrease",
    "cf_op_recv_decrease", "cf_op_pay_increase", "cf_other_adjustments", "cf_op_net_cash_two",
    "cf_debt_to_equity", "cf_convertible_bonds", "cf_lease_asset_in", "cf_cash_end_balance",
    "cf_cash_begin_balance", "cf_cash_equiv_end_balance", "cf_cash_equiv_begin_balance",
    "cf_other_reasons_two", "cf_net_cash_increase_two", "cf_pledged_loan_increase", "cf_bond_issue_cash",
    "cf_cust_deposit_increase", "cf_cb_loan_increase", "cf_other_finance_increase",
    "cf_insurance_premium_cash", "cf_reinsurance_cash_in", "cf_policyholder_deposit_increase",
    "cf_fair_value_disposal", "cf_fee_interest_cash", "cf_borrowed_funds_increase", "cf_repo_funds_increase",
    "cf_customer_loans_increase", "cf_central_bank_deposit_increase", "cf_insurance_claim_cash",
    "cf_fee_interest_cash_out", "cf_policy_dividends", "cf_sub_minority_invest", "cf_sub_minority_dividends",
    "cf_invest_property_depreciation", "cf_credit_impairment", "cf_op_in_balance", "cf_op_out_balance",
    "cf_invest_in_balance", "cf_invest_out_balance", "cf_fin_in_balance", "cf_fin_out_balance",
    "cf_op_cash_adjust", "cf_non_cash_invest_finance", "cf_cash_equiv_balance", "cf_lease_asset_depreciation",
};
static_assert(sizeof(kFinanceProCFItems) / sizeof(kFinanceProCFItems[0]) == 86);

// One entry per statement type, tying the item list to the record layout built from it and to the
// place where the rows are stored.
struct FinanceTableDef {
  const char* table;  // the database table of the statements
  const char* const* items;
  // Must equal the length of items: the map constructor reads exactly this many names.
  size_t itemCount;
  // Bytes requested for each new row. It must cover 64 + 8 x itemCount, or setting the last
  // columns would write past the record.
  size_t rowSize;
  uint32_t slot;
};

// Indexed by statement type minus 1, so type 3 uses entry 2. The order must match the cases of
// TableOf and the numbers passed by the five callbacks at the end.
const FinanceTableDef kTables[5] = {
    {"abh_core_finance_bs", kFinanceCoreBSItems, 47, 440, kSlotFinanceCoreBS},
    {"abh_core_finance_is_cf", kFinanceCoreISCFItems, 29, 296, kSlotFinanceCoreISCF},
    {"abh_pro_finance_bs", kFinanceProBSItems, 71, 632, kSlotFinanceProBS},
    {"abh_pro_finance_is", kFinanceProISItems, 40, 384, kSlotFinanceProIS},
    {"abh_pro_finance_cf", kFinanceProCFItems, 86, 752, kSlotFinanceProCF},
};

// The largest map holds 5 + 86 = 91 columns, so free slots always remain. Both probe loops rely on
// that: the insertion loop has no other end.
constexpr uint32_t kMapSlots = 1111;

// Multiply-by-33 hash reduced to a slot number. For the name "a", 5381 x 33 + 97 = 177670, and
// modulo 1111 that is slot 1021.
uint32_t NameHash(const char* name) {
  uint32_t h = 5381;
  // The cast through int8_t makes bytes above 127 count as negative whether or not plain char is
  // signed, and the unsigned arithmetic wraps without undefined behaviour.
  for (const char* p = name; *p; ++p) h = h * 33u + static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(*p)));
  return h % kMapSlots;
}

// Open-addressing map from column name to descriptor, one per statement type.
struct ColumnMap {
  // Owns the descriptors that slots points to. It must not grow once the slots are filled, and a
  // copied map would still point into the vector of its source.
  std::vector<FinanceColumn> columns;
  // Null marks a free slot, which is also what ends a search.
  const FinanceColumn* slots[kMapSlots] = {};

  // Works in two passes: all columns are appended first and only then indexed, since push_back can
  // move the vector and leave earlier slot pointers dangling.
  explicit ColumnMap(const FinanceTableDef& def) {
    // The five header members are packed without gaps: 0 + 20 = 20, 20 + 32 = 52, then three
    // 4-byte integers at 52, 56 and 60, which ends the header at 64.
    columns.push_back({"jgid", 0, kFinText, 20});
    columns.push_back({"sec_code", 20, kFinText, 32});
    columns.push_back({"ann_date", 52, kFinInt32, 4});
    columns.push_back({"rpt_period", 56, kFinInt32, 4});
    columns.push_back({"pairing_rpt", 60, kFinInt32, 4});
    // Item i lies at 64 + 8 x i. In the core balance sheet, bs_trading_assets (i = 1) is at 72 and
    // the last item (i = 46) is at 432, ending at 440.
    for (size_t i = 0; i < def.itemCount; ++i)
      columns.push_back({def.items[i], static_cast<uint32_t>(64 + 8 * i), kFinDouble, 8});
    // Iterates by reference because the address of the element itself is stored; a by-value loop
    // variable would leave every slot pointing at a dead local.
    for (const FinanceColumn& c : columns) {
      uint32_t s = NameHash(c.name);
      while (slots[s]) s = (s + 1) % kMapSlots;
      // A name whose slot is taken goes to the next free one, wrapping from 1110 to 0. Find must
      // step in the same way to reach it.
      slots[s] = &c;
    }
  }
  // Probes from the hashed slot until the name matches or a free slot proves it absent. The count
  // n also ends the search after one full round.
  const FinanceColumn* Find(const char* name) const {
    if (!name) return nullptr;
    for (uint32_t s = NameHash(name), n = 0; slots[s] && n < kMapSlots; s = (s + 1) % kMapSlots, ++n)
      if (std::strcmp(slots[s]->name, name) == 0) return slots[s];
    return nullptr;
  }
};

// The type must be 1 to 5 and is not checked here; FindFinanceColumn does that before calling.
const ColumnMap& MapOf(int32_t type) {
  // Built once per process, on first use, thread-safely.
  static const ColumnMap* maps[5] = {};
  static std::once_flag once;
  // Concurrent first callers wait here until all five maps are complete, so none can see a null
  // entry.
  std::call_once(once, [] {
    // The maps are never deleted, so descriptors returned by FindFinanceColumn stay valid until
    // the process ends.
    for (int i = 0; i < 5; ++i) maps[i] = new ColumnMap(kTables[i]);
  });
  return *maps[type - 1];
}

// Gives the instance's current table pointer, which may be null; the row loader then stops the
// statement.
PPtrTable* TableOf(CMRInstance& inst, int32_t type) {
  switch (type) {
    case 1: return inst.m_ppFinanceCoreBS;
    case 2: return inst.m_ppFinanceCoreISCF;
    case 3: return inst.m_ppFinanceProBS;
    case 4: return inst.m_ppFinanceProIS;
    case 5: return inst.m_ppFinanceProCF;
    default: return nullptr;
  }
}

// Shared body of the five callbacks. It rejects unusable and deleted rows first, then takes a
// record from the table of the type and fills it by column name.
int LoadFinanceRow(int32_t type, void* p, int argc, char** argv, char** names) {
  auto* ctx = static_cast<LoadRowContext*>(p);
  // Counted before any check, so rows includes the skipped and deleted ones.
  ++ctx->rows;
  CMRInstance* inst = ctx->instance;
  if (!inst) return -1;
  if (argc < 1 || !argv || !names) return 0;
  // The key is tested by position while everything else goes by name, so the statement must select
  // jgid as its first column.
  if (!argv[0] || !*argv[0]) {
    ++ctx->skipped;
    ctx->skipReason = "statement row without jgid";
    return 0;
  }
  // The statement leaves out the rows flagged 1 (deleted) only: any other flag but 0 or NULL (a
  // BLOB, a text, another number) makes the row one that cannot be read, counted, not one deleted.
  MrRowReader reader(ctx, kTables[type - 1].table, argc, argv, names);
  // A negative index means the statement has no such column; the row is then loaded without a
  // deletion check.
  const int flag = reader.Index("is_delete");
  if (flag >= 0) {
    const int64_t deleted = reader.Int(flag, 0, 1);
    if (!reader.ok()) {
      const int code = reader.Index("sec_code"), period = reader.Index("rpt_period");
      // Builds the text that identifies the skipped row, with "?" for a column that is missing or
      // NULL: code "X" without a period gives "X ?".
      std::string key = code >= 0 && argv[code] ? argv[code] : "?";
      key += ' ';
      key += period >= 0 && argv[period] ? argv[period] : "?";
      return reader.Skip(key.c_str());
    }
    // Returns before a record is taken, so a deleted row uses no room in the table and is not
    // added to skipped here.
    if (deleted == 1) return 0;
  }
  PPtrTable* t = TableOf(*inst, type);
  if (!t) return StopRows(ctx, "no finance table", 1);
  uint8_t* row = NewItem(t, kTables[type - 1].rowSize);
  if (!row) return StopRows(ctx, "the finance table is full", 1);
  // Names outside the map, is_delete among them, give 404, which is ignored on purpose. A double
  // column that is present but NULL becomes NaN, unlike one the statement lacks. If a name occurs
  // twice, the later number wins.
  for (int i = 0; i < argc; ++i)
    if (names[i]) SetFinanceRowColumn(type, row, names[i], argv[i]);
  return 0;
}

}  // namespace

size_t FinanceRowSize(int32_t type) { return type >= 1 && type <= 5 ? kTables[type - 1].rowSize : 0; }
// The range test keeps the index inside kTables; the 0 for other types lies outside the finance
// slots 6 to 10.
uint32_t FinanceDataSlot(int32_t type) { return type >= 1 && type <= 5 ? kTables[type - 1].slot : 0; }

// The range test must come before MapOf, which indexes its array with type - 1.
const FinanceColumn* FindFinanceColumn(int32_t type, const char* name) {
  if (type < 1 || type > 5) return nullptr;
  return MapOf(type).Find(name);
}

// Here size matters for text only; numbers write 4 or 8 bytes by type, so the member must have
// that room.
void SetFinanceColumn(void* member, int32_t type, uint32_t size, const char* text) {
  if (!member) return;
  bool empty = !text || !*text;
  switch (type) {
    case kFinInt32: {
      int32_t v = empty ? 0 : MrAtoi(text);
      // Copied bytewise because member is an untyped address inside a raw row; this needs neither
      // alignment nor a typed object there.
      std::memcpy(member, &v, sizeof(v));
      break;
    }
    case kFinFloat: {
      float v = empty ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(MrParseDouble(text));
      std::memcpy(member, &v, sizeof(v));
      break;
    }
    case kFinDouble: {
      // NaN keeps "no value reported" apart from a real zero. Text without digits is not empty and
      // yields 0.
      double v = empty ? std::numeric_limits<double>::quiet_NaN() : MrParseDouble(text);
      std::memcpy(member, &v, sizeof(v));
      break;
    }
    case kFinText:
      // Empty text leaves the member as it was, whereas the numeric cases overwrite it.
      if (!empty && size > 0) MrCopyText(static_cast<char*>(member), size, text);
      break;
    default:
      break;
  }
}

// A null row also gives 404, so the code alone does not prove that the column name is unknown.
int32_t SetFinanceRowColumn(int32_t type, void* row, const char* column, const char* text) {
  const FinanceColumn* c = FindFinanceColumn(type, column);
  if (!c || !row) return 404;
  SetFinanceColumn(static_cast<uint8_t*>(row) + c->offset, c->type, c->size, text);
  return 0;
}

// The callback signature has no parameter for the statement type, so each of these five wrappers
// fixes it; the number must match the kTables entry.
int LoadFinanceCoreBSRow(void* ctx, int argc, char** argv, char** names) { return LoadFinanceRow(1, ctx, argc, argv, names); }
int LoadFinanceCoreISCFRow(void* ctx, int argc, char** argv, char** names) { return LoadFinanceRow(2, ctx, argc, argv, names); }
int LoadFinanceProBSRow(void* ctx, int argc, char** argv, char** names) { return LoadFinanceRow(3, ctx, argc, argv, names); }
int LoadFinanceProISRow(void* ctx, int argc, char** argv, char** names) { return LoadFinanceRow(4, ctx, argc, argv, names); }
int LoadFinanceProCFRow(void* ctx, int argc, char** argv, char** names) { return LoadFinanceRow(5, ctx, argc, argv, names); }
