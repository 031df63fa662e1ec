// The run's outcome (run_outcome.h): status, first failure, callback exception counts.
#include "strategy_engine/run_outcome.h"

#include <cstring>

namespace {

// The strategy callbacks in slot order, then the notifies: the order of the exception counts.
constexpr const char* kCallbackNames[] = {"OnInit",        "OnTick",          "OnBar",
                                          "OnEventNotify", "OnHQEventNotify", "OnSchedule",
                                          "OnTimer",       "OnError",         "OnStop",
                                          "Notify"};
// The loops below use one index for this table and for exceptions_, so a name added or removed
// without changing kCallbackCount stops the build.
static_assert(sizeof kCallbackNames / sizeof kCallbackNames[0] == RunOutcome::kCallbackCount);

}  // namespace

// paramText_ is left alone, so a text handed out by Param stays readable across a reset.
void RunOutcome::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  status_ = 0;
  error_.clear();
  undefined_.clear();
  skipped_.store(0);
  for (uint64_t& n : exceptions_) n = 0;
}

bool RunOutcome::Fail(int code, const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  if (status_ != 0) return false;
  // Status 0 means "no failure yet", so a code of 0 has to become another value or the next
  // failure would pass as the first. Fail(0, "a") then Fail(5, "b") leaves -1 and "a".
  status_ = code == 0 ? -1 : code;
  error_ = reason;
  return true;
}

int RunOutcome::Status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

std::string RunOutcome::Error() const {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

void RunOutcome::CountException(const char* what) {
  std::lock_guard<std::mutex> lock(mu_);
  for (size_t i = 0; i < kCallbackCount; ++i) {
    if (std::strcmp(what, kCallbackNames[i]) == 0) ++exceptions_[i];
  }
}

bool RunOutcome::FirstUndefined(const char* what) {
  std::lock_guard<std::mutex> lock(mu_);
  // insert reports true only for a name not yet in the set; Reset empties it, so each run starts
  // over.
  return undefined_.insert(what).second;
}

uint32_t RunOutcome::Bit(const char* what) {
  for (size_t i = 0; i < kCallbackCount; ++i) {
    // The slot is the bit's position: "OnBar" in slot 2 gives 4, "Notify" in slot 9 gives 512.
    if (std::strcmp(what, kCallbackNames[i]) == 0) return uint32_t{1} << i;
  }
  return 0;
}

// An atomic OR keeps bits that other threads set at the same moment, without mu_. An unknown name
// ORs in 0.
void RunOutcome::MarkSkipped(const char* what) { skipped_.fetch_or(Bit(what)); }

std::string RunOutcome::CallbackExceptions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return CallbackExceptionsLocked();
}

// The caller must hold mu_. The mutex is not recursive, so Param, which already holds it, calls
// this and not CallbackExceptions.
std::string RunOutcome::CallbackExceptionsLocked() const {
  std::string text;
  for (size_t i = 0; i < kCallbackCount; ++i) {
    if (exceptions_[i] == 0) continue;
    if (!text.empty()) text += ", ";
    text += std::string(kCallbackNames[i]) + " " + std::to_string(exceptions_[i]);
  }
  return text;
}

const char* RunOutcome::Param(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (name == "run_status") {
    paramText_ = std::to_string(status_);
  } else if (name == "run_error") {
    paramText_ = error_;
  } else if (name == "callback_exceptions") {
    paramText_ = CallbackExceptionsLocked();
  } else {
    return nullptr;
  }
  // The text lives in a member, so the pointer outlasts the lock; the next call with a known name
  // overwrites it.
  return paramText_.c_str();
}
