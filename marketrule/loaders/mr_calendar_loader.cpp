// The trading calendar ("notrade_day.txt") and the delisting list ("delist.txt").
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/mr_file_loaders.h"
#include "marketrule/loaders/mr_xmlfile.h"
#include "marketrule/loaders/secmaster_rows.h"
#include "marketrule/queries/mr_calendar.h"
#include "platform/china_time.h"

namespace {

constexpr int32_t kCalendarStart = 19900101;
constexpr size_t kMaxTextFileSize = 64u << 20;

int64_t DaysOf(int32_t ymd) { return plat::DaysFromCivil(ymd / 10000, ymd / 100 % 100, ymd % 100); }

// Reads a whole text file; line ends CR LF become LF (a CR before a line feed belongs to the line
// end, as text-mode reading has it). False when it cannot be opened or read.
bool ReadText(const char* path, std::string* out) {
  FILE* f = std::fopen(path ? path : "", "rb");
  if (!f) return false;
  std::string raw;
  char chunk[65536];
  size_t got;
  bool ok = true;
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
    if (raw.size() + got > kMaxTextFileSize) {
      ok = false;
      break;
    }
    raw.append(chunk, got);
  }
  if (std::ferror(f)) ok = false;
  std::fclose(f);
  if (!ok) return false;
  out->clear();
  out->reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i)
    if (!(raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')) out->push_back(raw[i]);
  return true;
}

// Splits text into pieces that end after a line feed or after `width` characters, whichever
// comes first; a line feed ending a piece is removed, and so is a CR left before it. fn(piece,
// line number) is called for every piece, empty ones included.
template <class Fn>
void ForEachPiece(const std::string& text, size_t width, Fn fn) {
  size_t i = 0;
  int line = 1;
  while (i < text.size()) {
    size_t len = 0;
    bool newline = false;
    while (len < width && i + len < text.size()) {
      if (text[i + len] == '\n') {
        newline = true;
        ++len;
        break;
      }
      ++len;
    }
    std::string_view piece(text.data() + i, newline ? len - 1 : len);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    fn(piece, line);
    if (newline) ++line;
    i += len;
  }
}

}  // namespace

bool IsValidYmd(int32_t d) {
  if (d < 10101 || d > 99991231) return false;
  int y = d / 10000, m = d / 100 % 100, day = d % 100;
  return y >= 1 && m >= 1 && m <= 12 && day >= 1 && day <= plat::DaysInMonth(y, m);
}

int64_t DaysBetween(int32_t a, int32_t b) { return DaysOf(b) - DaysOf(a); }

int32_t AddDays(int32_t d, int64_t n) {
  int y, m, day;
  plat::CivilFromDays(DaysOf(d) + n, &y, &m, &day);
  return y * 10000 + m * 100 + day;
}

void LoadNoTradeDay(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  const char* path = args.path ? args.path : "";
  std::string text;
  if (!ReadText(path, &text)) {
    MrError(err, -1, "交易日历文件打开失败(%s)", path);
    return;
  }
  // First pass: the dates, checked. Every piece of 8 characters is a date and must be a valid
  // day on or after 1990-01-01, later than the date before it; otherwise the table would not be
  // the sorted, gapless calendar the queries search.
  std::vector<int32_t> dates;
  bool bad = false;
  ForEachPiece(text, 8, [&](std::string_view piece, int line) {
    if (bad || piece.size() != 8) return;
    int32_t v = 0;
    bool digits = true;
    for (char c : piece) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      v = v * 10 + (c - '0');
    }
    if (!digits || !IsValidYmd(v) || v < kCalendarStart) {
      MrError(err, -1, "非交易日文件日期无效(%s): 第%d行 \"%.*s\"", path, line, static_cast<int>(piece.size()),
              piece.data());
      bad = true;
      return;
    }
    if (!dates.empty() && v <= dates.back()) {
      MrError(err, -1, "非交易日文件日期未按升序排列(%s): 第%d行 %d 不晚于 %d", path, line, v, dates.back());
      bad = true;
      return;
    }
    dates.push_back(v);
  });
  if (bad) return;
  if (dates.empty()) {
    // A new rule set lists no day yet: the load goes on without a calendar (the calendar queries
    // answer "no tradingday data"), so that the other files still load; the warning names the file.
    MrWarning(err, "非交易日文件数据为空(%s)", path);
    return;
  }
  const int32_t endDate = dates.back() / 10000 * 10000 + 1231;
  const int64_t count = DaysBetween(kCalendarStart, endDate) + 1;
  if (args.flag && inst.m_ppTradeDay) {
    ReleaseTable(inst.m_ppTradeDay);
    inst.m_ppTradeDay = nullptr;
  }
  PrintMessage("load calendar count:%d\n", static_cast<int>(count));
  if (!inst.AllocTable(err, &inst.m_ppTradeDay, "m_ppTradeDay", static_cast<size_t>(count), sizeof(TradeDayItem)))
    return;

  // Second pass: one item per day; items that find the table full are not stored.
  PPtrTable* table = inst.m_ppTradeDay;
  uint64_t dropped = 0;
  auto store = [&](char flag, int32_t date) {
    auto* item = reinterpret_cast<TradeDayItem*>(NewItem(table, sizeof(TradeDayItem)));
    if (!item) {
      ++dropped;
      return;
    }
    item->flag = flag;
    std::memcpy(&item->date, &date, sizeof(date));
  };
  int32_t d = kCalendarStart;
  for (int32_t v : dates) {
    for (; d < v; d = AddDays(d, 1)) store('1', d);
    store('0', v);
    d = AddDays(v, 1);
  }
  for (; d <= endDate; d = AddDays(d, 1)) store('1', d);
  if (dropped > 0 && err->code == 0) {
    // Only a second load without the reload flag can get here (the table was kept).
    err->code = 1;
    MrErrorText(err, "m_ppTradeDay full: %llu days not stored (%s)", static_cast<unsigned long long>(dropped), path);
  }
}

namespace {

// The records of a delisting list: pieces of at most 63 bytes of a line, of three or more fields
// "code,listing date,delisting date"; fn(code, listing date, delisting date) for each.
template <class Fn>
void ForEachDelistRecord(const std::string& text, Fn fn) {
  ForEachPiece(text, 63, [&](std::string_view piece, int) {
    if (piece.empty()) return;
    std::vector<std::string> fields = SplitFields(std::string(piece), ',');
    if (fields.size() < 3) return;
    fn(fields[0], ParseIntPrefix(fields[1].c_str()), ParseIntPrefix(fields[2].c_str()));
  });
}

}  // namespace

bool ReadDelistCodes(const char* path, std::vector<std::string>* codes) {
  std::string text;
  if (!ReadText(path, &text)) return false;
  ForEachDelistRecord(text, [&](const std::string& code, int32_t, int32_t) { codes->push_back(code); });
  return true;
}

void LoadDelist(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args) {
  const char* path = args.path ? args.path : "";
  std::string text;
  if (!ReadText(path, &text)) {
    MrError(err, -1, "退市列表文件打开失败(%s)", path);
    return;
  }
  if (!inst.m_ppSecInfo) {
    // No security table yet (the driver makes them before the databases; a loader run on its own
    // gets here): make them for every line of the file and every code the other sources hold.
    size_t lines = 1;
    for (char c : text)
      if (c == '\n') ++lines;
    if (!AllocSecTablesFor(inst, lines)) {
      MrError(err, -1, "%s(%s, %zu, %zu)", "NOMEMORY", "m_ppSecInfo", lines, lines * sizeof(SecInfo));
      return;
    }
  }
  bool full = false;
  uint64_t dropped = 0;
  ForEachDelistRecord(text, [&](const std::string& code, int32_t listDate, int32_t delistDate) {
    if (full) {
      ++dropped;
      return;
    }
    char stored[32];
    MrCopyText(stored, sizeof(stored), code.data(), code.size());
    const size_t storedLen = std::strlen(stored);
    if (storedLen < 2) return;  // no market label: nothing a lookup could ever find
    SecInfoInner* inner = inst.FindSecInner(stored, storedLen);
    SecInfo* sec = inner ? inner->security : nullptr;
    const bool created = sec == nullptr;
    if (created) {
      sec = inst.NewSecRecord(stored, storedLen);
      if (!sec) {
        full = true;  // the table has no room: the rest of the file is ignored
        ++dropped;
        return;
      }
    }
    std::memset(sec->code, 0, sizeof(sec->code));
    std::memcpy(sec->code, stored, storedLen);
    sec->MarketId = static_cast<uint32_t>(MarketIdOfLabel(sec->code));
    sec->ListDate = static_cast<uint32_t>(listDate);
    sec->GageRatio = delistDate;
    sec->MinChunit = -1;
    if (created && !inst.AddSecInner(sec, storedLen, false)) {
      --inst.m_ppSecInfo->count;  // not indexed: give the record back and stop
      full = true;
      ++dropped;
    }
  });
  if (dropped > 0 && err->code == 0) {
    // Not an error (the records read stay), but never a silent success.
    err->code = 1;
    MrErrorText(err, "m_ppSecInfo full: %llu lines not stored (%s)", static_cast<unsigned long long>(dropped), path);
  }
}
