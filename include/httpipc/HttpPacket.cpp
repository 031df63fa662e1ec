/*
 * Turns a packet into wire bytes and back, and builds the packet that carries an RPC call. On the
 * way out, each public writer fills a local string with a start line, then the shared tail writer
 * checks the fields and appends headers, entry lines, length and body. On the way in, Parse finds
 * the empty line, checks the line ends, reads the start line and headers, then takes the body or
 * records how many bytes are missing. A packet left waiting can be finished once by CompleteWith,
 * which relies on the header and content lengths that Parse stored.
 */
#include "httpipc/HttpPacket.h"

#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kCrlf = "\r\n";
constexpr std::string_view kBlank = "\r\n\r\n";

bool HasCrLf(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Gives -1 for a non-hex character so that DecodeValue can tell it apart from the digit 0.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A leading decimal integer with optional white space and sign; 0 when there are no digits.
int32_t LeadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  int64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Pins the value at 2147483648, so a long run of digits cannot overflow the 64-bit product on
    // the next turn. That value is one above INT32_MAX on purpose: negated it is exactly
    // INT32_MIN, so both ends of the range remain reachable. " -12abc" gives -12.
    if (v > INT32_MAX) v = INT32_MAX + int64_t{1};
  }
  v = neg ? -v : v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

// "Content-Length": blanks, at least one digit, blanks; nothing else. False otherwise or above cap.
bool ParseLength(std::string_view s, uint64_t cap, uint64_t* out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  const size_t first = i;
  uint64_t v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    // Testing after each digit stops the number before it can grow far past the cap. With a cap of
    // 268435456, "268435457" fails on its last digit.
    if (v > cap) return false;
  }
  // No digit was consumed, so an empty or blank value is refused rather than read as 0.
  if (i == first) return false;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i != s.size()) return false;
  *out = v;
  return true;
}

// Splits "a=1,b=2," into entries; pieces without '=' are skipped.
void ParseEntries(std::string_view raw, HttpPacket::Map* out) {
  size_t pos = 0;
  // The bound is inclusive because the text after a final comma is an empty piece, and substr at
  // the end is valid. For "a=1,b=2," pos runs 0, 4, 8; the piece at 8 has no '=' and is skipped,
  // and pos 9 ends the loop.
  while (pos <= raw.size()) {
    size_t comma = raw.find(',', pos);
    if (comma == std::string_view::npos) comma = raw.size();
    std::string_view piece = raw.substr(pos, comma - pos);
    // Splits at the first '='. The name is stored as it stands and only the value is decoded; when
    // a name is repeated, the later entry replaces the earlier one.
    const size_t eq = piece.find('=');
    if (eq != std::string_view::npos) {
      const std::string_view v = piece.substr(eq + 1);
      (*out)[std::string(piece.substr(0, eq))] = httpipc::DecodeValue(v.data(), v.size());
    }
    pos = comma + 1;
  }
}

// Names are written without encoding, so a separator inside one would shift the split in
// ParseEntries. Values may hold ',' and '=' because EncodeValue escapes them, but it passes CR and
// LF through, hence the separate test.
bool EntriesOk(const HttpPacket::Map& m) {
  for (const auto& [k, v] : m) {
    if (k.empty() || k.find_first_of("\r\n=,") != std::string::npos || HasCrLf(v)) return false;
  }
  return true;
}

void WriteEntries(const char* label, const HttpPacket::Map& m, std::string* out) {
  out->append(label);
  for (const auto& [k, v] : m) {
    out->append(k);
    out->push_back('=');
    out->append(httpipc::EncodeValue(v));
    out->push_back(',');
  }
  out->append(kCrlf);
}

// Parse stores these three lines in the header map too, so without this filter a parsed packet
// that is written again would carry them twice.
bool SkippedHeader(const std::string& name) {
  return name == "Content-Length" || name == "X-Err" || name == "X-Option";
}

}  // namespace

namespace httpipc {

std::string EncodeValue(const std::string& value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ',' || c == '=' || c == ';' || c == '%' || c == ' ') {
      out.push_back('%');
      // The high four bits give the first digit and the low four the second: ',' is 0x2C, so it
      // becomes "%2C".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string DecodeValue(const char* data, size_t size) {
  std::string out;
  out.reserve(size);
  for (size_t i = 0; i < size; ++i) {
    // Three bytes must remain, counting the '%' itself, so both digit reads stay inside the
    // buffer. "%2C" at the very end is decoded, while a final "%2" is copied.
    if (data[i] == '%' && size - i >= 3) {
      const int hi = HexVal(data[i + 1]);
      const int lo = HexVal(data[i + 2]);
      // "%2C" gives (2 << 4) | 12 = 0x2C. "%G1" gives 0xF1, and "%1G" gives 0xFF.
      const int byte = lo < 0 ? 0xFF : (((hi < 0 ? 15 : hi) << 4) | lo);
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      out.push_back(data[i]);
    }
  }
  return out;
}

}  // namespace httpipc

const std::string& HttpPacket::Get(const Map& m, const std::string& name) {
  // Static storage keeps the returned reference valid when the name is missing.
  static const std::string kEmpty;
  auto it = m.find(name);
  return it == m.end() ? kEmpty : it->second;
}

void HttpPacket::SetStatus(int32_t code) {
  m_status = code;
  // The mirrored field makes the code travel in the "X-Err:" line as well as in the start line.
  // Parse sets m_status directly, so after parsing the error fields hold only what the peer sent.
  m_errors["code"] = std::to_string(code);
}

void HttpPacket::SetReason(const std::string& text) {
  m_reason = text;
  m_errors["msg"] = text;
}

void HttpPacket::SetBody(const void* data, size_t size) {
  if (data && size) {
    m_body.assign(static_cast<const char*>(data), size);
  } else {
    // A null pointer with a non-zero size gives a body of that many zero bytes; size 0 gives an
    // empty body.
    m_body.assign(size, '\0');
  }
  m_contentLength = size;
}

void HttpPacket::SetBody(std::string body) {
  m_body = std::move(body);
  m_contentLength = m_body.size();
}

bool HttpPacket::WriteRest(std::string* out, bool withBody) const {
  // All checks run before the first append, so a refused packet adds nothing to out.
  for (const auto& [k, v] : m_headers) {
    if (SkippedHeader(k)) continue;
    if (k.empty() || k.find_first_of("\r\n:") != std::string::npos || HasCrLf(v)) return false;
  }
  if (!EntriesOk(m_errors) || !EntriesOk(m_options)) return false;
  if (m_body.size() > kMaxBodyBytes) return false;
  for (const auto& [k, v] : m_headers) {
    if (SkippedHeader(k)) continue;
    out->append(k);
    out->push_back(':');
    out->append(httpipc::EncodeValue(v));
    out->append(kCrlf);
  }
  if (!m_errors.empty()) WriteEntries("X-Err:", m_errors, out);
  if (!m_options.empty()) WriteEntries("X-Option:", m_options, out);
  out->append("Content-Length:");
  // The length comes from the body itself and not from m_contentLength, which goes stale when the
  // body is edited through MutableBody. It is the full size even when only the head is written.
  out->append(std::to_string(m_body.size()));
  out->append(kCrlf);
  out->append(kCrlf);
  if (withBody) out->append(m_body);
  return true;
}

bool HttpPacket::WriteRequest(std::string* out, bool withBody) const {
  // The reader cuts the start line at its first two spaces, so a space in the url would end it
  // early.
  if (m_url.find_first_of("\r\n ") != std::string::npos) return false;
  // Building in a local string leaves the caller's string untouched when WriteRest refuses.
  std::string s;
  s.reserve((withBody ? m_body.size() : 0) + 256);
  s.append("POST ");
  s.append(m_url);
  s.push_back(' ');
  s.append(m_version);
  s.append(kCrlf);
  if (!WriteRest(&s, withBody)) return false;
  *out = std::move(s);
  return true;
}

bool HttpPacket::Serialize(std::string* out) const { return WriteRequest(out, true); }

bool HttpPacket::SerializeHead(std::string* out) const { return WriteRequest(out, false); }

std::string HttpPacket::Serialize() const {
  std::string s;
  // An empty result can only mean refusal, since a written packet has at least a start line.
  if (!Serialize(&s)) return std::string();
  return s;
}

bool HttpPacket::WriteAnswer(std::string* out, bool withBody) const {
  if (HasCrLf(m_reason)) return false;
  std::string s;
  s.reserve((withBody ? m_body.size() : 0) + 256);
  s.append("HTTP/1.1 ");
  s.append(std::to_string(m_status));
  s.push_back(' ');
  s.append(m_reason);
  s.append(kCrlf);
  if (!WriteRest(&s, withBody)) return false;
  *out = std::move(s);
  return true;
}

bool HttpPacket::SerializeAnswer(std::string* out) const { return WriteAnswer(out, true); }

bool HttpPacket::SerializeAnswerHead(std::string* out) const { return WriteAnswer(out, false); }

bool HttpPacket::CompleteWith(std::string body) {
  // m_missingBytes is 0 when the body was empty or already there, so only a waiting packet passes.
  // The body must be the whole one, including bytes Parse had already seen: with length 10 and 4
  // missing, 10 bytes are needed.
  if (m_complete || m_headerLength == 0 || !m_parseError.empty() || m_missingBytes == 0 ||
      body.size() != m_contentLength) {
    return false;
  }
  m_body = std::move(body);
  m_missingBytes = 0;
  m_complete = true;
  return true;
}

// Returns false so that Parse can fail in one statement. The text must not be empty, because
// Malformed tests just that.
bool HttpPacket::Fail(std::string why) {
  m_parseError = std::move(why);
  m_complete = false;
  return false;
}

bool HttpPacket::Parse(const char* data, size_t count, const Limits& limits) {
  const std::string_view all(data, count);
  const size_t blank = all.find(kBlank);
  if (blank == std::string_view::npos) {
    // Without this test a peer that never sends the empty line could keep the caller buffering
    // without end.
    if (count > limits.maxHeaderBytes) return Fail("header block too long");
    return false;
  }
  // For "HTTP/1.1 200 OK" and an empty line, blank is 15 and the header length is 19. The block
  // checked below is the first 17 bytes, keeping the CRLF of the last line.
  const uint64_t headerLength = blank + kBlank.size();
  if (headerLength > limits.maxHeaderBytes) return Fail("header block too long");
  // Every line of the block ends with CRLF, and no CR stands alone.
  const std::string_view block = all.substr(0, blank + kCrlf.size());
  for (size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) return Fail("header line not ended by CRLF");
    if (block[i] == '\r' && (i + 1 >= block.size() || block[i + 1] != '\n')) return Fail("lone CR in header line");
  }
  m_headerLength = headerLength;

  // Lines without their CRLF.
  size_t pos = 0;
  // Relies on the check above: the block ends with CRLF and each LF follows a CR, so find succeeds
  // and lf - 1 drops exactly the CR.
  auto nextLine = [&](std::string_view* line) {
    if (pos >= block.size()) return false;
    const size_t lf = block.find('\n', pos);
    *line = block.substr(pos, lf - 1 - pos);
    pos = lf + 1;
    return true;
  };

  std::string_view line;
  nextLine(&line);
  if (line.size() >= 4 && line.substr(0, 4) == "HTTP") {
    // In "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, giving status 404; the reason is all
    // the rest, inner spaces included.
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      m_status = LeadingInt(line.substr(sp1 + 1, sp2 - sp1 - 1));
      m_reason = std::string(line.substr(sp2 + 1));
    }
  } else {
    const size_t sp1 = line.find(' ');
    m_method = std::string(line.substr(0, sp1));
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 != std::string_view::npos) {
      // The url keeps its query text: "/f?a=1&b=2" is stored whole, and a=1 and b=2 also go into
      // m_query.
      m_url = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      const size_t q = m_url.find('?');
      if (q != std::string::npos) {
        std::string_view rest(m_url);
        rest = rest.substr(q + 1);
        size_t p = 0;
        while (p <= rest.size()) {
          size_t amp = rest.find('&', p);
          if (amp == std::string_view::npos) amp = rest.size();
          const std::string_view piece = rest.substr(p, amp - p);
          const size_t eq = piece.find('=');
          if (eq != std::string_view::npos) {
            const std::string_view v = piece.substr(eq + 1);
            m_query[std::string(piece.substr(0, eq))] = httpipc::DecodeValue(v.data(), v.size());
          }
          p = amp + 1;
        }
      }
    }
  }

  m_headers.clear();
  m_missingBytes = 0;
  // Kept undecoded until the loop ends, because an encoded comma must not become a separator
  // before the entries are split. The views point into data, and a repeated line replaces the
  // earlier one.
  std::string_view rawErr, rawOpt;
  bool haveLength = false;
  uint64_t length = 0;
  while (nextLine(&line)) {
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name(line.substr(0, colon));
    const std::string_view raw = line.substr(colon + 1);
    if (name == "Content-Length") {
      uint64_t v = 0;
      // Only the first 32 characters are quoted, which bounds the error text whatever the peer
      // sent.
      if (!ParseLength(raw, limits.maxBodyBytes, &v)) return Fail("bad Content-Length '" + std::string(raw.substr(0, 32)) + "'");
      // A repeated line with the same number is accepted.
      if (haveLength && v != length) return Fail("conflicting Content-Length");
      haveLength = true;
      length = v;
    } else if (name == "X-Err") {
      rawErr = raw;
    } else if (name == "X-Option") {
      rawOpt = raw;
    }
    std::string value = httpipc::DecodeValue(raw.data(), raw.size());
    // Replaces the url from the start line, but m_query still holds what the start line gave.
    if (name == "URI") m_url = value;
    m_headers[name] = std::move(value);
  }
  if (!rawErr.empty()) ParseEntries(rawErr, &m_errors);
  if (!rawOpt.empty()) ParseEntries(rawOpt, &m_options);

  m_contentLength = length;
  if (count >= headerLength + length) {
    m_complete = true;
    m_missingBytes = 0;
    m_body.assign(data + headerLength, length);
    return true;
  }
  m_complete = false;
  // With a 19-byte header, length 10 and 25 bytes at hand, 4 are missing. The partial body is not
  // stored.
  m_missingBytes = headerLength + length - count;
  return false;
}

std::shared_ptr<HttpPacket> MakeRequestPacket(const char* funcName, IRPCMessage* request) {
  auto pkt = std::make_shared<HttpPacket>();
  pkt->SetUrl(funcName ? funcName : "");
  std::string trail;
  if (request) {
    const void* data = request->Data();
    const uint64_t size = request->Size();
    if (data && size) pkt->SetBody(data, static_cast<size_t>(size));
    pkt->SetHeader("Msg-Type", std::to_string(request->MsgType()));
    // The first iterator is kept apart from cur because it is the one handed to ParamIterRelease.
    void* it = request->ParamIter();
    for (void* cur = it; cur; cur = request->ParamNext(cur)) {
      size_t nameLen = 0, valueLen = 0;
      const char* value = nullptr;
      const char* name = request->ParamItem(cur, &nameLen, &value, &valueLen);
      // Leaves the loop rather than the function, so the iterator is still released and the
      // options gathered so far are kept.
      if (!name || nameLen > 0x10000) break;
      if (name[0] == '@') continue;
      const std::string v = value ? std::string(value) : std::string();  // up to the first NUL
      if (std::strcmp(name, "Tracker") == 0 && !v.empty()) {
        trail = v;
        // Ensures one '/' between the trail and the suffix: "app" and "app/" both end as
        // "app/qmxsdk/".
        if (trail.back() != '/') trail.push_back('/');
      } else {
        pkt->SetOption(std::string(name, nameLen), v);
      }
    }
    if (it) request->ParamIterRelease(it);
  } else {
    pkt->SetHeader("Msg-Type", std::to_string(static_cast<int>(RPCMsgType_Json)));
  }
  // Set after the walk so that the whole trail is known; with no trail, or no request, the option
  // is just "qmxsdk/".
  pkt->SetOption("Tracker", trail + "qmxsdk/");
  return pkt;
}
