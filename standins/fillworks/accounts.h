// The books of the trade-matching stand-in: fee rates, positions, orders and the account that
// holds them, per (strategy id, backtest id), with the corporate actions credited to it. Plain
// data; the trade object (trade_object.h) keeps them under its lock, matching.cpp fills orders
// into them, accounts.cpp credits the ex-dates (from market_checks.h), answers queries from them
// and saves and restores them as snapshots (snapshots.h).
//
// Money is kept in whole fen (int64_t): the cash, every fill's amount and fee, a sale's realised
// profit, a position's cost and every value answered. A fill's price is the bar's close taken to
// the security's price precision (its tick: 0.01 yuan for stocks, 0.001 for funds), its amount
// that price times the quantity to the fen, each fee rounded to the fen. The answers carry yuan
// (Yuan(fen)), which print as whole fen.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketrule/ExRights.h"
#include "marketrule/PriceTick.h"

namespace fillworks {

// ---- money ----

__extension__ typedef __int128 Wide;  // products of a quantity and a price or ratio, and sums

// The largest figure the books hold: 10^15 yuan (the most a run starts with), in fen. A figure
// past it is refused where it would arise (a fill's amount or fee, the cash a sale or a dividend
// brings, a holding's cost, a cash given), never cut to it. So every figure kept is within it,
// and a sum of kept figures is taken in Wide, where it cannot overflow; a sum past the bound
// (the positions' value, the total asset) is answered as an error, never as a figure.
constexpr int64_t kMaxFen = 100'000'000'000'000'000;
// The largest holding of one security: the records answer quantities as int32.
constexpr int64_t kMaxShares = INT32_MAX;
// How the reasons name the bounds.
constexpr char kPastBound[] = "the books' bound of 10^15 yuan";
constexpr char kPastShares[] = "2147483647 shares";

// Whether a figure in fen is within the books' bound.
inline bool InBounds(Wide fen) { return fen >= -kMaxFen && fen <= kMaxFen; }

// Yuan of a whole number of fen: the double nearest to fen / 100. Up to 2^53 fen both the fen and
// the quotient round once; above, the fen are no double, so the decimal figure is read as a text
// (12345678901234567 fen is 123456789012345.671875, not the ...6875 of 1.23456789012345680e16/100).
inline double Yuan(int64_t fen) {
  constexpr int64_t kExactFen = int64_t{1} << 53;
  if (fen > -kExactFen && fen < kExactFen) return static_cast<double>(fen) / 100;
  const uint64_t magnitude = fen < 0 ? 0 - static_cast<uint64_t>(fen) : static_cast<uint64_t>(fen);
  char text[32];
  char* end = std::to_chars(text, text + sizeof text, magnitude / 100).ptr;
  *end++ = '.';
  *end++ = static_cast<char>('0' + magnitude % 100 / 10);
  *end++ = static_cast<char>('0' + magnitude % 10);
  double yuan = 0;
  std::from_chars(text, end, yuan);
  return fen < 0 ? -yuan : yuan;
}

// 10^n for n in [0, 18].
inline int64_t Pow10(int n) {
  int64_t v = 1;
  while (n-- > 0) v *= 10;
  return v;
}

// n / d rounded to the nearest integer, halves away from zero (d > 0; n + d within Wide).
inline Wide DivRound(Wide n, int64_t d) { return n >= 0 ? (n + d / 2) / d : -((-n + d / 2) / d); }

// Writes fen as yuan into a text field as the records print money: four decimals ("12.3400"), or
// as many as the field holds, rounded (a 16-character field holds no fen from 10^13 yuan on).
// A whole number of yuan one character too long for the text and its zero byte fills the whole
// field without one, as the records allow a reader to take it ("-1000000000000000" in 17 bytes):
// every figure within kMaxFen has a text in a 17-byte field. false, the field left empty, for a
// figure past kMaxFen (or a field too small for the figure).
template <size_t N>
bool PutYuan(char (&field)[N], Wide fen) {
  field[0] = '\0';
  if (!InBounds(fen)) return false;
  const bool negative = fen < 0;
  const Wide magnitude = negative ? -fen : fen;
  for (int digits = 4; digits >= 0; --digits) {
    // The figure in units of 10^-digits yuan (fen and below: exact).
    const auto units = static_cast<int64_t>(digits >= 2 ? magnitude : DivRound(magnitude, Pow10(2 - digits)));
    const int64_t scale = Pow10(std::min(digits, 2));
    char text[48];
    char* at = text;
    if (negative && units != 0) *at++ = '-';
    at = std::to_chars(at, text + sizeof text, units / scale).ptr;
    if (digits > 0) {
      *at++ = '.';
      const int64_t part = units % scale;
      if (digits >= 2) *at++ = static_cast<char>('0' + part / 10);
      *at++ = static_cast<char>('0' + part % 10);
      for (int d = 2; d < digits; ++d) *at++ = '0';
    }
    const auto length = static_cast<size_t>(at - text);
    if (length < N) {
      std::memcpy(field, text, length);
      field[length] = '\0';
      return true;
    }
    if (digits == 0 && length == N) {
      std::memcpy(field, text, N);
      return true;
    }
  }
  return false;
}

// A price at a security's precision: ticks of 10^-decimals yuan (decimals in [0, 5]), at most
// kMaxFen ticks.
struct TickPrice {
  int64_t ticks = 0;
  int32_t decimals = 2;
  double Yuan() const { return static_cast<double>(ticks) / static_cast<double>(Pow10(decimals)); }
  // qty times the price, to the fen (halves away from zero), exact: past kMaxFen when the books
  // cannot hold it (qty within int64_t: below 2^127).
  Wide AmountFen(int64_t qty) const { return pricetick::AmountFen(ticks, decimals, qty); }
  // The tick nearest to a price (a store's 4-byte close: 104.55 is kept as 104.5500030518);
  // nothing for NaN or a price of more than kMaxFen ticks (no market has one).
  static std::optional<TickPrice> Nearest(double yuan, int32_t decimals) {
    decimals = std::clamp(decimals, 0, 5);
    const double ticks = yuan * static_cast<double>(Pow10(decimals));
    if (!(std::abs(ticks) <= static_cast<double>(kMaxFen))) return std::nullopt;
    return TickPrice{std::llround(ticks), decimals};
  }
};

// A fee rate or a sum in yuan as its text gives it, exact: units x 10^-digits (a cost text's
// figure, helper/CostText.h).
struct Decimal {
  int64_t units = 0;
  int32_t digits = 0;
  double Value() const { return static_cast<double>(units) / static_cast<double>(Pow10(digits)); }
  // fen x the decimal, to the fen (halves away from zero), exact (fen within kMaxFen).
  Wide Of(int64_t fen) const { return DivRound(static_cast<Wide>(fen) * units, Pow10(digits)); }
};

// The cost rates of one class of securities on one market ("TradeFeeAndAmtInit"): rates of the
// amount and the per-order commission in yuan, exact as the request wrote them.
struct Fees {
  Decimal openAmt, openCount, closeAmt, closeCount, stamp, transfer, minCommission;
  // Futures only: the rates of closing lots opened on the same trading day, and the margin rate
  // (marginGiven false: the record left it empty, and the product's margin in the market rules
  // holds).
  Decimal closeTodayAmt, closeTodayCount, margin;
  bool marginGiven = false;
  // The fee of a buy or sale of amountFen, each part rounded to the fen: the commission (the
  // amount x the open or close rate + the per-order commission, at least minCommission), the
  // transfer fee (amount x transfer) and, on a sale, the stamp duty (amount x stamp). Exact for
  // an amount within kMaxFen: past it when the rates are.
  Wide FeeFen(bool buy, int64_t amountFen) const {
    const Wide commission =
        std::max((buy ? openAmt : closeAmt).Of(amountFen) + (buy ? openCount : closeCount).Of(100),
                 minCommission.Of(100));
    return commission + transfer.Of(amountFen) + (buy ? 0 : stamp.Of(amountFen));
  }
  // The fee of a futures fill, each part rounded to the fen: the commission of an opening fill
  // (amount x open rate + lots x the open count rate) or of a closing one (the earlier lots' amount
  // x close rate + their lots x the close count rate, plus the amount of the lots opened on the
  // same trading day x the close-today rate + their lots x the close-today count rate), at least
  // minCommission; plus amount x transfer and, on a sale, amount x stamp, as for stocks. Exact for
  // amounts and lots within the books' bounds.
  Wide FuturesFeeFen(bool open, bool buy, int64_t earlierFen, int64_t earlierLots, int64_t todayFen,
                     int64_t todayLots) const {
    const Wide amount = static_cast<Wide>(earlierFen) + todayFen;
    const Wide commission =
        open ? openAmt.Of(earlierFen) + openCount.Of(100 * earlierLots)
             : closeAmt.Of(earlierFen) + closeCount.Of(100 * earlierLots) + closeTodayAmt.Of(todayFen) +
                   closeTodayCount.Of(100 * todayLots);
    const auto of = [&amount](const Decimal& d) { return DivRound(amount * d.units, Pow10(d.digits)); };
    return std::max(commission, minCommission.Of(100)) + of(transfer) + (buy ? 0 : of(stamp));
  }
};

// The terms of one contract, the one set the books ask for a stock and a futures contract alike:
// the fill (units of a lot, margin, the fee schedule: Fees::FeeFen or FuturesFeeFen), the
// valuation (Position::HeldValueFen), the free cash (the open losses of margined positions) and
// the day's books (T+0 or T+1, and by which day: TradeObject::BooksDay, the trading-day function
// of marketrule/TradingDay.h). Settled when an order is placed (TradeObject::TermsOf), carried by
// the order and the position it opens.
struct ContractTerms {
  // A futures contract (the market rules know its code as one on the order's trading day): lots
  // of `multiplier` units, long or short, margined, no daily settlement, T+0, books by the
  // contract's trading day (a night session's: the next one), fees per lot with a close-today
  // rate. Else a stock, fund or bond: shares paid in full, long only, T+1, books by China day,
  // fees per order.
  bool futures = false;
  int64_t multiplier = 1;  // units of one lot (one share)
  Decimal marginRate;      // futures: of the opening amount; units < 0: none known
  // A day's buys sell from the next day (a futures contract, and a futures code traded without
  // the market rules, are T+0).
  bool tPlusOne = true;
  // Units of qty lots.
  int64_t Units(int64_t qty) const { return qty * multiplier; }
  bool TPlusOne() const { return tPlusOne; }
  // The books count the contract's trading day, not the China day.
  bool BooksByTradingDay() const { return futures; }
};

// The lots of one opening fill of a futures position still held: their count, opening value and
// margin (whole fen) and the trading day (a China day number) they were opened on.
struct Lot {
  int64_t qty = 0, costFen = 0, marginFen = 0, day = -1;
};

// What a close of a futures position takes from its lots, the earliest opening first: the lots of
// earlier trading days and of the close's own, and the opening value and margin of the lots taken.
struct LotsTaken {
  int64_t earlier = 0, today = 0, costFen = 0, marginFen = 0;
};

// A position of one contract, under its terms: qty lots (shares) of `multiplier` units each; a
// futures position long or short, with the margin it holds (whole fen).
struct Position : ContractTerms {
  int64_t qty = 0;
  int64_t boughtDay = -1;  // books day (BooksDay) of the last buy or opening
  // The quantity bought on that day; a futures position: the lots opened on it still held, whatever
  // day closed the others.
  int64_t boughtToday = 0;
  int64_t costFen = 0;  // total cost of the held quantity, fees included (futures: the opening value, no fees)
  std::string market, fundType;
  bool shortSide = false;
  int64_t marginFen = 0;
  // The share of the cost a sale of sold (at most qty) takes, to the fen: all of it with the last.
  int64_t CostOf(int64_t sold) const {
    return static_cast<int64_t>(DivRound(static_cast<Wide>(costFen) * sold, qty));
  }
  // A futures position's opening fills still held, earliest first (their lots sum to qty, their
  // values to costFen and their margins to marginFen). A close takes whole lots of the earliest
  // fill first: the opening value and margin of the lots it takes, each fill's share to the fen
  // (all of it with its last lot), so its fee (close or close-today rate), its profit and the
  // margin it sets free come from the same lots.
  std::vector<Lot> lots;
  // k of a lot's `of` lots' fen, to the fen: all of it with the last lot.
  static int64_t ShareOf(int64_t fen, int64_t k, int64_t of) {
    return k == of ? fen : static_cast<int64_t>(DivRound(static_cast<Wide>(fen) * k, of));
  }
  // What a close of n lots (at most qty) on trading day `day` takes; TakeLots removes them.
  LotsTaken LotsOf(int64_t n, int64_t day) const {
    LotsTaken t;
    for (const Lot& l : lots) {
      if (n <= 0) break;
      const int64_t k = std::min(n, l.qty);
      (l.day == day ? t.today : t.earlier) += k;
      t.costFen += ShareOf(l.costFen, k, l.qty);
      t.marginFen += ShareOf(l.marginFen, k, l.qty);
      n -= k;
    }
    return t;
  }
  // The lots opened on trading day `day` still held.
  int64_t LotsOpenedOn(int64_t day) const {
    int64_t n = 0;
    for (const Lot& l : lots)
      if (l.day == day) n += l.qty;
    return n;
  }
  void TakeLots(int64_t n) {
    size_t gone = 0;
    for (Lot& l : lots) {
      if (n <= 0) break;
      const int64_t k = std::min(n, l.qty);
      l.costFen -= ShareOf(l.costFen, k, l.qty);
      l.marginFen -= ShareOf(l.marginFen, k, l.qty);
      l.qty -= k;
      n -= k;
      if (l.qty == 0) ++gone;
    }
    lots.erase(lots.begin(), lots.begin() + static_cast<std::ptrdiff_t>(gone));
  }
  // A futures position's profit at valueFen (its lots at a price): the value less the opening value
  // for a long position, the opening value less the value for a short one.
  Wide FuturesProfit(Wide valueFen) const { return shortSide ? costFen - valueFen : valueFen - costFen; }
  // What the position adds to the account's total at valueFen: a stock its value, a futures
  // position the margin it holds and its open profit.
  Wide HeldValueFen(Wide valueFen) const { return futures ? marginFen + FuturesProfit(valueFen) : valueFen; }
  // Its open loss at valueFen (0 in profit), which the free cash leaves out: a futures position's
  // (a stock is paid in full, its loss already out of the cash).
  Wide OpenLossFen(Wide valueFen) const { return futures ? std::max<Wide>(-FuturesProfit(valueFen), 0) : 0; }
};

// One ex-rights event of a security (the market rules' ex-rights records): on its ex-date `day` (a
// China day number) a holder gets bonusPer10 shares and cashPer10 yuan per 10 shares held at the
// previous day's end. type 1 cash, 2 bonus shares, 3 both, 4 a rights issue (rightsPer10 shares
// at rightsPrice, for the holder to subscribe: not credited).
struct ExRights {
  int64_t day = 0;
  int32_t type = 0;
  double bonusPer10 = 0, cashPer10 = 0, rightsPer10 = 0, rightsPrice = 0;
};

// What an ex-date credited to one holding.
struct Credit {
  std::string barCode;
  int64_t exDay = 0;     // the ex-date (China day number)
  int64_t timeMs = 0;    // the notice before whose fills it was credited
  int64_t entitled = 0;  // the shares held at the previous day's end
  int64_t bonusQty = 0;  // shares added to the position (rounded down)
  int64_t cashFen = 0;   // added to the cash (rounded to the fen)
  // Why nothing was credited (bonusQty and cashFen then 0): the credit would have taken the cash
  // past kMaxFen or the holding past kMaxShares. Empty for a credit made.
  std::string refused;
};

// What held shares get from ex-rights event e, in integers, from the ratios as the record states
// them (the decimal each stored double reads as, exrights::RatioOf): the cash to the fen (halves
// up), the bonus shares rounded down. INT64_MAX when the figure does not fit 64 bits; 0 for a
// ratio the arithmetic refuses (market_checks.cpp leaves such records out).
inline int64_t DividendFen(int64_t held, const ExRights& e) {
  const std::optional<exrights::Ratio> r = exrights::RatioOf(e.cashPer10);
  return r ? exrights::DividendFen(held, *r) : 0;
}
inline int64_t BonusShares(int64_t held, const ExRights& e) {
  const std::optional<exrights::Ratio> r = exrights::RatioOf(e.bonusPer10);
  return r ? exrights::BonusShares(held, *r) : 0;
}

enum class OrderState { Pending, Filled, Lapsed, Refused, Cancelled };

struct Order : ContractTerms {
  std::string id, code, barCode, market, fundType, side;
  bool buy = true;
  bool limit = false;
  double limitPrice = 0;
  int64_t qty = 0;
  int64_t timeMs = 0;
  // The trading day the order belongs to (YYYYMMDD; a night session's order: the next trading
  // day's), which its market's trade end and the day's order query judge it by.
  int64_t tradingDay = 0;
  // Bars of the code that ended by this time (ms) cannot fill the order: its own time, then the
  // end of the last bar the fill rule (fill_rule.h) judged and turned down.
  int64_t checkedMs = 0;
  OrderState state = OrderState::Pending;
  double price = 0;  // the fill's price at the security's precision (TickPrice::Yuan)
  // The fill's amount (price x quantity) and fees, a sale's realised profit (amount - fees - the
  // average cost of the quantity sold), in fen.
  int64_t amountFen = 0, feeFen = 0, profitFen = 0;
  int64_t fillMs = 0;  // when it filled, was refused at the fill, lapsed or was cancelled (0: not yet)
  std::string note;
  // A futures order opens a position (a buy long, a sale short) or closes one (a buy closes
  // short, a sale long). Filled: the margin it held (open) or set free (close), the cost its
  // quantity took off the position (a close: the opening value of its lots; a stock's sale: its
  // share of the cost), and the lots of those opened on the fill's trading day (close).
  bool open = true;
  int64_t marginFen = 0, costShareFen = 0, todayLots = 0;
  // An opening placed while the account held the contract the other way, or would once pending
  // orders filled: the pending closes (indices into the account's orders) it counted on filling
  // before it, which its refusal at the fill names when one did not.
  std::vector<size_t> countedOn;
  // Whether it adds to a position: a stock's buy, a futures opening.
  bool Adds() const { return futures ? open : buy; }
};

struct Account {
  std::string strategyId, backtestId;
  int64_t cashFen = 0;
  bool begun = false;  // "TradeInit" came: the run's set-up is over, its starting cash settled
  // The starting cash the run's set-up settled (FeeInit: the options' cash, or the one the strategy
  // changed it to), which a batch backtest of this account trades from; -1 before any set-up.
  int64_t setUpCashFen = -1;
  std::map<std::string, Position> positions;  // by bar code
  std::vector<Order> orders;
  int64_t lastFillMs = 0;                              // time of the latest fill
  // The latest time its expired contracts were settled at (TradeObject::SettleAccount): no order
  // of a contract whose settlement moment lies at or before it is taken.
  int64_t settledUpToMs = INT64_MIN;
  std::map<int64_t, std::vector<size_t>> ordersByDay;  // trading day (Order::tradingDay) -> its orders
  size_t firstMaybePending =
      0;  // every order before this one is settled (filled, lapsed, refused, cancelled)
  // Per market (0 stocks, funds and bonds; 1 futures): the trading day (YYYYMMDD) whose trading it
  // ended, -1 while it trades. An order of that trading day placed after the end has no notice
  // left to fill at; one of a night session belongs to the next trading day and waits for it.
  int64_t endedDay[2] = {-1, -1};
  // Corporate actions: the China day up to which the ex-dates are credited (-1: none asked yet;
  // a restored snapshot's own day), what they credited, and the time of the latest credit.
  int64_t actionsDay = -1;
  std::vector<Credit> credits;
  int64_t lastCreditMs = 0;

  // Credits the ex-rights events of the China days (actionsDay, day] to the positions, before the
  // fills of the notice at timeMs (the first of its day): per event of a held code, cash dividend
  // = held x cashPer10 / 10 rounded to the fen into the cash; bonus shares = held x bonusPer10 /
  // 10 rounded down into the position, available at once (not bought today), the position's cost
  // unchanged; rights issues credit nothing. held is the position as the previous day ended (no
  // fill comes between that end and the day's first notice). A credit that would take the cash
  // past kMaxFen or the holding past kMaxShares is not made: it is kept with its reason
  // (Credit::refused), credited as nothing. The first call only notes the day:
  // an account is empty until its first notice. events(code, afterDay, day) answers the events.
  template <class EventsFn>
  void CreditExRights(int64_t day, int64_t timeMs, EventsFn&& events);

  // Moves firstMaybePending past the settled orders at the front: an order never returns to
  // pending, so they are passed over for good.
  void SkipSettled() {
    while (firstMaybePending < orders.size() &&
           orders[firstMaybePending].state != OrderState::Pending)
      ++firstMaybePending;
  }
};

template <class EventsFn>
void Account::CreditExRights(int64_t day, int64_t timeMs, EventsFn&& events) {
  if (actionsDay >= day) return;
  const int64_t after = actionsDay;
  actionsDay = day;
  if (after < 0) return;
  for (auto& [code, p] : positions) {
    for (const ExRights& e : events(code, after, day)) {
      if (p.qty <= 0 || (e.type != 1 && e.type != 2 && e.type != 3)) continue;
      Credit c;
      c.barCode = code;
      c.exDay = e.day;
      c.timeMs = timeMs;
      c.entitled = p.qty;
      if (e.type != 2) c.cashFen = DividendFen(p.qty, e);
      if (e.type != 1) c.bonusQty = BonusShares(p.qty, e);
      if (c.cashFen <= 0 && c.bonusQty <= 0) continue;
      // A credit the books cannot hold is not made: kept with its reason, credited as nothing.
      if (!InBounds(static_cast<Wide>(cashFen) + c.cashFen))
        c.refused = "the cash would pass " + std::string(kPastBound);
      else if (p.qty + c.bonusQty > kMaxShares)
        c.refused = "the holding would pass " + std::string(kPastShares);
      if (!c.refused.empty()) {
        c.refused += " (cash dividend " + std::to_string(c.cashFen) + " fen, bonus shares " +
                     std::to_string(c.bonusQty) + " on " + std::to_string(p.qty) + " held)";
        c.cashFen = 0;
        c.bonusQty = 0;
      }
      cashFen += c.cashFen;
      p.qty += c.bonusQty;
      lastCreditMs = timeMs;
      credits.push_back(c);
    }
  }
}

}  // namespace fillworks
