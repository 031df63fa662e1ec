// The data-center stand-in's test switches: what a request record line holds, and how a forced
// answer rewrites item size and bytes.
#include "test_hooks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "rpc/RPCMessage.h"

namespace {

// The tests drive dchooks through environment variables and look at what comes out: the lines
// Record appends to a file, and the message Force hands back. Msg holds the RPCMessage for a scope
// and releases it at the end, while Bytes copies its payload for comparison. The fixture clears
// the variables after each test, because they belong to the whole process and would otherwise
// switch hooks on in the next one.
struct Msg {
  RPCMessage* m = new RPCMessage();
  ~Msg() { m->Release(); }
};

// The explicit size keeps zero bytes, which the padded and pattern cases compare.
std::string Bytes(IRPCMessage* m) { return std::string(static_cast<const char*>(m->Data()), m->Size()); }

class Hooks : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("DATACENTER_RECORD");
    unsetenv("DATACENTER_FORCE");
    unsetenv("DATACENTER_FORCE_FUNC");
  }
};

TEST_F(Hooks, RecordWritesOneLinePerRequestWithParamsEscaped) {
  // The process id keeps parallel runs apart; a leftover file would break the exact line count,
  // hence the remove before recording.
  const std::string path = ::testing::TempDir() + "dc_record_" + std::to_string(getpid()) + ".txt";
  std::remove(path.c_str());
  dchooks::Record("dc/bar", nullptr);  // switched off: nothing written
  setenv("DATACENTER_RECORD", path.c_str(), 1);
  Msg a, b;
  a.m->SetMsgType(RPCMsgType_PB);
  // The length is passed because the second byte is zero; all three must show up as 0100ff.
  a.m->SetData("\x01\x00\xff", 3, 1, true);
  a.m->SetParam("@Securities", "sh600000,sz 1");
  a.m->SetParam("@DC_GPU", "1");
  dchooks::Record("dc/subscribe", a.m);
  dchooks::Record("dc/tick", b.m);
  dchooks::Record("dc/x", nullptr);
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::remove(path.c_str());
  ASSERT_EQ(lines.size(), 3u);
  // Parameters come out with @DC_GPU first although it was set last. The comma becomes %2c and the
  // space %20, so a value adds no space to the line.
  EXPECT_EQ(lines[0], "dc/subscribe type=1 item=1 size=3 params=@DC_GPU=1&@Securities=sh600000%2csz%201 data=0100ff");
  EXPECT_EQ(lines[1], "dc/tick type=2 item=0 size=0 params= data=");
  EXPECT_EQ(lines[2], "dc/x type=0 item=0 size=0 params= data=");
}

TEST_F(Hooks, ForceRewritesItemSizeAndBytes) {
  struct Case {
    const char* force;
    const char* only;     // DATACENTER_FORCE_FUNC, or null
    uint64_t item;        // expected
    std::string bytes;    // expected
  };
  const std::string own("ABCDEFGH", 8);
  const std::vector<Case> cases = {
      {nullptr, nullptr, 40, own},                          // switched off
      {"0,8", nullptr, 0, own},                             // item size 0, bytes kept
      {"120,5", nullptr, 120, own.substr(0, 5)},            // cut
      {"40,10", nullptr, 40, own + std::string(2, '\0')},   // zero-padded
      {"40,6,ff00", nullptr, 40, std::string("\xff\0\xff\0\xff\0", 6)},  // pattern repeated
      {"40,0", nullptr, 40, ""},
      {"40,4", "dc/bar", 40, own.substr(0, 4)},             // the function named
      {"40,4", "dc/tick", 40, own},                         // another function: untouched
      {"40", nullptr, 40, own},                             // malformed: untouched
      {"x,4", nullptr, 40, own},
      {"40,4,f", nullptr, 40, own},
      {"40,4,zz", nullptr, 40, own},
      {"40,99999999999", nullptr, 40, own},                 // beyond any test answer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.force ? c.force : "(unset)");
    c.force ? setenv("DATACENTER_FORCE", c.force, 1) : unsetenv("DATACENTER_FORCE");
    c.only ? setenv("DATACENTER_FORCE_FUNC", c.only, 1) : unsetenv("DATACENTER_FORCE_FUNC");
    Msg m;
    // Item size 40 differs from the 8 bytes held, so a mix-up of the two would show.
    m.m->SetData(own.data(), own.size(), 40, true);
    m.m->SetErrNO(-1, "kept");
    // The same pointer must come back, since Msg releases that one.
    EXPECT_EQ(dchooks::Force("dc/bar", m.m), m.m);
    EXPECT_EQ(m.m->GetItemSize(), c.item);
    EXPECT_EQ(Bytes(m.m), c.bytes);
    EXPECT_EQ(m.m->ErrNO(), -1);
    EXPECT_STREQ(m.m->ErrMsg(), "kept");
  }
  setenv("DATACENTER_FORCE", "40,4", 1);
  // The last case left DATACENTER_FORCE_FUNC unset, so the switch applies here and null must still
  // pass through.
  EXPECT_EQ(dchooks::Force("dc/bar", nullptr), nullptr);
}

}  // namespace
