#include "finance/FinanceQueries.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <stdexcept>

#include "BarRequest.h"
#include "MrCommon.h"
#include "finance/IndicatorCache.h"
#include "helper/TimeText.h"
#include "rpc/RPCMessage.h"
#include "rpc/rpc_interface.h"
#include "strategy/IStrategyContext.h"

namespace tl::fin {

namespace {

// Byte offsets in an item of the column answer of "dc/bar": the addresses of the time, close and
// volume columns, and the number of bars answered.
constexpr size_t kTimeColumn = 32;
constexpr size_t kCloseColumn = 40;
constexpr size_t kBarCount = 48;
constexpr size_t kVolumeColumn = 88;
constexpr size_t kColumnItemMin = kVolumeColumn + sizeof(void*);
// An answer to a bar count gives the time and volume addresses at its last bar, and the close
// address two elements further on (the close column keeps two spare elements after it).
constexpr size_t kCloseLead = 2 * sizeof(float);

// A growing answer of GetFinanceDataMr stops here (items), far above any statement history.
constexpr int64_t kMaxReportItems = int64_t{1} << 22;
// Its first room (items) at most: the bounds of a call say little about the rows it finds (a
// YYYYMMDD end asks a hundred times the room of YYYYMM), so the room grows with the answer.
constexpr int64_t kFirstReportRoom = 1024;
// The first run of items of a GetFinanceDataPit request; later runs double.
constexpr size_t kFirstDerivedRun = 64;

// Calls GetShareChangeBySec only for its error verdict, as the dividend queries do.
void AskShareChanges(IMrHandle* handle, MRERRINF* err, const std::string& code) {
  int32_t count = 0;
  size_t stride = 0;
  handle->GetShareChangeBySec(err, code.data(), code.size(), &count, sizeof(ShareChange), &stride);
}

void CheckDateText(int32_t date) { StringToTime(std::to_string(date).c_str()); }

}  // namespace

void CheckCodes(const Strings& codes) {
  for (const std::string& code : codes) CheckCodeLength(code);
}

XrxdRecordList QueryXrxdRecords(IMrHandle* handle, const std::string& code) {
  XrxdRecordList list;
  MRERRINF err = ZeroErr();
  int32_t count = 0;
  size_t stride = 0;
  const XrxdRecord* first =
      handle->GetXrxdBySec(&err, code.data(), code.size(), &count, sizeof(XrxdRecord), &stride);
  if (!first || count <= 0 || stride < sizeof(XrxdRecord)) return list;
  list.count = count;
  list.records.resize(static_cast<size_t>(count));
  const auto* base = reinterpret_cast<const char*>(first);
  for (int32_t i = 0; i < count; ++i)
    std::memcpy(&list.records[static_cast<size_t>(i)], base + static_cast<size_t>(i) * stride, sizeof(XrxdRecord));
  return list;
}

float YearDividendPerShare(const std::vector<XrxdRecord>& records, int32_t date) {
  float sum = 0.0f;
  for (const XrxdRecord& r : records) {
    const uint32_t exec = r.exec_date;
    if (static_cast<int64_t>(exec / 10000) == date / 10000 && exec <= static_cast<uint32_t>(date))
      sum = static_cast<float>(static_cast<double>(sum) + r.cash_div_ratio / 10.0);
  }
  return sum;
}

DailyBarQuote ReadColumnBar(IRPCMessage* answer) {
  DailyBarQuote q;
  if (!answer) return q;
  const uint64_t itemSize = answer->GetItemSize();
  const uint64_t size = answer->Size();
  const auto* item = static_cast<const char*>(answer->Data());
  if (itemSize < kColumnItemMin || size < itemSize || !item) return q;
  const char* times = nullptr;
  const char* closes = nullptr;
  const char* volumes = nullptr;
  uint32_t count = 0;
  std::memcpy(&times, item + kTimeColumn, sizeof(times));
  std::memcpy(&closes, item + kCloseColumn, sizeof(closes));
  std::memcpy(&volumes, item + kVolumeColumn, sizeof(volumes));
  std::memcpy(&count, item + kBarCount, sizeof(count));
  if (count == 0 || !times || !closes || !volumes) return q;
  std::memcpy(&q.time, times, sizeof(q.time));
  std::memcpy(&q.close, closes - kCloseLead, sizeof(q.close));
  std::memcpy(&q.volume, volumes, sizeof(q.volume));
  return q;
}

DailyBarQuote FetchLastDailyBar(IStrategyContext* context, const std::string& code, int32_t time) {
  IRPC* rpc = context ? context->GetRPCClient() : nullptr;
  if (!rpc) return {};
  constexpr size_t kHead = offsetof(DCBarReq, security);  // 36
  CAutoRel<IRPCMessage> request(new RPCMessage());
  auto* body = static_cast<char*>(request->SetData(nullptr, 53 + code.size(), 53 + code.size(), true));
  if (!body) return {};
  request->SetParam("@DC_GPU", "1");
  DCBarReq head{};
  head.start_time = 0;
  head.end_time = static_cast<uint64_t>(static_cast<int64_t>(time) * 1000);
  head.frequency = 2;
  head.frequency_count = 1;
  head.count = 1;
  head.skip_paused = 1;
  head.fill_paused = 0;
  head.include_now = 0;
  head.fq = 0;
  head.length = static_cast<uint32_t>(code.size());
  std::memcpy(body, &head, kHead);
  std::memcpy(body + kHead, code.data(), code.size());
  CAutoRel<IRPCMessage> answer(InvokeDataCenter(rpc, "dc/bar", request.get()));
  return ReadColumnBar(answer.get());
}

BarReaders RpcBarReaders(IStrategyContext* context) {
  BarReaders bars;
  bars.last = [context](const std::string& code, int32_t time) { return FetchLastDailyBar(context, code, time); };
  bars.plain = [context](const std::string& code, uint64_t endMs) -> std::optional<DCBarAns> {
    const std::vector<DCBarAns> bars = DailyBars(context, code, 0, endMs, 1);
    if (bars.empty()) return std::nullopt;
    return bars.front();
  };
  return bars;
}

Rows<XRxdValue> XRxdRows(IMrHandle* handle, const Strings& codes, int32_t start, int32_t end) {
  CheckCodes(codes);
  Rows<XRxdValue> rows;
  const auto lo = static_cast<uint32_t>(start);
  const auto hi = static_cast<uint32_t>(end);
  for (const std::string& code : codes) {
    MRERRINF err = ZeroErr();
    AskShareChanges(handle, &err, code);
    const XrxdRecordList list = QueryXrxdRecords(handle, code);
    if (!CheckMrApiErrNo(&err, "GetShareChangeBySec")) continue;
    for (const XrxdRecord& r : list.records) {
      const uint32_t exec = r.exec_date;
      if (exec < lo || exec > hi) continue;
      rows.push_back({code, exec, static_cast<int32_t>(r.type), static_cast<double>(r.stock_div_ratio),
                      static_cast<double>(r.cash_div_ratio), static_cast<double>(r.allot_ratio),
                      static_cast<int32_t>(r.allot_px)});
    }
  }
  return rows;
}

Rows<DYTTMValue> DYTTMRows(IMrHandle* handle, const BarReaders& bars, const Strings& codes, int32_t date,
                           int32_t time) {
  CheckCodes(codes);
  Rows<DYTTMValue> rows;
  for (const std::string& code : codes) {
    CheckDateText(date);
    MRERRINF err = ZeroErr();
    AskShareChanges(handle, &err, code);
    const XrxdRecordList list = QueryXrxdRecords(handle, code);
    if (!CheckMrApiErrNo(&err, "GetShareChangeBySec")) continue;
    const float perShare = YearDividendPerShare(list.records, date);
    const DailyBarQuote bar = bars.last ? bars.last(code, time) : DailyBarQuote{};
    if (bar.close == 0.0f) continue;
    const float yield = perShare / bar.close * 100.0f;
    rows.push_back({code, static_cast<int32_t>(bar.time), static_cast<double>(yield)});
  }
  return rows;
}

Rows<ReportValue> FinanceDataMrRows(IMrHandle* handle, const Strings& codes, const Strings& items, int32_t month,
                                    int32_t start, int32_t end, int32_t mode) {
  CheckCodes(codes);
  for (const std::string& item : items) CheckItemNameLength(item);
  std::string names = JoinNames(items, ",");
  const auto n = static_cast<int64_t>(items.size());
  Rows<ReportValue> rows;
  for (const std::string& code : codes) {
    const int32_t room = 4 * (end / 100 - start / 100) + 4;
    if (room < 0) throw std::length_error("vector too long");
    int64_t capacity = std::min(static_cast<int64_t>(room) * n, kFirstReportRoom);
    std::vector<RptValueItem> answer;
    int32_t count = 0;
    MRERRINF err = ZeroErr();
    for (;;) {
      answer.assign(static_cast<size_t>(capacity), RptValueItem{});
      std::memset(answer.data(), 0, answer.size() * sizeof(RptValueItem));
      RptDataReq req;
      std::memset(&req, 0, sizeof(req));
      std::memcpy(req.code, code.data(), code.size());
      req.startPeriod = start;
      req.endPeriod = end;
      req.month = month;
      req.pick = mode;
      req.fields = names.data();
      req.out = answer.data();
      req.outCapacity = static_cast<int32_t>(capacity);
      err = ZeroErr();
      count = handle->GetRptData(&err, &req, sizeof(req));
      // A full answer may have been cut: ask again with more room.
      if (err.code != 0 || capacity == 0 || count < capacity || capacity * 2 > kMaxReportItems) break;
      capacity *= 2;
    }
    if (!CheckMrApiErrNo(&err, "GetRptData")) continue;
    count = std::clamp<int32_t>(count, 0, static_cast<int32_t>(answer.size()));
    // Rows of one period come latest announcement first: the first value of a name is kept.
    std::map<int32_t, std::map<std::string, double>> byPeriod;
    for (int32_t i = 0; i < count; ++i) {
      const RptValueItem& it = answer[static_cast<size_t>(i)];
      const std::string name(it.name, strnlen(it.name, sizeof(it.name)));
      const int32_t period = it.rpt_period;  // packed fields read by value
      const double value = it.value;
      byPeriod[period].emplace(name, value);
    }
    for (const auto& [period, values] : byPeriod) {
      std::vector<ReportValue> row;
      row.reserve(items.size() + 2);
      row.emplace_back(code);
      row.emplace_back(std::to_string(period));
      for (const std::string& item : items) {
        auto found = values.find(item);
        row.emplace_back(found == values.end() ? 0.0 : found->second);
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

PeriodDerivation ReportKindSelection(int32_t nearest, int32_t kind) {
  if (kind == 0) return {nearest, 1};
  int32_t wanted = 0;
  switch (kind) {
    case 1: wanted = 3; break;
    case 2: case 6: wanted = 6; break;
    case 3: case 9: wanted = 9; break;
    case 4: case 12: wanted = 12; break;
    default: break;
  }
  int32_t period = nearest;
  const int32_t y = nearest / 100;
  const int32_t m = nearest % 100;
  if (m != wanted) {
    for (int32_t s : {3, 6, 9}) {
      const int32_t mm = m - s;
      const int32_t candidate = mm > 0 ? y * 100 + mm : (y - 1) * 100 + mm + 12;
      if (candidate % 100 == wanted) {
        period = candidate;
        break;
      }
    }
  }
  return {period, kind >= 1 && kind <= 5 ? 2 : 1};
}

Rows<ReportValue> FinanceDataPitRows(IMrHandle* handle, const Strings& codes, const Strings& items, int32_t kind,
                                     int32_t date) {
  CheckCodes(codes);
  for (const std::string& item : items) CheckItemNameLength(item);
  Rows<ReportValue> rows;
  // The request of one code goes in runs of items, growing, each asked only once the runs before
  // it were answered. The handle answers each item on its own and stops at the first it cannot
  // answer (an unknown name, a statement the security lacks), so the answer is the one a single
  // request gives, while a code that fails costs the items up to its failure, not the whole list.
  std::vector<RptDerivedItem> run;
  std::vector<double> values;
  for (const std::string& code : codes) {
    MRERRINF err = ZeroErr();
    const int32_t nearest = handle->GetRptPeriodNearest(&err, code.data(), code.size(), date);
    if (!CheckMrApiErrNo(&err, "GetRptPeriodNearest")) continue;
    const PeriodDerivation pick = ReportKindSelection(nearest, kind);
    RptDerivedReq req;
    std::memset(&req, 0, sizeof(req));
    std::memcpy(req.code, code.data(), code.size());
    req.date = date;
    err = ZeroErr();
    values.clear();
    size_t done = 0, size = kFirstDerivedRun;
    do {  // once at least: an empty item list is still one request
      const size_t n = std::min(size, items.size() - done);
      run.resize(n);
      for (size_t i = 0; i < n; ++i) {
        RptDerivedItem& item = run[i];
        std::memset(&item, 0, sizeof(item));
        item.period = pick.period;
        std::memcpy(item.name, items[done + i].data(), items[done + i].size());
        item.derivation = pick.derivation;
      }
      values.resize(done + n, 0.0);
      req.items = run.data();
      req.itemCount = static_cast<int32_t>(n);
      req.out = values.data() + done;
      handle->GetRptDataDerived(&err, &req, sizeof(req));
      done += n;
      size *= 2;
    } while (err.code == 0 && done < items.size());
    if (!CheckMrApiErrNo(&err, "GetRptDataDerived")) continue;
    std::vector<ReportValue> row;
    row.reserve(items.size() + 2);
    row.emplace_back(code);
    row.emplace_back(pick.period);
    for (double v : values) row.emplace_back(v);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tl::fin
