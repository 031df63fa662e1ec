// The exchange's rules that the trade-matching stand-in takes from the market-rule handle
// ("*ruledeskDataPtr"): whether a security can trade at all when an order of it is placed, the
// quantity rule the order must keep, the day's price limits a fill may not reach, and the
// ex-rights records the account book credits on their ex-dates.
//
// MarketChecks owns what it read from the handle for the codes asked: per code the rule of the
// last China day asked (the quantity rule, the price decimals, the limits) and the ex-rights
// records. The handle belongs to the host and outlives the object (null: no rules, every check
// passes, no records). The previous close of a code comes from the caller's function (the newest
// bar ended by a time): the object never reads a price of its own, so nothing it answers comes
// from after the time asked. The ex-rights arithmetic is the market rules' (marketrule/ExRights.h),
// the one the Python current-data and price-limit functions use. Not thread-safe: the trade object calls it
// under its lock. Nothing throws but on memory exhaustion.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "accounts.h"
#include "marketrule/ExRights.h"

struct IMrHandle;

namespace fillworks {

class MarketChecks {
 public:
  // The newest bar of a code ended by a time: its close (NaN without one) and its end (ms).
  struct LastClose {
    double close = NAN;
    int64_t endMs = 0;
  };
  // prevClose(code, t): the newest bar of code ended by t (ms).
  using CloseFn = std::function<LastClose(const std::string& code, int64_t t)>;
  explicit MarketChecks(CloseFn prevClose) : prevClose_(std::move(prevClose)) {}

  // The handle to ask from now on (null: none); forgets what was read from the previous one.
  void SetHandle(IMrHandle* handle);

  // "" when an order of qty shares of code placed at timeMs keeps the security's quantity rule on
  // that China day, else the reason naming the rule ("minOrderUnit", "minQty", "limitOrderMax",
  // "marketOrderMax"). A buy: whole units of minOrderUnit and at least minQty. A sale: whole
  // units, or the units plus the position's odd remainder (qty mod unit = held mod unit); below
  // minQty only when it sells all that is held or the odd remainder alone. Both sides: at most
  // limitOrderMax (limit orders) or marketOrderMax (market orders); a zero rule field does not
  // limit. A security without a quantity rule in force (no handle, no rule, unit 0) passes.
  std::string QuantityError(const std::string& code, bool buy, bool limit, int64_t qty, int64_t held,
                            int64_t timeMs);

  // The decimals of code's prices on the China day of timeMs (the rule's: 2 for stocks, 3 for
  // funds); fallback without a rule in force.
  int32_t PriceDecimals(const std::string& code, int64_t timeMs, int32_t fallback);

  // Whether the day's price limit keeps an order from filling at price at timeMs: a buy at or
  // above the upper limit, a sale at or below the lower one (compared in the limits' 1e-5 yuan).
  // The limits are the rule's of the China day of timeMs for the day's reference price
  // (ReferenceUnits): the same limits as the Python price-limit query answers.
  // False without a handle, a rule, a limit in force or a previous close.
  bool PriceLimitBlocks(const std::string& code, bool isBuy, double price, int64_t timeMs);

  // The reference price of code's price limits on the China day `day` (a day number), in 1e-5
  // yuan: the previous close (the newest bar ended by the day's 00:00) at the rule's tick, taken
  // through the ex-rights records dated after that bar's day up to the day,
  // (close - cash/10 + rights price x rights/10) / (1 + bonus/10 + rights/10) rounded to the tick
  // each (exrights::ReferenceTicks, as exrights::DayReferencePrice takes them). None without a
  // previous close, or when a record between is one the arithmetic refuses.
  std::optional<int64_t> ReferenceUnits(const std::string& code, int64_t day);
  // The same as a 4-byte price, as a bar's pre_close holds it (the sample's generator,
  // sample/gen/gen_bars.py, writes the same figure); NaN without one.
  float ReferencePrice(const std::string& code, int64_t day);

  // The ex-rights events of code whose ex-dates fall on the China days (afterDay, day], in date
  // order (empty without a handle or records). A record the ex-rights arithmetic refuses (a ratio
  // that is not a number in its range) is left out, and said once on standard error.
  std::vector<ExRights> ExRightsBetween(const std::string& code, int64_t afterDay, int64_t day);

  // Why an order of code placed at timeMs cannot trade, "" when it can: the market rules do not
  // know the code ("unknown security or market CODE"), it is an index (security types 64-79),
  // it is not listed on that China day (before its listing date, or on and after its delisting
  // date; the text gives both), or it is suspended for the whole of that day (a suspension over
  // several days, or one of that day alone; a part-day suspension leaves the day trading). The
  // text has no "fillworks: " prefix. timeMs < 0 (no instant known) asks the first two only. A
  // status question the handle cannot answer (a security without status history) passes; so does
  // everything without a handle.
  std::string TradeRefusal(const std::string& code, int64_t timeMs);

 private:
  // What the rule of one code says on one China day (limits in 1e-5 yuan, 0: none).
  struct DayRule {
    int64_t day = INT64_MIN;
    bool known = false;  // the handle answered a rule
    int32_t unit = 0, minQty = 0, marketMax = 0, limitMax = 0;
    int32_t decimals = 2;  // of the security's prices
    int64_t up = 0, down = 0;
    bool limitsRead = false;
  };
  DayRule& RuleOf(const std::string& code, int64_t day);
  void ReadLimits(const std::string& code, DayRule* r);
  // The ex-rights records of one code as the handle answers them, read once.
  struct CodeRecords {
    exrights::CodeRecords read;    // as answered (the reference price takes them)
    std::vector<ExRights> events;  // those the arithmetic takes, as credited, in the handle's order
  };
  const CodeRecords& RecordsOf(const std::string& code);

  CloseFn prevClose_;
  IMrHandle* handle_ = nullptr;
  std::map<std::string, DayRule> rules_;                   // by code: the last day asked
  std::map<std::string, CodeRecords> records_;             // by code: read once
  // TradeRefusal's answer by code, for the last China day asked (INT64_MIN: no instant).
  struct Refusal {
    bool asked = false;
    int64_t day = 0;
    std::string why;
  };
  std::string ListingRefusal(const std::string& code, int64_t day);
  bool SuspendedAllDay(const std::string& code, int64_t day);
  std::map<std::string, Refusal> refusals_;
};

}  // namespace fillworks
