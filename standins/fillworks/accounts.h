// The books of the trade-matching stand-in: fee rates, positions, orders and the account that
// holds them, per (strategy id, backtest id). Plain data; the trade object (trade_object.h) keeps
// them under its lock, matching.cpp fills orders into them and accounts.cpp answers queries from
// them and saves and restores them as snapshots (snapshots.h).
#pragma once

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
  int64_t fillMs = 0;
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

  // Moves firstMaybePending past the settled orders at the front: an order never returns to
  // pending, so they are passed over for good.
  void SkipSettled() {
    while (firstMaybePending < orders.size() &&
           orders[firstMaybePending].state != OrderState::Pending)
      ++firstMaybePending;
  }
};

}  // namespace fillworks
