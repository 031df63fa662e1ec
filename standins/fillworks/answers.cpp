// Shared pieces of the trade-matching stand-in (see answers.h).
#include "answers.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/china_time.h"
#include "platform/codepage.h"
#include "test_hooks.h"

namespace fillworks {

double Number(const std::string& text) {
  if (text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  return (end == text.c_str() || errno == ERANGE || !std::isfinite(v)) ? 0 : v;
}

bool Integer(const char* text, int64_t* out) {
  if (!*text) return false;
  // Plain digits, as requests write times and counts, read here; anything else (a sign, blanks
  // before, 19 digits or more) as strtoll reads it.
  int64_t plain = 0;
  size_t n = 0;
  for (; n < 18 && text[n] >= '0' && text[n] <= '9'; ++n) plain = plain * 10 + (text[n] - '0');
  if (n > 0 && text[n] == '\0') {
    *out = plain;
    return true;
  }
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno == ERANGE || *end != '\0') return false;
  *out = v;
  return true;
}

bool Integer(const std::string& text, int64_t* out) { return Integer(text.c_str(), out); }

std::string Fixed(double v, int digits) {
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, digits);
  if (r.ec != std::errc()) {
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
  }
  return std::string(buf, r.ptr);
}

int64_t ToMs(int64_t t) { return (t > 0 && t < 100000000000LL) ? t * 1000 : t; }

int64_t ChinaDay(int64_t ms) {
  // Both divisions floored: the last split second before a midnight before 1970 is still its day.
  return plat::FloorDiv(FloorSeconds(ms) + kChinaOffset, 86400);
}

std::string DayText(int64_t day) {
  int y = 0, m = 0, d = 0;
  plat::CivilFromDays(day, &y, &m, &d);
  char text[32];  // room for any int year, month and day
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", y, m, d);
  return text;
}

int64_t DayNumberOfYmd(int64_t ymd) {
  return plat::DaysFromCivil(static_cast<int>(ymd / 10000), static_cast<int>(ymd / 100 % 100),
                             static_cast<int>(ymd % 100));
}

SecurityName OrderSecurity(const std::string& secCd, const std::string& market) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  if (market.empty() && secCd.size() > 2 && lower(secCd[0]) && lower(secCd[1]))
    return SecurityName{secCd.substr(0, 2), secCd.substr(2)};
  return SecurityName{market, secCd};
}

void SetError(TradeErrorS* e, int code, std::string_view text) {
  PutInt(e->xErrorID, code);
  PutInt(e->rawErrorID, code);
  // A reason longer than its field (one quoting a data-center answer, say) is cut at a character
  // boundary: the strategy reads whole characters.
  Put(e->text, text.substr(0, plat::Utf8CutLength(text, sizeof e->text - 1)));
  Put(e->source, "fillworks");
  Put(e->status, code == 0 ? "S" : "E");
}

IRPCMessage* Answer(const std::string& func, const void* data, size_t size, size_t item) {
  // The data behind the message, in one allocation with it.
  auto* m = RPCMessage::NewWithRoom<CountedMessage>(size ? size + 1 : 0);
  m->SetFuncName(func.c_str());
  if (size) m->SetData(data, size, item, true);
  return m;
}

IRPCMessage* ErrorAnswer(const std::string& func, int code, const std::string& text) {
  TradeErrorS e{};
  SetError(&e, code, text);
  IRPCMessage* m = Answer(func, &e, sizeof e, sizeof e);
  if (code) m->SetErrNO(code, text.c_str());
  return m;
}

}  // namespace fillworks
