// Timers of the engine's TimerManager: cron timers (six-field cron texts, may repeat) and later
// timers (one shot at a fixed moment).
//
// Times are engine ticks: signed 64-bit counts of 100 ns since 1970-01-01 00:00:00 UTC. Calendar
// fields (cron values, days of month) are China time (UTC+8) whatever the machine's zone.
//
// Cron text: six fields separated by blanks (space characters; runs of blanks count as one),
// in the order second, minute, hour, day of month, month, year. A field is one of
//   "*"        every value of the field's range;
//   "a;b;c"    a list, in the written order (commas have no meaning; an item is a plain number);
//   "a-b"      a range, ascending;
//   "a"        one value;
//   "a/s"      from a, adding s until the largest value is passed ("*" as a reads as 0).
// Numbers read like atoi (leading blanks and sign, digits, anything after ignored; no digits reads
// as 0). Ranges: second 0-59, minute 0-59, hour 0-23, day 1-31, month 1-12, year 1970-2099.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TimerManager;

namespace cron_timer {

inline constexpr int64_t kTicksPerSecond = 10'000'000;
inline constexpr int64_t kTicksPerMilli = 10'000;

using Callback = std::function<void()>;

// Field indices of a cron text.
enum CronFieldKind : int32_t {
  kSecond = 0,
  kMinute = 1,
  kHour = 2,
  kDay = 3,
  kMonth = 4,
  kYear = 5,
};

// Smallest and largest value of a field.
int32_t FieldMin(int32_t kind);
int32_t FieldMax(int32_t kind);

// One parsed field with its cursor. Values keep the parser's order (not sorted, duplicates kept).
struct CronField {
  uint64_t cursor = 0;
  std::vector<int32_t> values;
  int32_t kind = 0;

  int32_t Current() const { return values[cursor]; }
};

using CronFields = std::array<CronField, 6>;

// Parses one field of the given kind into out->values. False when the field is refused; out is
// then left in an unspecified state.
bool ParseCronField(std::string_view text, int32_t kind, CronField* out);
// Parses a whole cron text. False (and nothing logged) when it does not split into exactly six
// fields, when any field is refused, or when the text is longer than kMaxCronTextLength.
bool ParseCronText(std::string_view text, CronFields* out);
inline constexpr size_t kMaxCronTextLength = 4096;

// Base of both timer kinds; always held by shared owners. A timer belongs to the manager it was
// made for; its group position is kept by that manager under the manager's mutex. Only cron timers
// know their own share (they put themselves back after firing): a later timer then costs one shared
// count and no weak one, which a process with many threads pays for in atomic operations.
struct TimerGroup;

class BaseTimer {
 public:
  BaseTimer(TimerManager* owner, Callback&& callback);
  virtual ~BaseTimer();
  BaseTimer(const BaseTimer&) = delete;
  BaseTimer& operator=(const BaseTimer&) = delete;

  // Takes the timer out of its group, runs the callback unless skip is set, and (cron timers)
  // puts it back under its next due time. An exception thrown by the callback is caught and logged.
  virtual void Fire(bool skip) = 0;
  // Due time in ticks.
  virtual int64_t NextTime() const = 0;

 protected:
  // Runs the callback; lets no exception out but the forced unwind that ends a thread.
  void RunCallback();
  // TimerManager::Remove of this timer; without touching the shared count when a pass has taken
  // the timer out of its group to fire it (the usual case). Otherwise returns the manager's share
  // of the timer, which the caller keeps until it is done with the timer.
  std::shared_ptr<BaseTimer> LeaveManager();

  TimerManager* owner_;
  Callback callback_;

 private:
  friend class ::TimerManager;
  // Written only by the owner under its mutex. While the timer sits in a group it is a link of
  // that group's chain and holds the owner's share of itself (held_); leaving the group ends both.
  std::shared_ptr<BaseTimer> held_;
  BaseTimer* prev_ = nullptr;
  BaseTimer* next_ = nullptr;
  TimerGroup* group_ = nullptr;
  bool hasPos_ = false;     // in a group
  bool inManager_ = false;  // in a group, or taken out by a pass that is firing it
};

// Fires at the moments a cron text matches; repeatCount > 0 limits the runs, 0 or below is
// unlimited. A skipped firing still advances the timer and uses up one run.
class CronTimer : public BaseTimer, public std::enable_shared_from_this<CronTimer> {
 public:
  CronTimer(TimerManager* owner, CronFields fields, Callback callback, int32_t repeatCount);

  // Places every cursor for the reference moment (ticks). Lower fields are not reset when a higher
  // field moves past its reference value; when no listed year is at or after the reference year
  // the year cursor goes back to the first value and the due time lies in the past.
  void Position(int64_t referenceTicks);
  // Moves to the next moment. A day value is stepped only while it is below the length of the
  // month under the cursors, so a value of 31 fires on the last day of shorter months and no
  // day fires twice in one month. Sets Exhausted() when all cursors wrapped in one step.
  void Advance();

  void Fire(bool skip) override;
  // The moment under the cursors (the day cut to the month's length), China time.
  int64_t NextTime() const override;

  bool Exhausted() const { return exhausted_; }
  int32_t RepeatCount() const { return repeatCount_; }
  const CronFields& Fields() const { return fields_; }

 private:
  CronFields fields_;
  bool exhausted_ = false;
  int32_t repeatCount_;
};

// Fires once at a fixed due time (ticks).
class LaterTimer : public BaseTimer {
 public:
  LaterTimer(TimerManager* owner, int64_t dueTicks, Callback&& callback);

  void Fire(bool skip) override;
  int64_t NextTime() const override { return due_; }

 private:
  friend class ::TimerManager;  // made before its due time is known, dated under the manager's lock
  int64_t due_;
};

}  // namespace cron_timer
