/*
 * Answers host facts by key and turns one push request into an RPCMessage for the push target. The
 * time keys are rounded to whole seconds, the other answers are constants. A push has its
 * arguments checked first, then the message is built and delivered in one pass; nothing is kept
 * between calls.
 */
#include "RuntimeValues.h"

#include <string>

#include "helper/ForcedUnwind.h"
#include "log/LogSpd.h"
#include "rpc/RPCMessage.h"

int64_t WholeSecondMs(int64_t ms) {
  // The remainder takes the sign of ms: -1500 gives -500, lifted to 500, so the result is -2000
  // and not -1000.
  int64_t r = ms % 1000;
  if (r < 0) r += 1000;
  return ms - r;
}

int64_t HostValue(int key, int64_t hostStartMs, int64_t wallNowMs) {
  switch (key) {
    case 0:
      return WholeSecondMs(wallNowMs);
    case 10:
      return 4096;
    case 11:
      return 0;
    case 12:
      return 1;
    case 101:
      return WholeSecondMs(hostStartMs);
    default:
      return 0;
  }
}

namespace {

int PushFail(char* err, size_t len, const char* text) {
  svc::FormatErrorText(err, len, "%s", text);
  QLOG_ERROR_("PushData: {}", text);
  return -1;
}

}  // namespace

int PushDataTo(const PushHandle& handle, char* err, size_t len, PushParamIterator iter, void* iterContext,
               void* iterStart, const void* data, size_t dataSize, uint64_t dataAttr, const char* funcName,
               size_t funcNameLen, intptr_t value1, intptr_t value2) {
  if (!handle) {
    svc::FormatErrorText(err, len, "%s", "m_ipcPushHandle == nullptr");
    return -1;
  }
  if (!funcName && funcNameLen) return PushFail(err, len, "invalid function name");
  if (funcNameLen > kMaxPushFuncNameLen) return PushFail(err, len, "function name too long");
  if (!data && dataSize) return PushFail(err, len, "invalid data");
  RPCMessage* raw = nullptr;
  try {
    raw = new RPCMessage;
  } catch (...) {
    return PushFail(err, len, "out of memory");
  }
  // Our creation reference, released whatever happens below.
  SmartPtr<IRPCMessage> msg = SmartPtr<IRPCMessage>::Adopt(raw);
  try {
    if (iter && iterStart) {
      void* cur = iterStart;
      size_t count = 0;
      for (;;) {
        // Counted before the iterator is called: pair 65536 is still taken, and an iterator that
        // never answers null ends here.
        if (++count > kMaxPushParams) return PushFail(err, len, "too many parameters");
        void* ignored = nullptr;
        const char* key = nullptr;
        const char* value = nullptr;
        size_t keyLen = 0;
        size_t valueLen = 0;
        void* next = iter(iterContext, cur, &ignored, &key, &keyLen, &value, &valueLen);
        // A null pointer with a length would be undefined behaviour in the std::string
        // constructors below.
        if ((!key && keyLen) || (!value && valueLen)) return PushFail(err, len, "invalid parameter");
        // The pairs come with lengths, so the copies supply the terminator SetParam's plain
        // pointers need.
        const std::string k = key ? std::string(key, keyLen) : std::string();
        const std::string v = value ? std::string(value, valueLen) : std::string();
        msg->SetParam(k.c_str(), v.c_str());
        if (!next) break;
        cur = next;
      }
    }
    msg->SetData(data, dataSize, 0, true);
    msg->SetParam("DataAttr", std::to_string(dataAttr).c_str());
    msg->SetParam("Push_Flag", "1");
    // The temporary string lives until the full statement ends, so its pointer holds during the
    // call.
    msg->SetFuncName(funcName ? std::string(funcName, funcNameLen).c_str() : "");
    return handle(value1, value2, err, len, msg);
  } catch (const std::exception& e) {
    return PushFail(err, len, e.what());
  } catch (...) {
    qmx::RethrowForcedUnwind();
    return PushFail(err, len, "push failed");
  }
}
