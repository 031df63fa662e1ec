/*
 * Parses six-field cron text into lists of permitted values and runs timers from them. Each field
 * keeps a cursor into its list: Position sets the cursors from a reference time, NextTime reads
 * them as a China time, and Advance moves them on like an odometer. CronTimer::Fire leaves the
 * manager, runs the callback, advances and re-enters while runs remain, whereas LaterTimer fires
 * once and stays out.
 */
#include "strategy_engine/cron_timer.h"

#include <algorithm>
#include <climits>
#include <exception>

#include "helper/ForcedUnwind.h"
#include "log/LogSpd.h"
#include "platform/china_time.h"
#include "strategy_engine/timer_manager.h"

namespace cron_timer {

namespace {

// Indexed by field kind, in the order second, minute, hour, day, month, year; the text, the
// cursors and Position rely on the same order.
constexpr int32_t kMin[6] = {0, 0, 0, 1, 1, 1970};
constexpr int32_t kMax[6] = {59, 59, 23, 31, 12, 2099};

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads a number the way atoi does: leading white space, an optional sign, then digits; anything
// after the digits is ignored and no digits read as 0. Values beyond int32 saturate.
int32_t ReadNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Capping after each digit keeps long input from overflowing int64. The cap is one above
    // INT32_MAX so that INT32_MIN is still reachable once the sign is applied.
    if (v > int64_t{INT32_MAX} + 1) v = int64_t{INT32_MAX} + 1;
  }
  if (negative) v = -v;
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// Cuts text at every separator; empty pieces are dropped.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    // Dropping empty pieces lets several spaces stand between fields, and it leaves "5-" with a
    // single piece, which the range branch rejects.
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

int DaysIn(int32_t year, int32_t month) { return plat::DaysInMonth(year, month); }

}  // namespace

// For an unknown kind the two bounds are 0 and -1, an empty range, so a loop from one to the other
// does nothing.
int32_t FieldMin(int32_t kind) { return kind >= 0 && kind < 6 ? kMin[kind] : 0; }
int32_t FieldMax(int32_t kind) { return kind >= 0 && kind < 6 ? kMax[kind] : -1; }

// The first separator found in the order ';', '-', '/' decides the form. On failure out may
// already hold some values, so use it only after a true result.
bool ParseCronField(std::string_view text, int32_t kind, CronField* out) {
  if (kind < 0 || kind > 5 || out == nullptr) return false;
  const int32_t lo = kMin[kind];
  const int32_t hi = kMax[kind];
  out->kind = kind;
  out->cursor = 0;
  std::vector<int32_t>& values = out->values;
  values.clear();

  if (text == "*") {
    for (int32_t v = lo; v <= hi; ++v) values.push_back(v);
  } else if (text.find(';') != std::string_view::npos) {
    for (std::string_view piece : Split(text, ';')) {
      const int32_t v = ReadNumber(piece);
      if (v < lo || v > hi) return false;
      values.push_back(v);
    }
  } else if (text.find('-') != std::string_view::npos) {
    const auto pieces = Split(text, '-');
    if (pieces.size() != 2) return false;
    const int32_t first = ReadNumber(pieces[0]);
    const int32_t second = ReadNumber(pieces[1]);
    if (first < lo || second > hi) return false;
    // A reversed range such as "5-1" adds nothing and is refused by the empty check at the end.
    for (int32_t v = first; v <= second; ++v) values.push_back(v);
  } else if (text.find('/') == std::string_view::npos) {
    const int32_t v = ReadNumber(text);
    if (v < lo || v > hi) return false;
    values.push_back(v);
  } else {
    const auto pieces = Split(text, '/');
    if (pieces.size() != 2) return false;
    const int32_t first = ReadNumber(pieces[0]);
    const int32_t step = ReadNumber(pieces[1]);
    if (first < lo || step < 1) return false;
    // The counter is 64-bit because a huge step could push an int32 past its limit. In the seconds
    // field "5/20" gives 5, 25, 45.
    for (int64_t v = first; v <= hi; v += step) values.push_back(static_cast<int32_t>(v));
  }
  return !values.empty();
}

bool ParseCronText(std::string_view text, CronFields* out) {
  if (out == nullptr || text.size() > kMaxCronTextLength) return false;
  const auto pieces = Split(text, ' ');
  if (pieces.size() != 6) return false;
  for (int32_t k = 0; k < 6; ++k) {
    if (!ParseCronField(pieces[k], k, &(*out)[k])) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

BaseTimer::BaseTimer(TimerManager* owner, Callback&& callback) : owner_(owner), callback_(std::move(callback)) {}

BaseTimer::~BaseTimer() = default;

// Exceptions are logged and dropped, so a failing callback does not keep CronTimer::Fire from
// advancing and re-inserting the timer.
void BaseTimer::RunCallback() {
  if (!callback_) return;
  try {
    callback_();
  } catch (const std::exception& e) {
    QLOG_ERROR_("定时器回调异常: {}", e.what());
  } catch (...) {
    // Comes before the logging so that whatever it rethrows leaves this handler instead of being
    // swallowed.
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("定时器回调异常: unknown exception");
  }
}

// ---------------------------------------------------------------------------------------------

CronTimer::CronTimer(TimerManager* owner, CronFields fields, Callback callback, int32_t repeatCount)
    : BaseTimer(owner, std::move(callback)), fields_(std::move(fields)), repeatCount_(repeatCount) {}

// Works through time of day, then date; a field with no value left restarts at its first and asks
// one more of the next. For "0 30 9 * * *" at 10:00:00 the hour has none left, so the day must be
// at least tomorrow, giving 09:30 then.
void CronTimer::Position(int64_t referenceTicks) {
  // The fraction of a second is dropped, so a second that has already begun still matches.
  const plat::ChinaFields ref = plat::ToChina(plat::FloorDiv(referenceTicks, kTicksPerSecond));
  const int32_t refValue[6] = {ref.second, ref.minute, ref.hour, ref.day, ref.month, ref.year};
  const int32_t refMonthDays = DaysIn(ref.year, ref.month);

  int carry = 0;
  for (int first = 0; first < 6; first += 3) {
    bool previousMissing = false;
    for (int j = 0; j < 3; ++j) {
      CronField& field = fields_[first + j];
      const int64_t target = int64_t{refValue[first + j]} + (j == 0 ? carry : (previousMissing ? 1 : 0));
      bool found = false;
      for (size_t i = 0; i < field.values.size(); ++i) {
        int64_t v = field.values[i];
        // A day beyond the month's end counts as its last day, as in NextTime: 31 still matches on
        // 30 April.
        if (field.kind == kDay) v = std::min<int64_t>(v, refMonthDays);
        if (v >= target) {
          field.cursor = i;
          found = true;
          break;
        }
      }
      if (!found) field.cursor = 0;
      previousMissing = !found;
    }
    carry = previousMissing ? 1 : 0;
  }
  exhausted_ = false;
}

void CronTimer::Advance() {
  for (int k = 0; k < 6; ++k) {
    CronField& field = fields_[k];
    bool mayStep = true;
    // Days past the month's end all mean its last day, so stepping from 30 to 31 in April would
    // give the same date twice. The month and year cursors have not moved yet at this point.
    if (k == kDay) mayStep = field.Current() < DaysIn(fields_[kYear].Current(), fields_[kMonth].Current());
    if (mayStep && field.cursor + 1 < field.values.size()) {
      ++field.cursor;
      return;
    }
    field.cursor = 0;
  }
  // Every field has wrapped, so no later time exists and Fire will not insert the timer again.
  exhausted_ = true;
}

int64_t CronTimer::NextTime() const {
  const int32_t year = fields_[kYear].Current();
  const int32_t month = fields_[kMonth].Current();
  const int32_t day = std::min(fields_[kDay].Current(), DaysIn(year, month));
  return plat::FromChina(year, month, day, fields_[kHour].Current(), fields_[kMinute].Current(),
                         fields_[kSecond].Current()) *
         kTicksPerSecond;
}

void CronTimer::Fire(bool skip) {
  // Keeps the timer alive through the firing even when the manager drops it meanwhile.
  std::shared_ptr<BaseTimer> self = weak_from_this().lock();
  // Read before Advance moves the cursors, because the filter has to judge the time this firing
  // was due.
  const int64_t due = NextTime();
  // Out of the group before the callback: a nested pass run by the callback must not fire this
  // timer a second time.
  const bool inManager = owner_ != nullptr && self != nullptr && owner_->Remove(self);
  if (!skip && (owner_ == nullptr || owner_->FilterAccepts(due))) RunCallback();
  if (!inManager) return;
  Advance();
  bool runsLeft = true;
  // A count of 0 or less never runs out. Skipped and filtered firings use up a run as well.
  if (repeatCount_ > 0 && --repeatCount_ == 0) runsLeft = false;
  // Follows Advance, so NextTime already gives the next due time when the timer goes back in.
  if (!exhausted_ && runsLeft) owner_->Insert(self);
}

std::shared_ptr<BaseTimer> BaseTimer::LeaveManager() {
  if (owner_ == nullptr) return nullptr;
  // What Remove does for a timer a pass is firing: only the engine thread changes a timer once it
  // is in the manager, so this needs no lock.
  if (!hasPos_ && inManager_) {
    inManager_ = false;
    return nullptr;
  }
  return owner_->TakeOut(this);
}

// ---------------------------------------------------------------------------------------------

LaterTimer::LaterTimer(TimerManager* owner, int64_t dueTicks, Callback&& callback)
    : BaseTimer(owner, std::move(callback)), due_(dueTicks) {}

// Nothing re-inserts the timer, so a skipped firing is lost for good. Unlike CronTimer, it does
// not consult the manager's filter.
void LaterTimer::Fire(bool skip) {
  // Fired outside a pass while still in a group, the manager's share (perhaps the last) is kept
  // until the callback is done.
  const std::shared_ptr<BaseTimer> held = LeaveManager();
  if (!skip) RunCallback();
}

}  // namespace cron_timer
