// qmx_day_reference INSTALL_DIR
//
// The reference price of a day's price limits as the runtime works it out, for tools that write
// bars (tools/bars_from_csv.py): the market rules of the installation (its
// Public/quantdata/ruledesk_data) loaded by the runtime's own market-rule code, the security's
// tick from its trade rule of the day (marketrule/PriceTick.h) and the ex-rights arithmetic of
// marketrule/ExRights.h, as the Python module and the trade-matching stand-in take them.
//
// Reads questions from standard input, one a line: "CODE PREV_CLOSE PREV_DATE DATE", the previous
// close (decimal text, taken as a bar's 4-byte price) of the date PREV_DATE (YYYYMMDD) and the day
// DATE asked (YYYYMMDD, after PREV_DATE). Answers each on one line of standard output: the
// reference price in yuan with 5 decimals (the previous close at the tick, taken through the
// ex-rights records dated after PREV_DATE up to DATE), or "! " and why there is none (a record
// the arithmetic refuses, a price that is no positive price, a malformed question).
//
// Exit status: 0 every line answered (whatever the answers), 2 the rules did not load or the
// arguments are wrong.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>

#include "marketrule/ExRights.h"
#include "marketrule/IMrHandle.h"
#include "marketrule/PriceTick.h"
#include "platform/china_time.h"
#include "rule_handle.h"

namespace {

namespace fs = std::filesystem;

bool IsDate(long long ymd) {
  const long long m = ymd / 100 % 100, d = ymd % 100;
  return ymd >= 19700101 && ymd <= 99991231 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// The answer line to one question line.
std::string Answer(IMrHandle* h, const std::string& line) {
  std::istringstream in(line);
  std::string code, closeText, rest;
  long long prevDate = 0, date = 0;
  if (!(in >> code >> closeText >> prevDate >> date) || (in >> rest))
    return "! not a question CODE PREV_CLOSE PREV_DATE DATE: " + line;
  char* end = nullptr;
  const double close = std::strtod(closeText.c_str(), &end);
  if (end == closeText.c_str() || *end != '\0' || code.size() >= sizeof(SecInfo::code) || !IsDate(prevDate) ||
      !IsDate(date) || prevDate >= date)
    return "! not a question CODE PREV_CLOSE PREV_DATE DATE: " + line;
  MRERRINF err{};
  TradeRule rule{};
  h->GetTradeRule(&err, code.c_str(), code.size(), static_cast<uint32_t>(plat::ChinaMidnight(static_cast<int>(date))),
                  0, &rule, sizeof rule);
  const std::optional<int64_t> units =
      exrights::DayReferencePrice(h, code, pricetick::TickDecimals(err, rule), static_cast<float>(close),
                                  static_cast<uint32_t>(prevDate), static_cast<uint32_t>(date));
  if (!units)
    return "! " + code + " on " + std::to_string(date) + ": the previous close " + closeText + " of " +
           std::to_string(prevDate) + " through the ex-rights records since gives no price the arithmetic takes";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%lld.%05lld", static_cast<long long>(*units / 100000),
                static_cast<long long>(*units % 100000));
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: qmx_day_reference INSTALL_DIR < questions\n");
    return 2;
  }
  const fs::path data = fs::path(argv[1]) / "Public" / "quantdata" / "ruledesk_data";
  if (!fs::is_directory(data / "xml") || !fs::is_directory(data / "db")) {
    std::fprintf(stderr, "qmx_day_reference: %s holds no market rules (xml and db)\n", data.c_str());
    return 2;
  }
  ruletool::TempUser user("qmx_day_reference_");
  if (user.dir.empty()) {
    std::fprintf(stderr, "qmx_day_reference: cannot create a temporary user directory\n");
    return 2;
  }
  // The library reports its load progress on standard output, which carries the answers here.
  MRERRINF err{};
  IMrHandle* h = ruletool::OpenRules(InitHandleMarketRuleV2, argv[1], user.dir, STDERR_FILENO, &err);
  if (!h) {
    std::fprintf(stderr, "qmx_day_reference: the market rules of %s did not load: code %d %s\n", argv[1], err.code,
                 err.msg);
    return 2;
  }
  int status = 0;
  try {
    std::string line;
    while (std::getline(std::cin, line)) std::cout << Answer(h, line) << '\n';
    std::cout.flush();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmx_day_reference: %s\n", e.what());
    status = 2;
  }
  h->Destroy(1);
  return status;
}
