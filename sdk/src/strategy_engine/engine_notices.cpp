// The trade-time notices and the delivery of trade events, between the engine and the trade
// module behind the trade bridge: TradeNotices (engine_notices.h) and the engine's side.
//
// A notice ("TradeTimeNoticeB", built once per run) tells the trade module the virtual clock's
// time; while its answer carries a count, the clock moves back to the answer's next run time, the
// strategy's OnEventNotify gets the answer and the notice repeats (at most 22 passes). Notices run
// on the engine thread (timetable timers, schedule callbacks, after each trade event); without a
// trade object, or with "trade_time_notice" false, none is sent.
//
// Trade events reach OnTradeEvent on the trade module's thread (any thread) and are re-posted as
// deferred timers; DeliverTradeEvent runs on the engine thread: OnEventNotify, then a notice.
#include "strategy_engine/engine_notices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "helper/FixedField.h"
#include "helper/helper.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"
#include "strategy_engine/strategy_calls.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "trade_api/trade_api_simula.h"

namespace {

// IStrategy::OnEventNotify with whatever it throws caught and reported.
void NotifyStrategy(CStrategyEngine& engine, IStrategy* strategy, IStrategyContext* ctx,
                    IRPCMessage* message) {
  if (!strategy || !ctx) return;
  engine.CallStrategy("OnEventNotify", [&] { strategy->OnEventNotify(ctx, message); });
}

}  // namespace

void TradeNotices::Releaser::operator()(IRPCMessage* message) const { message->Release(); }

void TradeNotices::Reset() {
  request_.reset();
  writtenMs_ = INT64_MIN;
  writtenLength_ = 0;
}

IRPCMessage* TradeNotices::Request(const std::string& backtestId, int64_t ticks) {
  if (!request_) {
    TradeTimeNoticeReqS req{};
    const std::string id = backtestId.empty() ? GenerateUUID() : backtestId;
    std::memcpy(req.backtestId, id.data(), std::min<size_t>(id.size(), 63));
    auto* m = new RPCMessage();
    m->SetMsgType(RPCMsgType_Binary);
    m->SetFuncName("TradeTimeNoticeB");
    m->SetData(&req, sizeof req, sizeof req, true);
    request_.reset(m);
    writtenMs_ = INT64_MIN;
    writtenLength_ = 0;
  }
  // The time in ms, in decimal. A notice repeated at the same time (the passes of one notice, a
  // bar's notice in a minute's) sends the text already written; from one notice to the next of a
  // day only the last eight digits change, and they are written up to the last that differs.
  const int64_t ms = ticks / 10000;
  if (ms == writtenMs_) return request_.get();
  char* text = static_cast<TradeTimeNoticeReqS*>(request_->Data())->tradeTime;
  constexpr int64_t kLow = 100000000;
  if (writtenLength_ > 8 && ms >= kLow && ms / kLow == writtenMs_ / kLow) {
    auto low = static_cast<uint32_t>(ms % kLow), before = static_cast<uint32_t>(writtenMs_ % kLow);
    for (char* at = text + writtenLength_; low != before; low /= 10, before /= 10)
      *--at = static_cast<char>('0' + low % 10);
  } else {
    std::memset(text, 0, sizeof(TradeTimeNoticeReqS::tradeTime));
    const auto written = std::to_chars(text, text + sizeof(TradeTimeNoticeReqS::tradeTime) - 1, ms);
    writtenLength_ = written.ec == std::errc() ? written.ptr - text : 0;
  }
  writtenMs_ = ms;
  return request_.get();
}

int64_t TradeNotices::NextRunTicks(IRPCMessage* answer) {
  if (!answer) return 0;
  const uint64_t size = answer->Size();
  const auto* data = static_cast<const char*>(answer->Data());
  if (size == 0 || !data) return 0;
  if (size != sizeof(TradeTimeNoticeAnsS)) {
    QLOG_ERROR_(
        "TradeTimeNotice 交易撮合异常, 结构体大小不一致,请检查版本环境 retSize={},LocalSize={}",
        size, sizeof(TradeTimeNoticeAnsS));
    return 0;
  }
  // The answer of a notice that found nothing to do, each bar's: its count "0" ends the notice as
  // the reading below would.
  const char* quiet = data + offsetof(TradeTimeNoticeAnsS, count);
  if (quiet[0] == '0' && quiet[1] == '\0') return 0;
  TradeTimeNoticeAnsS ans;
  std::memcpy(&ans, data, sizeof ans);
  const std::string status = FieldText(ans.errMsg.status);
  if (status.empty() || status == "E") return 0;
  // The count must be a decimal number within 32 bits; anything else ends the notice.
  const std::string countText = FieldText(ans.count);
  char* end = nullptr;
  errno = 0;
  const long long count = std::strtoll(countText.c_str(), &end, 10);
  if (countText.empty() || *end != '\0' || errno == ERANGE || count > INT32_MAX || count <= 0)
    return 0;
  const std::string nextText = FieldText(ans.nextRunTime);
  errno = 0;
  long long nextMs = std::strtoll(nextText.c_str(), nullptr, 10);
  if (errno == ERANGE) nextMs = 0;
  if (nextMs <= 0 || ans.text[0] == '\0') return 0;
  if (nextMs > INT64_MAX / 10000) return 0;
  return static_cast<int64_t>(nextMs) * 10000;
}

void CStrategyEngine::TradeTimeNotice(int64_t ticks) {
  if (InfoLines()) QLOG_INFO_("交易时间通知 {}", TicksToString(ticks));
  // Without a trade object the bridge answers nothing (and logs its error line for every call, two
  // per bar): the notice is skipped, the run's start-up calls have logged the missing object.
  if (!backtestParams_.trade_time_notice() || !tradeApi_ || !tradeObject_) return;
  for (int pass = 0;; ++pass) {
    IRPCMessage* request = notices_.Request(backtestParams_.backtest_id(), ticks);
    CAutoRel<IRPCMessage> answer(tradeApi_->InvokeSync("TradeTimeNoticeB", request));
    const int64_t next = TradeNotices::NextRunTicks(answer.get());
    if (next == 0) return;
    if (next < previousClock_.load() || next > ticks) {
      QLOG_ERROR_("TradeTimeNotice 交易撮合异常 tradeTime={},nextRunTime={}", TicksToString(ticks),
                  TicksToString(next));
      return;
    }
    previousClock_.store(clock_.load());
    clock_.store(next);
    IStrategy* strategy = strategy_;
    IStrategyContext* ctx = context_;
    NotifyStrategy(*this, strategy, ctx, answer.get());
    // The strategy stopped the run from OnEventNotify: the trade API is gone (or, inside another
    // callback, the stop is marked and no callback follows).
    if (!tradeApi_ || callbacksClosed_.load()) return;
    if (pass > 20) {
      QLOG_ERROR_("TradeTimeNotice 尝试超过20次,跳出");
      return;
    }
  }
}

void CStrategyEngine::OnTradeEvent(IRPCMessage* event) {
  PostTradeEvent(
      timers_, timerBaseMs_.load(), Now(), event,
      [](void* engine, IRPCMessage* e) {
        static_cast<CStrategyEngine*>(engine)->DeliverTradeEvent(e);
      },
      this, InfoLines());
}

void CStrategyEngine::DeliverTradeEvent(IRPCMessage* event) {
  // An order the trade module refused at the fill: the strategy hears it below, the log keeps it.
  if (event && event->FuncName() && std::strcmp(event->FuncName(), "TradeOrderRefused") == 0 &&
      event->Data() && event->Size() >= sizeof(TradeQryCollentAns)) {
    TradeQryCollentAns r;
    std::memcpy(&r, event->Data(), sizeof r);
    QLOG_WARN_("委托被拒绝: 委托号 {} 代码 {} 数量 {}, 原因: {}",
               FieldText(r.orderId), FieldText(r.secCd), FieldText(r.orderQty),
               FieldText(r.errMsg.text));
  }
  IStrategy* strategy = strategy_;
  IStrategyContext* ctx = context_;
  NotifyStrategy(*this, strategy, ctx, event);
  TradeTimeNotice(clock_.load());
}
