// qmx_day_reference INSTALL_DIR
//
// The reference price of a day's price limits, a code's trading minutes and their trading days,
// and a futures contract's listing and last trading days, as the runtime works them out, for
// tools that write bars (tools/bars_from_csv.py): the
// market rules of the installation (its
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
// A line "minutes CODE DATE" asks for the one-minute bars of CODE stamped on the China calendar
// day DATE (YYYYMMDD), by their end "HHMM" (0000 to 2359, the minute before it): the answer lists
// the runs of consecutive minute ends that are trading minutes, each with the trading day it
// belongs to, "HHMM-HHMM=YYYYMMDD" separated by spaces ("-" when there is none; "?" when the rules
// give the code no session on DATE nor on the day before: no rule entry matches it). A trading
// minute lies in a continuous-trading or closing-auction session of the code's time rule in force
// on the minute's own date (as the runtime loads the rules' sessions); a day session trades on a
// trading day, an evening session on a trading day whose evening belongs to the next trading day
// (tradeday::TradingDayOf), and the small hours after midnight continue the evening before. A
// futures day's night session thus counts with the day session that follows it.
//
// A line "code CODE" asks for the code as the runtime spells it: the market rules find a code
// whatever the case of its letters, but the bar store holds it as the runtime writes it
// ("SH600000" is sh600000, "zssr501" zsSR501, "SQAU2406" sqau2406). The answer is CODE in that
// spelling, or "?" when the rules know no such code.
//
// A line "life CODE DATE" asks for the life of a dated futures contract (a code of a futures
// market ending in three or more digits of its month: "sqag2406", "zsSR405") as the runtime sees
// it at a moment of the China day DATE: the listing day and last trading day of the market rules'
// security of CODE then (GetSecInfo, which answers a contract the rules generate for the days it
// trades, and reads a "zs" code's one digit of the year in DATE's decade). On a day outside that
// life the rules answer no security: the dates are then those the rules give the same contract on
// its last trading day (by its trade rule on DATE). The answer is "LIST LAST" (YYYYMMDD), "?" when
// the rules give none, "-" for any other code.
//
// Each answer is written out as soon as it is made: a caller may keep the tool running and ask as
// it goes (tools/bars_from_csv.py does), one question at a time.
//
// Exit status: 0 every line answered (whatever the answers), 2 the rules did not load or the
// arguments are wrong.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "marketrule/DayFacts.h"
#include "marketrule/ExRights.h"
#include "marketrule/IMrHandle.h"
#include "marketrule/PriceTick.h"
#include "marketrule/TradingDay.h"
#include "platform/china_time.h"
#include "rule_handle.h"

namespace {

namespace fs = std::filesystem;

bool IsDate(long long ymd) {
  const long long m = ymd / 100 % 100, d = ymd % 100;
  return ymd >= 19700101 && ymd <= 99991231 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// The sessions of a code on one date that minute bars fill: its continuous-trading and
// closing-auction spans (HHMMSS begin and end; a begin after the end crosses midnight), and the
// begin of its night session in seconds after midnight (tradeday::kNoNightSession: none).
struct DaySessions {
  std::vector<std::pair<int32_t, int32_t>> spans;
  int32_t night = tradeday::kNoNightSession;
};

DaySessions SessionsOn(IMrHandle* h, const std::string& code, int32_t date) {
  DaySessions out;
  MRERRINF err{};
  const MarketRuleSet set = h->GetMarketRule(&err, code.c_str(), static_cast<int32_t>(code.size()),
                                             date, sizeof(MarketRuleSet));
  if (err.code != 0) return out;
  const int32_t ruleCount = set.timeRuleCount;  // a packed field: copied
  for (int32_t i = 0; i < std::clamp<int32_t>(ruleCount, 0, 10); ++i) {
    const TimeRule* rule = set.timeRules[i];
    if (!rule || (rule->type != 2 && rule->type != 3) || !rule->spans) continue;
    for (int32_t k = 0; k < rule->spanCount; ++k)
      out.spans.emplace_back(rule->spans[k].start, rule->spans[k].end);
  }
  out.night = tradeday::NightSessionBegin(h, code, date);
  return out;
}

// The minute-bar answer for code on date (see the file comment).
std::string MinutesOf(IMrHandle* h, const std::vector<int32_t>& days, const std::string& code,
                      int32_t date) {
  const auto trades = [&](int32_t d) { return std::binary_search(days.begin(), days.end(), d); };
  std::map<int32_t, DaySessions> sessions;  // by date
  const auto on = [&](int32_t d) -> const DaySessions& {
    auto it = sessions.find(d);
    if (it == sessions.end()) it = sessions.emplace(d, SessionsOn(h, code, d)).first;
    return it->second;
  };
  // The trading day the evening session of the trading day d belongs to; 0 when d's evening
  // holds none (its night session would belong to d itself).
  const auto eveningDay = [&](int32_t d) -> int32_t {
    const DaySessions& s = on(d);
    if (s.night == tradeday::kNoNightSession || !trades(d)) return 0;
    const int32_t to = tradeday::TradingDayOf(days, plat::ChinaMidnight(d) + s.night, s.night);
    return to > d ? to : 0;
  };
  const int64_t midnight = plat::ChinaMidnight(date);
  if (on(date).spans.empty() && on(plat::ChinaDate(midnight - 43200)).spans.empty()) return "?";
  std::string out;
  int32_t runBegin = -1, runEnd = -1, runDay = 0;
  const auto flush = [&] {
    if (runBegin < 0) return;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%02d%02d-%02d%02d=%d", out.empty() ? "" : " ", runBegin / 60,
                  runBegin % 60, runEnd / 60, runEnd % 60, runDay);
    out += buf;
    runBegin = -1;
  };
  for (int32_t k = 0; k < 1440; ++k) {
    const int64_t begin = midnight + 60LL * k - 60;  // the minute ending at k
    const int32_t d = plat::ChinaDate(begin);
    const int32_t second = static_cast<int32_t>(begin - plat::ChinaMidnight(d));
    const int32_t hhmmss = second / 3600 * 10000 + second / 60 % 60 * 100;
    const DaySessions& s = on(d);
    int32_t day = 0;
    for (const auto& [from, to] : s.spans) {
      const bool crosses = from > to;
      if (crosses ? (hhmmss < from && hhmmss >= to) : (hhmmss < from || hhmmss >= to)) continue;
      const int32_t fromSecond = from / 10000 * 3600 + from / 100 % 100 * 60;
      if (!crosses && (s.night == tradeday::kNoNightSession || fromSecond < s.night))
        day = trades(d) ? d : 0;  // a day session
      else if (hhmmss >= from)
        day = eveningDay(d);
      else  // after midnight: the evening session of the calendar day before
        day = eveningDay(plat::ChinaDate(plat::ChinaMidnight(d) - 43200));
      break;
    }
    if (day && runBegin >= 0 && runDay == day && runEnd == k - 1) {
      runEnd = k;
    } else {
      flush();
      if (day) runBegin = runEnd = k, runDay = day;
    }
  }
  flush();
  return out.empty() ? "-" : out;
}

// The answer to "code CODE" (see the file comment). The market label is lower case in every
// code the runtime writes; a futures contract (sqau2406) takes its product's spelling from the
// product's continuous code (sqaul8), which the rules hold for every product.
std::string SpellingOf(IMrHandle* h, const std::string& code) {
  std::string out = code;
  for (size_t i = 0; i < out.size() && i < 2; ++i)
    out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  const auto known = [&](const std::string& asked) -> std::string {
    MRERRINF err{};
    const SecInfo* sec = h->FindSecInfo(&err, asked.c_str(), asked.size(), sizeof(SecInfo));
    return sec && err.code == 0 ? std::string(sec->code, strnlen(sec->code, sizeof(sec->code))) : "";
  };
  std::string spelt = known(out);
  if (spelt.size() != out.size()) {
    size_t letters = 2;
    while (letters < out.size() && std::isalpha(static_cast<unsigned char>(out[letters]))) ++letters;
    const bool contract = letters > 2 && letters < out.size() &&
                          std::all_of(out.begin() + static_cast<std::ptrdiff_t>(letters), out.end(),
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
    spelt = contract ? known(out.substr(0, letters) + "l8") : "";
    if (spelt.empty()) return "?";
  }
  // The letters the two share take the rules' case.
  for (size_t i = 0; i < out.size() && i < spelt.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(out[i])) != std::tolower(static_cast<unsigned char>(spelt[i]))) break;
    out[i] = spelt[i];
  }
  return out;
}

// Whether code is a dated futures contract (dayfacts::IsDatedContract) written as this tool reads
// one: six characters at least, letters, then three or more digits of its month (not a
// continuous code such as "sqaul8").
bool DatedContract(const std::string& code) {
  if (code.size() < 6 || !dayfacts::IsDatedContract(code)) return false;
  size_t digits = 0;
  while (digits < code.size() && std::isdigit(static_cast<unsigned char>(code[code.size() - 1 - digits]))) ++digits;
  return digits >= 3 && std::isalpha(static_cast<unsigned char>(code[code.size() - 1 - digits]));
}

// The answer to "life CODE DATE" (see the file comment).
std::string LifeOf(IMrHandle* h, const std::string& code, int32_t date) {
  if (!DatedContract(code)) return "-";
  SecInfo sec;
  const auto knownOn = [&](int32_t day) {
    std::memset(&sec, 0, sizeof sec);
    std::memcpy(sec.code, code.data(), code.size());
    MRERRINF err{};
    h->GetSecInfo(&err, &sec, static_cast<uint32_t>(plat::ChinaMidnight(day)), sizeof sec);
    return err.code == 0 && sec.SecurityType == 80 && sec.GageRatio > 0;
  };
  bool known = knownOn(date);
  if (!known) {
    MRERRINF err{};
    TradeRule rule{};
    h->GetTradeRule(&err, code.c_str(), code.size(), static_cast<uint32_t>(plat::ChinaMidnight(date)), 0, &rule,
                    sizeof rule);
    known = err.code == 0 && IsDate(rule.lastTradeDate) && knownOn(rule.lastTradeDate);
  }
  return known ? std::to_string(sec.ListDate) + " " + std::to_string(sec.GageRatio) : "?";
}

// The answer line to one question line.
std::string Answer(IMrHandle* h, const std::vector<int32_t>& days, const std::string& line) {
  std::istringstream in(line);
  if (line.rfind("code ", 0) == 0) {
    std::string word, code, rest;
    if (!(in >> word >> code) || (in >> rest) || code.size() >= sizeof(SecInfo::code))
      return "! not a question code CODE: " + line;
    return SpellingOf(h, code);
  }
  if (line.rfind("life ", 0) == 0) {
    std::string word, code, rest;
    long long date = 0;
    if (!(in >> word >> code >> date) || (in >> rest) || code.size() >= sizeof(SecInfo::code) || !IsDate(date))
      return "! not a question life CODE DATE: " + line;
    return LifeOf(h, code, static_cast<int32_t>(date));
  }
  if (line.rfind("minutes ", 0) == 0) {
    std::string word, code, rest;
    long long date = 0;
    if (!(in >> word >> code >> date) || (in >> rest) || code.size() >= sizeof(SecInfo::code) ||
        !IsDate(date))
      return "! not a question minutes CODE DATE: " + line;
    return MinutesOf(h, days, code, static_cast<int32_t>(date));
  }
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
    tradeday::Calendar calendar(h);
    const std::vector<int32_t> days = calendar.Days();
    while (std::getline(std::cin, line)) std::cout << Answer(h, days, line) << '\n' << std::flush;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qmx_day_reference: %s\n", e.what());
    status = 2;
  }
  h->Destroy(1);
  return status;
}
