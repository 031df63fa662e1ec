// The pipe framing: the input is fed to one framer whole and to another in pseudo-random splits
// (seeded by its first byte). Both must frame the same packets and agree on failure; every packet
// they give becomes a message as the client would read it.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "httpipc/HttpPacket.h"
#include "httpipc/IPCRPCMessage.h"
#include "httpipc/PacketFramer.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool SamePacket(const HttpPacket& a, const HttpPacket& b) {
  return a.Url() == b.Url() && a.Method() == b.Method() && a.Status() == b.Status() && a.Reason() == b.Reason() &&
         a.Body() == b.Body() && a.Headers() == b.Headers() && a.Options() == b.Options() &&
         a.ErrorFields() == b.ErrorFields() && a.Query() == b.Query();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t seed = data[0] * 2654435761u + 1;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  size -= 1;
  // Small caps, so that the limits are reached by small inputs.
  HttpPacket::Limits limits;
  limits.maxBodyBytes = 4096;
  limits.maxHeaderBytes = 2048;

  httpipc::PacketFramer whole(limits, 0), split(limits, 0);
  std::vector<std::shared_ptr<HttpPacket>> a, b;
  std::string errA, errB;
  bool okA = whole.Feed(bytes, size, &a, &errA);
  bool okB = true;
  for (size_t pos = 0; pos < size && okB;) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(size - pos, 1 + (seed >> 16) % 97);
    okB = split.Feed(bytes + pos, n, &b, &errB);
    pos += n;
  }
  Check(okA == okB);
  if (okA) {
    Check(a.size() == b.size());
    for (size_t i = 0; i < a.size(); ++i) Check(SamePacket(*a[i], *b[i]));
    Check(whole.Buffered() == split.Buffered());
  }
  // Each packet written out again and read back, and read as the answer message.
  for (const auto& p : a) {
    std::string out;
    if (p->Serialize(&out)) {
      HttpPacket again;
      again.Parse(out.data(), out.size());
    }
    IPCRPCMessage* m = new IPCRPCMessage(p);
    m->GetParam("Tracker");
    m->Release();
  }
  return 0;
}
