/*
 * Turns block-query results into Python values. Each function takes the process context's handle,
 * passes its arguments to the matching query, and reshapes the returned rows into strings,
 * variants or dicts. The two industry queries also share one set of trees, built on first use and
 * kept for the process. Names in the system code page leave as bytes, since pybind11 decodes a
 * std::string as UTF-8 and would raise on other text. Exceptions are not caught here, so pybind11
 * translates them for the caller.
 */
#include "MrBlocksPy.h"

#include <pybind11/stl.h>

#include <stdexcept>

#include "MarketRuleContext.h"
#include "MrBlocks.h"
#include "strategy/IStrategyEngine.h"

namespace tl {

namespace {

// The handle of the running context; block queries log each failure at once.
MrRef CurrentBlocksMr() {
  // Obtaining the context can itself throw, in which case no query is made.
  MarketRuleContext& ctx = GetMarketRuleContext();
  return MrRef{ctx.handle, ctx.noTradingDays};
}

}  // namespace

// A name without a block surfaces in Python as RuntimeError.
std::string PyGetBlockId(const std::string& name) { return BlockIdOf(CurrentBlocksMr(), name); }

// The std::length_error of a failed query surfaces as ValueError.
PyStrings PyGetPartStocks(const std::string& name) { return PartStocksOf(CurrentBlocksMr(), name); }

std::vector<std::vector<std::variant<std::string, py::bytes, int32_t>>> PyGetIndustryList(const std::string& level,
                                                                                          uint32_t) {
  const MrRef mr = CurrentBlocksMr();
  std::vector<std::vector<std::variant<std::string, py::bytes, int32_t>>> rows;
  // The rows are copies of tree data, so moving their codes out leaves the shared trees intact for
  // later calls.
  for (IndustryRow& r : IndustryListOf(ProcessIndustryTrees(mr.handle), level))
    rows.push_back({std::move(r.code), py::bytes(r.nameBytes), r.date});
  return rows;
}

// Text without digits raises ValueError, and a number beyond int32 raises IndexError.
PyStrings PyGetIndustryStock(const std::string& industryCode, uint32_t time) {
  return IndustryStockOf(CurrentBlocksMr(), industryCode, time);
}

std::vector<PyStrings> PyGetIndexBySecurity(const SecCodes& codes, uint32_t date, int64_t time) {
  return IndexBySecurityOf(CurrentBlocksMr(), codes, date, time);
}

IndustryDict PyGetIndustryBySecurity(const SecCodes& codes, uint32_t) {
  const MrRef mr = CurrentBlocksMr();
  const IndustryTrees& trees = ProcessIndustryTrees(mr.handle);
  const IndustryBySecurity found = IndustryBySecurityOf(mr, trees, codes);
  // Keys are inserted in ascending byte order, as the map conversion would insert them.
  IndustryDict out;
  for (const auto& [code, levels] : found) {
    py::dict byLevel;
    for (const auto& [level, entry] : levels) {
      py::dict e;
      e["industry_code"] = py::str(entry.code);
      e["industry_name"] = py::bytes(entry.nameBytes);
      byLevel[py::str(level)] = std::move(e);
    }
    // Runs for codes in no industry too, so they keep a key with an empty dict.
    out.value[py::str(code)] = std::move(byLevel);
  }
  return out;
}

std::vector<std::vector<std::variant<uint32_t, std::string, float>>> PyGetNetValue(const SecCodes& codes,
                                                                                  uint32_t date) {
  NetValueOf(CurrentBlocksMr(), codes, date);
  return {};
}

std::vector<std::vector<std::variant<std::string, double, int32_t, uint32_t, int64_t>>> PyGetEtfStocks(
    const SecCode& fundCode, uint32_t date) {
  std::vector<std::vector<std::variant<std::string, double, int32_t, uint32_t, int64_t>>> rows;
  // Each field's exact type picks its variant alternative: date and subFlag uint32_t, weight
  // int64_t, cash and rate double. Changing a type in EtfRow can change that choice.
  for (EtfRow& r : EtfStocksOf(CurrentBlocksMr(), fundCode, date))
    rows.push_back({std::move(r.secCode), r.date, r.weight, r.subFlag, r.creationCash, r.preRate});
  return rows;
}

std::vector<std::vector<std::variant<int32_t, std::string>>> PyGetHisAllSec(uint32_t date,
                                                                          const std::vector<int32_t>& types) {
  std::vector<std::vector<std::variant<int32_t, std::string>>> rows;
  for (SecRow& r : HisAllSecOf(CurrentBlocksMr(), date, types)) {
    std::vector<std::variant<int32_t, std::string>> row{std::move(r.code), std::move(r.name), std::move(r.listDate),
                                                        std::move(r.delistDate)};
    // Rows therefore have four or five elements: a type-17 sh member ends in 13, while one outside
    // sh and sz stops at the delist date.
    if (r.type) row.emplace_back(*r.type);
    rows.push_back(std::move(row));
  }
  return rows;
}

// The id stays 64-bit so that an oversized one reaches the query, which treats it as naming no
// block.
PyStrings PyGetHisAllSecForEx(uint32_t date, int64_t blockId) { return HisAllSecForExOf(CurrentBlocksMr(), date, blockId); }

std::map<std::string, PyStrings> PyGetStockRanges(const PyStrings& dates, const PyStrings& codes) {
  std::map<std::string, PyStrings> out;
  // Dates arrive distinct, so no entry overwrites another. The map reorders them by text: lists
  // computed for "b" then "a" come out as "a", "b".
  for (auto& [date, list] : StockRangesOf(CurrentBlocksMr(), dates, codes)) out[date] = std::move(list);
  return out;
}

std::vector<std::vector<std::variant<std::string, py::bytes>>> PyGetDpInfo(const SecCodes& codes,
                                                                          const std::string& field) {
  std::vector<std::vector<std::variant<std::string, py::bytes>>> rows;
  for (DpRow& r : DpInfoOf(CurrentBlocksMr(), codes, field)) {
    // The row's own flag decides: main index codes become str, index names bytes.
    if (r.isBytes) rows.push_back({std::move(r.code), py::bytes(r.value)});
    else rows.push_back({std::move(r.code), std::move(r.value)});
  }
  return rows;
}

PyStrings PyGetIndexStocks(const SecCode& indexCode, uint32_t time) {
  return IndexStocksOf(CurrentBlocksMr(), indexCode, time);
}

// Names here are already UTF-8, so plain strings suffice.
std::vector<PyStrings> PyGetIndexList(uint32_t time) { return IndexListOf(CurrentBlocksMr(), time); }

PyStrings PyGetFutureContracts(const std::string& product, uint32_t date) {
  return FutureContractsOf(CurrentBlocksMr(), product, date);
}

}  // namespace tl
