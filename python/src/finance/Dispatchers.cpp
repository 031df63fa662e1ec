// The five category dispatchers and their indicator tables.
//
// Each table row names a base indicator, its variants, the items it asks for (in request order),
// the items it needs of an earlier period, and its formula. A dispatcher looks the full name up
// (exact bytes), fetches the row's items with the variant's fetcher into the variant's cache,
// fetches the earlier-period items when the row has some, and evaluates the formula.
//
// Formulas read the cache through a read-only view: an absent key reads 0.0 without entering the
// cache, so the view behaves as the private copy of the cache each formula is owed, without the
// copy. The valuation category reads its cache in place instead: an absent key it reads enters
// the cache as 0.0 and counts as cached from then on (its EBIT and EBITDA read a view).
#include "finance/Dispatchers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "finance/IndicatorFunctions.h"
#include "marketrule/IMrHandle.h"

namespace tl::fin {

namespace {

// Turns an indicator name, a security's share numbers and its report items into one double. Each
// dispatch function at the end packs its arguments into Inputs and passes them with its category's
// table to Evaluate, which picks the variant, has the matching map filled and gives the row's
// formula a Values reader; the market items of the valuation category are answered from Inputs
// alone. The tables are built on first use and not changed afterwards, so what lasts between calls
// is in the caller's maps. Item keys name neither variant, security nor date, so each variant has
// its own map, and a map serves one security and one date.
enum class Variant { Lyr, Ttm, Lf };

// What a formula reads: the variant's cache and the security's numbers.
class Values {
 public:
  // Keeps a reference to the map, not a copy, so a Values object must not outlive the cache it was
  // made from. Evaluate builds one for a single formula call.
  Values(IndicatorValueMap& cache, bool inPlace) : cache_(cache), inPlace_(inPlace) {}

  // The item at the query date: absent or NaN reads 0.
  double operator()(std::string_view key) const {
    // The lookup takes the string_view as it is, so reading an item that is present builds no
    // std::string; only the insertion below needs an owned key.
    const auto it = cache_.find(key);
    if (it == cache_.end()) {
      // The method is const but the map is reached through a reference, so the insertion is
      // allowed. It runs only for in-place readers: there a formula that reads an absent "bs_cash"
      // leaves the pair ("bs_cash", 0.0) behind.
      if (inPlace_) cache_.emplace(std::string(key), 0.0);
      return 0.0;
    }
    // A stored NaN is left in the map and only read as 0, so one missing item does not turn a
    // whole sum into NaN. A formula therefore can't tell a missing item from a real zero.
    return std::isnan(it->second) ? 0.0 : it->second;
  }
  // The item of the earlier period the offset selects (key: the name and the offset's digit).
  double Earlier(std::string_view name, int32_t offset) const {
    // Room for the clipped name plus an int32_t in decimal, which takes at most 11 characters with
    // its sign, so to_chars can't run out of space and its error code needs no check.
    char key[kMaxItemNameBytes + 12];
    // Clipping keeps the memcpy inside the buffer. A longer name would be looked up under its
    // clipped form, so item names must stay within kMaxItemNameBytes.
    const size_t n = std::min(name.size(), kMaxItemNameBytes);
    std::memcpy(key, name.data(), n);
    const auto end = std::to_chars(key + n, key + sizeof(key), offset).ptr;
    // Name and offset are joined without a separator: "bs_cash" with offset 4 reads key
    // "bs_cash4", and with offset 1 "bs_cash1". The view carries its length, so the buffer needs
    // no terminator. The read goes through operator(), so absent and NaN mean 0 here too.
    return (*this)(std::string_view(key, static_cast<size_t>(end - key)));
  }
  // A read-only view of the same cache (composites of the valuation category).
  Values View() const { return Values(cache_, false); }

 private:
  // Borrowed from the dispatcher's caller, or from the by-value parameter of
  // ValuationIndicatorDispatch for "_lf" names.
  IndicatorValueMap& cache_;
  bool inPlace_;
};

// The numbers a formula may need besides report items. A dispatcher sets only what its category is
// given and the rest keep these defaults: the cash flow and efficiency categories have no price,
// for example, so a row there that used MarketValue would see 0.
struct Inputs {
  int64_t totalShares = 0;
  int64_t floatShares = 0;
  double price = 0.0;
  float dividendPerShare = 0.0f;
  double volume = 0.0;
  // Borrowed for the call and read only by PreviousShareCount. Null is accepted and means no share
  // history.
  const ShareChange* records = nullptr;
  // Position of the selected record within records. The number of records is not passed, so the
  // caller must make sure that this index is inside the array.
  int32_t index = 0;
  // Distance in bytes from one record to the next, which may be larger than sizeof(ShareChange).
  uint64_t stride = 0;
  // Written by Evaluate rather than by the dispatchers. It stays 0 for "_lf", which fetches no
  // earlier period, so a row offering that variant must not depend on an earlier item.
  int32_t offset = 0;  // of the earlier period: 4 for "_lyr", 1 (growth 4) for "_ttm"
};

using Formula = double (*)(const Values&, const Inputs&);
using Names = std::vector<std::string>;

// One line of a category table. The formula is a plain function pointer, so a lambda given here
// can't capture anything: all it needs must come through Values and Inputs. An item the formula
// reads but neither list requests is not fetched for this row, and reads 0 unless an earlier call
// on the same map put it there.
struct Row {
  Row(const char* base_, Names items_, Names earlier_, Formula formula_, Names ttmItems_ = {}, bool lyrOnly_ = false,
      bool latestFiling_ = false, const char* lyrName_ = nullptr)
      : base(base_), items(std::move(items_)), earlier(std::move(earlier_)), formula(formula_),
        ttmItems(std::move(ttmItems_)), lyrOnly(lyrOnly_), latestFiling(latestFiling_), lyrName(lyrName_) {}

  // Not owned: the rows pass string literals, which live as long as the program.
  const char* base;
  Names items;
  // Listed under their plain names. The formula must read them through Values::Earlier with the
  // offset that was fetched, since the plain key holds the value at the query date.
  Names earlier;     // items of the earlier period; empty: none
  Formula formula;
  // Has to name the same items as the items list, because both variants run the same formula.
  // du_return_on_equity is the row that sets it.
  Names ttmItems;    // the "_ttm" request when it differs in order; empty: items
  // Leaves out the "_ttm" name, so asking for it finds no entry and evaluates to 0.0.
  // weighted_common_stock and diluted_common_stock are such rows.
  bool lyrOnly;
  // Adds a "_lf" name. Only a table whose dispatcher passes a third cache may have such rows,
  // because Evaluate dereferences that pointer for them.
  bool latestFiling;
  // Used whole, with nothing appended. The usual base + "_lyr" form is then not registered for the
  // row and evaluates to 0.0.
  const char* lyrName;  // the "_lyr" name when it is not base + "_lyr"
};

// byName points into rows, so rows must not grow or be reassigned once the index is built, and a
// copied Table would still point into the rows of its source. Moving is fine, since a moved vector
// keeps its elements where they are.
struct Table {
  std::vector<Row> rows;
  std::unordered_map<std::string, std::pair<const Row*, Variant>> byName;
  std::vector<std::string> names;  // in table order
};

// Builds the name index and the ordered name list from the rows. A row with default flags yields
// two names, such as "current_ratio_lyr" and "current_ratio_ttm"; one marked latestFiling, such as
// "pb_ratio", also yields "pb_ratio_lf".
Table MakeTable(std::vector<Row> rows) {
  // The rows go into their final place before a pointer to one is taken below; indexing the
  // parameter first and moving afterwards would be harder to keep right.
  Table t{std::move(rows), {}, {}};
  auto add = [&t](std::string name, const Row& r, Variant v) {
    // Must come before the move on the next line, which empties name. If a name occurred twice,
    // emplace would keep the first row while this list would show both, so names have to be unique
    // within a table.
    t.names.push_back(name);
    t.byName.emplace(std::move(name), std::make_pair(&r, v));
  };
  // The loop variable has to be a reference: add stores its address, and a copy would be gone
  // after each pass.
  for (const Row& r : t.rows) {
    add(r.lyrName ? std::string(r.lyrName) : std::string(r.base) + "_lyr", r, Variant::Lyr);
    if (!r.lyrOnly) add(std::string(r.base) + "_ttm", r, Variant::Ttm);
    if (r.latestFiling) add(std::string(r.base) + "_lf", r, Variant::Lf);
  }
  return t;
}

// Gives kNaN for a share count of 0 rather than dividing. Otherwise it is plain division: a value
// of 500 over 200 shares gives 2.5.
double PerShare(double value, int64_t shares) {
  return shares == 0 ? kNaN : value / static_cast<double>(shares);
}

// Looks name up, fetches the row's items into the variant's cache and evaluates the formula;
// 0.0 for a name the table lacks. ttmEarlierOffset is the earlier period of "_ttm" rows.
double Evaluate(const Table& table, const std::string& code, const std::string& name, int32_t date,
                IndicatorValueMap& cacheA, IndicatorValueMap& cacheB, IndicatorValueMap* cacheC, Inputs in,
                int32_t ttmEarlierOffset, bool inPlace, IMrHandle* handle) {
  // An unknown name returns before anything is fetched, so the caches stay as they were. The 0.0
  // can't be told from a computed zero; KnownIndicatorNames lists the names that are accepted.
  const auto found = table.byName.find(name);
  if (found == table.byName.end()) return 0.0;
  const Row& row = *found->second.first;
  const Variant variant = found->second.second;
  IndicatorValueMap* cache = &cacheA;
  switch (variant) {
    case Variant::Lyr:
      // Items of the query date go in under their plain names, earlier ones under names ending in
      // the offset, so both periods share one map without clashing.
      FetchReportItems(code, date, row.items, cacheA, handle);
      if (!row.earlier.empty()) FetchReportItemsOffset(code, date, row.earlier, cacheA, 4, handle);
      // Must equal the offset passed to the fetch above: the formula builds its keys from it, and
      // with another number would look for keys that were not fetched.
      in.offset = 4;
      break;
    case Variant::Ttm:
      // "_ttm" values go into a map of their own because their keys are spelled the same as the
      // "_lyr" ones. In a shared map the variant asked for second could read the numbers of the
      // first.
      cache = &cacheB;
      // The order of the request is chosen here; an empty ttmItems means that the row uses the
      // same list for both variants.
      FetchDerivedItems(code, date, row.ttmItems.empty() ? row.items : row.ttmItems, cacheB, 3, handle);
      if (!row.earlier.empty()) FetchDerivedItemsOffset(code, date, row.earlier, cacheB, ttmEarlierOffset, handle);
      // 1 for four of the dispatchers and 4 for growth, so a "_ttm" row reads "bs_total_equity1"
      // in the asset table, but "bs_total_equity4" in the growth table.
      in.offset = ttmEarlierOffset;
      break;
    case Variant::Lf:
      // cacheC is null for the categories other than valuation. That holds because no row of their
      // tables sets latestFiling, so this case isn't reached from them.
      cache = cacheC;
      FetchDerivedItems(code, date, row.items, *cacheC, 2, handle);
      break;
  }
  // The reader is made only now, once the switch has settled which map it reads. The parameter in
  // is a copy, so setting its offset above did not touch the dispatcher's own Inputs.
  return row.formula(Values(*cache, inPlace), in);
}

// ---- Composites -------------------------------------------------------------------------------

double NonInterestBearingCurrentDebt(const Values& v) {
  // The same seven items as in kCurrentDebt, which the rows use to request them. An item added to
  // one must be added to the other, or it would be summed without being fetched.
  return v("bs_pay_acct") + v("bs_adv_recv") + v("bs_pay_staff") + v("bs_pay_tax") + v("bs_other_pay") +
         v("bs_defer_income_cur") + v("bs_other_cur_liabs");
}
// Non-current liabilities that bear no interest: the non-current total less the borrowings and
// bonds in it.
double NonInterestBearingNonCurrentDebt(const Values& v) {
  // With a non-current total of 40, of which 25 is bs_lt_borrow and 10 is bs_pay_bond, 5 is left.
  return v("bs_total_noncur_liabs") - v("bs_lt_borrow") - v("bs_pay_bond");
}
// A remainder, not a sum of loans: whatever the two deductions don't name counts as bearing
// interest. Total liabilities of 100 with 30 of current and 5 of non-current interest-free debt
// give 65. A missing deduction item reads 0 and so raises the result.
double InterestBearingDebt(const Values& v) {
  return v("bs_total_liabs") - NonInterestBearingCurrentDebt(v) - NonInterestBearingNonCurrentDebt(v);
}
double InvestedCapital(const Values& v) { return v("bs_parent_equity") + InterestBearingDebt(v); }
double NetDebt(const Values& v) { return InterestBearingDebt(v) - v("bs_cash"); }
double WorkingCapital(const Values& v) { return v("bs_total_cur_assets") - v("bs_total_cur_liabs"); }
// Unlike WorkingCapital, this takes off cash and only the interest-free current liabilities, so
// short-term loans do not lower it.
double NetWorkingCapital(const Values& v) {
  return v("bs_total_cur_assets") - v("bs_cash") - NonInterestBearingCurrentDebt(v);
}
// Assets over equity, each averaged over two periods. The sums are used as they are because the
// halves of the two averages cancel out. The offset must be the one the row's earlier items were
// fetched with.
double AverageEquityMultiplier(const Values& v, int32_t offset) {
  return Quotient(v("bs_total_assets") + v.Earlier("bs_total_assets", offset),
                  v("bs_total_equity") + v.Earlier("bs_total_equity", offset));
}

// Adds interest paid back to profit and takes interest earned out: profit 100, expense 20 and
// income 5 give 115. All three items must be in the row's request, which kEbitItems does for most
// users of this function.
double Ebit(const Values& v) { return v("is_total_profit") + v("is_int_exp") - v("is_int_inc"); }
// Takes six items, the three of Ebit and three cash flow ones; kEbitdaItems names the same six.
double Ebitda(const Values& v) {
  return v("cf_dep_fix_assets") + Ebit(v) + v("cf_amort_intangible") + v("cf_amort_deferred");
}
double PayableTurnover(const Values& v) { return Quotient(v("is_op_cost"), v("bs_pay_acct")); }
double ReceivableTurnover(const Values& v) { return Quotient(v("is_op_rev"), v("bs_recv_acct")); }
double InventoryTurnover(const Values& v) { return Quotient(v("is_op_cost"), v("bs_inventory")); }
// Receivable days plus inventory days.
double OperatingCycle(const Values& v) { return DaysOf(ReceivableTurnover(v)) + DaysOf(InventoryTurnover(v)); }
// Days of cost the payables stand for.
double AveragePaymentPeriod(const Values& v) { return Quotient(v("bs_pay_acct"), v("is_op_cost")) * 360.0; }

// ---- Asset ------------------------------------------------------------------------------------

const Names kCurrentDebt = {"bs_pay_acct",  "bs_adv_recv",         "bs_pay_staff",      "bs_pay_tax",
                            "bs_other_pay", "bs_defer_income_cur", "bs_other_cur_liabs"};

// Keeps the order of the parts and doesn't remove duplicates, so the caller decides the request
// order and must not name an item twice.
Names Join(std::initializer_list<Names> parts) {
  Names out;
  for (const Names& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The table is a function-local static: built by the first call, with C++ making concurrent first
// calls wait for it, and const from then on. The helper lists come first because building the
// table copies them into its rows.
const Table& AssetTable() {
  static const Names debt = Join({{"bs_total_liabs"}, kCurrentDebt,
                                  {"bs_lt_borrow", "bs_pay_bond", "bs_total_cur_liabs", "bs_total_noncur_liabs"}});
  static const Names capital =
      Join({{"bs_total_liabs", "bs_parent_equity"}, kCurrentDebt,
            {"bs_lt_borrow", "bs_pay_bond", "bs_total_cur_liabs", "bs_total_noncur_liabs"}});
  static const Table t = MakeTable({
      {"non_interest_bearing_current_debt", kCurrentDebt, {},
       [](const Values& v, const Inputs&) { return NonInterestBearingCurrentDebt(v); }},
      {"non_interest_bearing_non_current_debt",
       {"bs_lt_borrow", "bs_pay_bond", "bs_total_cur_liabs", "bs_total_noncur_liabs"}, {},
       [](const Values& v, const Inputs&) { return NonInterestBearingNonCurrentDebt(v); }},
      {"interest_bearing_debt", debt, {}, [](const Values& v, const Inputs&) { return InterestBearingDebt(v); }},
      {"capital_reserve_per_share", {"bs_cap_reserve"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("bs_cap_reserve"), in.totalShares); }},
      {"earned_reserve_per_share", {"bs_surplus_reserve"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("bs_surplus_reserve"), in.totalShares); }},
      {"undistributed_profit_per_share", {"bs_retain_earn"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("bs_retain_earn"), in.totalShares); }},
      {"retained_earnings", {"bs_retain_earn", "bs_surplus_reserve"}, {},
       [](const Values& v, const Inputs&) { return v("bs_surplus_reserve") + v("bs_retain_earn"); }},
      {"debt_to_asset_ratio", {"bs_total_liabs", "bs_total_assets"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_total_liabs"), v("bs_total_assets")); }},
      {"equity_multiplier", {"bs_total_assets", "bs_total_equity"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_total_assets"), v("bs_total_equity")); }},
      {"capital_to_equity_ratio", {"bs_total_assets", "bs_total_cur_assets", "bs_total_equity"}, {"bs_total_equity"},
       [](const Values& v, const Inputs& in) {
         // Non-current assets over average equity, with the factor 2 moved to the top instead of
         // halving the sum below. Assets 300, current assets 100 and equities 90 and 110 give 400
         // over 200, the same as 200 over 100. If the earlier equity is missing it reads 0 and the
         // divisor covers one period only.
         return Quotient(2.0 * (v("bs_total_assets") - v("bs_total_cur_assets")),
                         v("bs_total_equity") + v.Earlier("bs_total_equity", in.offset));
       }},
      {"non_current_asset_to_total_asset", {"bs_total_assets", "bs_total_noncur_assets"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_total_noncur_assets"), v("bs_total_assets")); }},
      {"invested_capital", capital, {}, [](const Values& v, const Inputs&) { return InvestedCapital(v); }},
      {"interest_bearing_debt_to_capital", capital, {},
       [](const Values& v, const Inputs&) { return Quotient(InterestBearingDebt(v), InvestedCapital(v)); }},
      {"current_debt_to_total_debt", {"bs_total_cur_liabs", "bs_total_liabs"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_total_cur_liabs"), v("bs_total_liabs")); }},
      {"non_current_debt_to_total_debt", {"bs_total_cur_liabs", "bs_total_liabs", "bs_total_noncur_liabs"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_total_noncur_liabs"), v("bs_total_liabs")); }},
      {"current_ratio", {"bs_total_cur_assets", "bs_total_cur_liabs"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_total_cur_assets"), v("bs_total_cur_liabs")); }},
      {"quick_ratio", {"bs_total_cur_assets", "bs_inventory", "bs_prepay", "bs_total_cur_liabs"}, {},
       [](const Values& v, const Inputs&) {
         // Both inventory and bs_prepay come off the current assets, so the top can be negative
         // when those two exceed the total.
         return Quotient(v("bs_total_cur_assets") - v("bs_inventory") - v("bs_prepay"), v("bs_total_cur_liabs"));
       }},
      {"super_quick_ratio",
       {"bs_cash", "bs_trading_assets", "bs_recv_notes", "bs_recv_acct", "bs_other_recv", "bs_total_cur_liabs"}, {},
       [](const Values& v, const Inputs&) {
         // Adds up the liquid items one by one instead of deducting from the current asset total,
         // so an item missing from the report lowers this ratio, where in quick_ratio a missing
         // deduction raises it.
         return Quotient(v("bs_cash") + v("bs_trading_assets") + v("bs_recv_notes") + v("bs_recv_acct") +
                             v("bs_other_recv"),
                         v("bs_total_cur_liabs"));
       }},
      {"debt_to_equity_ratio", {"bs_total_liabs", "bs_parent_equity"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_total_liabs"), v("bs_parent_equity")); }},
      {"equity_to_debt_ratio", {"bs_parent_equity", "bs_total_liabs"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_parent_equity"), v("bs_total_liabs")); }},
      {"equity_to_interest_bearing_debt", capital, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_parent_equity"), InterestBearingDebt(v)); }},
      {"net_debt",
       Join({{"bs_total_liabs", "bs_cash", "bs_parent_equity"}, kCurrentDebt,
             {"bs_lt_borrow", "bs_pay_bond", "bs_total_cur_liabs", "bs_total_noncur_liabs"}}),
       {}, [](const Values& v, const Inputs&) { return NetDebt(v); }},
      {"working_capital", {"bs_total_cur_assets", "bs_total_cur_liabs"}, {},
       [](const Values& v, const Inputs&) { return WorkingCapital(v); }},
      {"net_working_capital",
       Join({{"bs_cash", "bs_total_cur_assets", "bs_total_cur_liabs", "bs_trading_assets", "bs_recv_notes",
              "bs_recv_acct", "bs_other_recv"},
             kCurrentDebt,
             {"bs_lt_borrow", "bs_pay_bond"}}),
       {}, [](const Values& v, const Inputs&) { return NetWorkingCapital(v); }},
      {"long_term_debt_to_working_capital", {"bs_total_cur_assets", "bs_total_cur_liabs", "bs_total_noncur_liabs"},
       {}, [](const Values& v, const Inputs&) { return Quotient(v("bs_total_noncur_liabs"), WorkingCapital(v)); }},
      {"book_value_per_share", {"bs_parent_equity"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("bs_parent_equity"), in.totalShares); }},
      {"du_equity_multiplier", {"bs_total_assets", "bs_total_equity"}, {"bs_total_assets", "bs_total_equity"},
       [](const Values& v, const Inputs& in) { return AverageEquityMultiplier(v, in.offset); }},
      {"book_leverage", {"bs_parent_equity", "bs_total_cur_liabs"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_total_cur_liabs"), v("bs_parent_equity")); }},
      {"market_leverage", {"bs_total_cur_liabs"}, {},
       [](const Values& v, const Inputs& in) {
         // Computed in double, as the share count is converted before the multiplication; an
         // integer product could neither hold the price's fraction nor be sure to fit.
         const double marketCap = static_cast<double>(in.totalShares) * in.price;
         // Liabilities of 200 with 100 shares at a price of 8 divide 200 by 1000. At a price of 0
         // the divisor is just the liabilities.
         return Quotient(v("bs_total_cur_liabs"), v("bs_total_cur_liabs") + marketCap);
       }},
      {"equity_ratio", {"bs_parent_equity", "bs_total_assets"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_parent_equity"), v("bs_total_assets")); }},
      {"fixed_asset_ratio", {"bs_fixed_assets", "bs_eng_mat", "bs_cip", "bs_total_assets"}, {},
       [](const Values& v, const Inputs&) {
         return Quotient(v("bs_fixed_assets") + v("bs_eng_mat") + v("bs_cip"), v("bs_total_assets"));
       }},
      {"intangible_asset_ratio", {"bs_intang_assets", "bs_dev_exp", "bs_goodwill", "bs_total_assets"}, {},
       [](const Values& v, const Inputs&) {
         return Quotient(v("bs_intang_assets") + v("bs_dev_exp") + v("bs_goodwill"), v("bs_total_assets"));
       }},
      {"equity_fixed_asset_ratio", {"bs_parent_equity", "bs_fixed_assets", "bs_eng_mat", "bs_cip"}, {},
       [](const Values& v, const Inputs&) {
         return Quotient(v("bs_parent_equity"), v("bs_fixed_assets") + v("bs_eng_mat") + v("bs_cip"));
       }},
      {"tangible_asset_per_share", {"bs_total_assets", "bs_intang_assets", "bs_goodwill"}, {},
       [](const Values& v, const Inputs& in) {
         // Works on assets, not equity: liabilities are not deducted.
         return PerShare(v("bs_total_assets") - v("bs_intang_assets") - v("bs_goodwill"), in.totalShares);
       }},
      {"liabilities_per_share", {"bs_total_liabs"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("bs_total_liabs"), in.totalShares); }},
      {"depreciation_per_share", {"cf_dep_fix_assets", "cf_amort_intangible", "cf_amort_deferred"}, {},
       [](const Values& v, const Inputs& in) {
         return PerShare(v("cf_dep_fix_assets") + v("cf_amort_intangible") + v("cf_amort_deferred"), in.totalShares);
       }},
      {"cash_ratio", {"bs_cash", "bs_total_cur_liabs"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("bs_cash"), v("bs_total_cur_liabs")); }},
      {"cash_equivalent_per_share", {"bs_cash"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("bs_cash"), in.totalShares); }},
  });
  return t;
}

// ---- Efficiency -------------------------------------------------------------------------------

const Names kEbitItems = {"is_total_profit", "is_int_exp", "is_int_inc"};
// The shared lists at namespace scope are filled when the program or library loads. The tables
// copy them on first use, so no static initialiser of another source file should ask for an
// indicator, as it might run before these lists are filled.
const Names kEbitdaItems = {"is_total_profit",   "is_int_exp",          "is_int_inc",
                            "cf_dep_fix_assets", "cf_amort_intangible", "cf_amort_deferred"};

double TotalAssetTurnover(const Values& v) { return Quotient(v("is_op_rev"), v("bs_total_assets")); }
double DuProfitMargin(const Values& v) { return Quotient(v("is_net_profit"), v("is_total_profit")); }

const Table& EfficiencyTable() {
  static const Names cycle = {"bs_inventory", "is_op_cost", "bs_pay_acct", "is_op_rev", "bs_recv_acct"};
  static const Table t = MakeTable({
      {"diluted_earnings_per_share", {"is_parent_net_profit"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("is_parent_net_profit"), in.totalShares); }},
      {"weighted_common_stock", {"is_parent_net_profit", "is_basic_eps"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_parent_net_profit"), v("is_basic_eps")); }, {},
       true},
      {"diluted_common_stock", {"is_parent_net_profit", "is_diluted_eps"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_parent_net_profit"), v("is_diluted_eps")); }, {},
       true},
      {"operating_total_revenue_per_share", {"is_total_rev"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("is_total_rev"), in.totalShares); }},
      {"operating_revenue_per_share", {"is_op_rev"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("is_op_rev"), in.totalShares); }},
      {"ebit", kEbitItems, {}, [](const Values& v, const Inputs&) { return Ebit(v); }},
      {"ebitda", kEbitdaItems, {}, [](const Values& v, const Inputs&) { return Ebitda(v); }},
      {"ebit_per_share", kEbitItems, {},
       [](const Values& v, const Inputs& in) { return PerShare(Ebit(v), in.totalShares); }},
      {"return_on_equity", {"is_parent_net_profit", "bs_parent_equity"}, {"bs_parent_equity"},
       [](const Values& v, const Inputs& in) {
         // Average equity taken as half of two periods' sum. Profit 10 with equities 90 and 110
         // gives 10 / 100 = 0.1; if the earlier equity is missing, profit 10 and equity 90 give 10
         // / 45, about 0.22.
         const double sum = v("bs_parent_equity") + v.Earlier("bs_parent_equity", in.offset);
         // Here a zero divisor yields 0.0, where PerShare yields kNaN. It is met when neither
         // equity is available and also when two equities of opposite sign cancel.
         if (sum == 0.0) return 0.0;
         return v("is_parent_net_profit") / (sum * 0.5);
       }},
      {"return_on_equity_diluted", {"is_parent_net_profit", "bs_parent_equity"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_parent_net_profit"), v("bs_parent_equity")); }},
      {"return_on_asset", Join({kEbitItems, {"bs_total_assets"}}), {},
       [](const Values& v, const Inputs&) { return Quotient(Ebit(v), v("bs_total_assets")); }},
      {"return_on_asset_net_profit", {"is_net_profit", "bs_total_assets"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_net_profit"), v("bs_total_assets")); }},
      {"return_on_invested_capital",
       {"is_net_profit", "bs_total_assets", "bs_total_cur_liabs", "bs_pay_notes", "bs_st_borrow", "bs_due_1y_liabs",
        "is_fin_exp"},
       {},
       [](const Values& v, const Inputs&) {
         // The divisor starts from assets less all current liabilities and adds back three of
         // them. Assets 1000, current liabilities 400 and the three at 50, 100 and 50 give 800,
         // set against net profit plus is_fin_exp.
         return Quotient(v("is_fin_exp") + v("is_net_profit"), v("bs_total_assets") - v("bs_total_cur_liabs") +
                                                                    v("bs_pay_notes") + v("bs_st_borrow") +
                                                                    v("bs_due_1y_liabs"));
       }},
      {"net_profit_margin", {"is_net_profit", "is_op_rev"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_net_profit"), v("is_op_rev")); }},
      {"gross_profit_margin", {"is_op_rev", "is_op_cost"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_op_rev") - v("is_op_cost"), v("is_op_rev")); }},
      {"cost_to_sales", {"is_op_cost", "is_op_rev"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_op_cost"), v("is_op_rev")); }},
      {"net_profit_to_revenue", {"is_net_profit", "is_total_rev"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_net_profit"), v("is_total_rev")); }},
      {"profit_from_operation_to_revenue", {"is_op_profit", "is_total_rev"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_op_profit"), v("is_total_rev")); }},
      {"ebit_to_revenue", Join({kEbitItems, {"is_total_rev"}}), {},
       [](const Values& v, const Inputs&) { return Quotient(Ebit(v), v("is_total_rev")); }},
      {"expense_to_revenue", {"is_total_op_cost", "is_total_rev"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_total_op_cost"), v("is_total_rev")); }},
      {"operating_profit_to_profit_before_tax", {"is_total_rev", "is_total_op_cost", "is_total_profit"}, {},
       [](const Values& v, const Inputs&) {
         // Revenue less total operating cost is worked out here, while
         // profit_from_operation_to_revenue reads is_op_profit from the report; the two need not
         // agree.
         return Quotient(v("is_total_rev") - v("is_total_op_cost"), v("is_total_profit"));
       }},
      {"non_operating_profit_to_profit_before_tax", {"is_non_op_inc", "is_non_op_exp", "is_total_profit"}, {},
       [](const Values& v, const Inputs&) {
         return Quotient(v("is_non_op_inc") - v("is_non_op_exp"), v("is_total_profit"));
       }},
      {"income_tax_to_profit_before_tax", {"is_inc_tax", "is_total_profit"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_inc_tax"), v("is_total_profit")); }},
      {"ebitda_to_debt", Join({{"bs_total_liabs"}, kEbitdaItems}), {},
       [](const Values& v, const Inputs&) { return Quotient(Ebitda(v), v("bs_total_liabs")); }},
      {"account_payable_turnover_rate", {"is_op_cost", "bs_pay_acct"}, {},
       [](const Values& v, const Inputs&) { return PayableTurnover(v); }},
      {"account_payable_turnover_days", {"is_op_cost", "bs_pay_acct"}, {},
       [](const Values& v, const Inputs&) { return DaysOf(PayableTurnover(v)); }},
      {"account_receivable_turnover_rate", {"is_op_rev", "bs_recv_acct"}, {},
       [](const Values& v, const Inputs&) { return ReceivableTurnover(v); }},
      {"account_receivable_turnover_days", {"is_op_rev", "bs_recv_acct"}, {},
       [](const Values& v, const Inputs&) { return DaysOf(ReceivableTurnover(v)); }},
      {"inventory_turnover", {"is_op_cost", "bs_inventory"}, {},
       [](const Values& v, const Inputs&) { return InventoryTurnover(v); }},
      {"current_asset_turnover", {"is_op_rev", "bs_total_cur_assets"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_op_rev"), v("bs_total_cur_assets")); }},
      {"fixed_asset_turnover", {"is_op_rev", "bs_fixed_assets"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_op_rev"), v("bs_fixed_assets")); }},
      {"total_asset_turnover", {"is_op_rev", "bs_total_assets"}, {},
       [](const Values& v, const Inputs&) { return TotalAssetTurnover(v); }},
      {"du_profit_margin", {"is_net_profit", "is_total_profit"}, {},
       [](const Values& v, const Inputs&) { return DuProfitMargin(v); }},
      {"du_return_on_equity", {"is_op_rev", "bs_total_assets", "bs_total_equity", "is_net_profit", "is_total_profit"},
       {"bs_total_assets", "bs_total_equity"},
       [](const Values& v, const Inputs& in) {
         // The three factors share items: total profit enters through the margin, and assets enter
         // both the turnover (query date only) and the multiplier (two periods).
         const double margin = DuProfitMargin(v);
         const double multiplier = AverageEquityMultiplier(v, in.offset);
         // The grouping fixes the order of the multiplications. Floating-point products round at
         // each step, so another order can change the last digits of the result.
         return (TotalAssetTurnover(v) * margin) * multiplier;
       },
       {"bs_total_assets", "bs_total_equity", "is_net_profit", "is_total_profit", "is_op_rev"}},
      {"du_return_on_sales", Join({kEbitItems, {"is_total_rev"}}), {},
       [](const Values& v, const Inputs&) { return Quotient(Ebit(v), v("is_total_rev")); }},
      {"income_from_main_operations", {"is_op_rev", "is_op_cost", "is_bus_tax"}, {},
       [](const Values& v, const Inputs&) { return v("is_op_rev") - v("is_op_cost") - v("is_bus_tax"); }},
      {"time_interest_earned_ratio", kEbitItems, {},
       [](const Values& v, const Inputs&) { return Quotient(Ebit(v), v("is_int_exp") - v("is_int_inc")); }},
      {"equity_turnover_ratio", {"is_op_rev", "bs_parent_equity"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("is_op_rev"), v("bs_parent_equity")); }},
      {"operating_cycle", cycle, {}, [](const Values& v, const Inputs&) { return OperatingCycle(v); }},
      {"average_payment_period", {"bs_pay_acct", "is_op_cost"}, {},
       [](const Values& v, const Inputs&) { return AveragePaymentPeriod(v); }},
      {"cash_conversion_cycle", cycle, {},
       [](const Values& v, const Inputs&) { return OperatingCycle(v) - AveragePaymentPeriod(v); }},
  });
  return t;
}

// ---- Cash flow --------------------------------------------------------------------------------

double CashEarnings(const Values& v) {
  // The shared start of both free cash flow formulas: profit plus charges that took no cash.
  return v("is_parent_net_profit") + v("cf_asset_impairment") + v("cf_dep_fix_assets") + v("cf_amort_intangible") +
         v("cf_amort_deferred");
}
// The growth of fixed assets plus the depreciation that had lowered them: 500 now, 450 earlier and
// 30 depreciated mean 80 spent. The offset must not be 0, since this reads through Earlier
// directly and not through At.
double CapitalExpenditure(const Values& v, int32_t o) {
  return v("bs_fixed_assets") - v.Earlier("bs_fixed_assets", o) + v("cf_dep_fix_assets");
}
// The item now (offset 0) or of the earlier period the offset selects.
double At(const Values& v, const char* item, int32_t offset) { return offset == 0 ? v(item) : v.Earlier(item, offset); }
// Current assets without cash, less current liabilities without bs_pay_notes and bs_due_1y_liabs,
// which are added back after the total was deducted. Callers take the difference between its value
// at offset 0 and at the earlier period.
double WorkingCapitalTerm(const Values& v, int32_t o) {
  return At(v, "bs_total_cur_assets", o) - At(v, "bs_cash", o) - At(v, "bs_total_cur_liabs", o) +
         At(v, "bs_pay_notes", o) + At(v, "bs_due_1y_liabs", o);
}
// Free cash flow to equity uses the change in this sum: loans of 300 now against 250 earlier add
// 50.
double Borrowing(const Values& v, int32_t o) {
  return At(v, "bs_lt_borrow", o) + At(v, "bs_st_borrow", o) + At(v, "bs_pay_bond", o);
}
double FreeCashFlowToFirm(const Values& v, int32_t o) {
  const double profit = v("is_total_profit");
  // The guard avoids dividing by a zero profit and then applies no tax relief. Tax 25 on profit
  // 100 gives 0.25. The rate is not limited to the range 0 to 1: a loss with positive tax gives a
  // negative one.
  const double taxRate = profit != 0.0 ? v("is_inc_tax") / profit : 0.0;
  // Only the part of net interest that tax doesn't bear is added: net interest of 40 at a rate of
  // 0.25 counts as 30.
  const double interest = (v("is_int_exp") - v("is_int_inc")) * (1.0 - taxRate);
  // The last bracket is the increase in working capital, which ties up cash and so lowers the
  // result; a decrease raises it. Working capital of 120 now and 100 earlier takes off 20.
  return interest + CashEarnings(v) - CapitalExpenditure(v, o) - (WorkingCapitalTerm(v, 0) - WorkingCapitalTerm(v, o));
}
// Differs from the firm's version in two ways: no after-tax interest is added, and the change in
// borrowing is, so new loans raise it and repayments lower it.
double FreeCashFlowToEquity(const Values& v, int32_t o) {
  return CashEarnings(v) - CapitalExpenditure(v, o) - (WorkingCapitalTerm(v, 0) - WorkingCapitalTerm(v, o)) +
         (Borrowing(v, 0) - Borrowing(v, o));
}

const Table& CashFlowTable() {
  static const Names firm = {"is_parent_net_profit", "cf_asset_impairment", "cf_dep_fix_assets",
                             "cf_amort_intangible",  "cf_amort_deferred",   "is_int_exp",
                             "is_int_inc",           "is_inc_tax",          "is_total_profit",
                             "bs_fixed_assets",      "bs_total_cur_assets", "bs_cash",
                             "bs_total_cur_liabs",   "bs_pay_notes",        "bs_due_1y_liabs"};
  // The items the formula reads with a non-zero offset: fixed assets plus the five of
  // WorkingCapitalTerm. Profit and cash flow items are read at the query date only and are not
  // requested here.
  static const Names firmEarlier = {"bs_fixed_assets",    "bs_total_cur_assets", "bs_cash",
                                    "bs_total_cur_liabs", "bs_pay_notes",        "bs_due_1y_liabs"};
  static const Names equity = {"is_parent_net_profit", "cf_asset_impairment", "cf_dep_fix_assets",
                               "cf_amort_intangible",  "cf_amort_deferred",   "bs_fixed_assets",
                               "bs_total_cur_assets",  "bs_cash",             "bs_total_cur_liabs",
                               "bs_pay_notes",         "bs_due_1y_liabs",     "bs_st_borrow",
                               "bs_pay_bond",          "bs_lt_borrow"};
  // As firmEarlier, with the three items of Borrowing added, because the equity version compares
  // loans between the periods as well.
  static const Names equityEarlier = {"bs_fixed_assets", "bs_total_cur_assets", "bs_cash",
                                      "bs_total_cur_liabs", "bs_pay_notes", "bs_due_1y_liabs",
                                      "bs_st_borrow", "bs_pay_bond", "bs_lt_borrow"};
  // Everything InterestBearingDebt reads, shared by the two ratios built on it. NetDebt also needs
  // bs_cash, which its row puts in front.
  static const Names debtTail = {"bs_total_liabs", "bs_pay_acct",        "bs_adv_recv",
                                 "bs_pay_staff",   "bs_pay_tax",         "bs_other_pay",
                                 "bs_defer_income_cur", "bs_other_cur_liabs", "bs_lt_borrow",
                                 "bs_pay_bond",    "bs_total_noncur_liabs"};
  static const Table t = MakeTable({
      {"cash_flow_per_share", {"cf_op_net_cash", "cf_invest_net_cash", "cf_fin_net_cash"}, {},
       [](const Values& v, const Inputs& in) {
         return PerShare(v("cf_op_net_cash") + v("cf_invest_net_cash") + v("cf_fin_net_cash"), in.totalShares);
       }},
      {"operating_cash_flow_per_share", {"cf_op_net_cash"}, {},
       [](const Values& v, const Inputs& in) { return PerShare(v("cf_op_net_cash"), in.totalShares); }},
      {"fcff", firm, firmEarlier, [](const Values& v, const Inputs& in) { return FreeCashFlowToFirm(v, in.offset); }},
      {"fcfe", equity, equityEarlier,
       [](const Values& v, const Inputs& in) { return FreeCashFlowToEquity(v, in.offset); }},
      {"free_cash_flow_company_per_share", firm, firmEarlier,
       [](const Values& v, const Inputs& in) { return PerShare(FreeCashFlowToFirm(v, in.offset), in.floatShares); }},
      {"free_cash_flow_equity_per_share", equity, equityEarlier,
       [](const Values& v, const Inputs& in) { return PerShare(FreeCashFlowToEquity(v, in.offset), in.totalShares); }},
      {"ocf_to_debt", {"cf_op_net_cash", "bs_total_liabs"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("cf_op_net_cash"), v("bs_total_liabs")); }},
      {"surplus_cash_protection_multiples", {"cf_op_net_cash", "is_net_profit"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("cf_op_net_cash"), v("is_net_profit")); }},
      {"ocf_to_interest_bearing_debt", Join({{"bs_total_cur_liabs", "cf_op_net_cash"}, debtTail}), {},
       [](const Values& v, const Inputs&) { return Quotient(v("cf_op_net_cash"), InterestBearingDebt(v)); }},
      {"ocf_to_current_ratio", {"cf_op_net_cash", "bs_total_cur_liabs"}, {},
       [](const Values& v, const Inputs&) { return Quotient(v("cf_op_net_cash"), v("bs_total_cur_liabs")); }},
      {"ocf_to_net_debt", Join({{"cf_op_net_cash", "bs_cash", "bs_total_cur_liabs"}, debtTail}), {},
       [](const Values& v, const Inputs&) { return Quotient(v("cf_op_net_cash"), NetDebt(v)); }},
      {"depreciation_and_amortization", {"cf_dep_fix_assets", "cf_amort_intangible", "cf_amort_deferred"}, {},
       [](const Values& v, const Inputs&) {
         return v("cf_dep_fix_assets") + v("cf_amort_intangible") + v("cf_amort_deferred");
       }},
      {"cash_flow_ratio",
       {"cf_dep_fix_assets", "cf_amort_intangible", "cf_amort_deferred", "is_int_exp", "is_total_profit",
        "is_int_inc"},
       {}, [](const Values& v, const Inputs&) { return Quotient(Ebitda(v), v("is_int_exp")); }},
  });
  return t;
}

// ---- Growth -----------------------------------------------------------------------------------

double Growth(const Values& v, const char* item) { return Quotient(v(item), v.Earlier(item, 4)) - 1.0; }

// Total shares of the nearest record before the selected one whose year differs from the selected
// record's; 0 when there is none.
int64_t PreviousShareCount(const Inputs& in) {
  // Index 0 has no record before it. A stride smaller than a record would make the reads overlap
  // and run past the end of the last one, so it is refused too. inc_book_per_share turns the 0
  // returned here into kNaN.
  if (in.index <= 0 || !in.records || in.stride < sizeof(ShareChange)) return 0;
  const auto* base = reinterpret_cast<const char*>(in.records);
  auto at = [&](int32_t i) {
    ShareChange r;
    // Copied out byte by byte because a free stride need not leave each record aligned for direct
    // access.
    std::memcpy(&r, base + static_cast<size_t>(i) * in.stride, sizeof(r));
    return r;
  };
  // Dates are decimal year, month, day, so 20220905 / 10000 leaves 2022.
  const uint32_t year = at(in.index).exec_date / 10000;
  // Walks towards lower indexes, so the records must be in ascending date order for the hit to be
  // the previous one. With dates 20210601, 20220310 and 20220905 and index 2, the second is passed
  // over as the same year and the shares of the first are returned.
  for (int32_t i = in.index - 1; i >= 0; --i) {
    const ShareChange r = at(i);
    if (r.exec_date / 10000 != year) return r.total_shares;
  }
  return 0;
}

// Makes a plain function for each item, which fits the Formula pointer where a capturing lambda
// would not. The argument must be a named array such as those below, since C++ does not take a
// string literal as a template argument.
template <const char* Item>
double GrowthOf(const Values& v, const Inputs&) {
  return Growth(v, Item);
}

// Each constant is used both in a row's request list and as the argument of GrowthOf, so the item
// fetched and the item read can't drift apart.
constexpr char kTotalRev[] = "is_total_rev";
constexpr char kOpProfit[] = "is_op_profit";
constexpr char kNetProfit[] = "is_net_profit";
constexpr char kTotalProfit[] = "is_total_profit";
constexpr char kOpRev[] = "is_op_rev";
constexpr char kParentEquity[] = "bs_parent_equity";
constexpr char kTotalAssets[] = "bs_total_assets";
constexpr char kParentNetProfit[] = "is_parent_net_profit";
constexpr char kOpNetCash[] = "cf_op_net_cash";
constexpr char kInvestNetCash[] = "cf_invest_net_cash";
constexpr char kFinNetCash[] = "cf_fin_net_cash";

const Table& GrowthTable() {
  auto row = [](const char* base, Names items, Formula f) {
    // Growth compares an item with itself, so the earlier list is the same as the current one. The
    // copy must be taken before items is moved away on the next line.
    Names earlier = items;
    return Row{base, std::move(items), std::move(earlier), f};
  };
  static const Table t = MakeTable({
      row("inc_revenue", {kTotalRev}, GrowthOf<kTotalRev>),
      row("inc_return_on_equity", {"is_net_profit", "bs_total_equity"},
          [](const Values& v, const Inputs&) {
            const double equity = v("bs_total_equity");
            const double earlier = v.Earlier("bs_total_equity", 4);
            // Both equities are divisors, one in each return, so either being 0 or missing gives
            // kNaN.
            if (equity == 0.0 || earlier == 0.0) return kNaN;
            // The return now over the return of the earlier period: 20 / 100 against 15 / 100
            // gives about 0.333.
            return (v("is_net_profit") / equity) / (v.Earlier("is_net_profit", 4) / earlier) - 1.0;
          }),
      row("inc_book_per_share", {kParentEquity},
          [](const Values& v, const Inputs& in) {
            // Each equity is divided by the share count of its own time, so issuing shares does
            // not pass for growth.
            const int64_t previous = PreviousShareCount(in);
            // Without a current share count or a record of another year there is nothing to
            // compare, and the result is kNaN.
            if (in.totalShares == 0 || previous == 0) return kNaN;
            // Equity 1200 on 100 shares against 1000 on 80 gives 12 / 12.5 - 1 = -0.04: equity
            // grew, but less than the shares did.
            return (v("bs_parent_equity") / static_cast<double>(in.totalShares)) /
                       (v.Earlier("bs_parent_equity", 4) / static_cast<double>(previous)) -
                   1.0;
          }),
      row("operating_profit_growth_ratio", {kOpProfit}, GrowthOf<kOpProfit>),
      row("net_profit_growth_ratio", {kNetProfit}, GrowthOf<kNetProfit>),
      row("profit_growth_ratio", {kTotalProfit}, GrowthOf<kTotalProfit>),
      row("gross_profit_growth_ratio", {"is_op_rev", "is_total_op_cost"},
          [](const Values& v, const Inputs&) {
            // Costs are taken off in both periods before the comparison, so this compares two
            // differences, not two ratios.
            return Quotient(v("is_op_rev") - v("is_total_op_cost"),
                            v.Earlier("is_op_rev", 4) - v.Earlier("is_total_op_cost", 4)) -
                   1.0;
          }),
      row("operating_revenue_growth_ratio", {kOpRev}, GrowthOf<kOpRev>),
      row("net_asset_growth_ratio", {kParentEquity}, GrowthOf<kParentEquity>),
      row("total_asset_growth_ratio", {kTotalAssets}, GrowthOf<kTotalAssets>),
      row("net_profit_parent_company_growth_ratio", {kParentNetProfit}, GrowthOf<kParentNetProfit>),
      row("net_operate_cash_flow_growth_ratio", {kOpNetCash}, GrowthOf<kOpNetCash>),
      row("net_investing_cash_flow_growth_ratio", {kInvestNetCash}, GrowthOf<kInvestNetCash>),
      row("net_financing_cash_flow_growth_ratio", {kFinNetCash}, GrowthOf<kFinNetCash>),
  });
  return t;
}

// ---- Valuation --------------------------------------------------------------------------------

double MarketValue(const Inputs& in) { return static_cast<double>(in.totalShares) * in.price; }
// Adds all liabilities, with or without interest, not just InterestBearingDebt.
double EnterpriseValue(const Values& v, const Inputs& in) { return MarketValue(in) + v("bs_total_liabs"); }
double EnterpriseValueNoCash(const Values& v, const Inputs& in) {
  return MarketValue(in) + (v("bs_total_liabs") - v("bs_cash"));
}
double CashFlows(const Values& v) { return v("cf_op_net_cash") + v("cf_invest_net_cash") + v("cf_fin_net_cash"); }

const Table& ValuationTable() {
  static const Names flows = {"cf_op_net_cash", "cf_invest_net_cash", "cf_fin_net_cash"};
  // Takes the row by value and returns it marked, so a row needn't spell out the constructor
  // arguments that come before the flag. Only this table may use it, as only this category's
  // dispatcher supplies the third cache.
  auto withLf = [](Row r) {
    r.latestFiling = true;
    return r;
  };
  static const Table t = MakeTable({
      {"pe_ratio", {"is_parent_net_profit"}, {},
       [](const Values& v, const Inputs& in) { return Quotient(MarketValue(in), v("is_parent_net_profit")); }},
      {"ep_ratio", {"is_parent_net_profit"}, {},
       [](const Values& v, const Inputs& in) { return Quotient(v("is_parent_net_profit"), MarketValue(in)); }},
      {"pcf_ratio_total", flows, {},
       [](const Values& v, const Inputs& in) { return Quotient(MarketValue(in), CashFlows(v)); }},
      {"pcf_ratio", {"cf_op_net_cash"}, {},
       [](const Values& v, const Inputs& in) { return Quotient(MarketValue(in), v("cf_op_net_cash")); }},
      {"cfp_ratio", flows, {},
       [](const Values& v, const Inputs& in) { return Quotient(CashFlows(v), MarketValue(in)); }},
      withLf({"pb_ratio", {"bs_parent_equity"}, {},
              [](const Values& v, const Inputs& in) { return Quotient(MarketValue(in), v("bs_parent_equity")); }}),
      withLf({"book_to_market_ratio", {"bs_parent_equity"}, {},
              [](const Values& v, const Inputs& in) { return Quotient(v("bs_parent_equity"), MarketValue(in)); }}),
      {"ps_ratio", {"is_total_rev"}, {},
       [](const Values& v, const Inputs& in) { return Quotient(MarketValue(in), v("is_total_rev")); }},
      {"sp_ratio", {"is_total_rev"}, {},
       [](const Values& v, const Inputs& in) { return Quotient(v("is_total_rev"), MarketValue(in)); }},
      withLf({"ev", {"bs_total_liabs"}, {}, [](const Values& v, const Inputs& in) { return EnterpriseValue(v, in); }}),
      withLf({"ev_no_cash", {"bs_total_liabs", "bs_cash"}, {},
              [](const Values& v, const Inputs& in) { return EnterpriseValueNoCash(v, in); }}),
      {"ev_to_ebitda",
       {"is_total_profit", "is_int_exp", "is_int_inc", "cf_dep_fix_assets", "cf_amort_intangible", "cf_amort_deferred",
        "bs_total_liabs"},
       {},
       [](const Values& v, const Inputs& in) {
         // The view reads the same map but does not store zeros, so an EBITDA item that is absent
         // stays absent and isn't taken as cached by a later call. EnterpriseValue then reads
         // bs_total_liabs in place.
         const double ebitda = Ebitda(v.View());
         return Quotient(EnterpriseValue(v, in), ebitda);
       }},
      {"ev_no_cash_to_ebit",
       {"bs_total_liabs", "bs_cash", "is_total_profit", "is_int_exp", "is_int_inc", "cf_dep_fix_assets",
        "cf_amort_intangible", "cf_amort_deferred"},
       {},
       [](const Values& v, const Inputs& in) {
         // Through a view for the same reason as in ev_to_ebitda; only the liabilities and cash
         // are read in place.
         const double ebit = Ebit(v.View());
         return Quotient(EnterpriseValueNoCash(v, in), ebit);
       },
       {}, false, false, "ev_no_cash_to_ebit_lry"},
  });
  return t;
}

// Must list the names MarketItem compares against. A name present only here would be announced by
// KnownIndicatorNames, yet fall through to the report table and evaluate to 0.0.
const char* const kMarketItems[] = {"total_shares", "total_shares_cir", "market_cap",    "dy_ttm",
                                    "dy_lyr",       "market_cap_cir",   "turnover_ratio"};

// The market items of the valuation category: no report data.
bool MarketItem(const std::string& name, const Inputs& in, double* value) {
  if (name == "total_shares") {
    *value = static_cast<double>(in.totalShares);
  } else if (name == "total_shares_cir") {
    *value = static_cast<double>(in.floatShares);
  } else if (name == "market_cap") {
    *value = MarketValue(in);
  } else if (name == "dy_ttm" || name == "dy_lyr") {
    *value = static_cast<double>(in.dividendPerShare) / in.price * 100.0;
  } else if (name == "market_cap_cir") {
    *value = static_cast<double>(in.floatShares) * in.price;
  } else if (name == "turnover_ratio") {
    *value = in.volume / static_cast<double>(in.floatShares) * 100.0;
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Returns a copy of the names, building the category's table if this is its first use. No report
// data is fetched.
std::vector<std::string> KnownIndicatorNames(Category category) {
  switch (category) {
    case Category::Asset:
      return AssetTable().names;
    case Category::CashFlow:
      return CashFlowTable().names;
    case Category::Efficiency:
      return EfficiencyTable().names;
    case Category::Growth:
      return GrowthTable().names;
    // Market items come first, then the names of the report table, the same order in which the
    // dispatcher tries the two.
    case Category::Valuation: {
      std::vector<std::string> names(std::begin(kMarketItems), std::end(kMarketItems));
      const std::vector<std::string>& reports = ValuationTable().names;
      names.insert(names.end(), reports.begin(), reports.end());
      return names;
    }
  }
  // Reached only for a value outside the enumeration, as each listed category returns above.
  return {};
}

double AssetIndicatorDispatch(const std::string& code, int64_t totalShares, int64_t floatShares, double price,
                              const std::string& name, int32_t date, IndicatorValueMap& cacheA, IndicatorValueMap& cacheB,
                              IMrHandle* handle) {
  Inputs in;
  in.totalShares = totalShares;
  in.floatShares = floatShares;
  in.price = price;
  // The null stands for the third cache, which no asset row needs. The 1 makes "_ttm" rows compare
  // with offset 1, while "_lyr" rows use 4 in any category.
  return Evaluate(AssetTable(), code, name, date, cacheA, cacheB, nullptr, in, 1, false, handle);
}

// Takes no price, so a row that needs the market value can't be added here without widening the
// signature.
double CashFlowIndicatorDispatch(const std::string& code, int64_t totalShares, int64_t floatShares, const std::string& name,
                                 int32_t date, IndicatorValueMap& cacheA, IndicatorValueMap& cacheB,
                                 IMrHandle* handle) {
  Inputs in;
  in.totalShares = totalShares;
  in.floatShares = floatShares;
  return Evaluate(CashFlowTable(), code, name, date, cacheA, cacheB, nullptr, in, 1, false, handle);
}

double EfficiencyIndicatorDispatch(const std::string& code, int64_t totalShares, const std::string& name, int32_t date,
                                   IndicatorValueMap& cacheA, IndicatorValueMap& cacheB, IMrHandle* handle) {
  Inputs in;
  in.totalShares = totalShares;
  return Evaluate(EfficiencyTable(), code, name, date, cacheA, cacheB, nullptr, in, 1, false, handle);
}

// records, index and stride serve inc_book_per_share alone; other growth rows work from report
// items and ignore them. The records are only read, and not kept after the call.
double GrowthIndicatorDispatch(const std::string& code, int64_t totalShares, int64_t floatShares,
                               const ShareChange* records, int32_t index, uint64_t stride, const std::string& name,
                               int32_t date, IndicatorValueMap& cacheA, IndicatorValueMap& cacheB,
                               IMrHandle* handle) {
  Inputs in;
  in.totalShares = totalShares;
  in.floatShares = floatShares;
  in.records = records;
  in.index = index;
  in.stride = stride;
  // The 4 must match the offset written into Growth and the formulas of GrowthTable; with another
  // value the "_ttm" rows would fetch keys that no formula reads.
  return Evaluate(GrowthTable(), code, name, date, cacheA, cacheB, nullptr, in, 4, false, handle);
}

// cacheA and cacheB are references and keep what a call adds, zeros included. cacheC is a copy, so
// whatever a "_lf" request adds is gone when the call returns, and the caller's own map stays
// unchanged.
double ValuationIndicatorDispatch(const std::string& code, int64_t totalShares, int64_t floatShares, double price,
                                  float dividendPerShare, double volume, const std::string& name, int32_t date,
                                  IndicatorValueMap& cacheA, IndicatorValueMap& cacheB, IndicatorValueMap cacheC,
                                  IMrHandle* handle) {
  Inputs in;
  in.totalShares = totalShares;
  in.floatShares = floatShares;
  in.price = price;
  in.dividendPerShare = dividendPerShare;
  in.volume = volume;
  double value = 0.0;
  // Tried first, so market items need neither a fetch nor the handle, and a report row of the same
  // name would not be reached.
  if (MarketItem(name, in, &value)) return value;
  return Evaluate(ValuationTable(), code, name, date, cacheA, cacheB, &cacheC, in, 1, true, handle);
}

}  // namespace tl::fin
