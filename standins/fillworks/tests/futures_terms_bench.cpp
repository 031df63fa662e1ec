// The futures order's check of the trade-matching stand-in: the terms of a contract on its trading
// day (MarketChecks::FuturesTermsOf), asked as a strategy that orders one contract a day asks them
// (each day new, so nothing of the day is kept), against the reference measured in the same run:
// the whole market's list of the day generated to find the one code, and the day's market rule, as
// the check read them before a contract's life was kept. Prints both, per check, and the ratio.
// The target (at most 20,000 instructions a check) is counted by callgrind, e.g. over 200 checks:
// valgrind --tool=callgrind --toggle-collect='fillworks::MarketChecks::FuturesTermsOf*'
// bin/fillworks_futures_terms_bench 200
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../market_checks.h"
#include "marketrule/IMrHandle.h"
#include "marketrule/TradingDay.h"

namespace {

// The old check: the market's list of the day holds the code, then the day's rule.
int64_t WholeMarketTerms(IMrHandle* h, const std::string& code, int32_t ymd,
                         std::vector<SecInfo>* buf) {
  MRERRINF err{};
  const int32_t market =
      (static_cast<unsigned char>(code[0]) << 8) | static_cast<unsigned char>(code[1]);
  const int64_t n =
      h->GetFutureContracts(&err, market, buf->data(), buf->size(), ymd, sizeof(SecInfo));
  bool known = false;
  for (int64_t i = 0; i < n && !known; ++i)
    known = std::strncmp((*buf)[i].code, code.c_str(), sizeof(SecInfo::code)) == 0;
  if (!known) return -1;
  const MarketRuleSet rule = h->GetMarketRule(&err, code.c_str(), static_cast<int32_t>(code.size()),
                                              ymd, sizeof(MarketRuleSet));
  return rule.attr.multiplier;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  const std::string data = std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data/";
  const std::string user =
      (std::filesystem::temp_directory_path() / "qmx_futures_terms_bench").string();
  std::filesystem::create_directories(user);
  INITREQ req{};
  std::strncpy(req.RuleFilePath, (data + "xml").c_str(), 255);
  std::strncpy(req.DbFilePath, (data + "db").c_str(), 255);
  std::strncpy(req.FinanceFilePath, (data + "db").c_str(), 255);
  std::strncpy(req.UserPath, user.c_str(), 255);
  MRERRINF err{};
  IMrHandle* h = InitHandleMarketRuleV2(&err, &req, sizeof req, 2, std::malloc, std::free);
  if (!h) {
    std::fprintf(stderr, "no market rules: %s\n", err.msg);
    return 1;
  }
  // The trading days of gold's contract of June 2024 before its last (2024-06-17).
  tradeday::Calendar calendar(h);
  std::vector<int32_t> days;
  for (const int32_t d : calendar.Days())
    if (d >= 20240102 && d <= 20240614) days.push_back(d);
  const std::string code = "sqau2406";
  using Clock = std::chrono::steady_clock;
  int64_t sum = 0;

  fillworks::MarketChecks checks(nullptr, nullptr, &calendar);
  checks.SetHandle(h);
  const auto t0 = Clock::now();
  for (int i = 0; i < rounds; ++i) {
    fillworks::MarketChecks::FuturesTerms terms;
    // Each check of another day than the one before: the first order of a day.
    sum += checks.FuturesTermsOf(code, days[static_cast<size_t>(i) % days.size()], &terms).empty()
               ? terms.multiplier
               : -1;
  }
  const auto t1 = Clock::now();
  std::vector<SecInfo> buf(4096);
  for (int i = 0; i < rounds; ++i)
    sum -= WholeMarketTerms(h, code, days[static_cast<size_t>(i) % days.size()], &buf);
  const auto t2 = Clock::now();

  const double now = std::chrono::duration<double, std::nano>(t1 - t0).count() / rounds;
  const double before = std::chrono::duration<double, std::nano>(t2 - t1).count() / rounds;
  std::printf("futures order's terms, a new day each check: %.0f ns\n", now);
  std::printf("reference, the whole market's list of the day and its rule: %.0f ns\n", before);
  std::printf("ratio reference / terms: %.1f (answers %s)\n", before / now,
              sum == 0 ? "alike" : "DIFFER");
  h->Destroy(1);
  std::filesystem::remove_all(user);
  return sum == 0 ? 0 : 1;
}
