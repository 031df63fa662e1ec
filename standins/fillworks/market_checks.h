// The exchange's rules that the trade-matching stand-in takes from the market-rule handle
// ("*ruledeskDataPtr"): whether a security can trade at all when an order of it is placed, the
// quantity rule the order must keep, the day's price limits a fill may not reach, and the
// ex-rights records the account book credits on their ex-dates.
//
// MarketChecks owns what it read from the handle for the codes asked: per code the rule of the
// last day asked (the quantity rule, the price decimals, the limits; the day is the China day of
// the instant asked, a futures code's its trading day, so a night session and the day sessions
// after it share one), the ex-rights records, and what TradeRefusal read. The handle belongs to the host and outlives the object (null: no rules, every
// check passes, no records). Daily bars come from the caller's function (what "dc/bar" answers):
// the object never reads a price of its own, so nothing it answers comes from after the time asked.
// The day's reference price, the listing and the whole-day suspension are decided as the Python
// current-data and price-limit functions decide them (marketrule/ExRights.h, DayFacts.h). Not
// thread-safe: the trade object calls it under its lock. Nothing throws but on memory exhaustion.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "accounts.h"
#include "marketrule/DayFacts.h"
#include "marketrule/ExRights.h"
#include "marketrule/PriceTick.h"
#include "strategy/DataCenterRecords.h"
#include "trading_days.h"

struct IMrHandle;

namespace fillworks {

class MarketChecks {
 public:
  // dailyBar(code, fromMs, toMs, includeNow, &bar): the newest daily bar of code that "dc/bar"
  // answers for a daily request over [fromMs, toMs] (with includeNow, the day in progress, built
  // from its minute bars finished by toMs, counts); false without one.
  using DailyBarFn =
      std::function<bool(const std::string& code, int64_t fromMs, int64_t toMs, bool includeNow, DCBarAns* bar)>;
  // firstMinute(code, day, toMs, &bar): the first minute bar of code's trading day `day` (a China
  // day number; its minutes are those after 15:00 of the trading day before) ended by toMs; false
  // without one. A night-session code's reference on the store's first day of it (no daily bar
  // before the day) is that bar's pre_close, the pre_close of the day's own bar; null: none.
  using FirstMinuteFn =
      std::function<bool(const std::string& code, int64_t day, int64_t toMs, DCBarAns* bar)>;
  // tradingDays (with its calendar) answers the trading day of an instant for a futures code (a
  // night session's: the next trading day's), kept for the part of the day it holds for; both
  // belong to the caller and outlive the object. Null: the instant's China day.
  explicit MarketChecks(DailyBarFn dailyBar, KeptTradingDays* tradingDays = nullptr,
                        tradeday::Calendar* calendar = nullptr, FirstMinuteFn firstMinute = nullptr)
      : dailyBar_(std::move(dailyBar)),
        tradingDays_(calendar ? tradingDays : nullptr),
        calendar_(calendar),
        firstMinute_(std::move(firstMinute)) {}

  // Whether code (a bar code) is of a futures market: its label (dayfacts::IsFuturesLabel: "ds",
  // "gq", "sq", "zj", "zs") and at least one character more. Its orders are judged by
  // FuturesTermsOf.
  static bool FuturesMarketCode(const std::string& code);
  // Whether code is a dated futures contract (dayfacts::IsDatedContract: "sqau2406", "zsSR405"),
  // whose life bounds the days it trades, not a product or continuous code ("sqau", "sqaul8").
  static bool DatedContract(std::string_view code);

  // What a futures order of code needs from the market rules on trading day `ymd` (YYYYMMDD).
  struct FuturesTerms {
    int64_t multiplier = 0;  // units of one lot (MarketAttr::multiplier)
    bool marginKnown = false;  // the product's margin rate in force (speculation), read exactly
    Decimal margin;
  };
  // "" with *out filled when the market rules know code as a futures contract or continuous code
  // trading on ymd (GetFutureContracts of its market lists it, or, for a code without a contract
  // month, it is a futures security, type 80, as continuous codes are) with a multiplier; else why
  // not (no "fillworks: " prefix): "unknown security or market CODE", or "CODE has no contract
  // multiplier in the market rules on DAY". Without a handle: "" with a multiplier of 0 (no terms:
  // the order trades as before). A dated contract is listed on the trading days from its listing
  // day to its last trading day (its expiry, none when 0) as its product's list of one day of its
  // life states them (GetFutureContractsByProduct), read once per contract and the year its code
  // names then; a continuous code is known once as a futures security of the rules' table. The list
  // of a whole market's contracts of a day is read only for what these leave open: a day the
  // calendar does not trade (the rules list the contracts of the trading day around it), a code
  // without a contract month the table does not hold. A market keeps the lists of its
  // kContractDaysKept latest days asked (an evicted day's list is read again). The terms themselves
  // (the multiplier, the margin in force) are read once per code and day: the last day asked is
  // kept.
  std::string FuturesTermsOf(const std::string& code, int32_t ymd, FuturesTerms* out);
  static constexpr size_t kContractDaysKept = 4;
  // The last trading day (YYYYMMDD) of the dated futures contract code ("sqau2406": three or four
  // digits of its month) as the market rules state it (`TradeRule::lastTradeDate` at the China
  // day of timeMs, kept per contract: dayfacts::LastTradeDays, so zsSR505 of 2025 is not taken
  // for that of 2015), 0 for any other code, without a handle, or when the rules state none. A
  // contract trades no day after it: its lots are settled that day.
  int32_t LastTradeDay(const std::string& code, int64_t timeMs);
  // Seconds after the 00:00 of day (a China day number) at which code's trading day ends, and its
  // daily bar with it: a futures code's by its rules in force that day (tradeday::DayEnd, kept per
  // code for its last two days: 15:15 for a bond future), dcbar::kDayBarEnd (15:00) for any other
  // code and without a handle. The one day end of the trade stand-in.
  int64_t DayEnd(const std::string& code, int64_t day);
  // How many lists of a whole market's contracts of a day are held, all markets together.
  size_t ContractListsHeld() const { return contracts_.size(); }

  // The handle to ask from now on (null: none); forgets what was read from the previous one.
  void SetHandle(IMrHandle* handle);

  // "" when an order of qty shares of code placed at timeMs keeps the security's quantity rule on
  // that day (a futures code's trading day), else the reason naming the rule ("minOrderUnit",
  // "minQty", "limitOrderMax", "marketOrderMax"). A buy: whole units of minOrderUnit and at least
  // minQty. A sale: whole units, or the units plus the position's odd remainder (qty mod unit =
  // held mod unit); below minQty only when it sells all that is held or the odd remainder alone.
  // Both sides: at most limitOrderMax (limit orders) or marketOrderMax (market orders); a zero rule
  // field does not limit. A security without a quantity rule in force (no handle, no rule, unit 0)
  // passes.
  std::string QuantityError(const std::string& code, bool buy, bool limit, int64_t qty, int64_t held,
                            int64_t timeMs);

  // The decimals of code's prices on the day of timeMs (a futures code's trading day), the tick of
  // the fill price, the valuation and the reference price: the rule's (2 for stocks, 3 for funds)
  // taken into [0, 5], or 5 without a rule in force (pricetick::TickDecimals, as the Python module
  // answers).
  int32_t PriceDecimals(const std::string& code, int64_t timeMs);

  // Whether the day's price limit keeps an order from filling at price at timeMs: a buy at or above
  // the upper limit, a sale at or below the lower one. The price (a bar's 4-byte close) is taken to
  // the security's tick first, as a fill takes it, and compared with the limits, which are whole
  // ticks: 200.01 stored as 200.009995 is at a limit of 200.01. The limits are the rule's of the
  // day of timeMs (a futures code's trading day) for the day's reference price as known at timeMs
  // (ReferenceUnits): the limits the Python current-data and price-limit functions answer then.
  // False without a handle, a rule (a code without a price rule is held by no limit), a limit in
  // force (a rule that sets none, as on a day without limits) or a reference price.
  bool PriceLimitBlocks(const std::string& code, bool isBuy, double price, int64_t timeMs);

  // The reference price of code's price limits on the China day `day` (a day number) as known at
  // atMs (ms, within the day), in 1e-5 yuan, a whole tick of `decimals`: the pre_close of the day's
  // own daily bar once "dc/bar" answers it at atMs (in progress or complete), else (and always for
  // a code with a night session on the day: the previous trading day's last close, as the Python
  // snapshot takes it) the previous close (the newest daily bar ended by the day's 00:00, however
  // far back) taken through the ex-rights records dated after that bar's day up to the day, (close
  // - cash/10 + rights price x rights/10) / (1 + bonus/10 + rights/10) rounded to the tick each
  // (exrights::PrevCloseFromBar, ReferenceFrom). None without a bar, or when a record between is
  // one the arithmetic refuses. *ownBar (when given) says whether the day's own bar was found.
  std::optional<int64_t> ReferenceUnits(const std::string& code, int64_t day, int64_t atMs, int32_t decimals,
                                        bool* ownBar = nullptr);
  // The reference price at the day's start (before any bar of the day) as a 4-byte price, as a
  // bar's pre_close holds it, at the tick of PriceDecimals; NaN without one.
  float ReferencePrice(const std::string& code, int64_t day);

  // The ex-rights events of code whose ex-dates fall on the China days (afterDay, day], in date
  // order (empty without a handle or records). A record the ex-rights arithmetic refuses (a ratio
  // that is not a number in its range) is left out, and said once on standard error.
  std::vector<ExRights> ExRightsBetween(const std::string& code, int64_t afterDay, int64_t day);

  // Why an order of code placed at timeMs cannot trade, "" when it can: the market rules do not
  // know the code ("unknown security or market CODE"), it is an index (security types 64-79),
  // it is not listed on that day (a futures code's trading day; its status history: before its
  // first listed entry, or on and after its first delisted entry; the text gives both days), or it is suspended for the
  // whole of that day (a suspension over several days in force at its 00:00, or one of that day
  // alone; a part-day entry changes nothing). Listing and suspension are dayfacts' ListingOf and
  // SuspendedForTheDay, the Python price-limit function's tests. The text has no "fillworks: "
  // prefix. timeMs < 0 (no instant known) asks the first two only. A status question the handle
  // cannot answer (a security without status history) passes; so does everything without a
  // handle. The first two and the listing are read once per code, the suspension once per day.
  // The text is kept here: it stays as it is until the next call for code or SetHandle.
  const std::string& TradeRefusal(const std::string& code, int64_t timeMs);

 private:
  // Where a day's limits came from: not read, the day's bar in progress (before the code's day
  // ends: DayEnd), the day's complete bar (from then on).
  enum class LimitsFrom { kNotRead, kDayInProgress, kDayComplete };
  // What the rule of one code says on one day (DayKey; limits in 1e-5 yuan, 0: none).
  struct DayRule {
    int64_t day = INT64_MIN;
    bool known = false;  // the handle answered a rule in force (pricetick::RuleInForce)
    int32_t unit = 0, minQty = 0, marketMax = 0, limitMax = 0;
    int32_t decimals = pricetick::kDecimalsWithoutRule;  // of the tick (pricetick::TickDecimals)
    int64_t up = 0, down = 0;
    LimitsFrom limitsFrom = LimitsFrom::kNotRead;
    bool night = false;  // a futures code that trades a night session (tradeday::NightSessionBegin)
  };
  // The day a rule is kept for: the China day of timeMs, a futures code's trading day.
  int64_t DayKey(const std::string& code, int64_t timeMs) const;
  DayRule& RuleOf(const std::string& code, int64_t day);
  // Reads r's limits for the reference price known at atMs; false when none can be worked out.
  // *ownBar: whether the day's own bar was found (then asking again in the same phase answers
  // the same).
  bool ReadLimits(const std::string& code, DayRule* r, int64_t atMs, bool* ownBar);
  // The ex-rights records of one code as the handle answers them, read once.
  struct CodeRecords {
    exrights::CodeRecords read;    // as answered (the reference price takes them)
    std::vector<ExRights> events;  // those the arithmetic takes, as credited, in the handle's order
  };
  const CodeRecords& RecordsOf(const std::string& code);

  DailyBarFn dailyBar_;
  KeptTradingDays* tradingDays_ = nullptr;
  tradeday::Calendar* calendar_ = nullptr;
  FirstMinuteFn firstMinute_;
  IMrHandle* handle_ = nullptr;
  // FuturesTermsOf of a code on ymd without the day kept: "" or why not, *out its terms.
  std::string ReadFuturesTerms(const std::string& code, int32_t ymd, FuturesTerms* out);
  // Whether the market rules list the futures code on ymd (GetFutureContracts of its market).
  bool ListedOn(const std::string& code, int32_t ymd);
  // Whether ymd is a trading day of the calendar.
  bool IsTradingDay(int32_t ymd);
  // Whether the list of code's market on ymd holds it (read once a day, kept for a few days).
  bool InContractList(const std::string& code, int32_t ymd);
  // A dated contract's listing day and last trading day (0: none), as a day's list of its
  // product states them; listDay 0 until read. absentOn: the day its product's list, asked last,
  // did not hold it.
  struct ContractLife {
    int32_t listDay = 0;
    int32_t lastDay = 0;
    int32_t absentOn = 0;
  };
  // Reads *life from the list of code's product on ymd; false when the list does not hold it.
  bool ReadLife(const std::string& code, int32_t ymd, ContractLife* life);
  // The terms of the day asked last of a code.
  struct DayTerms {
    int32_t ymd = 0;
    std::string why;
    FuturesTerms terms;
  };

  // The contracts and continuous codes of one futures market on one day (YYYYMMDD).
  std::map<std::pair<uint32_t, int32_t>, std::set<std::string, std::less<>>> contracts_;
  // By (contract, the year its code names).
  std::map<std::pair<std::string, int32_t>, ContractLife, futures::CodeYearLess> lives_;
  // By code without a contract month: whether the table holds it as a futures security.
  std::map<std::string, bool, std::less<>> futuresSecurities_;
  std::map<std::string, DayTerms, std::less<>> dayTerms_;  // by code: the last day asked
  // The calendar when the caller gives none; its day ends (kept for the last two days asked of a
  // code: a fill or a valuation asks of the day and of the day before it in turn) in any case.
  tradeday::Calendar ownCalendar_;
  std::map<std::string, DayRule> rules_;                   // by code: the last day asked
  std::pair<const std::string, DayRule>* lastRule_ = nullptr;  // the code asked last, in rules_
  dayfacts::LastTradeDays lastTradeDays_;                  // by contract and its year: LastTradeDay
  std::map<std::string, CodeRecords> records_;             // by code: read once
  // What TradeRefusal read of one code: whether the market rules know it as a tradable security
  // and its listing (whatever the day), and its answer for the last China day asked.
  struct Refusal {
    bool secAsked = false;
    bool generated = false;  // a futures code the security table does not hold (a dated contract)
    std::string secWhy;  // unknown, or an index: "" when neither
    std::optional<dayfacts::Listing> listing;
    bool dayAsked = false;
    int64_t day = 0;
    std::string why;
  };
  static std::string ListingRefusal(const std::string& code, const dayfacts::Listing& listing, int64_t day);
  std::map<std::string, Refusal> refusals_;
};

}  // namespace fillworks
