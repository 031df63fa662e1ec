// Futures contracts generated from the code rules.
//
// Contracts are not stored one by one: each futures rule entry gives a product code (its
// shortest code prefix), listing periods with a contract-month grammar (code_rule), a
// last-trading-day rule (last_trade) and its special contracts. From them this module derives the
// contracts that trade on a date, their codes, names, listing dates and last trading days, and
// the continuous codes of each product (L7 次连, L8 主连, L9 指数/加权; L0-L3 for four index
// futures).
//
// Grammar of code_rule (comma list, tokens in order, running month starts at the date's month):
//   N          the contract of month N of the running year (carried to the next year when its
//              last trading day has passed); the running month becomes N (1 of the next year
//              after 12)
//   Nmonth     N consecutive contracts from the running month ("*" is 12month)
//   Nmonth1/2  walk N minus the span so far of months, odd (1) or even (2) months only
//   Nquarter   N contracts of the quarter months from the running month's quarter
// Grammar of last_trade: "NDay." N-th trading day of the month ("0Day." the last trading day of
// the month before); "NFri." N-th Friday (any weekday name; moved to the next trading day);
// "Day.N" / "Fri.N" counted from the month end; a plain number "15" is that day of the month,
// moved to the next trading day.
//
// All dates are YYYYMMDD China dates; the trading calendar is the instance's m_ppTradeDay. Every
// function here only reads the instance's tables, except that the table form of the generation
// and BuildContinuousContracts register securities. None throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_loaders.h"
#include "marketrule/core/mr_tables.h"

class CMRInstance;

namespace futures {

// The market id that stands for every futures market.
constexpr int32_t kAllFuturesMarkets = 30062;
// Security type of generated contracts.
constexpr int32_t kContractType = 80;

// True for the futures market ids (labels ds, gq, sq, zj, zs).
bool IsFuturesMarket(int32_t marketId);

// The first trading day after date; 0 when date is not in the calendar or none follows.
int32_t NextTradeDate(const CMRInstance& inst, int32_t date);

// ---- contract rules ----
// Product code of a rule entry (market label + product letters, e.g. "sqcu") and its year-month
// digit count (4: two-digit years, 3: one-digit years). False when the entry has none.
bool ProductOf(const MarketRuleEntry* entry, char product[16], int32_t* digits);
// True for the dates the contract rules accept (19000101 to 99991231).
bool ValidDate(int32_t date);
// Year of a contract code at a date (ContractYearOf, marketrule/ContractYear.h): "zsSR405" on
// 20240301 gives 2024, "sqcu2405" 2024; 0 when the code holds no year digits (products,
// continuous codes) or the date is not valid.
int32_t ContractYear(const char* code, size_t codeLen, int32_t date);
// Last trading day of a month under a last_trade rule; 0 when the rule does not define one
// (texts of 4 characters or fewer, a weekday beyond the month).
int32_t LastTradeDayOfMonth(const CMRInstance& inst, const char* rule, int32_t year, int32_t month);
// The same, with a rule that gives 0 read as a day of the month moved to the next trading day.
int32_t ResolvedLastTradeDay(const CMRInstance& inst, const char* rule, int32_t year, int32_t month);
// Months between a contract's listing and its delivery month under a code_rule.
int32_t ListingSpanMonths(const char* codeRule, const char* code);
// Listing date a contract gets from the period's rules: the first trading day after the last
// trading day of the month span months before its delivery month.
int32_t ComputedListingDate(const CMRInstance& inst, int32_t year, const MarketRuleEntry* entry,
                            const SecCodeRule& period, const char* code);
// Listing date of a contract code (year from ContractYear) under the listing period in force
// (from ListingPeriodAt); 0 when unknown.
int32_t ListingDateOf(const CMRInstance& inst, int32_t year, const MarketRuleEntry* entry, const SecCodeRule& period,
                      const char* code);
// Last trading day of a contract listed on listDate; 0 when the rule entry has no last_trade
// rule; the dead date for continuous codes.
int32_t LastTradeDayOf(const CMRInstance& inst, int32_t year, const MarketRuleEntry* entry, const SecCodeRule& period,
                       int32_t listDate, const char* code);

// Last close day of a contract from the rule's last_close text and its last trading day L:
// empty text 0; a text of one or two characters is a count n of trading days after L; a longer
// one "k?n" counts n trading days after the first day of the month k months after L's month; n 0
// gives L. 0 when L is not a date, the text has no month digit or the calendar ends first.
int32_t LastCloseDayOf(const CMRInstance& inst, const char* lastClose, int32_t lastTradeDay);

// The dates of one contract at a date, as the rule queries need them.
struct ContractDates {
  SecCodeRule period;    // the listing period in force (completed from the rule record)
  int32_t year = 0;      // ContractYear
  int32_t listDate = 0;  // ListingDateOf
  int32_t lastTradeDay = 0;  // LastTradeDayOf
};
// Fills out for code (with its market label) under entry at date. False when no listing period
// is in force at date (the contract is not listed).
bool ContractDatesAt(const CMRInstance& inst, const MarketRuleEntry* entry, const char* code, size_t codeLen,
                     int32_t date, ContractDates* out);

// ---- generation ----
// The contracts (and continuous codes) trading at date (0: the base date or today) of marketId
// (kAllFuturesMarkets: all), optionally of one product (without the market label, any case).
// With buf: written there, at most capacity, each code once; returns the number written. Without
// buf: every one not yet a security is registered (type 80); returns the number of candidates
// that reached registration.
int64_t GenerateFutureContracts(CMRInstance& inst, int32_t marketId, SecInfo* buf, size_t capacity, int32_t date,
                                const char* product, size_t productLen);
// Registers every futures product code and its continuous codes as securities (listing date: the
// first listing period's start, else the rule's listing date). Returns the number of codes that
// found no room in the security table.
int64_t BuildContinuousContracts(CMRInstance& inst);
// The number of codes BuildContinuousContracts registers at most (the security tables of the
// application types 2 and 4 are made with room for them).
size_t ContinuousCodeCount(const CMRInstance& inst);

// Load steps of the driver: kStepGenerateFutures (AppType 6) and kStepContinuousContracts (codes
// that find the security table full are reported as a warning: positive code, when the code was
// 0, and a text naming their number).
void GenerateFuturesStep(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);
void ContinuousContractsStep(CMRInstance& inst, MRERRINF* err, const MrLoadArgs& args);

}  // namespace futures
