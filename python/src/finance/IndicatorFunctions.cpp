/*
 * Builds the indicator rows: for each security it gathers the shares, price, volume and dividend
 * its category needs, then asks that category's dispatcher for one value per requested name.
 * ComputeIndicatorRows drives this, calling GatherSecurityInputs once per security and Dispatch
 * once per name. The two value caches belong to one security's row and are passed to each of its
 * Dispatch calls, while the inputs stay fixed. A security whose inputs cannot be gathered is left
 * out, so there can be fewer rows than codes. Only the sets behind the unknown-name warning
 * outlive a call.
 */
#include "finance/IndicatorFunctions.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <mutex>
#include <unordered_set>

#include "MrCommon.h"
#include "finance/Dispatchers.h"
#include "helper/TimeText.h"
#include "platform/codepage.h"

namespace tl::fin {

namespace {

double Dispatch(const IndicatorFunction& fn, IMrHandle* handle, const std::string& code, const SecurityInputs& in,
                const std::string& name, int32_t date, IndicatorValueMap& cacheA, IndicatorValueMap& cacheB) {
  switch (fn.category) {
    case Category::Asset:
      return AssetIndicatorDispatch(code, in.totalShares, in.floatShares, in.price, name, date, cacheA, cacheB,
                                    handle);
    case Category::CashFlow:
      return CashFlowIndicatorDispatch(code, in.totalShares, in.floatShares, name, date, cacheA, cacheB, handle);
    case Category::Efficiency:
      return EfficiencyIndicatorDispatch(code, in.totalShares, name, date, cacheA, cacheB, handle);
    // Growth gets the record pointer with index and stride, not just the selected totals, so the
    // selected record lies index * stride bytes after the first.
    case Category::Growth:
      return GrowthIndicatorDispatch(code, in.totalShares, in.floatShares, in.records, in.index, in.stride, name,
                                     date, cacheA, cacheB, handle);
    // The empty map is a new temporary for each name, so nothing put into it reaches the next
    // name.
    case Category::Valuation:
      return ValuationIndicatorDispatch(code, in.totalShares, in.floatShares, in.price, in.dividendPerShare,
                                        in.volume, name, date, cacheA, cacheB, IndicatorValueMap{}, handle);
  }
  return 0.0;
}

// Whether any category knows name: a name list may be handed to several categories, so a name
// only another category knows is no mistake.
bool AnyCategoryKnows(const std::string& name) {
  // Built on the first call and fixed from then on; initialization of a local static is
  // thread-safe.
  static const std::unordered_set<std::string> known = [] {
    std::unordered_set<std::string> all;
    for (Category c : {Category::Asset, Category::CashFlow, Category::Efficiency, Category::Growth,
                       Category::Valuation})
      for (std::string& n : KnownIndicatorNames(c)) all.insert(std::move(n));
    return all;
  }();
  return known.count(name) != 0;
}

}  // namespace

void WarnUnknownIndicatorNames(const Strings& names) {
  static std::mutex lock;
  static std::unordered_set<std::string> warned;
  for (const std::string& name : names) {
    if (AnyCategoryKnows(name)) continue;
    // Taken only for unknown names and held through the output, so both the set and the printed
    // line are covered.
    std::lock_guard<std::mutex> hold(lock);
    // The full name is the key, so two long names that look alike once cut are still warned about
    // separately.
    if (!warned.insert(name).second) continue;
    const size_t shown = plat::Utf8CutLength(name, kMaxItemNameBytes);
    std::cerr << "Warning: 未知的指标名称 \"" << name.substr(0, shown) << (shown < name.size() ? "...\"" : "\"")
              << " (" << name.size() << " 字节), 其值为0" << std::endl;
  }
}

bool NeedsBars(IndicatorFunction fn) { return fn.category == Category::Asset || fn.category == Category::Valuation; }

// 2.0625 becomes 2062.5, then 2063, then 2.063; -2.0625 gives -2.063.
double Round3(double value) { return std::round(value * 1000.0) / 1000.0; }

std::optional<SecurityInputs> GatherSecurityInputs(IMrHandle* handle, const BarReaders& bars, IndicatorFunction fn,
                                                   const std::string& code, int32_t date, int64_t dayStart) {
  SecurityInputs in;
  MRERRINF err;
  std::memset(&err, 0, sizeof(err));
  // count and stride start at 0, so a handle that returns null without writing them leaves the
  // share fields at 0.
  int32_t count = 0;
  size_t stride = 0;
  const ShareChange* first =
      handle->GetShareChangeBySec(&err, code.data(), code.size(), &count, sizeof(ShareChange), &stride);
  XrxdRecordList dividends;
  // This query does not receive err, so the check below still judges the share-change query.
  if (fn.category == Category::Valuation) dividends = QueryXrxdRecords(handle, code);
  if (!CheckMrApiErrNo(&err, "GetShareChangeBySec")) return std::nullopt;

  // Keeps the handle's pointer, not a copy: the records must stay valid until the security's row
  // is finished.
  in.records = first;
  in.stride = stride;
  if (first && stride >= sizeof(ShareChange)) {
    const auto* base = reinterpret_cast<const char*>(first);
    for (int32_t i = 0; i < count; ++i) {
      ShareChange r;
      // Copying the bytes needs no alignment of the record, and stepping by stride allows handle
      // records longer than ShareChange.
      std::memcpy(&r, base + static_cast<size_t>(i) * stride, sizeof(r));
      // A change executed on the date itself is not counted yet.
      if (static_cast<int64_t>(r.exec_date) >= date) break;
      // Each earlier record overwrites the one before, which relies on ascending exec_date. With
      // changes on 20200101 and 20210601 and date 20210601, the loop stops at the second and index
      // stays 0.
      in.totalShares = r.total_shares;
      in.floatShares = r.float_shares;
      in.index = i;
    }
  }
  if (fn.category == Category::Valuation) in.dividendPerShare = YearDividendPerShare(dividends.records, date);

  if (!NeedsBars(fn)) return in;
  if (!fn.listForm) {
    // The reader gets the time one day before dayStart, in seconds: 1700064000 becomes 1699977600.
    const DailyBarQuote q = bars.last ? bars.last(code, static_cast<int32_t>(dayStart - 86400)) : DailyBarQuote{};
    in.price = Round3(q.close);
    if (fn.category == Category::Valuation) in.volume = Round3(q.volume);
    return in;
  }
  // This reader takes milliseconds and gets dayStart itself, with no day taken off.
  const std::optional<DCBarAns> bar =
      bars.plain ? bars.plain(code, static_cast<uint64_t>(dayStart) * 1000) : std::nullopt;
  if (!bar) return std::nullopt;
  const float close = bar->close;
  const float volume = bar->volume;
  // Asset keeps the float's widened value, valuation rounds it: 12.34f is about 12.34000015 as a
  // double and becomes 12.34.
  if (fn.category == Category::Asset) {
    in.price = close;
  } else {
    in.price = Round3(close);
    in.volume = Round3(volume);
  }
  return in;
}

IndicatorRows ComputeIndicatorRows(IMrHandle* handle, const BarReaders& bars, IndicatorFunction fn,
                                   const Strings& codes, int32_t date, const Strings& names) {
  IndicatorRows rows;
  // Runs before the empty check, so unknown names are reported even when there are no codes.
  WarnUnknownIndicatorNames(names);
  if (codes.empty()) return rows;
  CheckCodes(codes);
  for (const std::string& code : codes) {
    const int64_t dayStart = StringToTime(std::to_string(date).c_str());
    const std::optional<SecurityInputs> in = GatherSecurityInputs(handle, bars, fn, code, date, dayStart);
    if (!in) continue;
    // Cache keys hold no security code, so maps shared between securities would mix their figures.
    IndicatorValueMap cacheA;
    IndicatorValueMap cacheB;
    std::vector<IndicatorValue> row;
    row.reserve(names.size() + 2);
    if (fn.listForm) {
      row.emplace_back(int64_t{date});
      row.emplace_back(code);
    } else {
      row.emplace_back(code);
      row.emplace_back(int64_t{date});
    }
    for (const std::string& name : names) row.emplace_back(Dispatch(fn, handle, code, *in, name, date, cacheA, cacheB));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tl::fin
