/*
 * Decodes a subscription from protobuf wire bytes and pushes ticks for it before returning.
 * Subscribe checks the body, ParseSubscription fills a local Subscription using Varint, and each
 * code for which lastTick finds a tick becomes one InvokeSync call. The answer is allocated first,
 * so failures handled here return that same object with an error set.
 */
#include "quote_push.h"

#include <string>
#include <vector>

#include "helper/ForcedUnwind.h"
#include "rpc/RPCMessage.h"
#include "svc/svc_interface.h"
#include "test_hooks.h"

namespace dcpush {

namespace {

constexpr uint64_t kMaxRequest = 1u << 20;

// Low seven-bit group first: AC 02 gives 44 + (2 << 7) = 300. Fails when input ends mid-number or
// a tenth byte still has its top bit set; p has moved by then.
bool Varint(const unsigned char*& p, const unsigned char* end, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const unsigned char b = *p++;
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ParseSubscription(const void* data, uint64_t size, Subscription* out) {
  const auto* p = static_cast<const unsigned char*>(data);
  const unsigned char* end = p + size;
  while (p < end) {
    uint64_t key = 0, value = 0;
    if (!Varint(p, end, &key)) return false;
    const uint64_t field = key >> 3;
    switch (key & 7) {
      case 0:
        if (!Varint(p, end, &value)) return false;
        break;
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      case 2: {
        // Comparing with the bytes left, before forming p + value, keeps a huge length from
        // overflowing the pointer.
        if (!Varint(p, end, &value) || value > static_cast<uint64_t>(end - p)) return false;
        const std::string text(reinterpret_cast<const char*>(p), static_cast<size_t>(value));
        if (field == 1) out->secs.push_back(text);
        if (field == 3) out->uri = text;
        p += value;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

IRPCMessage* Subscribe(svc::IRunTime* host, IRPCMessage* request, const LastTick& lastTick) {
  auto* answer = new RPCMessage();
  try {
    Subscription sub;
    const uint64_t size = request ? request->Size() : 0;
    if (!request || size > kMaxRequest || (size > 0 && !request->Data()) ||
        !ParseSubscription(request->Data(), size, &sub)) {
      answer->SetErrNO(-1, "dc/subscribe: the request is not a subscription");
      return answer;
    }
    // An empty body parses successfully with no uri, so it ends here with the plain answer.
    if (sub.uri.empty() || !host) return answer;
    char err[256] = {0};
    CAutoRel<IRPC> rpc(static_cast<IRPC*>(host->QueryObject(err, sizeof err, "/sys/rpc")));
    if (!rpc) return answer;
    for (const std::string& code : sub.secs) {
      DCTickAns tick{};
      if (!lastTick(code, &tick)) continue;
      CAutoRel<RPCMessage> push(new RPCMessage());
      push->SetFuncName(sub.uri.c_str());
      push->SetData(&tick, sizeof tick, sizeof tick, true);
      push->SetParam("@Securities", code.c_str());
      dchooks::Record((">" + sub.uri).c_str(), push.get());
      // The reply is released unread, so an error in it neither changes the answer nor stops the
      // remaining codes.
      if (IRPCMessage* reply = rpc->InvokeSync(sub.uri.c_str(), push.get())) reply->Release();
    }
  } catch (...) {
    qmx::RethrowForcedUnwind();
    // Pushes made before the exception stand.
    answer->SetErrNO(-1, "dc/subscribe: failed");
  }
  return answer;
}

}  // namespace dcpush
