// The books of the trade-matching stand-in: fee rates, positions, orders and the account that
// holds them, per (strategy id, backtest id), with the corporate actions credited to it. Plain
// data; the trade object (trade_object.h) keeps them under its lock, matching.cpp fills orders
// into them, accounts.cpp credits the ex-dates (from market_checks.h), answers queries from them
// and saves and restores them as snapshots (snapshots.h).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fillworks {

struct Fees {
  double openAmt = 0, openCount = 0, closeAmt = 0, closeCount = 0, stamp = 0, transfer = 0,
         minCommission = 0;
};

struct Position {
  int64_t qty = 0;
  int64_t boughtDay = -1;  // China day of the last buy
  int64_t boughtToday = 0;
  double cost = 0;  // total cost of the held quantity, fees included
  std::string market, fundType;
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
  int64_t timeMs = 0;    // the notice before whose fills it was credited
  int64_t entitled = 0;  // the shares held at the previous day's end
  int64_t bonusQty = 0;  // shares added to the position (rounded down)
  double cash = 0;       // yuan added to the cash (rounded to the fen)
};

enum class OrderState { Pending, Filled, Lapsed, Refused, Cancelled };

struct Order {
  std::string id, code, barCode, market, fundType, side;
  bool buy = true;
  bool limit = false;
  double limitPrice = 0;
  int64_t qty = 0;
  int64_t timeMs = 0;
  // Bars of the code that ended by this time (ms) cannot fill the order: its own time, then the
  // end of the last bar the fill rule (fill_rule.h) judged and turned down.
  int64_t checkedMs = 0;
  OrderState state = OrderState::Pending;
  double price = 0, fee = 0, profit = 0;
  int64_t fillMs = 0;  // when it filled, lapsed or was cancelled by a cancel-all (0: not yet)
  std::string note;
};

struct Account {
  std::string strategyId, backtestId;
  double cash = 0;
  std::map<std::string, Position> positions;  // by bar code
  std::vector<Order> orders;
  int64_t lastFillMs = 0;                              // time of the latest fill
  std::map<int64_t, std::vector<size_t>> ordersByDay;  // China day of the order time -> its orders
  size_t firstMaybePending =
      0;  // every order before this one is settled (filled, lapsed, refused, cancelled)
  // Per market (0 stocks, funds and bonds; 1 futures): the China day whose trading it ended, -1
  // while it trades. An order placed after the end on that day has no notice left to fill at.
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
  // fill comes between that end and the day's first notice). The first call only notes the day:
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
      c.timeMs = timeMs;
      c.entitled = p.qty;
      const double shares = static_cast<double>(p.qty);
      if (e.type != 2) c.cash = std::round(shares * e.cashPer10 / 10 * 100) / 100;
      if (e.type != 1) c.bonusQty = static_cast<int64_t>(std::floor(shares * e.bonusPer10 / 10 + 1e-9));
      if (c.cash <= 0 && c.bonusQty <= 0) continue;
      cash += c.cash;
      p.qty += c.bonusQty;
      lastCreditMs = timeMs;
      credits.push_back(c);
    }
  }
}

}  // namespace fillworks
