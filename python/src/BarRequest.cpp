/*
 * Packs bar requests into RPC messages, sends them synchronously and turns a failed store read
 * into an exception. DailyBars goes through InvokeBarRequest with fixed options, and that goes
 * through InvokeDataCenter, where the error is checked. Answers travel as raw references until a
 * CAutoRel takes them.
 */
#include "BarRequest.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

#include "rpc/RPCMessage.h"
#include "rpc/rpc_interface.h"
#include "strategy/DataCenterRecords.h"
#include "strategy/IStrategyContext.h"

namespace tl {

IRPCMessage* InvokeBarRequest(const char* security, uint64_t startMs, uint64_t endMs, int count, int unit,
                              int unitCount, bool skipPaused, bool fillPaused, bool includeNow, int fq, int /*unused*/,
                              IStrategyContext* context, const std::string& functionName) {
  if (!security) throw std::invalid_argument("股票代码不能为空");
  IRPC* rpc = context ? context->GetRPCClient() : nullptr;
  if (!rpc) return nullptr;
  const size_t n = std::strlen(security);
  constexpr size_t kHead = offsetof(DCBarReq, security);  // 36
  // The body in the message's own allocation: one allocation and one free a request.
  CAutoRel<IRPCMessage> request(RPCMessage::NewWithRoom(53 + n + 1));
  auto* body = static_cast<char*>(request->SetData(nullptr, 53 + n, 53 + n, true));
  if (!body) return nullptr;
  DCBarReq head{};
  head.start_time = startMs;
  head.end_time = endMs;
  head.frequency = static_cast<uint32_t>(unit);
  head.frequency_count = static_cast<uint32_t>(unitCount);
  // A negative count goes out as its 32-bit pattern, -1 as 4294967295. The unsigned count of
  // DailyBars passes through int and comes back unchanged here.
  head.count = static_cast<uint32_t>(count);
  head.skip_paused = skipPaused ? 1 : 0;
  head.fill_paused = fillPaused ? 1 : 0;
  head.include_now = includeNow ? 1 : 0;
  head.fq = static_cast<int8_t>(fq);
  head.length = static_cast<uint32_t>(n);
  // Only the head is copied from the record, as the security's bytes begin at offset 36. For
  // "sh600000" the body is 61 bytes: the code fills 36 to 43 and the last 17 stay as SetData left
  // them.
  std::memcpy(body, &head, kHead);
  std::memcpy(body + kHead, security, n);
  return InvokeDataCenter(rpc, functionName.c_str(), request.get());
}

std::vector<DCBarAns> DailyBars(IStrategyContext* context, const std::string& code, uint64_t startMs,
                                uint64_t endMs, uint32_t count, bool includeNow) {
  std::vector<DCBarAns> out;
  // Unit 2 is kBarDay, so 2 and 1 ask for bars of one day each.
  CAutoRel<IRPCMessage> answer(InvokeBarRequest(code.c_str(), startMs, endMs, static_cast<int>(count), 2, 1, true,
                                                true, includeNow, 0, 0, context, "dc/bar"));
  if (!answer || !answer->Data()) return out;
  // The division drops a trailing partial record, so the copy stays within the answer.
  out.resize(answer->Size() / sizeof(DCBarAns));
  if (!out.empty()) std::memcpy(out.data(), answer->Data(), out.size() * sizeof(DCBarAns));
  return out;
}

IRPCMessage* InvokeDataCenter(IRPC* rpc, const char* func, IRPCMessage* request) {
  IRPCMessage* answer = rpc->InvokeSync(func, request);
  // Answers with another error number go back to the caller as they are.
  if (!answer || answer->ErrNO() != kDcStoreFailed) return answer;
  // Releases the answer as the throw unwinds, after the exception has copied its text.
  CAutoRel<IRPCMessage> owned(answer);
  const char* text = answer->ErrMsg();
  throw std::runtime_error(text && *text ? text : "the data service could not read its store");
}

}  // namespace tl
