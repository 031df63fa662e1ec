/*
 * Loads a trade module at run time, forwards calls to the object it creates, and builds the
 * fixed-size records sent to it. Init must succeed before anything is forwarded; until then Invoke
 * gives -1 and InvokeSync null. Both calls pass through the order check first, so a "TradeOrderB"
 * request holding a refused order is answered here and never reaches the module. The free request
 * functions take an ITradeApi pointer, pack their arguments into records, call InvokeSync and read
 * the answer's error and first record. Module events go the other way: PostTradeEvent wraps each
 * in a reference-holding callback and queues it on the timers.
 */
#include "trade_api/trade_api_simula.h"

#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "helper/CostText.h"
#include "helper/FixedField.h"
#include "helper/ForcedUnwind.h"
#include "helper/OrderTimeText.h"
#include "log/LogSpd.h"
#include "marketrule/TradingDay.h"
#include "platform/china_time.h"
#include "platform/codepage.h"
#include "platform/process.h"
#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"

namespace {

// A missing key and an empty value give the same result, so either one leaves the record field it
// fills empty.
std::string Param(const TradeParams& params, const std::string& key) {
  const auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

// Only its address matters: it lies inside whichever binary this code is linked into, which is how
// ModuleDir finds that binary.
void ModuleAnchor() {}

// The error text of an answer carrying an error: its message, else "error <number>".
std::string AnswerError(IRPCMessage* answer) {
  const char* text = answer->ErrMsg();
  return text && *text ? text : "error " + std::to_string(answer->ErrNO());
}

// The keys of params the two set-up requests read: the trading options of "TradeInit" and the
// "<class>_cost_<item>" parameters of "TradeFeeAndAmtInit" (futuresMarginRate futures only).
constexpr const char* kTradeOptions[] = {"fundType",          "logLevel",         "slippageType",
                                         "slippage",          "tradeType",        "orderVolumeRatio",
                                         "openAvgCostSwitch", "adjustAqtyByAvail", "takeFeeType"};
// SendTradeFeeAndAmtInit picks these by position (0 to 3) and pairs them with class codes "1" to
// "4"; reordering them would send one class's costs under another's code.
constexpr const char* kCostPrefixes[] = {"stock_cost_", "futures_cost_", "fund_cost_", "bond_cost_"};

// Each cost item and the field of a "TradeFeeAndAmtInit" record it fills.
struct CostItem {
  const char* name;
  // The type admits only 17-byte fields, so one length limit of 16 bytes plus terminator holds for
  // each item listed.
  char (TradeFeeAndAmtInitReqS::*field)[17];
};
// Shared by TradeParamKeys, CostParamRefusal and SendTradeFeeAndAmtInit: an item added here is
// listed, checked and sent without further edits.
constexpr CostItem kCostItems[] = {{"securityOpenRateAmt", &TradeFeeAndAmtInitReqS::securityOpenRateAmt},
                                   {"securityOpenRateCount", &TradeFeeAndAmtInitReqS::securityOpenRateCount},
                                   {"securityCloseRateAmt", &TradeFeeAndAmtInitReqS::securityCloseRateAmt},
                                   {"securityCloseRateCount", &TradeFeeAndAmtInitReqS::securityCloseRateCount},
                                   {"securityCloseTodayRate", &TradeFeeAndAmtInitReqS::securityCloseTodayRate},
                                   {"securityCloseTodayCount", &TradeFeeAndAmtInitReqS::securityCloseTodayCount},
                                   {"securityStampRate", &TradeFeeAndAmtInitReqS::securityStampRate},
                                   {"minCommission", &TradeFeeAndAmtInitReqS::minCommission},
                                   {"securityTransferRate", &TradeFeeAndAmtInitReqS::securityTransferRate},
                                   {"futuresMarginRate", &TradeFeeAndAmtInitReqS::futuresMarginRate}};

}  // namespace

// The host may be null; otherwise the reference taken here is given back at the end of the
// destructor.
TradeApiSimulaImpl::TradeApiSimulaImpl(IRPC* hostRpc) : host_(hostRpc) {
  if (host_) host_->AddRef();
}

TradeApiSimulaImpl::~TradeApiSimulaImpl() {
  // The sink first, then the trade object (its threads end there), then the library, which stays
  // mapped for anything the module left behind.
  if (trade_) {
    trade_->SetTradeNotify(nullptr);
    trade_->Release();
    trade_ = nullptr;
  }
  lib_.Free();
  // Released last because the trade object was handed this pointer when it was created.
  if (host_) host_->Release();
}

// Symbolic links are resolved, so a linked library yields the directory of the real file; if that
// fails, the path is used as reported. "/opt/app/lib/x.so" gives "/opt/app/lib". Empty text means
// the directory is unknown, which Init treats as a load failure.
std::string TradeApiSimulaImpl::ModuleDir() {
  const std::string self = plat::LibraryPathOf(reinterpret_cast<const void*>(&ModuleAnchor));
  if (self.empty()) return "";
  char resolved[PATH_MAX];
  const std::string path = realpath(self.c_str(), resolved) ? std::string(resolved) : self;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// Returns 0 with trade_ set, or -1 with the library freed and trade_ still unset. An empty
// moduleDir means the directory of this code's own binary. Expects a bridge that has no trade
// object yet, since trade_ is simply assigned.
int TradeApiSimulaImpl::Init(const std::string& backtestJson, IRPC* client, IMrHandle* handle,
                             const std::string& moduleDir) {
  const std::string dir = moduleDir.empty() ? ModuleDir() : moduleDir;
  if (dir.empty() || !lib_.Load("Fillworks", dir, false)) {
    QLOG_ERROR_("CStrategyEngine::加载交易模块失败,请检查依赖 {}",
                lib_.ErrorText().empty() ? "no module directory" : lib_.ErrorText());
    lib_.Free();
    return -1;
  }
  // Set before the entry function runs, so that the failure paths below, which also call Free,
  // leave the code mapped for whatever the module may have started.
  lib_.KeepMappedAfterFree();
  auto create = reinterpret_cast<CreateTradeApiFn>(lib_.GetSymbol(kCreateTradeApiSymbol));
  if (!create) {
    lib_.Free();
    QLOG_ERROR_("CStrategyEngine::交易模块入口函数查找失败");
    return -1;
  }
  ITradeApi* trade = nullptr;
  // An exception from the module's factory is treated like a null result: it is logged and
  // reported as -1 and does not leave Init.
  try {
    trade = create(host_, client, backtestJson.c_str());
  } catch (...) {
    trade = nullptr;
  }
  if (!trade) {
    lib_.Free();
    QLOG_ERROR_("CStrategyEngine::交易对象创建失败");
    return -1;
  }
  // Assigned only once creation has succeeded, because the other methods take a non-null trade_ to
  // mean that calls can be forwarded.
  trade_ = trade;
  QLOG_INFO_("CStrategyEngine::Run 交易对象设置ruledeskDataPtr:{}", static_cast<const void*>(handle));
  SetMarketRuleHandle(trade_, handle);
  QLOG_INFO_("CStrategyEngine::Run 交易对象创建成功:{}", static_cast<const void*>(trade_));
  return 0;
}

void TradeApiSimulaImpl::Release() {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference. The
  // object deletes itself and must therefore have been made with new.
  if (ref_.fetch_sub(1) == 1) delete this;
}

void TradeApiSimulaImpl::AddRef() { ref_.fetch_add(1); }

// Only the two order calls trigger the warning or use up its single showing; other calls return
// early and leave orderSeen_ unset. The relaxed load is just a cheap way out once the warning has
// been shown.
void TradeApiSimulaImpl::WarnAtFirstOrder(const char* funcName) {
  if (firstOrderWarning_.empty() || !funcName || orderSeen_.load(std::memory_order_relaxed)) return;
  if (std::strcmp(funcName, "TradeOrderB") != 0 && std::strcmp(funcName, "TradeOrderBat") != 0) return;
  // The exchange decides who prints: if two threads place their first orders together, both may
  // pass the load above, but only one gets false back here.
  if (orderSeen_.exchange(true)) return;
  std::fprintf(stderr, "警告: %s\n", firstOrderWarning_.c_str());
  std::fflush(stderr);
  QLOG_WARN_("{}", firstOrderWarning_);
}

namespace {

// "YYYY-MM-DD HH:MM:SS" China time of ms, with ".mmm" when it is not a whole second.
std::string OrderTimeText(int64_t ms) {
  // Rounds down for negative times too, where plain division would round toward zero: -1 ms gives
  // second -1 and a part of 999, not second 0 and a part of -1.
  const int64_t seconds = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  // Nineteen characters and the terminator, which is enough for four-digit years.
  char text[20];
  plat::FormatChina(seconds, text);
  std::string out(text);
  if (const int64_t part = ms - seconds * 1000; part != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(part));
    out += fraction;
  }
  return out;
}

}  // namespace

// Returns the reason an order is refused, or empty text if it may pass. The checks run in a fixed
// order and the first that fails supplies the text: run closed, unreadable time, before now, later
// trading day, day not stored by the run, day already stored. A zero firstDay, lastDay or
// storedDay switches its check off.
std::string OrderTimeRefusal(const std::string& orderTime, const std::string& code, const OrderInstant& now) {
  if (!now.closed.empty()) return now.closed;
  int64_t ms = 0;
  const OrderTimeFault fault = ReadOrderTimeText(orderTime, &ms);
  // The texts only for a refusal: an accepted order pays no formatting.
  const auto current = [&] { return "引擎当前时间 " + OrderTimeText(now.nowSeconds * 1000); };
  if (fault == OrderTimeFault::kNotDigits)
    return "委托时间 \"" + orderTime + "\" 不是时间: 只能是数字 (1970 年以来的毫秒数), " + current();
  if (fault == OrderTimeFault::kTooLarge)
    return "委托时间 \"" + orderTime + "\" 不是时间: 晚于 9999-12-31 23:59:59.999 (北京时间), " + current();
  if (fault == OrderTimeFault::kNoTime)
    return "委托没有时间 (0), " + current() + ": 回测的委托须带时间, 不早于当前时间";
  // Compared with the start of the current second, so any moment within it passes: with now at
  // 1704245460, an order at 1704245460500 is accepted and one at 1704245459999 is refused.
  if (ms < now.nowSeconds * 1000)
    return "委托时间 " + OrderTimeText(ms) + " 早于" + current() + ": 回测的委托不能早于当前时间";
  // Days are numbers such as 20240103, so comparing them follows date order. Without a tradingDay
  // function the China calendar date stands in, and the security code then plays no part.
  const auto dayOf = [&](int64_t seconds) {
    return now.tradingDay ? now.tradingDay(code, seconds) : plat::ChinaDate(seconds);
  };
  const int32_t day = dayOf(ms / 1000);
  // Both moments are mapped with the same code, so the order's clock date may be later than
  // today's. For a future with a night session, 21:01 on 2024-01-03 and 01:01 the next morning
  // both map to 20240104, and the order passes.
  if (day > dayOf(now.nowSeconds))
    return "委托时间 " + OrderTimeText(ms) + " 晚于" + current() + " 所在的一天: 回测的委托须在当天";
  // The order's trading day is tested, not its date: a night-session order on Friday 2024-01-05 at
  // 21:01 belongs to 20240108 and is refused when lastDay is 20240105. A bound of 0 is open and is
  // shown as "...".
  if ((now.firstDay != 0 && day < now.firstDay) || (now.lastDay != 0 && day > now.lastDay)) {
    const auto dayText = [](int32_t d) { return OrderTimeText(plat::ChinaMidnight(d) * 1000).substr(0, 10); };
    return "委托时间 " + OrderTimeText(ms) + " 所在的交易日 " + dayText(day) + " 不在本次回测保存的交易日 (" +
           (now.firstDay ? dayText(now.firstDay) : std::string("...")) + " 至 " +
           (now.lastDay ? dayText(now.lastDay) : std::string("...")) + ") 之内, " + current() +
           ": 这笔委托不会保存";
  }
  // The day's orders were stored at its evaluation: a later one of that trading day would never be.
  // The text names the order's trading day and why it is that day: an evening without a night
  // session of the security (a stock's, or a day-only product's on a night benchmark) is still its
  // own date's, which no order placed then can reach in time.
  if (now.storedDay != 0 && day <= now.storedDay) {
    const std::string dayText = OrderTimeText(plat::ChinaMidnight(day) * 1000).substr(0, 10);
    std::string why = "委托时间 " + OrderTimeText(ms) + " 属交易日 " + dayText + " (" + code + "), 该日结果已于 " +
                      OrderTimeText(now.storedAtSeconds * 1000) + " 保存, 此后只保存其后的交易日: 这笔委托不会保存";
    // The evening hint is added only if the order's own date is that trading day. A stock order on
    // Saturday 2024-01-06 belongs to 20240105, so the hint would not explain it and is left off.
    if (plat::ChinaDate(ms / 1000) == day) why += " (此时没有夜盘: 收盘后的委托仍属当日)";
    return why;
  }
  return std::string();
}

// The strict comparison leaves room for the terminating zero after the longest reason.
static_assert(kRefusalTextBytes < sizeof(TradeErrorS{}.text), "the engine's reasons fit the field whole");

std::string RunEndedRefusal(int64_t nowSeconds) {
  return "回测已结束 (引擎当前时间 " + OrderTimeText(nowSeconds * 1000) + "): 此后的委托不会再撮合, 也不会保存";
}

// The argument counts from 1, as the reader of the message does; RefusedOrders passes its
// zero-based index plus one.
std::string UnsentOrderText(size_t refused) {
  return "未发送: 同一请求的第 " + std::to_string(refused) + " 笔委托被拒绝 (原因见该笔的 errMsg.text)";
}

// Returns null when the request should go to the module, else a new answer that the caller must
// release, with one record per order in request order. One refused order holds back the whole
// request, so the module does not act on part of it.
IRPCMessage* TradeApiSimulaImpl::RefusedOrders(const char* funcName, IRPCMessage* request) const {
  constexpr size_t kItem = sizeof(TradeOrderForTacticsReqS);
  if (!orderClock_ || !funcName || std::strcmp(funcName, "TradeOrderB") != 0 || !request || !request->Data() ||
      request->GetItemSize() != kItem || request->Size() == 0 || request->Size() % kItem != 0)
    return nullptr;  // no check, or a request the module answers with its error
  // Read once per request, so that all its orders are judged against the same instant even if the
  // engine's time moves on meanwhile.
  const OrderInstant now = orderClock_();
  const size_t n = request->Size() / kItem;
  const auto refusalOf = [&](size_t i) {
    TradeOrderForTacticsReqS r;
    // Copied into a local record because the message data is raw bytes with no promise of
    // alignment.
    std::memcpy(&r, static_cast<const char*>(request->Data()) + i * kItem, kItem);
    return OrderTimeRefusal(FieldText(r.orderTime), tradeday::OrderCode(FieldText(r.secCd), FieldText(r.market)), now);
  };
  size_t first = 0;  // the first order refused
  std::string firstRefusal;
  while (first < n && (firstRefusal = refusalOf(first)).empty()) ++first;
  if (first == n) return nullptr;
  QLOG_WARN_("TradeOrderB 委托被拒绝: {}", firstRefusal);
  std::vector<TradeOrderForTacticsAns> out(n);
  for (size_t i = 0; i < n; ++i) {
    TradeErrorS& e = out[i].errMsg;
    // Orders before the first refused one are known to be acceptable and are not checked again;
    // later ones are, to give each its own reason. With orders good, old, good, old, first is 1:
    // records 0 and 2 say they were not sent because of order 2, records 1 and 3 carry their own
    // refusals.
    std::string text = i == first ? firstRefusal : i < first ? std::string() : refusalOf(i);
    if (text.empty()) text = UnsentOrderText(first + 1);
    Put(e.xErrorID, "-1");
    Put(e.rawErrorID, "-1");
    // The closed text comes from the order clock and has no length bound here, so it is cut at a
    // character boundary with a byte left for the terminator.
    Put(e.text, text.substr(0, plat::Utf8CutLength(text, sizeof e.text - 1)));
    Put(e.source, "qmxsdk");
    Put(e.status, "E");
  }
  auto* answer = new RPCMessage();
  answer->SetFuncName(funcName);
  // The records live in a local vector that is gone on return, so the message has to keep its own
  // copy of them.
  answer->SetData(out.data(), n * sizeof out[0], sizeof out[0], true);
  return answer;
}

// For a refused request the notify runs on the calling thread before this returns, with a null
// context, and the result is 0: the refusal is found in the answer records, not in the return
// value.
int TradeApiSimulaImpl::Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) {
  WarnAtFirstOrder(funcName);
  if (!trade_) return -1;
  IRPCMessage* refused = RefusedOrders(funcName, request);
  if (!refused) return trade_->Invoke(funcName, request, notify);
  // Answered at once, as the module answers.
  try {
    if (notify) notify->Notify(nullptr, request, refused);
  } catch (...) {
    // Ordinary exceptions from the notify end here, so the answer is still released below. A
    // forced unwind, as in thread cancellation, has to travel on, since glibc aborts the process
    // when a catch-all swallows it.
    qmx::RethrowForcedUnwind();
  }
  refused->Release();
  return 0;
}

// The caller owns the answer and must release it, whether it came from the module or was built
// here as a refusal. Null means no trade object exists or the module gave no answer.
IRPCMessage* TradeApiSimulaImpl::InvokeSync(const char* funcName, IRPCMessage* request) {
  if (!trade_) {
    QLOG_ERROR_("TradeApiSimulaImpl::InvokeSync 交易对象未创建成功");
    return nullptr;
  }
  WarnAtFirstOrder(funcName);
  if (IRPCMessage* refused = RefusedOrders(funcName, request)) return refused;
  return trade_->InvokeSync(funcName, request);
}

// Init does not pass sink_ on to the object it creates, so call this after a successful Init for
// the module to receive the sink.
void TradeApiSimulaImpl::SetTradeNotify(IEventNotify* notify) {
  sink_ = notify;
  if (trade_) trade_->SetTradeNotify(notify);
}

// Returns -1 for a null event or a handler that threw, so no exception travels back into the
// caller; with no handler set, the event is dropped and the result is 0.
int EventNotify::OnEventNotify(IRPCMessage* event) {
  if (!event) return -1;
  if (infoLines_) QLOG_INFO_("EventNotify::OnEventNotify !");
  try {
    if (onEvent_) onEvent_(event);
  } catch (...) {
    return -1;
  }
  return 0;
}

// Builds the list once, on the first call: 9 trading options, then 4 prefixes times 10 cost items
// such as "fund_cost_minCommission", 49 keys in all. The reference stays valid until the program
// ends.
const std::vector<std::string>& TradeParamKeys() {
  static const std::vector<std::string> kKeys = [] {
    std::vector<std::string> keys(std::begin(kTradeOptions), std::end(kTradeOptions));
    for (const char* prefix : kCostPrefixes)
      for (const CostItem& item : kCostItems) keys.push_back(std::string(prefix) + item.name);
    return keys;
  }();
  return kKeys;
}

// A null api, a missing answer and an answer with an error number all count as failure. *error is
// written only in the last case, so callers should start with empty text to tell them apart.
bool SendTradeInit(const std::string& strategyId, const std::string& runId, int64_t start, int64_t end,
                   const TradeParams& params, ITradeApi* api, std::string* error) {
  TradeInitReqS r{};
  Put(r.reqTime, "0");
  Put(r.strategyId, strategyId);
  Put(r.backtestId, runId);
  // The index is a position in kTradeOptions, so that array and the calls below must change
  // together: option(3), for example, has to remain "slippage".
  const auto option = [&params](size_t i) { return Param(params, kTradeOptions[i]); };
  Put(r.fundType, option(0));
  Put(r.startTime, std::to_string(start));
  Put(r.endTime, std::to_string(end));
  Put(r.logLevel, option(1));
  Put(r.slippageType, option(2));
  Put(r.slippage, option(3));
  Put(r.tradeType, option(4));
  Put(r.orderVolumeRatio, option(5));
  Put(r.openAvgCostSwitch, option(6));
  Put(r.adjustAqtyByAvail, option(7));
  Put(r.takeFeeType, option(8));
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetData(&r, sizeof r, sizeof r, true);
  CAutoRel<IRPCMessage> answer(api ? api->InvokeSync("TradeInit", request.get()) : nullptr);
  if (!answer || answer->ErrNO() != 0) {
    if (answer && error) *error = AnswerError(answer.get());
    std::fputs("TradeInit failed\n", stdout);
    std::fflush(stdout);
    return false;
  }
  return true;
}

// Checks the cost texts before they are sent; SendTradeFeeAndAmtInit does no such check and writes
// them as given. Empty text passes, as do keys that are not exactly a known prefix followed by a
// known item.
std::string CostParamRefusal(const TradeParams& params) {
  constexpr size_t kFieldBytes = sizeof(TradeFeeAndAmtInitReqS::minCommission) - 1;
  for (const auto& [key, text] : params) {
    // The rest of the key must equal an item name in full: "stock_cost_minCommission" is compared
    // from position 11, just past its prefix.
    bool cost = false;
    for (const char* prefix : kCostPrefixes)
      if (key.rfind(prefix, 0) == 0)
        for (const CostItem& item : kCostItems) cost = cost || key.compare(std::strlen(prefix), std::string::npos, item.name) == 0;
    if (!cost) continue;
    // Cutting at 40 bytes must not split a character: twenty 3-byte characters are 60 bytes, so 13
    // of them (39 bytes) are kept and "..." is added.
    std::string shown = text.size() > 40 ? text.substr(0, plat::Utf8CutLength(text, 40)) + "..." : text;
    // Control characters and quotes would break the quoted message. The cast matters where char is
    // signed: bytes of Chinese text would otherwise be negative, fall below 0x20 and become "?".
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || c == '"') c = '?';
    const std::string named = "exParams \"" + key + "\" 的值 \"" + shown + "\"";
    CostFigure figure;
    switch (ReadCostText(text, &figure)) {
      case CostTextFault::kNone:
        break;
      case CostTextFault::kNoNumber:
        return named + " 不是一个数字: 费用应写成一个数字 (如 \"0.0003\" 或 \"3e-4\"; 空文本为不收费)";
      case CostTextFault::kNegative:
        return named + " 是负数: 费用不能小于 0";
      case CostTextFault::kLeadingZero:
        return named + " 的整数部分以 0 开头: 请去掉多余的 0 (如 \"12\" 或 \"0.5\")";
      case CostTextFault::kTooLarge:
        return named + " 超出交易模块的费用范围 (须小于 1e18)";
      case CostTextFault::kTooSmall:
        return named + " 不为 0, 但交易模块只保留 " + std::to_string(kCostDecimals) + " 位小数, 会当作 0";
    }
    // Needed even for a valid figure: "0.000300000000001" has 17 bytes, and its first 16 would
    // read as 0.0003.
    if (text.size() > kFieldBytes)
      return named + " 超过 " + std::to_string(kFieldBytes) + " 字节, 交易模块的费用记录放不下";
  }
  return std::string();
}

// Sends ten records in one message, one per pair of asset class and market, all with the same
// starting cash. Costs are given per class, so the four futures records carry identical figures,
// as do the two of each other class.
bool SendTradeFeeAndAmtInit(const std::string& strategyId, const std::string& runId, const std::string& initialCash,
                            const TradeParams& params, ITradeApi* api, std::string* error) {
  struct Table {
    const char* prefix;
    const char* code;
    const char* market;
  };
  static const Table kTables[10] = {{kCostPrefixes[0], "1", "sz"}, {kCostPrefixes[0], "1", "sh"},
                                    {kCostPrefixes[1], "2", "sq"}, {kCostPrefixes[1], "2", "gq"},
                                    {kCostPrefixes[1], "2", "zs"}, {kCostPrefixes[1], "2", "ds"},
                                    {kCostPrefixes[2], "3", "sz"}, {kCostPrefixes[2], "3", "sh"},
                                    {kCostPrefixes[3], "4", "sz"}, {kCostPrefixes[3], "4", "sh"}};
  std::vector<TradeFeeAndAmtInitReqS> recs(10);
  for (size_t i = 0; i < 10; ++i) {
    const Table& t = kTables[i];
    TradeFeeAndAmtInitReqS& r = recs[i];
    Put(r.reqTime, "0");
    Put(r.strategyId, strategyId);
    Put(r.backtestId, runId);
    Put(r.fundType, t.code);
    Put(r.field159, initialCash);
    Put(r.field193, t.code);
    Put(r.field202, t.market);
    // An item absent from params becomes empty text. futuresMarginRate is filled only in records
    // with code "2" and stays zeroed in the others, even if params holds that key under another
    // prefix.
    for (const CostItem& item : kCostItems)
      if (item.field != &TradeFeeAndAmtInitReqS::futuresMarginRate || std::strcmp(t.code, "2") == 0)
        Put(r.*item.field, Param(params, std::string(t.prefix) + item.name));
  }
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetData(recs.data(), recs.size() * sizeof(recs[0]), sizeof(recs[0]), true);
  CAutoRel<IRPCMessage> answer(api ? api->InvokeSync("TradeFeeAndAmtInit", request.get()) : nullptr);
  if (!answer || answer->ErrNO() != 0) {
    if (answer && error) *error = AnswerError(answer.get());
    std::fputs("TradeFeeAndAmtInit failed\n", stdout);
    std::fflush(stdout);
    return false;
  }
  return true;
}

// Returns the total value, or 0 on failure. Since a real total can also be 0, *failure is what
// marks an answer that carried an error; a null api or missing answer leaves it unset.
// *positionRate is written only on success.
double QueryAssetsForUser(int64_t time, const std::string& strategyId, const std::string& runId, ITradeApi* api,
                          double* positionRate, std::string* failure) {
  TradeQryAssetsReqS r{};
  Put(r.reqTime, std::to_string(time));
  Put(r.field17, "0");
  Put(r.strategyId, strategyId);
  Put(r.backtestId, runId);
  Put(r.fundType, "1");
  Put(r.marketType, "1");
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetData(&r, sizeof r, sizeof r, true);
  CAutoRel<IRPCMessage> answer(api ? api->InvokeSync("TradeQryAssetsBForUser", request.get()) : nullptr);
  if (!answer) return 0;
  // An error without a record still says why.
  const bool held = answer->Data() && answer->Size() >= sizeof(TradeQryAssetsNumValueAnsS) &&
                    answer->GetItemSize() == sizeof(TradeQryAssetsNumValueAnsS);
  // An item size that differs from the expected record means another layout, so its bytes are not
  // read, even when there are enough of them.
  if (!held) {
    if (failure && answer->ErrNO() != 0) *failure = AnswerError(answer.get());
    return 0;
  }
  TradeQryAssetsNumValueAnsS a;
  std::memcpy(&a, answer->Data(), sizeof a);
  // Errors arrive on two levels, the message's number or status "E" in the record. The reason is
  // taken from the message text, then the record text, then the record's error id, so *failure
  // does not end up empty.
  if (answer->ErrNO() != 0 || FieldText(a.errMsg.status) == "E") {
    if (failure) {
      const char* text = answer->ErrMsg();
      *failure = text && *text ? text : FieldText(a.errMsg.text);
      if (failure->empty()) *failure = "error " + FieldText(a.errMsg.xErrorID);
    }
    return 0;
  }
  // The share of the total not held as cash, in percent: a total of 500000 with 125000 in cash
  // gives 75. A zero total gives 0 instead of a division by zero.
  if (positionRate) *positionRate = a.total_value != 0 ? (a.total_value - a.available_cash) / a.total_value * 100 : 0;
  return a.total_value;
}

namespace {

// The status text of the answer's first record; false without a usable answer. *failure (when
// given) gets the error text of an answer that carries an error.
bool MarketTime(const char* func, int market, int64_t timeMs, const std::string& strategyId,
                const std::string& runId, ITradeApi* api, std::string* status, std::string* failure = nullptr) {
  TradeMarketTimeReqS r{};
  // A binary number of milliseconds, unlike the decimal text that the other requests put in their
  // reqTime.
  r.reqTime = timeMs;
  Put(r.strategyId, strategyId);
  Put(r.backtestId, runId);
  Put(r.fundType, "1");
  Put(r.marketType, std::to_string(market));
  CAutoRel<RPCMessage> request(new RPCMessage());
  request->SetData(&r, sizeof r, sizeof r, true);
  CAutoRel<IRPCMessage> answer(api ? api->InvokeSync(func, request.get()) : nullptr);
  // Taken before the answer is tested for a usable record, so that an error sent without one is
  // still reported.
  if (failure && answer && answer->ErrNO() != 0) *failure = AnswerError(answer.get());
  if (!answer || answer->ErrNO() != 0 || answer->Size() < sizeof(TradeErrorS) ||
      answer->GetItemSize() != sizeof(TradeErrorS))
    return false;
  TradeErrorS e;
  std::memcpy(&e, answer->Data(), sizeof e);
  *status = FieldText(e.status);
  // A status of "E" still returns true: the module did answer, and the caller sees the refusal in
  // *status.
  if (failure && *status == "E") *failure = FieldText(e.text);
  return true;
}

}  // namespace

// Empty text means no usable answer came; otherwise it is the record's status, such as "S", or "E"
// for an error.
std::string TradeBegin(int market, int64_t timeMs, const std::string& strategyId, const std::string& runId,
                       ITradeApi* api) {
  std::string status;
  if (MarketTime("TradeOrderBegin", market, timeMs, strategyId, runId, api, &status))
    QLOG_INFO_("交易时间{} 交易品种{} 开盘通知 {}", timeMs, market, status);
  return status;
}

// Works like TradeBegin, but can also hand back the reason for an error.
std::string TradeEnd(int market, int64_t timeMs, const std::string& strategyId, const std::string& runId,
                     ITradeApi* api, std::string* failure) {
  std::string status;
  if (MarketTime("TradeOrderEnd", market, timeMs, strategyId, runId, api, &status, failure))
    QLOG_INFO_("交易时间{} 交易品种{} 收盘通知 {}", timeMs, market, status);
  return status;
}

namespace {

// std::function keeps the callback of a trade event on the heap. It is made on the thread that
// pushes the event (the trade module's) and destroyed on the engine thread once it fired: with the
// heap every event would pay a locked malloc and a locked free in the same arena, from two threads
// at once. The callbacks therefore come from the timers' pooled nodes, which each thread exchanges
// with the pool in batches.
//
// The timer callback of one trade event: hands it to deliver(context, event) and holds a
// reference to it as long as the callback lives (copies hold their own).
class Delivery {
 public:
  Delivery(IRPCMessage* event, TradeEventDeliver deliver, void* context)
      : event_(event), deliver_(deliver), context_(context) {
    event_->AddRef();
  }
  Delivery(const Delivery& o) : event_(o.event_), deliver_(o.deliver_), context_(o.context_) { event_->AddRef(); }
  // Moving hands the reference on: the callback is built without touching the shared count.
  Delivery(Delivery&& o) noexcept
      : event_(std::exchange(o.event_, nullptr)), deliver_(o.deliver_), context_(o.context_) {}
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() {
    // Null after a move, so the reference is given back once, by whichever object holds it last.
    if (event_) event_->Release();
  }

  void operator()() const { deliver_(context_, event_); }

  // std::function keeps a callback of this size on the heap; it comes from the pooled nodes instead.
  static void* operator new(size_t bytes) {
    // Pooled nodes have one fixed size, so larger requests fall back to the heap. operator delete
    // repeats this same test and must stay in step with it, or memory would go back to the wrong
    // place.
    if (bytes > timer_detail::kCallbackNodeBytes) return ::operator new(bytes);
    return timer_detail::TakeCallbackNode();
  }
  static void operator delete(void* p, size_t bytes) noexcept {
    if (bytes > timer_detail::kCallbackNodeBytes) {
      ::operator delete(p);
      return;
    }
    timer_detail::GiveCallbackNode(p);
  }

 private:
  IRPCMessage* event_;
  TradeEventDeliver deliver_;
  void* context_;
};
static_assert(sizeof(Delivery) <= timer_detail::kCallbackNodeBytes && alignof(Delivery) <= 8);

}  // namespace

// Queues the event for the timer thread and may be called from another thread. The caller keeps
// its own reference. Returns false when the timers no longer accept work; the callback's reference
// is then given back when it is destroyed.
bool PostTradeEvent(TimerManager& timers, int64_t baseMs, int64_t nowSeconds, IRPCMessage* event,
                    TradeEventDeliver deliver, void* context, bool infoLines) {
  if (infoLines) QLOG_INFO_("运行期通知,推迟50ms {}", event->FuncName());
  // The delay counts from baseMs, not from the present: with baseMs 1704159000000 and nowSeconds
  // 1704159060 it is 60050, which is 50 ms after the engine's current second.
  const int64_t delayMs = nowSeconds * 1000 + 50 - baseMs;
  const bool added = timers.AddDetachedDeferredTimer(delayMs, 1, Delivery(event, deliver, context));
  if (!added) QLOG_WARN_("trade event {} not delivered: the engine has stopped", event->FuncName());
  return added;
}
