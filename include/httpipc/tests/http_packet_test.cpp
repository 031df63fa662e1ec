// The wire format: exact bytes written, value encoding, parsing, framing of a byte stream and
// the refusal of bytes that would break the framing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "httpipc/HttpIPC.h"
#include "httpipc/HttpPacket.h"
#include "httpipc/IPCCall.h"
#include "httpipc/PacketFramer.h"
#include "rpc/RPCMessage.h"

namespace {

// Ties the message to the scope, so it is released even when a failed ASSERT returns from the test
// early.
struct MsgGuard {
  RPCMessage* m = new RPCMessage();
  ~MsgGuard() { m->Release(); }
};

// Uses EXPECT because gtest's ASSERT macros can only return from void functions; after a failure
// the caller still gets a string and the test goes on.
std::string Bytes(const HttpPacket& p) {
  std::string s;
  EXPECT_TRUE(p.Serialize(&s));
  return s;
}

// Pins three things besides the layout: "@local" stays off the wire, the space in "x y" is written
// as %20, and Content-SEQ precedes Msg-Type although it is set after the packet was made. The
// option list keeps its trailing comma.
TEST(HttpPacketWrite, RequestBytesFollowTheFixedOrder) {
  MsgGuard g;
  g.m->SetMsgType(1);
  g.m->SetParam("@local", "1");
  g.m->SetParam("a", "x y");
  g.m->SetData("abc", 3, 1, true);
  auto p = MakeRequestPacket("dc/bar", g.m);
  p->SetHeader("Content-SEQ", "7");
  EXPECT_EQ(Bytes(*p),
            "POST dc/bar HTTP/1.1\r\n"
            "Content-SEQ:7\r\n"
            "Msg-Type:1\r\n"
            "X-Option:Tracker=qmxsdk/,a=x%20y,\r\n"
            "Content-Length:3\r\n"
            "\r\n"
            "abc");
}

TEST(HttpPacketWrite, HandshakeBytesAndDefaults) {
  EXPECT_EQ(HttpIPC::HandshakePacket("u-1", true).Serialize(),
            "POST ipcHandshake/pipName?ipcUUID=u-1&supportFullDuplex=1 HTTP/1.1\r\nContent-Length:2\r\n\r\n{}");
  EXPECT_EQ(HttpIPC::HandshakePacket("u-1", false).Url(), "ipcHandshake/pipName?ipcUUID=u-1&supportFullDuplex=0");
  // The numbers are written out rather than taken from the code, so changing a default timeout
  // fails here until this test is changed too.
  const IPCCall::Options opt;
  EXPECT_EQ(opt.syncTimeoutMs, 5000);
  EXPECT_EQ(opt.endpoint.handshakeTimeoutMs, 2000u);
  EXPECT_EQ(opt.endpoint.connectTimeoutMs, 5000u);
}

// The reason goes out twice: as it stands in the start line, and encoded in X-Err, where a bare
// comma would end the entry. An empty body still gets its Content-Length:0.
TEST(HttpPacketWrite, ErrorFieldsAndAnswerLine) {
  HttpPacket p;
  p.SetStatus(-1);
  p.SetReason("bad, very");
  std::string s;
  ASSERT_TRUE(p.SerializeAnswer(&s));
  EXPECT_EQ(s, "HTTP/1.1 -1 bad, very\r\nX-Err:code=-1,msg=bad%2C%20very,\r\nContent-Length:0\r\n\r\n");
}

// The trail gains "qmxsdk/" at its end, with a slash put in between only when the caller's value
// lacks one, so "relay" and "relay/" give the same result. An empty tracker counts as none.
TEST(HttpPacketWrite, TrackerTrail) {
  struct Case {
    const char* tracker;  // null: no such parameter
    const char* trail;
  } cases[] = {{nullptr, "qmxsdk/"}, {"relay", "relay/qmxsdk/"}, {"relay/", "relay/qmxsdk/"}, {"", "qmxsdk/"}};
  for (const auto& c : cases) {
    MsgGuard g;
    if (c.tracker) g.m->SetParam("Tracker", c.tracker);
    auto p = MakeRequestPacket("f", g.m);
    // One option in total shows that the extended trail replaces the caller's value instead of
    // standing beside it.
    EXPECT_EQ(p->Options().size(), 1u);
    EXPECT_EQ(p->Option("Tracker"), c.trail) << (c.tracker ? c.tracker : "(none)");
  }
}

// The names "@x", "a", "bbb..." and "c" are set in their sorted order, so the expected result is
// the same whether the parameters are walked by name or by insertion. "@x" is merely skipped,
// while the overlong name also keeps "c" out.
TEST(HttpPacketWrite, LocalAndOverlongParameterNames) {
  MsgGuard g;
  g.m->SetParam("@x", "1");
  g.m->SetParam("a", "1");
  g.m->SetParam(std::string(0x10001, 'b').c_str(), "2");  // 65537 bytes: ends the walk
  g.m->SetParam("c", "3");
  auto p = MakeRequestPacket("f", g.m);
  EXPECT_EQ(p->Option("a"), "1");
  EXPECT_EQ(p->Options().count("@x"), 0u);
  EXPECT_EQ(p->Options().count("c"), 0u);
  EXPECT_EQ(p->Option("Tracker"), "qmxsdk/");
  EXPECT_EQ(p->Options().size(), 2u);
}

TEST(HttpPacketWrite, RefusesBytesThatBreakTheFraming) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*make)(HttpPacket&);
  } cases[] = {
      {"url CR", [](HttpPacket& p) { p.SetUrl("a\rb"); }},
      {"url LF", [](HttpPacket& p) { p.SetUrl("a\nb"); }},
      {"url space", [](HttpPacket& p) { p.SetUrl("a b"); }},
      {"header name colon", [](HttpPacket& p) { p.SetHeader("A:B", "1"); }},
      {"header name LF", [](HttpPacket& p) { p.SetHeader("A\nB", "1"); }},
      {"header value CRLF", [](HttpPacket& p) { p.SetHeader("A", "1\r\nInjected:1"); }},
      {"option name equals", [](HttpPacket& p) { p.SetOption("a=b", "1"); }},
      {"option name comma", [](HttpPacket& p) { p.SetOption("a,b", "1"); }},
      {"option name empty", [](HttpPacket& p) { p.SetOption("", "1"); }},
      {"option value LF", [](HttpPacket& p) { p.SetOption("a", "x\ny"); }},
      {"error value CR", [](HttpPacket& p) { p.SetReason("x\ry"); }},
  };
  for (const auto& c : cases) {
    HttpPacket p;
    // A valid url first, so that the one change made by the case is the only ground for refusal;
    // the url cases overwrite it.
    p.SetUrl("f");
    c.make(p);
    // The marker shows that a refused call leaves the caller's string as it was, so no
    // half-written packet can be sent by mistake.
    std::string out = "untouched";
    EXPECT_FALSE(p.Serialize(&out)) << c.what;
    EXPECT_EQ(out, "untouched") << c.what;
    // This overload has no status to return, so an empty string is its sign of failure.
    EXPECT_EQ(p.Serialize(), "") << c.what;
    EXPECT_FALSE(p.SerializeHead(&out)) << c.what;
    EXPECT_EQ(out, "untouched") << c.what;
  }
}

// Writers that send the body after the header block put the same bytes on the wire.
TEST(HttpPacketWrite, HeadThenBodyIsThePacket) {
  // The third body contains the blank line that ends a header block, and the last is longer than
  // 64 KiB; neither may change how the head is written.
  for (const std::string& body : {std::string(), std::string("{}"), std::string("a\r\n\r\nb", 6), std::string(70000, 'z')}) {
    HttpPacket p;
    p.SetUrl("f");
    p.SetHeader("Content-SEQ", "7");
    p.SetOption("k", "v w");
    p.SetStatus(201);
    p.SetReason("Made");
    p.SetBody(body);
    std::string whole, head;
    ASSERT_TRUE(p.Serialize(&whole));
    ASSERT_TRUE(p.SerializeHead(&head));
    EXPECT_EQ(head + body, whole) << body.size();
    // Both strings still hold the request form, so these calls have to replace the contents rather
    // than append for the comparison to hold.
    ASSERT_TRUE(p.SerializeAnswer(&whole));
    ASSERT_TRUE(p.SerializeAnswerHead(&head));
    EXPECT_EQ(head + body, whole) << body.size();
  }
}

TEST(HttpValueCoding, EncodeAndDecode) {
  EXPECT_EQ(httpipc::EncodeValue("a,b=c;d%e f"), "a%2Cb%3Dc%3Bd%25e%20f");
  // Each comma becomes the three bytes "%2C", hence 100 commas give 300.
  EXPECT_EQ(httpipc::EncodeValue(std::string(100, ',')).size(), 300u);
  EXPECT_EQ(httpipc::EncodeValue("中文/x:y"), "中文/x:y");
  struct Case {
    // Decoding never fails. A bad hex digit acts like -1 in (high * 16) | low: "%G1" gives -16 |
    // 1, the byte F1, and "%1G" gives 16 | -1, the byte FF. An escape cut short stays as it is,
    // and "+" is not turned into a space.
    std::string in, out;
  } cases[] = {{"%41%4a%4A", "AJJ"}, {"%G1", "\xF1"}, {"%1G", "\xFF"}, {"a+b", "a+b"},
               {"x%4", "x%4"},       {"%", "%"},     {"a%2Cb%3Dc%3Bd%25e%20f", "a,b=c;d%e f"}};
  for (const auto& c : cases) EXPECT_EQ(httpipc::DecodeValue(c.in), c.out) << c.in;
}

// Parses with the default limits. The failure is not fatal, so a caller's later checks then run on
// a packet that did not parse.
HttpPacket ParseOk(const std::string& s) {
  HttpPacket p;
  EXPECT_TRUE(p.Parse(s.data(), s.size())) << s;
  return p;
}

TEST(HttpPacketParse, StartLinesHeadersAndEntries) {
  auto a = ParseOk("HTTP/1.1 404 Not Found\r\nContent-Length:0\r\n\r\n");
  EXPECT_EQ(a.Status(), 404);
  EXPECT_EQ(a.Reason(), "Not Found");
  // A status line without a reason is not taken over: the packet reports 200 and "OK", not 404.
  auto b = ParseOk("HTTP/1.1 404\r\n\r\n");
  EXPECT_EQ(b.Status(), 200);
  EXPECT_EQ(b.Reason(), "OK");
  auto c = ParseOk("POST ipcHandshake/pipName?ipcUUID=u&supportFullDuplex=1 HTTP/1.1\r\nContent-Length:2\r\n\r\n{}");
  EXPECT_EQ(c.Method(), "POST");
  // The url keeps its query string, and Query offers the same pairs split up.
  EXPECT_EQ(c.Url(), "ipcHandshake/pipName?ipcUUID=u&supportFullDuplex=1");
  EXPECT_EQ(c.Query().at("ipcUUID"), "u");
  EXPECT_EQ(c.Query().at("supportFullDuplex"), "1");
  EXPECT_EQ(c.Body(), "{}");
  auto d = ParseOk("POST f HTTP/1.1\r\nX-Option:a=1%2C2,b=x,\r\nX-Err:code=3,msg=a%20b,\r\nURI:g%20h\r\n"
                   "Content-Length: 5\r\nno colon line\r\n\r\n12345");
  // Entries are split at commas before their values are decoded, so the "%2C" in a=1%2C2 ends up
  // inside the value "1,2" instead of starting a new entry.
  EXPECT_EQ(d.Option("a"), "1,2");
  EXPECT_EQ(d.Option("b"), "x");
  EXPECT_EQ(d.ErrorField("msg"), "a b");
  // The URI header wins over the "f" of the start line and is decoded, "g%20h" becoming "g h". The
  // blank after "Content-Length:" and the line without a colon do no harm.
  EXPECT_EQ(d.Url(), "g h");
  EXPECT_EQ(d.ContentLength(), 5u);
  EXPECT_EQ(d.Body(), "12345");
}

TEST(HttpPacketParse, RoundTripKeepsEveryField) {
  HttpPacket p;
  p.SetUrl("svc/fn");
  p.SetHeader("Msg-Type", "0");
  p.SetHeader("Push_Flag", "yes please");
  p.SetOption("k", "v,=;% 中");
  p.SetStatus(5);
  p.SetReason("r");
  // The explicit length of 8 is needed because the literal contains a zero byte, at which the
  // plain constructor would stop.
  p.SetBody(std::string("a\0b\r\n\r\nc", 8));
  const std::string s = Bytes(p);
  auto q = ParseOk(s);
  EXPECT_EQ(q.Url(), "svc/fn");
  EXPECT_EQ(q.Header("Push_Flag"), "yes please");
  EXPECT_EQ(q.Option("k"), "v,=;% 中");
  // A request line has no place for a status, so the code set with SetStatus(5) travels in the
  // error fields.
  EXPECT_EQ(q.ErrorField("code"), "5");
  EXPECT_EQ(q.Body(), p.Body());
  EXPECT_EQ(Bytes(q), s);  // headers parsed from the wire are not written twice
}

TEST(HttpPacketParse, PartialPacketsReportWhatIsMissing) {
  HttpPacket src;
  src.SetUrl("f");
  src.SetBody(std::string(40, 'b'));
  const std::string s = Bytes(src) + std::string(50, 'n');
  // The stream is the header block, 40 body bytes and 50 bytes of what follows, so taking off 90
  // leaves the length of the header block.
  const size_t header = s.size() - 90;

  HttpPacket a;
  EXPECT_FALSE(a.Parse(s.data(), 10));
  // A header length of 0 without Malformed means that more bytes are needed; the framer relies on
  // this to tell waiting from refusing.
  EXPECT_EQ(a.HeaderLength(), 0u);
  EXPECT_FALSE(a.Malformed());
  HttpPacket b;
  EXPECT_FALSE(b.Parse(s.data(), header + 10));
  EXPECT_EQ(b.HeaderLength(), header);
  // Ten of the 40 body bytes were given, which leaves 30.
  EXPECT_EQ(b.MissingBytes(), 30u);
  HttpPacket c;
  EXPECT_TRUE(c.Parse(s.data(), header + 40));
  HttpPacket d;
  EXPECT_TRUE(d.Parse(s.data(), s.size()));
  EXPECT_EQ(d.HeaderLength() + d.ContentLength(), header + 40);
  EXPECT_EQ(d.Body(), std::string(40, 'b'));

  // Only a packet waiting for its body takes one over, and only of the announced size.
  HttpPacket fresh;
  EXPECT_FALSE(fresh.CompleteWith(std::string()));
  EXPECT_FALSE(d.CompleteWith(std::string(40, 'x')));
  EXPECT_EQ(d.Body(), std::string(40, 'b'));
  EXPECT_FALSE(b.CompleteWith(std::string(39, 'x')));
  EXPECT_FALSE(b.Complete());
  // The string handed over is the whole body of 40 bytes, not the 30 still missing, and the
  // refused attempt before it has not spoiled the packet.
  EXPECT_TRUE(b.CompleteWith(std::string(40, 'x')));
  EXPECT_TRUE(b.Complete());
  EXPECT_EQ(b.MissingBytes(), 0u);
  EXPECT_EQ(b.Body(), std::string(40, 'x'));
}

TEST(HttpPacketParse, RefusesBytesThatCannotBeFramed) {
  HttpPacket::Limits lim;
  // Small caps let the cases step just past them: a length of 1001 against 1000, and 201 header
  // bytes against 200. The 23-digit length is beyond 64 bits, so it must be refused rather than
  // wrap to a small number.
  lim.maxBodyBytes = 1000;
  lim.maxHeaderBytes = 200;
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Length:-5\r\n\r\nabcde",
      "HTTP/1.1 200 OK\r\nContent-Length:abc\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:5x\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:+5\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:1001\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:99999999999999999999999\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length:1\r\nContent-Length:2\r\n\r\nab",
      "HTTP/1.1 200 OK\r\nX-Bad:a\rb\r\nContent-Length:0\r\n\r\n",
      "HTTP/1.1 200 OK\nX-Bad:a\r\nContent-Length:0\r\n\r\n",
      "HTTP/1.1 200 OK\r\n" + std::string(300, 'h') + "\r\n\r\n",
      std::string(201, 'a'),  // no end of the header block within the cap
  };
  for (const auto& s : cases) {
    HttpPacket p;
    EXPECT_FALSE(p.Parse(s.data(), s.size(), lim)) << s.substr(0, 60);
    // Malformed matters as much as the false result: a packet that is merely incomplete also
    // returns false, and a reader would go on waiting for bytes that cannot help.
    EXPECT_TRUE(p.Malformed()) << s.substr(0, 60);
    EXPECT_TRUE(p.Body().empty());
  }
  // Exactly at the caps is fine.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length:1000\r\n\r\n" + std::string(1000, 'z');
  HttpPacket p;
  EXPECT_TRUE(p.Parse(ok.data(), ok.size(), lim));
}

// A stream of packets cut into reads at every possible place.
TEST(PacketFramer, PacketsSplitAnywhereAndSeveralPerRead) {
  std::string stream;
  // The third body looks like the end of a header block, so only counting by Content-Length finds
  // the next packet.
  std::vector<std::string> bodies = {"", "x", std::string("\r\n\r\n", 4), std::string(3000, 'q')};
  for (size_t i = 0; i < bodies.size(); ++i) {
    HttpPacket p;
    p.SetUrl("f");
    p.SetHeader("Content-SEQ", std::to_string(i + 1));
    p.SetBody(bodies[i]);
    stream += Bytes(p);
  }
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    // cut2 starts at cut1, so empty reads are covered as well; the step of 131 keeps the number of
    // pairs manageable.
    for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 131) {
      httpipc::PacketFramer f(HttpPacket::Limits(), 0);
      std::vector<std::shared_ptr<HttpPacket>> out;
      std::string err;
      ASSERT_TRUE(f.Feed(stream.data(), cut1, &out, &err));
      ASSERT_TRUE(f.Feed(stream.data() + cut1, cut2 - cut1, &out, &err));
      ASSERT_TRUE(f.Feed(stream.data() + cut2, stream.size() - cut2, &out, &err));
      ASSERT_EQ(out.size(), bodies.size()) << cut1 << "/" << cut2;
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i]->Header("Content-SEQ"), std::to_string(i + 1));
        EXPECT_EQ(out[i]->Body(), bodies[i]);
      }
      // Nothing may be left over, as the stream ends exactly with its last packet.
      EXPECT_EQ(f.Buffered(), 0u);
    }
  }
}

TEST(PacketFramer, BodiesUpToTheCapAndNotBeyond) {
  HttpPacket::Limits lim;
  lim.maxBodyBytes = 1u << 20;
  // The sizes sit around the 65536-byte read used below. The header block shares the first read,
  // so a body of 65536 bytes already needs a second one.
  for (size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, lim.maxBodyBytes}) {
    HttpPacket p;
    p.SetUrl("f");
    std::string body(size, '\0');
    // The factor 31 is odd, so the pattern repeats only after 256 bytes and a small shift or a
    // lost byte shows up in the comparison.
    for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(i * 31);
    p.SetBody(body);
    const std::string s = Bytes(p);
    httpipc::PacketFramer f(lim, 0);
    std::vector<std::shared_ptr<HttpPacket>> out;
    std::string err;
    for (size_t off = 0; off < s.size(); off += 65536) {  // reads as the loop makes them
      ASSERT_TRUE(f.Feed(s.data() + off, std::min<size_t>(65536, s.size() - off), &out, &err)) << err;
    }
    ASSERT_EQ(out.size(), 1u) << size;
    EXPECT_EQ(out[0]->Body(), body);
  }
  // Only the header block is sent: the announced length, one byte over the cap, has to be enough
  // for the refusal, before any body is gathered.
  const std::string over = "HTTP/1.1 200 OK\r\nContent-Length:" + std::to_string(lim.maxBodyBytes + 1) + "\r\n\r\n";
  httpipc::PacketFramer f(lim, 0);
  std::vector<std::shared_ptr<HttpPacket>> out;
  std::string err;
  EXPECT_FALSE(f.Feed(over.data(), over.size(), &out, &err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(f.Buffered(), 0u);
}

// A reader that receives a large body straight into the place BodyWindow gives, as the pipe
// client and the service do: every read size, packets before and after, no copy of the body.
TEST(PacketFramer, LargeBodyReadInPlace) {
  // Bodies 1 and 3 are the large ones, the former exactly at the threshold; the small ones around
  // them check the change between both ways of reading.
  std::vector<std::string> bodies = {"first", std::string(httpipc::PacketFramer::kDirectBodyBytes, '\0'), "",
                                     std::string(300000, '\0'), "last"};
  for (auto& b : bodies) {
    // Adding the size gives the large bodies different starts: 16384 begins with byte 0, 300000
    // with byte 224.
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i * 7 + b.size());
  }
  std::string stream;
  for (const auto& b : bodies) {
    HttpPacket p;
    p.SetUrl("f");
    p.SetBody(b);
    stream += Bytes(p);
  }
  for (size_t chunk : {size_t{1}, size_t{1000}, size_t{65536}, stream.size()}) {
    httpipc::PacketFramer f(HttpPacket::Limits(), 0);
    std::vector<std::shared_ptr<HttpPacket>> out;
    std::vector<const char*> firstPlace(bodies.size(), nullptr);  // per body: where its first in-place read went
    std::vector<size_t> firstMissing(bodies.size(), 0);
    std::string err;
    size_t off = 0;
    while (off < stream.size()) {
      size_t room = 0;
      std::shared_ptr<void> keep;
      char* place = f.BodyWindow(&room, &keep);
      size_t n = std::min(chunk, stream.size() - off);
      if (place) {
        ASSERT_NE(keep, nullptr);
        // Packets come out in order, so the number already finished is the index of the body under
        // way.
        const size_t which = out.size();
        ASSERT_LE(room, bodies[which].size());
        if (!firstPlace[which]) {
          firstPlace[which] = place;
          firstMissing[which] = room;
        }
        // The read must stop at the end of this body, since the bytes after it belong to the next
        // packet and not to this buffer.
        n = std::min(n, room);
        std::memcpy(place, stream.data() + off, n);  // the "recv"
        ASSERT_TRUE(f.Feed(place, n, &out, &err)) << err;
      } else {
        ASSERT_TRUE(f.Feed(stream.data() + off, n, &out, &err)) << err;
      }
      off += n;
    }
    ASSERT_EQ(out.size(), bodies.size()) << chunk;
    for (size_t i = 0; i < bodies.size(); ++i) {
      EXPECT_TRUE(out[i]->Complete());
      EXPECT_EQ(out[i]->Body(), bodies[i]) << chunk << " #" << i;
      if (firstPlace[i]) {  // the packet holds the very buffer the reads went into
        // If 500 bytes of the 300000 came along with the header block, 299500 were missing at the
        // first window, so its place must equal the body's start plus 500.
        EXPECT_EQ(out[i]->Body().data() + (bodies[i].size() - firstMissing[i]), firstPlace[i]);
      }
    }
    if (chunk < httpipc::PacketFramer::kDirectBodyBytes) {
      // A read below the threshold cannot contain all 300000 bytes, so this body must have gone on
      // through the window.
      EXPECT_NE(firstPlace[3], nullptr) << chunk;
    }
    EXPECT_EQ(f.Buffered(), 0u);
  }

  // A reset while a read is under way: the kept place stays valid, and what lands there later is
  // the start of a new stream.
  httpipc::PacketFramer f(HttpPacket::Limits(), 0);
  std::vector<std::shared_ptr<HttpPacket>> out;
  std::string err;
  const size_t cut = stream.find(bodies[1].substr(0, 16));
  // Ends the feed ten bytes into body 1, when its header block is complete and most of the body is
  // missing.
  ASSERT_TRUE(f.Feed(stream.data(), cut + 10, &out, &err));
  size_t room = 0;
  std::shared_ptr<void> keep;
  char* place = f.BodyWindow(&room, &keep);
  ASSERT_NE(place, nullptr);
  EXPECT_GT(f.Buffered(), 10u);
  f.Reset();
  EXPECT_EQ(f.Buffered(), 0u);
  EXPECT_EQ(f.BodyWindow(&room), nullptr);
  EXPECT_EQ(room, 0u);
  HttpPacket next;
  next.SetUrl("g");
  const std::string fresh = Bytes(next);
  // keep still owns the old buffer, which makes this write valid after the Reset; the 16374 bytes
  // that were missing leave ample room for the small packet.
  std::memcpy(place, fresh.data(), fresh.size());
  // Drops the packet "first", which came out before the reset, so the count below covers the new
  // stream alone.
  out.clear();
  ASSERT_TRUE(f.Feed(place, fresh.size(), &out, &err));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->Url(), "g");
}

TEST(PacketFramer, BadBytesDropTheBufferAndKeepEarlierPackets) {
  HttpPacket good;
  good.SetUrl("f");
  good.SetBody(std::string("ok"));
  const std::string s = Bytes(good) + "HTTP/1.1 200 OK\r\nContent-Length:-1\r\n\r\n";
  httpipc::PacketFramer f;
  std::vector<std::shared_ptr<HttpPacket>> out;
  std::string err;
  EXPECT_FALSE(f.Feed(s.data(), s.size(), &out, &err));
  // A false result does not empty the list: callers have to handle the packets in it before they
  // give up the connection.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->Body(), "ok");
  EXPECT_EQ(f.Buffered(), 0u);

  // A peer that never ends its header block: memory stays bounded by the header cap.
  httpipc::PacketFramer g;
  const std::string chunk(65536, 'a');
  bool ok = true;
  size_t fed = 0;
  // The 8 MiB bound only ends the loop should the refusal never come; the check after it then
  // fails.
  while (ok && fed < (8u << 20)) {
    ok = g.Feed(chunk.data(), chunk.size(), &out, &err);
    fed += chunk.size();
    EXPECT_LE(g.Buffered(), HttpPacket::kMaxHeaderBytes + chunk.size());
  }
  EXPECT_FALSE(ok);
}

}  // namespace
