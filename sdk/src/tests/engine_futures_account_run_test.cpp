// A futures account through qmx_engine_host over the futures installation of futures_install.h:
// a strategy opens long in a night session, closes it in the day sessions after, opens short on a
// Thursday evening (Friday's trading day) and covers on Friday evening (Monday's) and Monday, with
// its costs set in OnInit. Every stored fill, fee, margin, position row, daily profit and total
// asset is checked against a user's own arithmetic from the bars and the rates; then the same run
// killed in a night session, before and after midnight, resumes to the same tables, and so does a
// run killed after a position was closed in part.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "futures_install.h"
#include "host_runner.h"

namespace enginetest {
namespace night {
namespace {

// The costs the strategy sets in OnInit (empty items are no fee): opening and closing 0.005% of
// the amount plus 2 yuan a lot, closing lots of the same trading day 0.01%, margin 10%.
constexpr char kCosts[] =
    "set=exParams,futures_cost_securityOpenRateAmt,0.00005;set=exParams,futures_cost_securityOpenRateCount,2;"
    "set=exParams,futures_cost_securityCloseRateAmt,0.00005;set=exParams,futures_cost_securityCloseRateCount,2;"
    "set=exParams,futures_cost_securityCloseTodayRate,0.0001;set=exParams,futures_cost_futuresMarginRate,0.1";

// The orders, each at the engine's Now; "" offset: the module's default (close what is held the
// other way, else open).
std::string Orders(const std::string& code) {
  const std::string o = "order=" + code + ",";
  return "at=2024-01-02 21:01:00;" + o + "1,2,,open;"     // long 2: trading day 01-03
         "at=2024-01-03 09:01:00;" + o + "2,1,,close;"    // 1 of that day's lots: close-today rate
         "at=2024-01-04 09:01:00;" + o + "2,1;"           // the other, opened the day before
         "at=2024-01-04 21:01:00;" + o + "2,3,,open;"     // short 3: Friday's trading day
         "at=2024-01-04 21:05:00;" + o + "2,30,,open;"    // margin past the free cash: refused at the fill
         + o + "1,1,,open;"                               // a buy cannot open against a short position
         "at=2024-01-05 21:01:00;" + o + "1,1,,close;"    // Friday evening: Monday's trading day
         "at=2024-01-08 09:01:00;" + o + "1,5,,close;"    // more lots than held: refused
         + o + "1,2";                                     // covers the rest
}

// Whole fen of a money text of the tables.
int64_t Fen(const std::string& text) { return std::llround(std::stod(text) * 100); }
// fen x units / scale, halves up (every figure here is positive).
int64_t Times(int64_t fen, int64_t units, int64_t scale) { return (2 * fen * units + scale) / (2 * scale); }
// The price of the minute bar that ends at `end`, in fen (the store's closes are whole fen).
int64_t PriceFen(int64_t end) { return std::llround(MinuteClose(end) * 100); }

constexpr int64_t kMultiplier = 1000;  // gold: 1000 grams a lot

// The total asset of each evaluation row of a result database, by day of January 2024.
std::map<int, int64_t> StoredTotals(const fs::path& db) {
  std::map<int, int64_t> stored;
  for (const Row& d : ReadTable(db, "qmx_backtest_profit_detail"))
    stored[static_cast<int>((std::stoll(d.at("date")) / 1000 - Jan(1)) / 86400 + 1)] =
        Fen(d.at("total_asset"));
  return stored;
}

// A user's ledger of the account: one contract, long or short.
struct Ledger {
  int64_t cash = 100000000;  // 1,000,000 yuan
  int64_t lots = 0, cost = 0, margin = 0, dayLots = 0;
  bool shortSide = false;
  struct Fill {
    int64_t price, amount, fee, margin, profit;
  };
  // An opening of n lots at price (fen per gram).
  Fill Open(int64_t price, int64_t n, bool sell) {
    const int64_t amount = price * n * kMultiplier;
    const int64_t fee = Times(amount, 5, 100000) + 200 * n, m = Times(amount, 1, 10);
    cash -= m + fee;
    lots += n;
    cost += amount;
    margin += m;
    dayLots += n;
    shortSide = sell;
    return {price, amount, fee, m, 0};
  }
  // A close of n lots at price, `today` of them opened on the fill's trading day.
  Fill Close(int64_t price, int64_t n, int64_t today) {
    const int64_t amount = price * n * kMultiplier;
    const int64_t todayAmount = price * today * kMultiplier, earlier = amount - todayAmount;
    const int64_t fee = Times(earlier, 5, 100000) + 200 * (n - today) + Times(todayAmount, 1, 10000);
    const int64_t costShare = n == lots ? cost : Times(cost, n, lots), marginShare = n == lots ? margin : Times(margin, n, lots);
    const int64_t profit = (shortSide ? costShare - amount : amount - costShare) - fee;
    cash += marginShare + profit;
    lots -= n;
    cost -= costShare;
    margin -= marginShare;
    return {price, amount, fee, marginShare, profit};
  }
  // The open profit at a close (fen per gram).
  int64_t Profit(int64_t close) const {
    const int64_t value = close * lots * kMultiplier;
    return shortSide ? cost - value : value - cost;
  }
  int64_t Total(int64_t close) const { return cash + margin + Profit(close); }
};

class EngineFuturesAccountTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override { MakeFuturesInstall(inst_, 8, {GetParam()}); }
  HostResult Run(const TempInstall& inst, const std::string& onBar, const std::string& writeType = "0") {
    std::map<std::string, std::string> backtest = backtest_;
    backtest["install_path"] = Quoted(inst.inst().string());
    backtest["write_type"] = Quoted(writeType);
    return RunHost(inst, JsonObject(strategy_), JsonObject(backtest),
                   {"--quiet-bars", "--on-init",
                    "set=exParams,frequency,60000;set=exParams,sys_benchmark," + std::string(GetParam()) + ";" + kCosts,
                    "--on-bar", onBar});
  }
  static fs::path ResultDb(const TempInstall& inst) {
    return inst.inst() / "Users" / "db" / "backtestDB" / "s_fut" / "strategy_result" / "bt_fut.db";
  }

  TempInstall inst_;
  std::map<std::string, std::string> strategy_{{"strategyId", Quoted("s_fut")}};
  std::map<std::string, std::string> backtest_{
      {"env", Quoted("backtest")},
      {"strategy_mode", Quoted("MODE_BACKTEST")},
      {"start_time", Quoted("2024-01-02 09:00:00")},
      {"end_time", Quoted("2024-01-08 16:00:00")},
      {"backtest_id", Quoted("bt_fut")},
      {"initial_cash", "1000000"},
      {"trade_time_notice", "true"},
  };
};

TEST_P(EngineFuturesAccountTest, EveryFigureIsTheUsersOwnArithmeticDayByDay) {
  const std::string code = GetParam();
  const HostResult r = Run(inst_, Orders(code));
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);

  // The fills, in order, by the user's ledger; each fills at the next minute's close.
  Ledger book;
  std::vector<Ledger::Fill> fills;
  std::map<int, int64_t> total;  // by day of January: the total asset at its evaluation
  const auto close = [](int d) { return PriceFen(Jan(d, 15)); };
  total[2] = book.Total(close(2));
  fills.push_back(book.Open(PriceFen(Jan(2, 21, 2)), 2, false));
  fills.push_back(book.Close(PriceFen(Jan(3, 9, 2)), 1, 1));  // a lot of trading day 01-03, closed on it
  book.dayLots = 1;
  const Ledger day3 = book;
  total[3] = book.Total(close(3));
  fills.push_back(book.Close(PriceFen(Jan(4, 9, 2)), 1, 0));
  total[4] = book.Total(close(4));
  book.dayLots = 0;
  fills.push_back(book.Open(PriceFen(Jan(4, 21, 2)), 3, true));
  // What an opening at 21:06 may use: the cash less the short position's open loss then.
  const int64_t cashThen = book.cash, lossThen = -std::min<int64_t>(book.Profit(PriceFen(Jan(4, 21, 6))), 0);
  const Ledger day5 = book;
  total[5] = book.Total(close(5));
  book.dayLots = 0;
  fills.push_back(book.Close(PriceFen(Jan(5, 21, 2)), 1, 0));  // opened on 01-05: earlier lots on Monday
  fills.push_back(book.Close(PriceFen(Jan(8, 9, 2)), 2, 0));
  total[8] = book.Total(close(8));
  EXPECT_EQ(book.lots, 0);
  EXPECT_EQ(book.margin, 0);

  // Refused: the margin past the free cash (at the fill, naming both figures), a buy opening against
  // the short position and a close of more lots than held (at once); none of the three fills.
  const int64_t bigAmount = PriceFen(Jan(4, 21, 6)) * 30 * kMultiplier;
  const int64_t bigMargin = Times(bigAmount, 1, 10), bigFee = Times(bigAmount, 5, 100000) + 30 * 200;
  const auto yuan = [](int64_t fen) {
    const std::string cents = std::to_string(fen % 100);
    return std::to_string(fen / 100) + (cents.size() < 2 ? ".0" : ".") + cents;
  };
  EXPECT_TRUE(r.Has("text=insufficient cash: margin " + yuan(bigMargin) + " and fees " + yuan(bigFee) + " come to " +
                    yuan(bigMargin + bigFee) + " yuan, the free cash is " + yuan(cashThen - lossThen) +
                    " yuan (the cash " + yuan(cashThen) + " less open losses of " + yuan(lossThen) + ")|"))
      << r.out.substr(0, 4000);
  // The buy meets the short 3 and the pending opening of 30 more placed before it.
  EXPECT_TRUE(r.Has("status=E avail=33 text=fillworks: " + code + " would be held short (33 lots once its pending orders fill)"))
      << r.out.substr(0, 4000);
  EXPECT_TRUE(r.Has("status=E avail=2 text=fillworks: a close of 5 lots of " + code + " exceeds the 2 lots held short"));
  EXPECT_EQ(r.Count("FILL "), fills.size());

  // The orders: each fill's price, amount, fee, margin held or set free, realised profit, offset.
  const std::vector<Row> orders = ReadTable(ResultDb(inst_), "qmx_entrust");
  std::vector<Row> filled;
  for (const Row& o : orders)
    if (o.at("order_status") == "F") filled.push_back(o);
  ASSERT_EQ(filled.size(), fills.size());
  const char* offsets[] = {"open", "close", "close", "open", "close", "close"};
  for (size_t i = 0; i < fills.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Fen(filled[i].at("traded_price")), fills[i].price);
    EXPECT_EQ(Fen(filled[i].at("trade_amount")), fills[i].amount);
    EXPECT_EQ(Fen(filled[i].at("commission")), fills[i].fee);
    EXPECT_EQ(Fen(filled[i].at("frozen_margin")), fills[i].margin);
    EXPECT_EQ(Fen(filled[i].at("pnl")), fills[i].profit);
    EXPECT_EQ(filled[i].at("offset_flag"), offsets[i]);
  }
  ASSERT_EQ(orders.size(), fills.size() + 1);  // and the one refused at the fill
  EXPECT_EQ(orders[4].at("order_status"), "R");
  EXPECT_EQ(orders[4].at("update_time"), std::to_string(Jan(4, 21, 6) * 1000)) << "the notice that refused it";

  // The evaluation rows: the total asset of each trading day (the night sessions in the next). The
  // run's first day, before any trade, may have none where the timetable of a night-session code
  // leaves it out.
  std::map<int, int64_t> stored = StoredTotals(ResultDb(inst_));
  if (!stored.count(2)) stored[2] = total[2];
  EXPECT_EQ(stored, total);

  // The position rows, every column: held on 01-03 (long) and 01-05 (short), and a row of 0 lots on
  // the days a position was closed out; each day's profit is the change of the total asset. A
  // short's pnl_ratio is signed by its direction (its profit over its opening value), its
  // position_ratio the notional over the total asset, positive.
  const std::vector<Row> rows = ReadTable(ResultDb(inst_), "qmx_daily_position_profit");
  ASSERT_EQ(rows.size(), 4u);
  struct Want {
    int day;
    const Ledger* held;  // null: closed out
    const char* direction;
    int64_t bought, sold;
  } want[] = {{3, &day3, "1", fills[0].amount, fills[1].amount},
              {4, nullptr, "1", 0, fills[2].amount},
              {5, &day5, "2", 0, fills[3].amount},
              {8, nullptr, "2", fills[4].amount + fills[5].amount, 0}};
  int previous = 2;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& p = rows[i];
    const Want& w = want[i];
    SCOPED_TRACE(w.day);
    std::set<std::string> checked;  // every column of the row is checked below
    auto col = [&](const char* name) -> const std::string& {
      checked.insert(name);
      return p.at(name);
    };
    EXPECT_EQ(col("backtest_id"), "bt_fut");
    EXPECT_EQ(col("account_id"), "bt_fut");
    EXPECT_EQ(col("date"), std::to_string(Jan(w.day) * 1000));
    EXPECT_EQ(col("exchange_id"), "sq");
    EXPECT_EQ(col("exchange_name"), "sq");
    EXPECT_EQ(col("product_id"), "");
    EXPECT_EQ(col("product_name"), "");
    EXPECT_EQ(col("instrument_id"), code.substr(2));
    EXPECT_EQ(col("instrument_name"), "");  // the trade module's record names no security
    EXPECT_EQ(col("direction"), w.direction);
    const int64_t lots = w.held ? w.held->lots : 0;
    EXPECT_EQ(col("quantity"), std::to_string(lots));
    EXPECT_EQ(col("available_quantity"), std::to_string(lots));  // T+0
    EXPECT_EQ(col("today_quantity"), std::to_string(w.held ? w.held->dayLots : 0));
    // The average opening price per gram, as the position's three prices.
    const double avg = w.held ? static_cast<double>(w.held->cost) / 100 / static_cast<double>(lots * kMultiplier) : 0;
    for (const char* price : {"open_price", "open_avg_price", "position_avg_price"})
      EXPECT_NEAR(std::stod(col(price)), avg, 5e-5) << price;
    EXPECT_EQ(Fen(col("margin")), w.held ? w.held->margin : 0);
    const int64_t value = close(w.day) * lots * kMultiplier;
    EXPECT_EQ(Fen(col("market_value")), value);
    const int64_t profit = w.held ? w.held->Profit(close(w.day)) : 0;
    EXPECT_EQ(Fen(col("profit")), profit);
    EXPECT_EQ(Fen(col("close_price")), close(w.day));  // a row of 0 lots too: the newest close
    EXPECT_EQ(Fen(col("daily_pnl")), total[w.day] - total[previous]);
    EXPECT_NEAR(std::stod(col("position_ratio")), 100.0 * static_cast<double>(value) / static_cast<double>(total[w.day]),
                1e-6);
    const double ratio = w.held ? 100.0 * static_cast<double>(profit) / static_cast<double>(w.held->cost) : 0;
    EXPECT_NEAR(std::stod(col("pnl_ratio")), ratio, 1e-6);
    EXPECT_EQ(Fen(col("total_buy")), w.bought);
    EXPECT_EQ(Fen(col("total_sell")), w.sold);
    std::set<std::string> all;
    for (const auto& [name, text] : p) all.insert(name);
    EXPECT_EQ(checked, all);
    previous = w.day;
  }
  // The short row tests a sign: its profit is not 0.
  EXPECT_NE(day5.Profit(close(5)), 0);
}

// Killed (as by kill -9) and resumed with "write_type" "1": the uninterrupted run's tables. Killed
// in a night session, before and after midnight, while a short position is open; and the day
// after a close of part of a position on a later trading day than its opening (the lots of the
// opening's day still held are fewer than it opened), also from a snapshot saved as an older
// build saved it, counting both lots as the opening day's.
TEST_P(EngineFuturesAccountTest, AKilledRunResumesToTheUninterruptedTables) {
  const std::string code = GetParam(), o = "order=" + code + ",";
  const std::string partClosed = "at=2024-01-02 21:01:00;" + o + "1,2,,open;"  // trading day 01-03
                                 "at=2024-01-04 09:01:00;" + o + "2,1,,close;"  // 1 of the 2, a day on
                                 "at=2024-01-08 09:01:00;" + o + "2,1,,close";
  // The position of 01-04's snapshot: 1 lot, its last opening's day 01-03 (China day 19725) with 1
  // lot of it held; an older build counted 2.
  const std::string held = code + "\t1\t19725\t";
  const std::string older = "UPDATE account_snapshot SET positions = replace(positions, '" + held +
                            "1\t', '" + held + "2\t') WHERE day = 19726";
  const struct {
    std::string orders;
    std::vector<std::pair<const char*, std::string>> kills;  // the time, and a change of the snapshots
  } cases[] = {{Orders(code), {{"2024-01-04 22:00:00", ""}, {"2024-01-05 00:30:00", ""}}},
               {partClosed, {{"2024-01-05 10:00:00", ""}, {"2024-01-05 10:00:00", older}}}};
  for (const auto& c : cases) {
    ASSERT_EQ(Run(inst_, c.orders).status, 0);  // afresh: the case before's results dropped
    for (const auto& [kill, change] : c.kills) {
      SCOPED_TRACE(std::string(kill) + " " + change);
      TempInstall resumed;
      MakeFuturesInstall(resumed, 8, {code});
      const HostResult killed = Run(resumed, c.orders + ";at=" + kill + ";exit=9");
      ASSERT_EQ(killed.status, 9) << killed.err << killed.out.substr(0, 2000);
      if (!change.empty()) {
        const fs::path snapshots = resumed.inst() / "Temporary" / "fillworks_accounts.db";
        Query(snapshots, change);
        ASSERT_EQ(Query(snapshots, "SELECT instr(positions, '" + held +
                                       "2\t') > 0 FROM account_snapshot WHERE day = 19726"),
                  "1");
      }
      const HostResult again = Run(resumed, c.orders, "1");
      ASSERT_EQ(again.status, 0) << again.err << again.out.substr(0, 2000);
      ExpectSameTables(ResultDb(inst_), ResultDb(resumed));
    }
  }
}

// The same account over the sample installation's own gold minutes (its bar store and rules).
class EngineFuturesReversalTest : public EngineFuturesAccountTest {
 protected:
  void SetUp() override {}
};

// A trend strategy's reversals: from long 1 to short 1 and back with two orders on the signal bar
// (a close, then an opening), several times a day, in night sessions before and after midnight, at
// the last bar of a session and on a Friday night (Monday's trading day). Every fill is at the
// close of the first bar of its trading day ending after its order, each reversal's two legs at
// the same bar; every fee, margin, realised profit, position row, daily profit and total asset is
// the user's own arithmetic from the store's bars and the rates.
TEST_P(EngineFuturesReversalTest, EveryReversalTradesBothLegsAtOneBar) {
  const std::string code = GetParam();
  TempInstall inst;
  const fs::path bars = inst.inst() / "Public" / "quantdata" / "hqdata" / "bars.db";
  // The first minute bar of the store ending after t (China time "YYYY-MM-DD HH:MM"): its end (s)
  // and close (fen).
  const auto next = [&](const std::string& t) {
    const std::string when = "strftime('%s', '" + t + ":00', '-8 hours')";
    const std::string where = "FROM bars WHERE code = '" + code + "' AND unit = 1 AND time > " + when;
    const int64_t end = std::stoll(Query(bars, "SELECT MIN(time) " + where));
    const double close = std::stod(Query(bars, "SELECT close FROM bars WHERE code = '" + code +
                                                   "' AND unit = 1 AND time = " + std::to_string(end)));
    return std::pair<int64_t, int64_t>{end, std::llround(close * 100)};
  };
  // The signal bars: the first opens long, each later one reverses.
  const std::vector<std::string> signals = {
      "2024-01-02 09:30", "2024-01-02 10:15",  // the last bar before the break: fills at 10:31
      "2024-01-02 14:00", "2024-01-02 21:30",  // a night session: trading day 01-03
      "2024-01-03 00:30", "2024-01-03 02:30",  // after midnight; the session's last bar: 09:01
      "2024-01-03 11:00", "2024-01-04 09:30",  // a lot of the day before: the close rate
      "2024-01-04 21:30", "2024-01-05 10:00",  // Friday's trading day
      "2024-01-05 21:30", "2024-01-06 00:30",  // a Friday night and its small hours: Monday's
      "2024-01-08 10:00"};
  std::string script;
  bool longHeld = false;
  for (size_t i = 0; i < signals.size(); ++i) {
    const std::string o = "order=" + code + "," + (longHeld ? "2" : "1") + ",1,,";
    script += "at=" + signals[i] + ":00;" + (i ? o + "close;" : "") + o + "open;";
    longHeld = !longHeld;
  }
  const HostResult r = Run(inst, script);
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  EXPECT_EQ(r.out.find("status=E"), std::string::npos) << r.out.substr(0, 4000);
  EXPECT_EQ(r.out.find("REFUSED"), std::string::npos) << r.out.substr(0, 4000);

  // The trading day of a fill (a China day of January): the evening's and the small hours' are the
  // next weekday's (no holiday falls in the week).
  const auto tradingDay = [](int64_t end) {
    int64_t day = (end + 6 * 3600 - Jan(1)) / 86400 + 1;  // from 18:00 on: the next day
    while (day % 7 == 6 || day % 7 == 0) ++day;  // 2024-01-06 a Saturday, 01-07 a Sunday
    return static_cast<int>(day);
  };
  // The user's ledger: fills in order, the lot's trading day, and each trading day's close.
  Ledger book;
  struct Expected {
    Ledger::Fill fill;
    int64_t end;
    bool buy, open;
  };
  std::vector<Expected> fills;
  int lotDay = 0;
  std::map<int, Ledger> atClose;  // by day of January: the books at its last bar
  std::map<int, std::pair<int64_t, int64_t>> traded;  // by trading day: amounts bought and sold
  const auto dayClose = [&](int d) {
    char t[32];
    std::snprintf(t, sizeof t, "2024-01-%02d 14:59", d);
    return next(t).second;
  };
  const auto closeDays = [&](int upTo) {
    for (const int d : {2, 3, 4, 5, 8})
      if (d < upTo && !atClose.count(d)) atClose[d] = book;
  };
  for (size_t i = 0; i < signals.size(); ++i) {
    const auto [end, price] = next(signals[i]);
    const int day = tradingDay(end);
    closeDays(day);
    book.dayLots = 0;
    if (i) {
      fills.push_back({book.Close(price, 1, lotDay == day ? 1 : 0), end, book.shortSide, false});
      (book.shortSide ? traded[day].first : traded[day].second) += fills.back().fill.amount;
    }
    const bool sell = i % 2 == 1;
    fills.push_back({book.Open(price, 1, sell), end, !sell, true});
    (sell ? traded[day].second : traded[day].first) += fills.back().fill.amount;
    book.dayLots = 1;
    lotDay = day;
  }
  closeDays(9);
  ASSERT_EQ(r.Count("FILL "), fills.size());

  const std::vector<Row> orders = ReadTable(ResultDb(inst), "qmx_entrust");
  ASSERT_EQ(orders.size(), fills.size());
  for (size_t i = 0; i < fills.size(); ++i) {
    SCOPED_TRACE(i);
    const Row& o = orders[i];
    const Expected& e = fills[i];
    EXPECT_EQ(o.at("order_status"), "F");
    EXPECT_EQ(o.at("update_time"), std::to_string(e.end * 1000));  // the bar it filled at
    EXPECT_EQ(o.at("offset_flag"), e.open ? "open" : "close");
    EXPECT_EQ(Fen(o.at("traded_price")), e.fill.price);
    EXPECT_EQ(Fen(o.at("trade_amount")), e.fill.amount);
    EXPECT_EQ(Fen(o.at("commission")), e.fill.fee);
    EXPECT_EQ(Fen(o.at("frozen_margin")), e.fill.margin);
    EXPECT_EQ(Fen(o.at("pnl")), e.fill.profit);
  }

  // The evaluation of each trading day, and its one position row: the lot held at its close.
  std::map<int, int64_t> total;
  for (const auto& [d, b] : atClose) total[d] = b.Total(dayClose(d));
  EXPECT_EQ(StoredTotals(ResultDb(inst)), total);
  const std::vector<Row> rows = ReadTable(ResultDb(inst), "qmx_daily_position_profit");
  ASSERT_EQ(rows.size(), atClose.size());
  int64_t previous = Ledger{}.cash;  // the starting cash
  size_t i = 0;
  for (const auto& [d, b] : atClose) {
    SCOPED_TRACE(d);
    const Row& p = rows[i++];
    const int64_t close = dayClose(d), value = close * kMultiplier, avg = b.cost / (b.lots * kMultiplier);
    EXPECT_EQ(p.at("backtest_id"), "bt_fut");
    EXPECT_EQ(p.at("account_id"), "bt_fut");
    EXPECT_EQ(p.at("date"), std::to_string(Jan(d) * 1000));
    EXPECT_EQ(p.at("exchange_id"), "sq");
    EXPECT_EQ(p.at("exchange_name"), "sq");
    EXPECT_EQ(p.at("product_id"), "");
    EXPECT_EQ(p.at("product_name"), "");
    EXPECT_EQ(p.at("instrument_id"), code.substr(2));
    EXPECT_EQ(p.at("direction"), b.shortSide ? "2" : "1");
    EXPECT_EQ(p.at("quantity"), "1");
    EXPECT_EQ(p.at("available_quantity"), "1");  // T+0
    EXPECT_EQ(p.at("today_quantity"), "1");       // every day's last reversal opened it
    for (const char* price : {"open_price", "open_avg_price", "position_avg_price"}) EXPECT_EQ(Fen(p.at(price)), avg);
    EXPECT_EQ(Fen(p.at("close_price")), close);
    EXPECT_EQ(Fen(p.at("market_value")), value);
    EXPECT_EQ(Fen(p.at("profit")), b.Profit(close));
    EXPECT_EQ(Fen(p.at("margin")), b.margin);
    EXPECT_EQ(Fen(p.at("daily_pnl")), total[d] - previous);
    EXPECT_NEAR(std::stod(p.at("position_ratio")), static_cast<double>(value) / static_cast<double>(total[d]) * 100,
                1e-6);
    // The price's move from the opening, signed by the direction: a short gains as it falls.
    const double move = static_cast<double>(close - avg) / static_cast<double>(avg) * 100;
    EXPECT_NEAR(std::stod(p.at("pnl_ratio")), b.shortSide ? -move : move, 1e-6);
    EXPECT_EQ(Fen(p.at("total_buy")), traded[d].first);
    EXPECT_EQ(Fen(p.at("total_sell")), traded[d].second);
    previous = total[d];
  }
}

// A contract held through its last trading day: sqau2401 (its last trading day Monday 2024-01-15;
// bars up to then) traded beside the benchmark sqau2406, whose bars go on.
class EngineFuturesExpiryTest : public EngineFuturesAccountTest {
 protected:
  void SetUp() override {
    MakeFuturesInstall(inst_, 16, {GetParam(), kExpiring}, {{kExpiring, 15}});
    backtest_["start_time"] = Quoted("2024-01-10 09:00:00");
    backtest_["end_time"] = Quoted("2024-01-16 16:00:00");
  }
  static constexpr char kExpiring[] = "sqau2401";
  // Long 2 on 01-11 and 1 more on its last trading day, held to its end; a sale the day after.
  static std::string Orders() {
    const std::string o = "order=" + std::string(kExpiring) + ",";
    return "at=2024-01-11 09:01:00;" + o + "1,2,,open;" + "at=2024-01-15 09:01:00;" + o +
           "1,1,,open;" + "at=2024-01-16 09:01:00;" + o + "2,1,,close";
  }
};

// Its lots are closed at its last close at 15:00 of that day, before the day's rows and evaluation:
// a filled close of the trade module's own series, its fee at the close rate for the lots of
// 01-11 and at the close-today rate for the lot of the day, its profit realised and its margin
// set free, heard as a fill; the day keeps a row of 0 lots, the next day none, and a sale of it
// that day is refused naming the expiry. Killed on its last trading day and resumed, the run
// stores the same tables.
TEST_P(EngineFuturesExpiryTest, AContractHeldThroughItsLastTradingDayIsSettled) {
  const HostResult r = Run(inst_, Orders());
  ASSERT_EQ(r.status, 0) << r.err << r.out.substr(0, 3000);
  Ledger book;
  const auto close = [](int d) { return PriceFen(Jan(d, 15)); };
  std::map<int, int64_t> total;
  total[10] = book.cash;
  std::vector<Ledger::Fill> fills;
  fills.push_back(book.Open(PriceFen(Jan(11, 9, 2)), 2, false));
  total[11] = book.Total(close(11));
  book.dayLots = 0;
  total[12] = book.Total(close(12));
  fills.push_back(book.Open(PriceFen(Jan(15, 9, 2)), 1, false));
  fills.push_back(book.Close(close(15), 3, 1));
  total[15] = total[16] = book.cash;
  EXPECT_EQ(book.margin, 0);
  EXPECT_TRUE(r.Has("FILL code=au2401 side=2 qty=3")) << r.out.substr(0, 4000);
  EXPECT_TRUE(r.Has(
      "status=E avail=0 text=fillworks: sqau2401 expired after its last trading day 2024-01-15|"))
      << r.out.substr(0, 4000);

  std::vector<Row> filled;
  for (const Row& o : ReadTable(ResultDb(inst_), "qmx_entrust"))
    if (o.at("order_status") == "F") filled.push_back(o);
  ASSERT_EQ(filled.size(), fills.size());
  for (size_t i = 0; i < fills.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Fen(filled[i].at("traded_price")), fills[i].price);
    EXPECT_EQ(Fen(filled[i].at("commission")), fills[i].fee);
    EXPECT_EQ(Fen(filled[i].at("frozen_margin")), fills[i].margin);
    EXPECT_EQ(Fen(filled[i].at("pnl")), fills[i].profit);
  }
  const Row& settled = filled.back();
  EXPECT_EQ(settled.at("order_sys_id"), "FWX3");
  EXPECT_EQ(settled.at("offset_flag"), "close");
  EXPECT_EQ(settled.at("volume_traded"), "3");
  EXPECT_EQ(settled.at("update_time"), std::to_string(Jan(15, 15) * 1000));
  EXPECT_EQ(settled.at("cancel_info"), "");

  std::map<int, int64_t> stored = StoredTotals(ResultDb(inst_));
  if (!stored.count(10)) stored[10] = total[10];
  EXPECT_EQ(stored, total);
  // Held on 01-11 and 01-12, closed out on 01-15, nothing on 01-16.
  const std::vector<Row> rows = ReadTable(ResultDb(inst_), "qmx_daily_position_profit");
  ASSERT_EQ(rows.size(), 3u);
  const int days[] = {11, 12, 15};
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(days[i]);
    EXPECT_EQ(rows[i].at("date"), std::to_string(Jan(days[i]) * 1000));
    EXPECT_EQ(rows[i].at("instrument_id"), "au2401");
    EXPECT_EQ(rows[i].at("quantity"), days[i] == 15 ? "0" : "2");
    EXPECT_EQ(Fen(rows[i].at("daily_pnl")), total[days[i]] - total[i == 0 ? 10 : days[i - 1]]);
  }
  EXPECT_EQ(Fen(rows[2].at("total_buy")), fills[1].amount);
  EXPECT_EQ(Fen(rows[2].at("total_sell")), fills[2].amount);

  TempInstall resumed;
  MakeFuturesInstall(resumed, 16, {GetParam(), kExpiring}, {{kExpiring, 15}});
  const HostResult killed = Run(resumed, Orders() + ";at=2024-01-15 10:00:00;exit=9");
  ASSERT_EQ(killed.status, 9) << killed.err << killed.out.substr(0, 2000);
  const HostResult again = Run(resumed, Orders(), "1");
  ASSERT_EQ(again.status, 0) << again.err << again.out.substr(0, 2000);
  ExpectSameTables(ResultDb(inst_), ResultDb(resumed));
}

INSTANTIATE_TEST_SUITE_P(SampleGold, EngineFuturesReversalTest, ::testing::Values("sqau2406"));
INSTANTIATE_TEST_SUITE_P(Benchmark, EngineFuturesExpiryTest, ::testing::Values("sqau2406"));

// The dated contract and the continuous code, which takes its product's rules.
INSTANTIATE_TEST_SUITE_P(Contracts, EngineFuturesAccountTest, ::testing::Values("sqau2406", "sqaul8"));

}  // namespace
}  // namespace night
}  // namespace enginetest
