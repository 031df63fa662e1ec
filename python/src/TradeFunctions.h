// The trade functions of the module: the ten functions that place and cancel orders and configure
// the trade-matching module, the eight trade queries, and the twelve numpy views over the records
// of an RPC message. RegisterTradeBindings calls both in the module's order.
//
// Every function runs on the calling Python thread and keeps the interpreter lock, also while the
// trade module answers. Each call takes the engine, its context and the context's trade API anew;
// without one of them it returns its empty result and sends nothing. Requests are new messages
// of zero-filled records (item size = record size), released before the function returns.
// Answers are never copied: an array of answer records views the answer message's buffer, and
// its base capsule (named after the record type) holds one reference to the message, released
// when numpy frees the array and its last view.
#pragma once

#include <pybind11/pybind11.h>

namespace tl {

// TradeInit ... TradeBatQryFund, in the module's registration order.
void DefineTradeFunctions(pybind11::module_& m);
// create_trade_order_reqs ... create_qry_collent_simpnum_ans.
void DefineTradeViews(pybind11::module_& m);

}  // namespace tl
