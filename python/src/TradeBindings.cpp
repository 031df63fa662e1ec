// The trade unit of the module: the OrderData holder, the trade functions and queries, the
// message-backed record arrays (TradeFunctions.cpp) and the numpy record types of the trade
// records.
#include <pybind11/numpy.h>

#include "Records.h"
#include "Registrations.h"
#include "TradeFunctions.h"
#include "strategy/TradeRecords.h"

namespace py = pybind11;

namespace tl {

namespace {

// A read-write text property of OrderData: reads strict UTF-8 (UnicodeDecodeError on bad bytes,
// the member unchanged); takes str (its UTF-8), bytes or bytearray (raw), anything else TypeError.
#define TL_ORDER_TEXT(field)                                                 \
  def_property(                                                              \
      #field, [](const OrderData& d) { return d.field; },                    \
      [](OrderData& d, std::string v) { d.field = std::move(v); })

void RegisterOrderData(py::module_& m) {
  py::class_<OrderData>(m, "OrderData")
      .def(py::init<>())
      .TL_ORDER_TEXT(secCd)
      .TL_ORDER_TEXT(orderTime)
      .TL_ORDER_TEXT(market)
      .TL_ORDER_TEXT(orderQty)
      .TL_ORDER_TEXT(orderWtlb)
      .TL_ORDER_TEXT(orderSide)
      .TL_ORDER_TEXT(tradeModel);
}

#undef TL_ORDER_TEXT

// The answer records' numpy types: texts as SN, binary numbers as float64/int32/int64, errMsg a
// nested TradeErrorS (registered first). Bytes that belong to no named field are padding.
void RegisterTradeDtypes() {
  PYBIND11_NUMPY_DTYPE(TradeErrorS, xErrorID, rawErrorID, text, source, status);
  PYBIND11_NUMPY_DTYPE(TradeQryCollentAns, fundAccid, ansNum, orderStat, orderId, orderWtlb,
                       orderSide, ccyCd, secCd, secName, offsetFlag, hedgeFlag, orderQty,
                       orderPrice, entrustPrice, tradedQty, tradedAmt, successPrice, costPrice,
                       openAvgPrice, restQty, cancelQty, dividendRate, orderTime, tradeTime,
                       tradeType, market, secType, commission, margin, profitOutQrt, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeQryAssetsNumValueAnsS, inout_cash, available_cash, transferable_cash,
                       locked_cash, type, positions_value, total_value, total_liability, net_value,
                       cash_liability, sec_liability, interest, maintenance_margin_rate,
                       available_margin, margin, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeQryTakePositionNumValueAnsS, security, price, acc_avg_cost, avg_cost,
                       hold_cost, init_time, transact_time, locked_amount, total_amount,
                       closeable_amount, today_amount, value, side, pindex, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeQryTakePositionAnsS, fundAccid, market, ansNum, secCd, secName,
                       openQty, availableQty, holdQty, settleQty, secType, todayQuantit,
                       todayPrice, costPrice, costAmt, openAvgPrice, positionAvgPrice, margin,
                       positionRatio, todayProfit, profit, pnlRatio, buyAmtToday, sellAmtToday,
                       buyAllAmtToday, sellAllAmtToday, orderPriceClose, secValue, marketValue,
                       tradeModel, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeOrderForTacticsAns, orderId, availableQty, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeQryTrnTradeDetAns, orderNum, fundAccid, stashNumber, orderTime,
                       orderId, orderSide, tradeId, tradeTime, tradeQty, tradePrice, tradeAmt,
                       secCd, market, secName, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeCancelAns, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeCancelAllOrderAns, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeSetAccountCashAns, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeOrderEndAns, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeOrderBeginAns, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeQryTakeBatPositionAnsS, nowDate, fundAccid, market, ansNum, secCd,
                       secName, openQty, availableQty, holdQty, settleQty, secType, todayQuantit,
                       todayPrice, costPrice, costAmt, openAvgPrice, positionAvgPrice, margin,
                       positionRatio, todayProfit, profit, pnlRatio, buyAmtToday, sellAmtToday,
                       buyAllAmtToday, sellAllAmtToday, orderPriceClose, secValue, marketValue,
                       tradeModel, errMsg);
  PYBIND11_NUMPY_DTYPE(TradeQryAssetsAns, fundAccid, amount, openBal, availableAmt, holdAmt,
                       settleAmt, fundDebt, remandingAmt, commissionAmt, principalAmt, balDate,
                       nowDate, qtyAmt, assets, errMsg);
}

// The four request records that Python code fills through the request views. Fields without a
// name are named by their offset ("f176").
void RegisterRequestDtypes() {
  PYBIND11_NUMPY_DTYPE(TradeQryTakePositionReqS, reqTime, strategyId, backtestId, fundType, marketType);
  PYBIND11_NUMPY_DTYPE_EX(TradeQryCollentReqS, reqTime, "reqTime", strategyId, "strategyId", backtestId,
                          "backtestId", fundType, "fundType", marketType, "marketType", field159, "f159", field168,
                          "f168");
  PYBIND11_NUMPY_DTYPE_EX(TradeQryAssetsReqS, reqTime, "reqTime", field17, "f17", strategyId, "strategyId",
                          backtestId, "backtestId", fundType, "fundType", marketType, "marketType");
  PYBIND11_NUMPY_DTYPE_EX(TradeOrderForTacticsReqS, orderTime, "orderTime", strategyId, "strategyId", backtestId,
                          "backtestId", fundType, "fundType", marketType, "marketType", market, "market", field176,
                          "f176", orderWtlb, "orderWtlb", field194, "f194", field197, "f197", orderQty, "orderQty",
                          orderSide, "orderSide", tradeModel, "tradeModel", field249, "f249", secCd, "secCd",
                          field283, "f283", field292, "f292");
}

}  // namespace

void RegisterTradeBindings(py::module_& m) {
  RegisterOrderData(m);
  DefineTradeFunctions(m);
  DefineTradeViews(m);
  RegisterTradeDtypes();
  RegisterRequestDtypes();
}

}  // namespace tl
