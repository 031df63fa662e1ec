#include "MrCommon.h"

#include <cstring>
#include <iostream>
#include <string>

#include "log/LogSpd.h"

namespace tl {

MrFailureLog::~MrFailureLog() {
  try {
    for (const Entry& e : entries_) {
      if (e.count == 1) {
        MrLog(QLOG_INFO, e.line, e.func, "{}", e.text);
      } else {
        MrLog(QLOG_INFO, e.line, e.func, "{} 共 {} 次", e.text, e.count);
      }
    }
  } catch (...) {
    // A log that cannot be written is not the caller's failure.
  }
}

void MrFailureLog::Add(const char* func, int line, std::string text) noexcept {
  try {
    auto [it, fresh] = index_.try_emplace(text, entries_.size());
    if (fresh) {
      entries_.push_back(Entry{func, line, std::move(text), 1});
    } else {
      ++entries_[it->second].count;
    }
  } catch (...) {
    // Out of memory while counting: the line is lost, the answer is not.
  }
}

int CheckMrApiErrNo(const MRERRINF* err, const char* apiName) {
  if (err->code == 0) return 1;
  try {
    const char* name = apiName ? apiName : "";
    std::cout << "Error: " << name << " Info: " << err->msg << std::endl;
    MrLog(QLOG_ERROR, 7, "CheckMrApiErrNo", "Error: {}  Info: {}", name, err->msg);
  } catch (...) {
    // Output that fails is not the caller's problem: the answer is still 0.
  }
  return 0;
}

void LogSuspendCheckFailed(const MrRef& mr, const char* func, int line, const std::string& code) {
  if (mr.failures) {
    if (LogSpd::GetInstance().ShouldLog(QLOG_INFO)) mr.failures->Add(func, line, code + " 检查停牌状态失败!");
  } else {
    MrLog(QLOG_INFO, line, func, "{} 检查停牌状态失败!", code);
  }
}

bool SuspendedAt(const MrRef& mr, std::string_view code, uint32_t time, bool onlyNew, bool noPartDay, bool* failed) {
  const dayfacts::Suspension s = dayfacts::SuspensionAt(mr.handle, code, time);
  if (s.failed) {
    LogSuspendCheckFailed(mr, "IsSuspendFunc", __LINE__, std::string(code));
    if (failed) *failed = true;
    return true;
  }
  const bool lasting = s.lasting && (!onlyNew || s.lastingSince == time);
  return lasting || s.oneDay || (!noPartDay && s.partDay);
}

}  // namespace tl
