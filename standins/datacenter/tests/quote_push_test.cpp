// The stand-in's reading of a SubscribeRequest body: fields, unknown fields, and bodies that end
// early (each case on a buffer of exactly its size, so a read past it shows under AddressSanitizer).
#include "quote_push.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SubscribeBody, ReadsTheFieldsAndRefusesTruncatedBodies) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> secs;
    std::string uri;
  };
  const std::string uri("\x1a\x0csdk/HQNotify", 14);
  const std::vector<Case> cases = {
      {uri, true, {}, "sdk/HQNotify"},
      {std::string("\x0a\x02" "ab\x0a\x00", 6) + uri, true, {"ab", ""}, "sdk/HQNotify"},
      {std::string("\x10\x01", 2) + uri, true, {}, "sdk/HQNotify"},                    // type 1
      {std::string("\x25\x01\x02\x03\x04\x29", 6) + std::string(8, 'x'), true, {}, ""},  // unknown fixed32, fixed64
      {"", true, {}, ""},
      {std::string("\x0a\x05" "ab", 4), false, {}, ""},       // length past the end
      {std::string("\x0a", 1), false, {}, ""},                // no length
      {std::string("\x10\x80", 2), false, {}, ""},            // varint runs off the end
      {std::string("\x0b", 1), false, {}, ""},                // a group
      {std::string("\x25\x01", 2), false, {}, ""},            // fixed32 cut short
      {std::string("\x0a\xff\xff\xff\xff\x0f" "a", 7), false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.body));
    std::vector<char> exact(c.body.begin(), c.body.end());
    dcpush::Subscription sub;
    EXPECT_EQ(dcpush::ParseSubscription(exact.data(), exact.size(), &sub), c.ok);
    if (c.ok) {
      EXPECT_EQ(sub.secs, c.secs);
      EXPECT_EQ(sub.uri, c.uri);
    }
  }
}

}  // namespace
