// The lives of dated contracts as the data center keeps them: every answer is the one a fresh
// keeper gives, whatever was asked before it (the answer of the code asked last is kept besides):
// another code, another contract year of the same code (a Zhengzhou code names a new contract every
// ten years), the first second of a year in China time.
#include "contract_life.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "marketrule/DayFacts.h"
#include "marketrule/tests/day_facts_table.h"
#include "platform/china_time.h"

namespace {

TEST(ContractLives, EveryAnswerIsTheOneAskedAfreshWhateverWasAskedBefore) {
  const dayfactstest::TableRules rules;
  IMrHandle* h = rules.handle();
  ASSERT_NE(h, nullptr);
  tradeday::Calendar calendar(h);
  dclife::ContractLives kept;
  kept.SetHandle(h, &calendar);
  const int64_t y2017 = plat::ChinaMidnight(20170101);
  const auto at = [](int ymd) { return plat::ChinaMidnight(ymd) + 10 * 3600; };
  const struct {
    const char* code;
    int64_t end;
  } asks[] = {
      {"zsSR405", at(20140304)},   // the contract of 2014
      {"zsSR405", at(20140305)},   // the same, another day
      {"zsSR405", y2017 - 1},      // the last second of 2016: still the contract of 2014
      {"zsSR405", y2017},          // the first of 2017: that of 2024
      {"zsSR405", y2017 - 1},      // back a second
      {"zsSR409", y2017},          // another code, the same year
      {"zsSR405", y2017},          // the first code again
      {"sqau2406", at(20240103)},  // a contract of another exchange
      {"sqaul8", at(20240103)},    // a continuous code: no life
      {"sh600000", at(20240103)},  // a stock: no life
      {"zjIF2401", at(20240103)},  // the contracts of the other exchanges
      {"gqAP405", at(20240103)},  {"dsjd2405", at(20240103)},
      {"zjIFL8", at(20240103)},   // a continuous index code
      {"sqau", at(20240103)},     // a product
      {"zsSR405", at(20140304)},  // back to 2014 after other codes
      {"zsSR405", at(20240304)},  // and to 2024
  };
  std::optional<dclife::Window> life2014, life2024;
  for (const auto& a : asks) {
    SCOPED_TRACE(std::string(a.code) + " at " + std::to_string(a.end));
    dclife::ContractLives fresh;
    fresh.SetHandle(h, &calendar);
    const std::optional<dclife::Window> want = fresh.At(a.code, a.end);
    const std::optional<dclife::Window> got = kept.At(a.code, a.end);
    ASSERT_EQ(got.has_value(), want.has_value());
    // Bounded exactly when the rules answer a life (no code is turned away by its look alone).
    EXPECT_EQ(want.has_value(), dayfacts::ContractLifeAt(h, a.code, a.end).has_value());
    if (got) {
      EXPECT_EQ(got->from, want->from);
      EXPECT_EQ(got->to, want->to);
    }
    if (std::string(a.code) == "zsSR405") (a.end < y2017 ? life2014 : life2024) = want;
  }
  // The two contracts' lives are apart: a kept answer of one is never the other's.
  ASSERT_TRUE(life2014 && life2024);
  EXPECT_LT(life2014->to, life2024->from);
}

}  // namespace
