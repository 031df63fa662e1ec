// Every indicator name of the five categories over a scripted handle whose answers depend on the
// report, period and offset asked for, so that a wrong item, variant, period or offset changes the
// value. The expected values are the formulas of each indicator written out again here over the
// scripted numbers (with the formula decisions recorded in src/finance/README.md).
//
// Scripted statements: item number k (its place in kItems) of answer slot s is (k + 1) * (s + 2)
// + s. The slots: the latest annual report at the query date and a year before; the trailing
// twelve months of the nearest period, of the quarter before and of the same quarter a year
// before; the latest filing of the nearest period. Query dates: 2024-06-03 (nearest period
// 2024-03) and 2024-12-15 (nearest period 2024-09). Security "ZERO" answers 0 for every item,
// "NANS" NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "FakeMrHandle.h"
#include "finance/Dispatchers.h"
#include "finance/IndicatorFunctions.h"
#include "marketrule/IMrHandle.h"

namespace {

using namespace tl::fin;

// Marks a missing number as well as a ratio that has no value. NaN compares unequal to itself, so
// the checks below go through std::isnan and not through ==.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The place in this list sets the number an item gets, in ItemValue and again in fixture::Raw,
// whose numbers must agree with the generated statements. Inserting, removing or moving a name
// shifts the values of the items after it, so the generator has to follow the same order. A name
// missing here fails the test when ItemValue is asked for it.
const std::vector<std::string> kItems = {
    "bs_adv_recv",         "bs_cap_reserve",       "bs_cash",             "bs_cip",
    "bs_defer_income_cur", "bs_dev_exp",           "bs_eng_mat",          "bs_fixed_assets",
    "bs_goodwill",         "bs_intang_assets",     "bs_inventory",        "bs_lt_borrow",
    "bs_other_cur_liabs",  "bs_other_pay",         "bs_other_recv",       "bs_parent_equity",
    "bs_pay_acct",         "bs_pay_bond",          "bs_pay_staff",        "bs_pay_tax",
    "bs_prepay",           "bs_recv_acct",         "bs_recv_notes",       "bs_retain_earn",
    "bs_surplus_reserve",  "bs_total_assets",      "bs_total_cur_assets", "bs_total_cur_liabs",
    "bs_total_equity",     "bs_total_liabs",       "bs_total_noncur_assets", "bs_trading_assets",
    "bs_total_noncur_liabs", "bs_due_1y_liabs",    "bs_pay_notes",        "bs_st_borrow",
    "cf_amort_deferred",   "cf_amort_intangible",  "cf_dep_fix_assets",   "cf_asset_impairment",
    "cf_op_net_cash",      "cf_invest_net_cash",   "cf_fin_net_cash",     "is_basic_eps",
    "is_bus_tax",          "is_diluted_eps",       "is_fin_exp",          "is_inc_tax",
    "is_int_exp",          "is_int_inc",           "is_net_profit",       "is_non_op_exp",
    "is_non_op_inc",       "is_op_cost",           "is_op_profit",        "is_op_rev",
    "is_parent_net_profit", "is_total_op_cost",    "is_total_profit",     "is_total_rev"};

// Answer slots.
enum Slot { kAnnual, kAnnualYearBefore, kTtm, kTtmQuarterBefore, kTtmYearBefore, kFiling, kSlots };

// The exact dates matter: the scripted handle accepts annual requests only at these two days and
// at the same days one year earlier (date - 10000, so 20230603 and 20231215), and derived requests
// only at the two days themselves.
constexpr int32_t kMidYear = 20240603;
constexpr int32_t kDecember = 20241215;

// The slot (of the mid-year date, or the December date) each request selects.
struct DateSlots {
  int32_t date;
  int32_t period;  // nearest period at date
  int base;        // slot numbers of this date start here (0 mid-year, kSlots December)
};
// The mid-year date owns slots 0 to 5 and the December date slots 6 to 11. A dispatcher that mixes
// up the dates therefore reads other numbers and not by chance the right ones.
const DateSlots kDates[] = {{kMidYear, 202403, 0}, {kDecember, 202409, kSlots}};

// Worked numbers for bs_cash, the third item: slot 0 gives 3 * 2 + 0 = 6, slot 1 gives 3 * 3 + 1 =
// 10, slot 6 gives 3 * 8 + 6 = 30. The added slot number matters: without it the quotient of two
// items would be the same in every slot, and the growth between two slots the same for every item,
// so a wrong slot or item could pass.
double ItemValue(int slot, const std::string& item) {
  for (size_t k = 0; k < kItems.size(); ++k)
    if (kItems[k] == item) return static_cast<double>(k + 1) * (slot + 2) + slot;
  // The test is marked as failed but runs on, and the large negative number returned keeps the
  // mistake visible in the compared value too.
  ADD_FAILURE() << "unknown item " << item;
  return -1e9;
}

// Answers the statement queries from the script and records every item asked per slot.
class ScriptedHandle : public FakeMrHandle {
 public:
  // Steps by date: 20240603 lies between the two thresholds and gives 202403, 20241215 gives
  // 202409, and earlier dates give 202303. The first two must match the period column of kDates,
  // because the derived requests are checked against that column.
  int32_t GetRptPeriodNearest(MRERRINF*, const char*, size_t, int32_t date) override {
    ++calls;
    return date >= 20241029 ? 202409 : date >= 20240429 ? 202403 : 202303;
  }
  // Splits the comma-separated name list, answers into out in the order of the names, and notes
  // each name under the slot its date selects. A date that belongs to no slot fails the test and
  // sets the error code, leaving out unwritten.
  void GetRptDataNearest(MRERRINF* err, RptNearestReq* req, size_t) override {
    ++calls;
    const std::string code(req->code);
    const int32_t date = req->date;
    const int32_t month = req->month;
    EXPECT_EQ(month, 12);
    int slot = -1;
    for (const DateSlots& d : kDates) {
      if (date == d.date) slot = d.base + kAnnual;
      // Dates are plain yyyymmdd numbers, so subtracting 10000 goes back one year: 20240603
      // becomes 20230603. The four accepted dates are distinct, so at most one assignment takes
      // effect.
      if (date == d.date - 10000) slot = d.base + kAnnualYearBefore;
    }
    if (slot < 0) {
      ADD_FAILURE() << "annual report asked at " << date;
      err->code = -1;
      return;
    }
    const std::string names = req->names;
    double* out = req->out;
    size_t i = 0, start = 0;
    // The bound is <= so that the last name, which has no comma after it, is still handled. For
    // a,b the names are cut at 0 and 2, then start becomes 4, beyond the size 3, and the loop ends
    // with i = 2. An empty name, as after a trailing comma, reaches ItemValue and fails there.
    while (start <= names.size()) {
      size_t end = names.find(',', start);
      if (end == std::string::npos) end = names.size();
      const std::string item = names.substr(start, end - start);
      asked[slot].push_back(item);
      out[i++] = Value(code, slot, item);
      start = end + 1;
    }
    // The number of names in the text and the caller's count are passed separately, so they are
    // compared here; a mismatch would mean that the caller reads a different number of values than
    // were written.
    EXPECT_EQ(static_cast<int32_t>(i), req->outCount);
  }
  // Each requested item carries its own period and derivation, so one request may touch several
  // slots. Derivation 3 selects the trailing twelve months and 2 the filing itself. The first item
  // that fits no slot ends the request with an error code and a result of 0; otherwise the result
  // is the number of items answered.
  int32_t GetRptDataDerived(MRERRINF* err, RptDerivedReq* req, size_t) override {
    ++calls;
    const std::string code(req->code);
    const int32_t date = req->date;
    double* out = req->out;
    for (int32_t i = 0; i < req->itemCount; ++i) {
      RptDerivedItem item;
      std::memcpy(&item, req->items + i, sizeof(item));
      int slot = -1;
      for (const DateSlots& d : kDates) {
        if (date != d.date) continue;
        const int32_t p = d.period;
        // The quarter before a first quarter lies in the previous year: 202403 gives (2024 - 1) *
        // 100 + 12 = 202312. Otherwise three months are subtracted: 202409 gives 202406.
        const int32_t quarterBefore = p % 100 == 3 ? (p / 100 - 1) * 100 + 12 : p - 3;
        if (item.derivation == 3 && item.period == p) slot = d.base + kTtm;
        if (item.derivation == 3 && item.period == quarterBefore) slot = d.base + kTtmQuarterBefore;
        // The period is yyyymm, so subtracting 100 goes back one year: 202403 becomes 202303. It
        // differs from both the period and the quarter before it, hence the conditions for
        // derivation 3 cannot overlap.
        if (item.derivation == 3 && item.period == p - 100) slot = d.base + kTtmYearBefore;
        if (item.derivation == 2 && item.period == p) slot = d.base + kFiling;
      }
      if (slot < 0) {
        ADD_FAILURE() << "derived " << item.derivation << " of " << item.period << " asked at " << date;
        err->code = -1;
        return 0;
      }
      asked[slot].push_back(item.name);
      out[i] = Value(code, slot, item.name);
    }
    return req->itemCount;
  }
  ShareChange* GetShareChangeBySec(MRERRINF*, const char*, size_t, int32_t* count, size_t, size_t* stride) override {
    *count = static_cast<int32_t>(shares.size());
    *stride = sizeof(ShareChange);
    // The pointer goes into the handle's own vector, so that vector must not be changed while a
    // caller still uses the records. The stride tells the caller how far apart the records lie.
    return shares.data();
  }
  XrxdRecord* GetXrxdBySec(MRERRINF*, const char*, size_t, int32_t* count, size_t, size_t* stride) override {
    *count = static_cast<int32_t>(dividends.size());
    *stride = sizeof(XrxdRecord);
    return dividends.data();
  }

  // Static, so that the expected side (In::Read) and the handle's answers come from the same
  // function. The special codes replace the number only after the name has been checked.
  static double Value(const std::string& code, int slot, const std::string& item) {
    const double v = ItemValue(slot, item);  // checks the name in every case
    if (code == "ZERO") return 0.0;
    if (code == "NANS") return kNaN;
    return v;
  }

  // Counts the three statement queries only. The look-ups of share changes and dividends leave it
  // alone, so a test that expects 0 here says nothing about those two.
  int calls = 0;
  // Slot number to the item names in the order they were asked, running on across several requests
  // and keeping repeats. The tests of request order and of cache sharing both depend on this.
  std::map<int, std::vector<std::string>> asked;
  std::vector<ShareChange> shares;
  std::vector<XrxdRecord> dividends;
};

// The record is zeroed first, so the fields not set here are 0. Note the argument order: float
// shares come before total shares, as in Change(20231101, 400, 1000).
ShareChange Change(uint32_t date, int64_t floatShares, int64_t total) {
  ShareChange r;
  std::memset(&r, 0, sizeof(r));
  r.exec_date = date;
  r.float_shares = floatShares;
  r.total_shares = total;
  return r;
}

// The cash amount is per 10 shares: 5.0 stands for 0.5 a share, the dividend that In holds.
XrxdRecord Dividend(uint32_t date, double cash) {
  XrxdRecord r;
  std::memset(&r, 0, sizeof(r));
  r.exec_date = date;
  r.type = 1;
  r.cash_div_ratio = cash;
  return r;
}

// Share changes of 2022-03-01, 2023-06-01 and 2023-11-01: at both query dates the last one is
// selected, and the count of a year before the selected record's year is 2022's (800).
const std::vector<ShareChange> kShares = {Change(20220301, 300, 800), Change(20230601, 350, 900),
                                          Change(20231101, 400, 1000)};

// What the expected formulas read: the numbers of one variant at one date.
struct In {
  std::string code = "FX";
  // The default slots serve only tests that never evaluate a formula. InputsOf sets both slots
  // before an expected value is computed.
  int cur = kAnnual;    // slot of the current values
  int early = -1;       // slot of the earlier values (-1: the row has none)
  int64_t total = 1000;
  int64_t flt = 400;
  int64_t previous = 800;  // share count of the year before the selected change
  // The price, volume and dividend defaults must equal what the stub bar readers and the dividend
  // records of the tests below deliver, since the expected values are computed from them: close
  // 12.5, volume 5000, and 5.0 per 10 shares.
  double price = 12.5;
  double volume = 5000;
  float dividend = 0.5f;
  // When set, it replaces the scripted numbers, so the same formulas can be evaluated over the
  // generated statements. It receives the slot as stored in cur or early.
  std::function<double(int slot, const char* item)> source;  // empty: the scripted handle's numbers
  double operator()(const char* item) const { return Read(cur, item); }
  double e(const char* item) const { return Read(early, item); }
  // A missing number counts as 0 in the formulas, whichever source it comes from. NANS is
  // therefore expected to give the same results as ZERO: sums become 0, and quotients through Q
  // become NaN because their denominator is 0.
  double Read(int slot, const char* item) const {
    const double v = source ? source(slot, item) : ScriptedHandle::Value(code, slot, item);
    return std::isnan(v) ? 0.0 : v;
  }
};

// A zero denominator gives NaN and not infinity, whatever the numerator is. The helpers built on
// it pass that NaN on through their arithmetic.
double Q(double a, double b) { return b == 0.0 ? kNaN : a / b; }
double PS(double v, int64_t n) { return n == 0 ? kNaN : v / static_cast<double>(n); }
// Turns a turnover rate into days of a 360-day year. A NaN rate has no days, and a rate of 0 gives
// NaN too, where a plain division would give infinity.
double Days(double rate) { return std::isnan(rate) || rate == 0.0 ? kNaN : 360.0 / rate; }
// Growth from the earlier to the current value. For is_total_rev, item 60, at the mid-year annual
// slots: 120 / 181 - 1 = -0.337. An earlier value of 0 gives NaN.
double G(const In& x, const char* item) { return Q(x(item), x.e(item)) - 1.0; }
// At slot 0 this is 118 + 98 - 100 = 116. Interest income is taken off again, so only the net
// interest is added back to the profit.
double Ebit(const In& x) { return x("is_total_profit") + x("is_int_exp") - x("is_int_inc"); }
double Ebitda(const In& x) {
  return x("cf_dep_fix_assets") + Ebit(x) + x("cf_amort_intangible") + x("cf_amort_deferred");
}
// The sum of seven items. At slot 0 their places add up to 89, which gives 178. Ibd subtracts this
// sum from the total liabilities, so a change here also moves the rows built on Ibd.
double NibCur(const In& x) {
  return x("bs_pay_acct") + x("bs_adv_recv") + x("bs_pay_staff") + x("bs_pay_tax") + x("bs_other_pay") +
         x("bs_defer_income_cur") + x("bs_other_cur_liabs");
}
double NibNonCur(const In& x) { return x("bs_total_noncur_liabs") - x("bs_lt_borrow") - x("bs_pay_bond"); }
// What is left of the total liabilities after both non-interest-bearing parts. At slot 0: 60 - 178
// - 6 = -124. The scripted numbers do not form a balanced statement, so negative debt is normal
// here and checks only the arithmetic.
double Ibd(const In& x) { return x("bs_total_liabs") - NibCur(x) - NibNonCur(x); }
// Average assets over average equity; the halves of the two averages cancel, so plain sums are
// enough. At slots 0 and 1: (52 + 79) / (58 + 88) = 131 / 146 = 0.897. The earlier slot must be
// set.
double Aem(const In& x) {
  return Q(x("bs_total_assets") + x.e("bs_total_assets"), x("bs_total_equity") + x.e("bs_total_equity"));
}
// Takes the slot as an argument because the cash flow formulas need the change between two
// periods. Notes payable and debt due within a year are added back to what the current liabilities
// took off. Slot 0: 54 - 6 - 56 + 70 + 68 = 130; slot 1: 196.
double Wc(const In& x, int slot) {
  return x.Read(slot, "bs_total_cur_assets") - x.Read(slot, "bs_cash") - x.Read(slot, "bs_total_cur_liabs") +
         x.Read(slot, "bs_pay_notes") + x.Read(slot, "bs_due_1y_liabs");
}
double Borrow(const In& x, int slot) {
  return x.Read(slot, "bs_lt_borrow") + x.Read(slot, "bs_st_borrow") + x.Read(slot, "bs_pay_bond");
}
double CashEarnings(const In& x) {
  return x("is_parent_net_profit") + x("cf_asset_impairment") + x("cf_dep_fix_assets") + x("cf_amort_intangible") +
         x("cf_amort_deferred");
}
// The increase of the fixed assets plus the depreciation that had reduced them in between. At
// slots 0 and 1: 16 - 25 + 78 = 69.
double Capex(const In& x) { return x("bs_fixed_assets") - x.e("bs_fixed_assets") + x("cf_dep_fix_assets"); }
double Fcff(const In& x) {
  // The tax rate implied by the statement. With a profit of 0 the rate is 0 and not NaN, so the
  // result stays a number: the all-zero security is expected to give 0 for fcff.
  const double t = x("is_total_profit") != 0.0 ? x("is_inc_tax") / x("is_total_profit") : 0.0;
  // At slots 0 and 1: the net interest after tax is (98 - 100) * (1 - 96 / 118) = -0.373, cash
  // earnings are 422, capital expenditure is 69 and working capital changes by 130 - 196 = -66.
  // The result is -0.373 + 422 - 69 + 66 = 418.627.
  return (x("is_int_exp") - x("is_int_inc")) * (1 - t) + CashEarnings(x) - Capex(x) - (Wc(x, x.cur) - Wc(x, x.early));
}
double Fcfe(const In& x) {
  // Differs from Fcff in leaving out the interest term and adding the change in borrowing. At
  // slots 0 and 1: 422 - 69 + 66 + (132 - 201) = 350.
  return CashEarnings(x) - Capex(x) - (Wc(x, x.cur) - Wc(x, x.early)) + (Borrow(x, x.cur) - Borrow(x, x.early));
}
double Mv(const In& x) { return static_cast<double>(x.total) * x.price; }
double Rcv(const In& x) { return Days(Q(x("is_op_rev"), x("bs_recv_acct"))); }
double Inv(const In& x) { return Days(Q(x("is_op_cost"), x("bs_inventory"))); }
// The quotient is formed the other way round than in Days, and this matters at zero: payables of 0
// give 0 days here but NaN in account_payable_turnover_days. A cost of 0 gives NaN in both.
double App(const In& x) { return Q(x("bs_pay_acct"), x("is_op_cost")) * 360; }

using Expect = std::function<double(const In&)>;

// A base indicator: its variants and whether it reads an earlier period.
struct Base {
  const char* name;
  Expect expect;
  bool earlier = false;
  // Together with lf this decides how many names a row yields in AllNames: one annual name always,
  // and one more for each flag that is set. The name counts asserted further down depend on these
  // flags.
  bool ttm = true;   // has a "_ttm" name
  bool lf = false;   // has a "_lf" name (valuation)
  // For a row whose annual name does not follow the pattern. The text is taken over whole, as in
  // ev_no_cash_to_ebit_lry, and must match the dispatcher's spelling exactly.
  const char* lyr = nullptr;  // the annual name when it is not name + "_lyr"
};

// The 38 rows all keep the default flags apart from the earlier-period one, so each gives an
// annual and a trailing name, 76 in total. The per-share rows divide by the total shares and are
// NaN when that count is 0.
const std::vector<Base> kAsset = {
    {"non_interest_bearing_current_debt", NibCur},
    {"non_interest_bearing_non_current_debt", NibNonCur},
    {"interest_bearing_debt", Ibd},
    {"capital_reserve_per_share", [](const In& x) { return PS(x("bs_cap_reserve"), x.total); }},
    {"earned_reserve_per_share", [](const In& x) { return PS(x("bs_surplus_reserve"), x.total); }},
    {"undistributed_profit_per_share", [](const In& x) { return PS(x("bs_retain_earn"), x.total); }},
    {"retained_earnings", [](const In& x) { return x("bs_surplus_reserve") + x("bs_retain_earn"); }},
    {"debt_to_asset_ratio", [](const In& x) { return Q(x("bs_total_liabs"), x("bs_total_assets")); }},
    {"equity_multiplier", [](const In& x) { return Q(x("bs_total_assets"), x("bs_total_equity")); }},
    {"capital_to_equity_ratio",
     [](const In& x) {
       // The factor 2 turns the sum of the two equities into their average. At slots 0 and 1: 2 *
       // (52 - 54) / (58 + 88) = -0.027.
       return Q(2 * (x("bs_total_assets") - x("bs_total_cur_assets")), x("bs_total_equity") + x.e("bs_total_equity"));
     },
     true},
    {"non_current_asset_to_total_asset", [](const In& x) { return Q(x("bs_total_noncur_assets"), x("bs_total_assets")); }},
    {"invested_capital", [](const In& x) { return x("bs_parent_equity") + Ibd(x); }},
    {"interest_bearing_debt_to_capital", [](const In& x) { return Q(Ibd(x), x("bs_parent_equity") + Ibd(x)); }},
    {"current_debt_to_total_debt", [](const In& x) { return Q(x("bs_total_cur_liabs"), x("bs_total_liabs")); }},
    {"non_current_debt_to_total_debt", [](const In& x) { return Q(x("bs_total_noncur_liabs"), x("bs_total_liabs")); }},
    {"current_ratio", [](const In& x) { return Q(x("bs_total_cur_assets"), x("bs_total_cur_liabs")); }},
    {"quick_ratio",
     [](const In& x) {
       // Inventory and prepayments are taken off the current assets. At slot 0: (54 - 22 - 42) /
       // 56 = -0.179.
       return Q(x("bs_total_cur_assets") - x("bs_inventory") - x("bs_prepay"), x("bs_total_cur_liabs"));
     }},
    {"super_quick_ratio",
     [](const In& x) {
       // Built up from the liquid items and not by subtraction as in quick_ratio. At slot 0: (6 +
       // 64 + 46 + 44 + 30) / 56 = 190 / 56 = 3.393.
       return Q(x("bs_cash") + x("bs_trading_assets") + x("bs_recv_notes") + x("bs_recv_acct") + x("bs_other_recv"),
                x("bs_total_cur_liabs"));
     }},
    {"debt_to_equity_ratio", [](const In& x) { return Q(x("bs_total_liabs"), x("bs_parent_equity")); }},
    {"equity_to_debt_ratio", [](const In& x) { return Q(x("bs_parent_equity"), x("bs_total_liabs")); }},
    {"equity_to_interest_bearing_debt", [](const In& x) { return Q(x("bs_parent_equity"), Ibd(x)); }},
    {"net_debt", [](const In& x) { return Ibd(x) - x("bs_cash"); }},
    {"working_capital", [](const In& x) { return x("bs_total_cur_assets") - x("bs_total_cur_liabs"); }},
    {"net_working_capital", [](const In& x) { return x("bs_total_cur_assets") - x("bs_cash") - NibCur(x); }},
    {"long_term_debt_to_working_capital",
     [](const In& x) { return Q(x("bs_total_noncur_liabs"), x("bs_total_cur_assets") - x("bs_total_cur_liabs")); }},
    {"book_value_per_share", [](const In& x) { return PS(x("bs_parent_equity"), x.total); }},
    {"du_equity_multiplier", Aem, true},
    {"book_leverage", [](const In& x) { return Q(x("bs_total_cur_liabs"), x("bs_parent_equity")); }},
    {"market_leverage", [](const In& x) { return Q(x("bs_total_cur_liabs"), x("bs_total_cur_liabs") + Mv(x)); }},
    {"equity_ratio", [](const In& x) { return Q(x("bs_parent_equity"), x("bs_total_assets")); }},
    {"fixed_asset_ratio",
     [](const In& x) { return Q(x("bs_fixed_assets") + x("bs_eng_mat") + x("bs_cip"), x("bs_total_assets")); }},
    {"intangible_asset_ratio",
     [](const In& x) { return Q(x("bs_intang_assets") + x("bs_dev_exp") + x("bs_goodwill"), x("bs_total_assets")); }},
    {"equity_fixed_asset_ratio",
     [](const In& x) { return Q(x("bs_parent_equity"), x("bs_fixed_assets") + x("bs_eng_mat") + x("bs_cip")); }},
    {"tangible_asset_per_share",
     [](const In& x) { return PS(x("bs_total_assets") - x("bs_intang_assets") - x("bs_goodwill"), x.total); }},
    {"liabilities_per_share", [](const In& x) { return PS(x("bs_total_liabs"), x.total); }},
    {"depreciation_per_share",
     [](const In& x) {
       return PS(x("cf_dep_fix_assets") + x("cf_amort_intangible") + x("cf_amort_deferred"), x.total);
     }},
    {"cash_ratio", [](const In& x) { return Q(x("bs_cash"), x("bs_total_cur_liabs")); }},
    {"cash_equivalent_per_share", [](const In& x) { return PS(x("bs_cash"), x.total); }},
};

// Two of the 41 rows, weighted_common_stock and diluted_common_stock, have no trailing name, which
// leaves 2 * 41 - 2 = 80 names. Both divide the parent's net profit by a per-share figure to get
// back to a share count.
const std::vector<Base> kEfficiency = {
    {"diluted_earnings_per_share", [](const In& x) { return PS(x("is_parent_net_profit"), x.total); }},
    {"weighted_common_stock", [](const In& x) { return Q(x("is_parent_net_profit"), x("is_basic_eps")); }, false,
     false},
    {"diluted_common_stock", [](const In& x) { return Q(x("is_parent_net_profit"), x("is_diluted_eps")); }, false,
     false},
    {"operating_total_revenue_per_share", [](const In& x) { return PS(x("is_total_rev"), x.total); }},
    {"operating_revenue_per_share", [](const In& x) { return PS(x("is_op_rev"), x.total); }},
    {"ebit", Ebit},
    {"ebitda", Ebitda},
    {"ebit_per_share", [](const In& x) { return PS(Ebit(x), x.total); }},
    {"return_on_equity",
     [](const In& x) {
       // Unlike the quotients through Q, an average equity of 0 is expected to give 0.0 here and
       // not NaN; the all-zero and all-NaN securities reach this case. At slots 0 and 1: 114 /
       // ((32 + 49) * 0.5) = 2.815.
       const double sum = x("bs_parent_equity") + x.e("bs_parent_equity");
       return sum == 0 ? 0.0 : x("is_parent_net_profit") / (sum * 0.5);
     },
     true},
    {"return_on_equity_diluted", [](const In& x) { return Q(x("is_parent_net_profit"), x("bs_parent_equity")); }},
    {"return_on_asset", [](const In& x) { return Q(Ebit(x), x("bs_total_assets")); }},
    {"return_on_asset_net_profit", [](const In& x) { return Q(x("is_net_profit"), x("bs_total_assets")); }},
    {"return_on_invested_capital",
     [](const In& x) {
       // The denominator is total assets less those current liabilities that carry no interest:
       // the whole is subtracted, then notes, short-term borrowing and debt due within a year are
       // added back. At slot 0: (94 + 102) / (52 - 56 + 70 + 72 + 68) = 196 / 206 = 0.951.
       return Q(x("is_fin_exp") + x("is_net_profit"), x("bs_total_assets") - x("bs_total_cur_liabs") +
                                                          x("bs_pay_notes") + x("bs_st_borrow") + x("bs_due_1y_liabs"));
     }},
    {"net_profit_margin", [](const In& x) { return Q(x("is_net_profit"), x("is_op_rev")); }},
    {"gross_profit_margin", [](const In& x) { return Q(x("is_op_rev") - x("is_op_cost"), x("is_op_rev")); }},
    {"cost_to_sales", [](const In& x) { return Q(x("is_op_cost"), x("is_op_rev")); }},
    {"net_profit_to_revenue", [](const In& x) { return Q(x("is_net_profit"), x("is_total_rev")); }},
    {"profit_from_operation_to_revenue", [](const In& x) { return Q(x("is_op_profit"), x("is_total_rev")); }},
    {"ebit_to_revenue", [](const In& x) { return Q(Ebit(x), x("is_total_rev")); }},
    {"expense_to_revenue", [](const In& x) { return Q(x("is_total_op_cost"), x("is_total_rev")); }},
    {"operating_profit_to_profit_before_tax",
     [](const In& x) { return Q(x("is_total_rev") - x("is_total_op_cost"), x("is_total_profit")); }},
    {"non_operating_profit_to_profit_before_tax",
     [](const In& x) { return Q(x("is_non_op_inc") - x("is_non_op_exp"), x("is_total_profit")); }},
    {"income_tax_to_profit_before_tax", [](const In& x) { return Q(x("is_inc_tax"), x("is_total_profit")); }},
    {"ebitda_to_debt", [](const In& x) { return Q(Ebitda(x), x("bs_total_liabs")); }},
    {"account_payable_turnover_rate", [](const In& x) { return Q(x("is_op_cost"), x("bs_pay_acct")); }},
    {"account_payable_turnover_days", [](const In& x) { return Days(Q(x("is_op_cost"), x("bs_pay_acct"))); }},
    {"account_receivable_turnover_rate", [](const In& x) { return Q(x("is_op_rev"), x("bs_recv_acct")); }},
    {"account_receivable_turnover_days", Rcv},
    {"inventory_turnover", [](const In& x) { return Q(x("is_op_cost"), x("bs_inventory")); }},
    {"current_asset_turnover", [](const In& x) { return Q(x("is_op_rev"), x("bs_total_cur_assets")); }},
    {"fixed_asset_turnover", [](const In& x) { return Q(x("is_op_rev"), x("bs_fixed_assets")); }},
    {"total_asset_turnover", [](const In& x) { return Q(x("is_op_rev"), x("bs_total_assets")); }},
    {"du_profit_margin", [](const In& x) { return Q(x("is_net_profit"), x("is_total_profit")); }},
    {"du_return_on_equity",
     [](const In& x) {
       // The product of asset turnover, profit margin and average equity multiplier. At slots 0
       // and 1: 112 / 52 * 102 / 118 * 131 / 146 = 1.671. One factor without a value makes the
       // product NaN, so a zero equity gives NaN here but 0 in return_on_equity.
       return Q(x("is_op_rev"), x("bs_total_assets")) * Q(x("is_net_profit"), x("is_total_profit")) * Aem(x);
     },
     true},
    {"du_return_on_sales", [](const In& x) { return Q(Ebit(x), x("is_total_rev")); }},
    {"income_from_main_operations", [](const In& x) { return x("is_op_rev") - x("is_op_cost") - x("is_bus_tax"); }},
    {"time_interest_earned_ratio", [](const In& x) { return Q(Ebit(x), x("is_int_exp") - x("is_int_inc")); }},
    {"equity_turnover_ratio", [](const In& x) { return Q(x("is_op_rev"), x("bs_parent_equity")); }},
    {"operating_cycle", [](const In& x) { return Rcv(x) + Inv(x); }},
    {"average_payment_period", App},
    {"cash_conversion_cycle", [](const In& x) { return Rcv(x) + Inv(x) - App(x); }},
};

// The two per-share rows of free cash flow use different share counts: the company one divides by
// the float shares, 418.627 / 400 = 1.047, and the equity one by the total shares, 350 / 1000 =
// 0.35. Using one count for both would break one of them.
const std::vector<Base> kCashFlow = {
    {"cash_flow_per_share",
     [](const In& x) { return PS(x("cf_op_net_cash") + x("cf_invest_net_cash") + x("cf_fin_net_cash"), x.total); }},
    {"operating_cash_flow_per_share", [](const In& x) { return PS(x("cf_op_net_cash"), x.total); }},
    {"fcff", Fcff, true},
    {"fcfe", Fcfe, true},
    {"free_cash_flow_company_per_share", [](const In& x) { return PS(Fcff(x), x.flt); }, true},
    {"free_cash_flow_equity_per_share", [](const In& x) { return PS(Fcfe(x), x.total); }, true},
    {"ocf_to_debt", [](const In& x) { return Q(x("cf_op_net_cash"), x("bs_total_liabs")); }},
    {"surplus_cash_protection_multiples", [](const In& x) { return Q(x("cf_op_net_cash"), x("is_net_profit")); }},
    {"ocf_to_interest_bearing_debt", [](const In& x) { return Q(x("cf_op_net_cash"), Ibd(x)); }},
    {"ocf_to_current_ratio", [](const In& x) { return Q(x("cf_op_net_cash"), x("bs_total_cur_liabs")); }},
    {"ocf_to_net_debt", [](const In& x) { return Q(x("cf_op_net_cash"), Ibd(x) - x("bs_cash")); }},
    {"depreciation_and_amortization",
     [](const In& x) { return x("cf_dep_fix_assets") + x("cf_amort_intangible") + x("cf_amort_deferred"); }},
    {"cash_flow_ratio", [](const In& x) { return Q(Ebitda(x), x("is_int_exp")); }},
};

// Every row compares two periods. InputsOf pairs the trailing values with those of a year before,
// while in the other categories it pairs them with the quarter before.
const std::vector<Base> kGrowth = {
    {"inc_revenue", [](const In& x) { return G(x, "is_total_rev"); }, true},
    {"inc_return_on_equity",
     [](const In& x) {
       if (x("bs_total_equity") == 0 || x.e("bs_total_equity") == 0) return kNaN;
       // The growth of the return and not of its parts. At slots 0 and 1: (102 / 58) / (154 / 88)
       // - 1 = 0.0049. The test above gives NaN when either equity is 0.
       return (x("is_net_profit") / x("bs_total_equity")) / (x.e("is_net_profit") / x.e("bs_total_equity")) - 1;
     },
     true},
    {"inc_book_per_share",
     [](const In& x) {
       if (x.total == 0 || x.previous == 0) return kNaN;
       // Each equity is divided by the share count of its own time, so issuing shares lowers the
       // growth. At slots 0 and 1 with 1000 and 800 shares: (32 / 1000) / (49 / 800) - 1 = -0.478.
       return (x("bs_parent_equity") / x.total) / (x.e("bs_parent_equity") / x.previous) - 1;
     },
     true},
    {"operating_profit_growth_ratio", [](const In& x) { return G(x, "is_op_profit"); }, true},
    {"net_profit_growth_ratio", [](const In& x) { return G(x, "is_net_profit"); }, true},
    {"profit_growth_ratio", [](const In& x) { return G(x, "is_total_profit"); }, true},
    {"gross_profit_growth_ratio",
     [](const In& x) {
       // Uses the total operating cost, not the plain operating cost that gross_profit_margin
       // reads. At slots 0 and 1: (112 - 116) / (169 - 175) - 1 = -0.333.
       return Q(x("is_op_rev") - x("is_total_op_cost"), x.e("is_op_rev") - x.e("is_total_op_cost")) - 1;
     },
     true},
    {"operating_revenue_growth_ratio", [](const In& x) { return G(x, "is_op_rev"); }, true},
    {"net_asset_growth_ratio", [](const In& x) { return G(x, "bs_parent_equity"); }, true},
    {"total_asset_growth_ratio", [](const In& x) { return G(x, "bs_total_assets"); }, true},
    {"net_profit_parent_company_growth_ratio", [](const In& x) { return G(x, "is_parent_net_profit"); }, true},
    {"net_operate_cash_flow_growth_ratio", [](const In& x) { return G(x, "cf_op_net_cash"); }, true},
    {"net_investing_cash_flow_growth_ratio", [](const In& x) { return G(x, "cf_invest_net_cash"); }, true},
    {"net_financing_cash_flow_growth_ratio", [](const In& x) { return G(x, "cf_fin_net_cash"); }, true},
};

double CashFlows(const In& x) { return x("cf_op_net_cash") + x("cf_invest_net_cash") + x("cf_fin_net_cash"); }

// The 13 rows give 26 annual and trailing names, and four of them (pb_ratio, book_to_market_ratio,
// ev, ev_no_cash) one more for the latest filing. With the seven market items that makes 37.
// Market value is 1000 * 12.5 = 12500 for the usual inputs, so pe_ratio at slot 0 is 12500 / 114 =
// 109.65.
const std::vector<Base> kValuation = {
    {"pe_ratio", [](const In& x) { return Q(Mv(x), x("is_parent_net_profit")); }},
    {"ep_ratio", [](const In& x) { return Q(x("is_parent_net_profit"), Mv(x)); }},
    {"pcf_ratio_total", [](const In& x) { return Q(Mv(x), CashFlows(x)); }},
    {"pcf_ratio", [](const In& x) { return Q(Mv(x), x("cf_op_net_cash")); }},
    {"cfp_ratio", [](const In& x) { return Q(CashFlows(x), Mv(x)); }},
    {"pb_ratio", [](const In& x) { return Q(Mv(x), x("bs_parent_equity")); }, false, true, true},
    {"book_to_market_ratio", [](const In& x) { return Q(x("bs_parent_equity"), Mv(x)); }, false, true, true},
    {"ps_ratio", [](const In& x) { return Q(Mv(x), x("is_total_rev")); }},
    {"sp_ratio", [](const In& x) { return Q(x("is_total_rev"), Mv(x)); }},
    {"ev", [](const In& x) { return Mv(x) + x("bs_total_liabs"); }, false, true, true},
    {"ev_no_cash", [](const In& x) { return Mv(x) + (x("bs_total_liabs") - x("bs_cash")); }, false, true, true},
    {"ev_to_ebitda", [](const In& x) { return Q(Mv(x) + x("bs_total_liabs"), Ebitda(x)); }},
    {"ev_no_cash_to_ebit", [](const In& x) { return Q(Mv(x) + (x("bs_total_liabs") - x("bs_cash")), Ebit(x)); },
     false, true, false, "ev_no_cash_to_ebit_lry"},
};

// Market items of the valuation category: name -> value at the In's numbers.
const std::vector<std::pair<const char*, Expect>> kMarket = {
    {"total_shares", [](const In& x) { return static_cast<double>(x.total); }},
    {"total_shares_cir", [](const In& x) { return static_cast<double>(x.flt); }},
    {"market_cap", Mv},
    {"dy_ttm", [](const In& x) { return static_cast<double>(x.dividend) / x.price * 100; }},
    {"dy_lyr", [](const In& x) { return static_cast<double>(x.dividend) / x.price * 100; }},
    {"market_cap_cir", [](const In& x) { return static_cast<double>(x.flt) * x.price; }},
    {"turnover_ratio", [](const In& x) { return x.volume / static_cast<double>(x.flt) * 100; }},
};

// One name of the table: its category, full name and expected value at x.
struct NamedCase {
  Category category;
  std::string name;
  // May be empty where a test only calls the dispatcher and never evaluates the formula; calling
  // an empty std::function throws.
  Expect expect;
  int variant;  // 0 lyr, 1 ttm, 2 lf, 3 market item
  bool earlier;
};

// Expands the tables into full names: for every row the annual name, then the trailing and filing
// ones if flagged. The market items have no period suffix and are put before the other valuation
// names. The order is the same on every call, so tests can line up names and result columns by
// index.
std::vector<NamedCase> AllNames() {
  std::vector<NamedCase> out;
  const std::pair<Category, const std::vector<Base>*> cats[] = {{Category::Asset, &kAsset},
                                                                {Category::Efficiency, &kEfficiency},
                                                                {Category::CashFlow, &kCashFlow},
                                                                {Category::Growth, &kGrowth},
                                                                {Category::Valuation, &kValuation}};
  for (const auto& [cat, bases] : cats) {
    if (cat == Category::Valuation)
      for (const auto& [name, expect] : kMarket) out.push_back({cat, name, expect, 3, false});
    for (const Base& b : *bases) {
      out.push_back({cat, b.lyr ? b.lyr : std::string(b.name) + "_lyr", b.expect, 0, b.earlier});
      if (b.ttm) out.push_back({cat, std::string(b.name) + "_ttm", b.expect, 1, b.earlier});
      if (b.lf) out.push_back({cat, std::string(b.name) + "_lf", b.expect, 2, false});
    }
  }
  return out;
}

// The In of a case at a date's slots.
In InputsOf(const NamedCase& c, const DateSlots& d, std::string code, int64_t total, int64_t flt) {
  In x;
  x.code = std::move(code);
  x.total = total;
  x.flt = flt;
  const bool growth = c.category == Category::Growth;
  x.cur = d.base + (c.variant == 1 ? kTtm : c.variant == 2 ? kFiling : kAnnual);
  // Trailing rows look back a year for growth and a quarter otherwise: at mid-year inc_revenue_ttm
  // compares slots 2 and 4, fcff_ttm slots 2 and 3. Filing rows and market items also get the
  // annual slot of a year before, but their formulas do not read it.
  x.early = d.base + (c.variant == 1 ? (growth ? kTtmYearBefore : kTtmQuarterBefore) : kAnnualYearBefore);
  return x;
}

double DispatchCase(ScriptedHandle& h, const NamedCase& c, const In& x, int32_t date, IndicatorValueMap& a,
           IndicatorValueMap& b) {
  // The index of the selected share change, which must fit the counts in x. Index 2 is the record
  // of 2023-11-01 with 1000 shares, from which 2022's 800 can be found. Index 0 has no earlier
  // record, matching a case without share counts.
  const int32_t index = x.total == 0 ? 0 : 2;
  switch (c.category) {
    case Category::Asset:
      return AssetIndicatorDispatch(x.code, x.total, x.flt, x.price, c.name, date, a, b, &h);
    case Category::Efficiency:
      return EfficiencyIndicatorDispatch(x.code, x.total, c.name, date, a, b, &h);
    case Category::CashFlow:
      return CashFlowIndicatorDispatch(x.code, x.total, x.flt, c.name, date, a, b, &h);
    case Category::Growth:
      return GrowthIndicatorDispatch(x.code, x.total, x.flt, h.shares.data(), index, sizeof(ShareChange), c.name,
                                     date, a, b, &h);
    case Category::Valuation:
      return ValuationIndicatorDispatch(x.code, x.total, x.flt, x.price, x.dividend, x.volume, c.name, date, a, b,
                                        IndicatorValueMap{}, &h);
  }
  return 0.0;
}

// NaN needs its own branch because it never equals itself, and infinity because the difference of
// two infinities is NaN. Infinity does occur: turnover_ratio with 0 float shares is 5000 / 0.
// Other values may differ by 1e-12 relative to their size, but by no less than 1e-12: for 12500
// the limit is 1.25e-8.
void ExpectSame(double expected, double actual, const std::string& what) {
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << what << ": " << actual;
  } else if (std::isinf(expected)) {
    EXPECT_EQ(expected, actual) << what;
  } else {
    EXPECT_NEAR(expected, actual, 1e-12 * std::max(1.0, std::fabs(expected))) << what;
  }
}

// A new indicator changes the count of its category and the total. The set drops repeats, so a
// total of 247 also shows that no name occurs in two categories. The last comparison works both
// ways: a name known only to the table fails as well as one known only to the dispatchers.
TEST(IndicatorTable, HoldsTheCategoriesNames) {
  std::map<Category, int> count;
  std::set<std::string> names;
  for (const NamedCase& c : AllNames()) {
    ++count[c.category];
    names.insert(c.name);
  }
  EXPECT_EQ(count[Category::Asset], 76);
  EXPECT_EQ(count[Category::Efficiency], 80);
  EXPECT_EQ(count[Category::CashFlow], 26);
  EXPECT_EQ(count[Category::Growth], 28);
  EXPECT_EQ(count[Category::Valuation], 37);
  EXPECT_EQ(names.size(), 247u);
  // The dispatchers know exactly these names.
  std::set<std::string> known;
  for (Category cat : {Category::Asset, Category::Efficiency, Category::CashFlow, Category::Growth,
                       Category::Valuation})
    for (const std::string& name : KnownIndicatorNames(cat)) known.insert(name);
  EXPECT_EQ(known, names);
}

// Every name on fresh caches (so a request list that lacks an item shows), at both dates, for
// the scripted security with and without share counts, and for the all-zero and all-NaN ones.
TEST(IndicatorTable, EveryNameGivesItsFormulasValue) {
  struct Security {
    const char* code;
    int64_t total, flt;
  };
  // The second entry tests share counts of 0 with normal statements; the last two keep the shares
  // and remove the statement numbers. Over two dates and 247 names this makes 1976 evaluations.
  const Security securities[] = {{"FX", 1000, 400}, {"FX", 0, 0}, {"ZERO", 1000, 400}, {"NANS", 1000, 400}};
  for (const DateSlots& d : kDates) {
    for (const Security& s : securities) {
      for (const NamedCase& c : AllNames()) {
        ScriptedHandle h;
        h.shares = kShares;
        In x = InputsOf(c, d, s.code, s.total, s.flt);
        // Without shares the dispatcher is handed the oldest record, so there is no count of an
        // earlier year to compare with, and the expected growth per share is NaN.
        if (s.total == 0) x.previous = 0;
        IndicatorValueMap a, b;
        const double got = DispatchCase(h, c, x, d.date, a, b);
        ExpectSame(c.expect(x), got, c.name + " " + s.code + " " + std::to_string(s.total) + " at " +
                                         std::to_string(d.date));
        // Market items are computed from the arguments alone, so a statement query for one of them
        // would be a needless cost.
        if (c.variant == 3) {
          EXPECT_EQ(h.calls, 0) << c.name;
        }
      }
    }
  }
}

// Names no category knows: 0.0, no handle call.
TEST(IndicatorTable, UnknownNamesGiveZeroWithoutAsking) {
  // Names must match exactly: these differ by letter case, a trailing space, a missing suffix, or
  // a suffix the row does not have. The regularly spelled ev_no_cash_to_ebit_lyr belongs here too,
  // because only the _lry spelling is known.
  const std::pair<Category, const char*> cases[] = {
      {Category::Asset, "Current_Ratio_lyr"},
      {Category::Asset, "current_ratio_lyr "},
      {Category::Asset, "current_ratio"},
      {Category::Asset, "current_ratio_lf"},
      {Category::Efficiency, "weighted_common_stock_ttm"},
      {Category::Efficiency, "diluted_common_stock_ttm"},
      {Category::Efficiency, "EBIT_LYR"},
      {Category::CashFlow, "ocf_to_debt"},
      {Category::CashFlow, "fcff_lyr "},
      {Category::Growth, "inc_revenue"},
      {Category::Growth, "Inc_revenue_ttm"},
      {Category::Valuation, "ev_no_cash_to_ebit_lyr"},
      {Category::Valuation, "pe_ratio_lf"},
      {Category::Valuation, "Total_shares"},
      {Category::Valuation, "market_cap "},
      {Category::Valuation, ""},
  };
  for (const auto& [cat, name] : cases) {
    ScriptedHandle h;
    h.shares = kShares;
    NamedCase c{cat, name, nullptr, 0, false};
    In x;
    IndicatorValueMap a, b;
    EXPECT_EQ(DispatchCase(h, c, x, kMidYear, a, b), 0.0) << name;
    EXPECT_EQ(h.calls, 0) << name;
    // An unknown name must also leave no entry in either cache, where a later call with the same
    // maps could find it.
    EXPECT_TRUE(a.empty() && b.empty()) << name;
  }
}

// Request lists go out in table order, with the non-current liabilities total after the other
// items where a row reads it; "_ttm" of the DuPont return on equity has an order of its own.
TEST(IndicatorTable, RequestListsKeepTheirOrder) {
  struct Case {
    Category category;
    const char* name;
    int slot;
    std::vector<std::string> request;
  };
  // Some lists hold items the formula does not read, and they are still expected: operating_cycle
  // asks for bs_pay_acct, and ev_no_cash_to_ebit for the depreciation and amortization items.
  // Dropping them as unused would fail this test.
  const Case cases[] = {
      {Category::Asset, "non_interest_bearing_non_current_debt_lyr", kAnnual,
       {"bs_lt_borrow", "bs_pay_bond", "bs_total_cur_liabs", "bs_total_noncur_liabs"}},
      {Category::Asset, "non_current_debt_to_total_debt_ttm", kTtm,
       {"bs_total_cur_liabs", "bs_total_liabs", "bs_total_noncur_liabs"}},
      {Category::Asset, "long_term_debt_to_working_capital_lyr", kAnnual,
       {"bs_total_cur_assets", "bs_total_cur_liabs", "bs_total_noncur_liabs"}},
      {Category::Asset, "capital_to_equity_ratio_ttm", kTtmQuarterBefore, {"bs_total_equity"}},
      {Category::Efficiency, "operating_cycle_lyr", kAnnual,
       {"bs_inventory", "is_op_cost", "bs_pay_acct", "is_op_rev", "bs_recv_acct"}},
      {Category::Efficiency, "du_return_on_equity_lyr", kAnnual,
       {"is_op_rev", "bs_total_assets", "bs_total_equity", "is_net_profit", "is_total_profit"}},
      {Category::Efficiency, "du_return_on_equity_ttm", kTtm,
       {"bs_total_assets", "bs_total_equity", "is_net_profit", "is_total_profit", "is_op_rev"}},
      {Category::CashFlow, "ocf_to_net_debt_ttm", kTtm,
       {"cf_op_net_cash", "bs_cash", "bs_total_cur_liabs", "bs_total_liabs", "bs_pay_acct", "bs_adv_recv",
        "bs_pay_staff", "bs_pay_tax", "bs_other_pay", "bs_defer_income_cur", "bs_other_cur_liabs", "bs_lt_borrow",
        "bs_pay_bond", "bs_total_noncur_liabs"}},
      {Category::CashFlow, "fcfe_lyr", kAnnualYearBefore,
       {"bs_fixed_assets", "bs_total_cur_assets", "bs_cash", "bs_total_cur_liabs", "bs_pay_notes", "bs_due_1y_liabs",
        "bs_st_borrow", "bs_pay_bond", "bs_lt_borrow"}},
      {Category::Growth, "inc_return_on_equity_ttm", kTtmYearBefore, {"is_net_profit", "bs_total_equity"}},
      {Category::Valuation, "ev_no_cash_to_ebit_lry", kAnnual,
       {"bs_total_liabs", "bs_cash", "is_total_profit", "is_int_exp", "is_int_inc", "cf_dep_fix_assets",
        "cf_amort_intangible", "cf_amort_deferred"}},
      {Category::Valuation, "ev_no_cash_lf", kFiling, {"bs_total_liabs", "bs_cash"}},
  };
  for (const Case& c : cases) {
    ScriptedHandle h;
    h.shares = kShares;
    NamedCase named{c.category, c.name, nullptr, 0, false};
    In x;
    IndicatorValueMap a, b;
    DispatchCase(h, named, x, kMidYear, a, b);
    // Compares the whole list for the slot, so an extra, missing or repeated item fails as well as
    // a changed order. A slot never asked reads as an empty list and fails too.
    EXPECT_EQ(h.asked[c.slot], c.request) << c.name;
  }
}

// The Indicators functions over all names of a category give the table's values, and every item
// is asked once per security and variant (latest-filing items once per name).
TEST(IndicatorTable, IndicatorsFunctionsShareTheCaches) {
  const Category cats[] = {Category::Asset, Category::Efficiency, Category::CashFlow, Category::Growth,
                           Category::Valuation};
  for (Category cat : cats) {
    ScriptedHandle h;
    h.shares = kShares;
    // 2024: one of 0.5 per share on 2024-05-20; 2023's and one after the date do not count.
    h.dividends = {Dividend(20230615, 3.0), Dividend(20240520, 5.0), Dividend(20240701, 7.0)};
    BarReaders bars;
    // The same bar for every security and time, with the close and volume that In assumes by
    // default.
    bars.plain = [](const std::string&, uint64_t) -> std::optional<DCBarAns> {
      DCBarAns bar{};
      bar.close = 12.5f;
      bar.volume = 5000.0f;
      return bar;
    };
    std::vector<NamedCase> cases;
    Strings names;
    for (const NamedCase& c : AllNames())
      if (c.category == cat) {
        cases.push_back(c);
        names.push_back(c.name);
      }
    const IndicatorRows rows = ComputeIndicatorRows(&h, bars, IndicatorFunction{cat, true}, {"FX"}, kMidYear, names);
    ASSERT_EQ(rows.size(), 1u);
    // Each row starts with two other columns, so the value of name i is at i + 2. The names were
    // pushed in the same order as the cases, which keeps the index valid for both.
    ASSERT_EQ(rows[0].size(), names.size() + 2);
    for (size_t i = 0; i < cases.size(); ++i) {
      const In x = InputsOf(cases[i], kDates[0], "FX", 1000, 400);
      ExpectSame(cases[i].expect(x), std::get<double>(rows[0][i + 2]), cases[i].name);
    }
    int filingNames = 0;
    for (const NamedCase& c : cases) filingNames += c.variant == 2;
    // At the mid-year date the slot base is 0, so kFiling can be compared directly; at the
    // December date it would be slot 11. Filing items may be asked up to four times in the
    // valuation category. In the other categories the limit is 0, so a filing query there fails.
    for (const auto& [slot, items] : h.asked) {
      std::map<std::string, int> times;
      for (const std::string& item : items) ++times[item];
      for (const auto& [item, n] : times)
        EXPECT_LE(n, slot == kFiling ? filingNames : 1) << item << " slot " << slot;
    }
  }
}

// ---- The generated fixture over the real handle ----------------------------------------------
//
// sample/gen/gen_finance_fixture.py: sh600519's statements 202203..202409, item k of the period
// with index q (202203 is 0) worth (k + 1) * (q + 2) + q (income and cash-flow items year to
// date); 202312 restated on 2024-04-26 (+ 7 * (k + 1)); 202403 announced on 2024-06-05, after the
// mid-year date. Share changes 2022-03-01 (300/800), 2023-06-01 (350/900), 2023-11-01 (400/1000);
// dividends 3.0 on 2023-06-15 and 5.0 on 2024-05-20 (per 10 shares). Below, the values the
// handle answers, worked out from those numbers by its rules: the latest annual report announced
// by a date; the trailing twelve months of a period (balance items: the mean of four quarter
// ends; flows: year to date + last annual - year to date a year earlier); the latest filing.
namespace fixture {

// Gives the day from which a period's statement counts as known. Unlisted periods get a day later
// than any query date, so Raw treats them as not announced.
int32_t AnnouncedOn(int period) {
  switch (period) {
    case 202203: return 20220428;
    case 202206: return 20220829;
    case 202209: return 20221028;
    case 202212: return 20230328;
    case 202303: return 20230428;
    case 202306: return 20230828;
    case 202309: return 20231030;
    case 202312: return 20240328;
    case 202403: return 20240605;
    case 202406: return 20240828;
    case 202409: return 20241028;
  }
  return 99999999;
}

// The item of period as known at asOf; NaN when not announced yet.
double Raw(const char* item, int period, int32_t asOf) {
  // Must come before the index is computed: it also turns away periods without a statement, for
  // example those before 202203, whose index would be negative.
  if (AnnouncedOn(period) > asOf) return kNaN;
  // Quarters counted from 202203: 202312 gives 1 * 4 + 4 - 1 = 7, and 202403 gives 8. The item
  // must be one of kItems, as the search below relies on finding it.
  const int q = (period / 100 - 2022) * 4 + period % 100 / 3 - 1;
  size_t k = 0;
  while (kItems[k] != item) ++k;
  double v = static_cast<double>(k + 1) * (q + 2) + q;
  // The restated annual report replaces the first one from that day on. bs_cash of 202312 is 3 * 9
  // + 7 = 34 before it and 34 + 21 = 55 after, so both query dates see 55.
  if (period == 202312 && asOf >= 20240426) v += 7.0 * static_cast<double>(k + 1);
  return v;
}
double Nz(double v) { return std::isnan(v) ? 0.0 : v; }
int PrevQuarter(int p) { return p % 100 == 3 ? (p / 100 - 1) * 100 + 12 : p - 3; }

// Balance items are told from flows by their bs_ prefix. Every statement is read as known at the
// query date, so the restated 202312 enters every window that contains it.
double Ttm(const char* item, int p, int32_t asOf) {
  if (std::strncmp(item, "bs_", 3) == 0) {
    double sum = 0;
    for (int i = 0, q = p; i < 4; ++i, q = PrevQuarter(q)) sum += Nz(Raw(item, q, asOf));
    // The divisor stays 4 even if a quarter is missing and counted as 0. bs_cash for 202312 at
    // mid-year: (55 + 30 + 26 + 22) / 4 = 33.25.
    return sum * 0.25;
  }
  // A full year already covers twelve months, so nothing has to be added or removed.
  if (p % 100 == 12) return Raw(item, p, asOf);
  // The last full year plus this year's months less the same months of last year. is_total_rev for
  // 202409 in December: 967 + 730 - 486 = 1211.
  return Nz(Raw(item, (p / 100 - 1) * 100 + 12, asOf)) + Nz(Raw(item, p, asOf)) - Nz(Raw(item, p - 100, asOf));
}

// Newest first: Nearest and LatestAnnual return the first announced period they meet, so the order
// decides their result.
const int kPeriods[] = {202409, 202406, 202403, 202312, 202309, 202306, 202303, 202212, 202209, 202206, 202203};
// At the mid-year date this gives 202312 and not the 202403 of the scripted handle, because 202403
// is announced only two days later. In December it gives 202409. With nothing announced the result
// is 0, for which Raw gives NaN.
int Nearest(int32_t asOf) {
  for (int p : kPeriods)
    if (AnnouncedOn(p) <= asOf) return p;
  return 0;
}
int LatestAnnual(int32_t asOf) {
  for (int p : kPeriods)
    if (p % 100 == 12 && AnnouncedOn(p) <= asOf) return p;
  return 0;
}

// Stands in for ScriptedHandle::Value over the generated statements and takes the bare slots 0 to
// 5; the date is passed separately.
double SlotValue(int32_t date, int slot, const char* item) {
  const int p = Nearest(date);
  switch (slot) {
    case kAnnual: return Raw(item, LatestAnnual(date), date);
    // Both the choice of the report and its numbers are as known a year earlier: at 20230603 and
    // at 20231215 that is 202212. The trailing values of a year before are instead read as known
    // at the query date itself.
    case kAnnualYearBefore: return Raw(item, LatestAnnual(date - 10000), date - 10000);
    case kTtm: return Ttm(item, p, date);
    case kTtmQuarterBefore: return Ttm(item, PrevQuarter(p), date);
    case kTtmYearBefore: return Ttm(item, p - 100, date);
    case kFiling: return Raw(item, p, date);
  }
  return kNaN;
}

}  // namespace fixture

class GeneratedFixture : public ::testing::Test {
 protected:
  // Runs once for the whole suite: generates the statements into a directory of their own and
  // opens one handle on them, which the tests share. The process id in the directory name keeps
  // test processes running side by side apart.
  static void SetUpTestSuite() {
    dir_ = ::testing::TempDir() + "indicator_fixture_" + std::to_string(getpid());
    const std::string cmd = std::string("/usr/bin/python3 ") + QMX_SOURCE_DIR +
                            "/sample/gen/gen_finance_fixture.py --sample " + QMX_SAMPLE_INSTALL + " --out " + dir_ +
                            " > /dev/null";
    // Without the generated files the handle would have nothing to open, so a failed generator
    // ends the setup here and shows the command.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    INITREQ req;
    std::memset(&req, 0, sizeof(req));
    std::strncpy(req.DbFilePath, (dir_ + "/db").c_str(), 255);
    std::strncpy(req.RuleFilePath, (dir_ + "/xml").c_str(), 255);
    std::strncpy(req.FinanceFilePath, (dir_ + "/db").c_str(), 255);
    MRERRINF err{};
    handle_ = InitHandleMarketRuleV2(&err, &req, sizeof(req), 2, std::malloc, std::free);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(err.code, 0) << err.msg;
  }
  static void TearDownTestSuite() {
    // The handle is destroyed before the directory it was opened on is removed. It may be null
    // when the setup stopped early.
    if (handle_) handle_->Destroy(1);
    handle_ = nullptr;
    std::system(("rm -rf " + dir_).c_str());
  }
  static BarReaders Bars() {
    BarReaders bars;
    bars.plain = [](const std::string&, uint64_t) -> std::optional<DCBarAns> {
      DCBarAns bar{};
      bar.close = 12.5f;
      bar.volume = 5000.0f;
      return bar;
    };
    return bars;
  }
  static In Expected(const NamedCase& c, const DateSlots& d) {
    // The base is set to 0 for both dates because fixture::SlotValue expects bare slots;
    // December's own base of 6 would lead past its cases and give NaN. The period is carried along
    // but not used for the expected values.
    In x = InputsOf(c, {d.date, d.period, 0}, "sh600519", 1000, 400);
    const int32_t date = d.date;
    // The date is captured by value, since the function object lives on in the returned In after
    // this function has ended.
    x.source = [date](int slot, const char* item) { return fixture::SlotValue(date, slot, item); };
    return x;
  }
  static inline std::string dir_;
  static inline IMrHandle* handle_ = nullptr;
};

// Each name alone (fresh caches) through its Indicators function, at the mid-year and the
// December date.
TEST_F(GeneratedFixture, EveryNameGivesItsValueOverTheRealHandle) {
  for (const DateSlots& d : kDates) {
    for (const NamedCase& c : AllNames()) {
      const IndicatorRows rows =
          ComputeIndicatorRows(handle_, Bars(), IndicatorFunction{c.category, true}, {"sh600519"}, d.date, {c.name});
      ASSERT_EQ(rows.size(), 1u) << c.name;
      // With a single name the row holds one value, right after the two leading columns.
      ExpectSame(c.expect(Expected(c, d)), std::get<double>(rows[0][2]), c.name + " at " + std::to_string(d.date));
    }
  }
}

// All names of a category in one call: the same values with the caches shared.
TEST_F(GeneratedFixture, OneCallPerCategoryGivesTheSameValues) {
  for (Category cat : {Category::Asset, Category::Efficiency, Category::CashFlow, Category::Growth,
                       Category::Valuation}) {
    std::vector<NamedCase> cases;
    Strings names;
    for (const NamedCase& c : AllNames())
      if (c.category == cat) {
        cases.push_back(c);
        names.push_back(c.name);
      }
    const IndicatorRows rows =
        ComputeIndicatorRows(handle_, Bars(), IndicatorFunction{cat, true}, {"sh600519"}, kMidYear, names);
    ASSERT_EQ(rows.size(), 1u);
    // Compares with the same expected values as the test of single names. A difference that
    // appears only here therefore points to the sharing between names and not to a formula.
    for (size_t i = 0; i < cases.size(); ++i)
      ExpectSame(cases[i].expect(Expected(cases[i], kDates[0])), std::get<double>(rows[0][i + 2]), cases[i].name);
  }
}

}  // namespace
