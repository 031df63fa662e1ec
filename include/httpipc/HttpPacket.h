// The pipe wire format: one packet of the HTTP/1.1-like framing that the pipe client exchanges
// with a local service (requests, answers, pushes and the handshake).
//
// Bytes on the wire, CRLF = "\r\n":
//   start line      "POST <url> HTTP/1.1" (requests; Serialize) or
//                   "HTTP/1.1 <status> <reason>" (answers; SerializeAnswer)
//   header lines    "<name>:<encoded value>"          in byte-wise name order
//   "X-Err:"        "<name>=<encoded value>," ...     only when there are error fields
//   "X-Option:"     "<name>=<encoded value>," ...     only when there are options
//   "Content-Length:<decimal body size>"
//   empty line, then the body bytes.
// Every map (headers, error fields, options, query) is kept and written in byte-wise name order,
// so the same packet always gives the same bytes. A header named "Content-Length", "X-Err" or
// "X-Option" in the header map is not written from there (those three lines come from the
// packet's own fields).
//
// Value encoding: the bytes ',', '=', ';', '%' and ' ' of a value become "%2C", "%3D", "%3B",
// "%25", "%20"; every other byte goes unchanged. Texts are UTF-8, the system code page, so the
// code-page conversions on both sides pass bytes through unchanged.
//
// Safety of the framing: the writer refuses (Serialize returns false) a url holding CR, LF or a
// space, names holding CR, LF, ':' (headers) or '=' / ',' (entries), empty names, values holding
// CR or LF, and bodies above the body cap. The reader refuses header blocks above the header cap,
// lines not ended by CRLF or holding a lone CR, and a "Content-Length" that is not a plain decimal
// number within the body cap (negative, non-numeric, huge, or two different values).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "rpc/rpc_interface.h"

class HttpPacket {
 public:
  using Map = std::map<std::string, std::string>;

  // Largest body accepted from a peer or written (256 MiB).
  static constexpr uint64_t kMaxBodyBytes = 256ull << 20;
  // Largest header block (start line to the empty line) accepted from a peer (1 MiB).
  static constexpr uint64_t kMaxHeaderBytes = 1ull << 20;

  struct Limits {
    uint64_t maxBodyBytes = kMaxBodyBytes;
    uint64_t maxHeaderBytes = kMaxHeaderBytes;
  };

  HttpPacket() = default;

  // Start line.
  const std::string& Version() const { return m_version; }
  const std::string& Method() const { return m_method; }
  const std::string& Url() const { return m_url; }
  void SetUrl(std::string url) { m_url = std::move(url); }
  int32_t Status() const { return m_status; }
  const std::string& Reason() const { return m_reason; }
  // Status code, and the error field "code" = its decimal text.
  void SetStatus(int32_t code);
  // Reason, and the error field "msg" = the text.
  void SetReason(const std::string& text);

  // Body; SetBody also sets the content length.
  const std::string& Body() const { return m_body; }
  std::string& MutableBody() { return m_body; }
  void SetBody(const void* data, size_t size);
  void SetBody(std::string body);

  // Maps. Get* answer "" for a missing name.
  const Map& Headers() const { return m_headers; }
  const Map& Query() const { return m_query; }
  const Map& ErrorFields() const { return m_errors; }
  const Map& Options() const { return m_options; }
  const std::string& Header(const std::string& name) const { return Get(m_headers, name); }
  const std::string& Option(const std::string& name) const { return Get(m_options, name); }
  const std::string& ErrorField(const std::string& name) const { return Get(m_errors, name); }
  void SetHeader(const std::string& name, std::string value) { m_headers[name] = std::move(value); }
  void SetOption(const std::string& name, std::string value) { m_options[name] = std::move(value); }

  // Framing state reported by Parse.
  bool Complete() const { return m_complete; }
  uint64_t HeaderLength() const { return m_headerLength; }
  uint64_t ContentLength() const { return m_contentLength; }
  uint64_t MissingBytes() const { return m_missingBytes; }
  // True when Parse found bytes that cannot be framed; ParseError() says why.
  bool Malformed() const { return !m_parseError.empty(); }
  const std::string& ParseError() const { return m_parseError; }

  // Writes the packet as a request into *out. False (and *out untouched) when a field would
  // break the framing (see the top of this file).
  bool Serialize(std::string* out) const;
  // The request bytes, or "" when Serialize refuses the packet.
  std::string Serialize() const;
  // Writes the packet as an answer ("HTTP/1.1 <status> <reason>" start line); the reason must
  // hold no CR or LF. Used by services and tests.
  bool SerializeAnswer(std::string* out) const;
  // The same bytes as Serialize / SerializeAnswer up to the body (the empty line included), for
  // writers that send the body from Body() after them without copying it.
  bool SerializeHead(std::string* out) const;
  bool SerializeAnswerHead(std::string* out) const;

  // Completes a packet whose header block Parse read while its body was still to come, taking
  // `body` over without a copy. False (packet unchanged) unless Parse left the packet waiting for
  // its body and body holds ContentLength() bytes.
  bool CompleteWith(std::string body);

  // Fills this newly constructed packet from bytes that begin with a packet. True when the
  // header block and the whole body are there. False otherwise: either the packet is not all
  // there yet (Malformed() false; HeaderLength() 0 while the empty line is missing, else
  // MissingBytes() tells how many bytes are still to come), or the bytes cannot be framed
  // (Malformed() true). Bytes after the packet are not read.
  bool Parse(const char* data, size_t count, const Limits& limits);
  bool Parse(const char* data, size_t count) { return Parse(data, count, Limits()); }

 private:
  static const std::string& Get(const Map& m, const std::string& name);
  bool WriteRest(std::string* out, bool withBody) const;
  bool WriteRequest(std::string* out, bool withBody) const;
  bool WriteAnswer(std::string* out, bool withBody) const;
  bool Fail(std::string why);

  std::string m_version = "HTTP/1.1";
  int32_t m_status = 200;
  std::string m_reason = "OK";
  std::string m_body;
  std::string m_url;
  Map m_headers;
  Map m_query;
  Map m_errors;
  Map m_options;
  std::string m_method;
  bool m_complete = false;
  uint64_t m_missingBytes = 0;
  uint64_t m_headerLength = 0;
  uint64_t m_contentLength = 0;
  std::string m_parseError;
};

// Builds the request packet of an RPC call: url = function name, body = the request's bytes,
// header "Msg-Type", one option per transportable parameter (names starting with "@" stay in
// the process; a name longer than 65536 bytes ends the walk) and the option "Tracker" with
// "qmxsdk/" appended to the trail the request carried. Never null; request may be null (empty
// call).
std::shared_ptr<HttpPacket> MakeRequestPacket(const char* funcName, IRPCMessage* request);

namespace httpipc {

// Percent-encoding of a header, error-field or option value (see the top of HttpPacket.h).
std::string EncodeValue(const std::string& value);
// The inverse: "%XY" becomes one byte (a non-hex first digit counts as 15, a non-hex second
// digit makes the byte 0xFF); a '%' with fewer than two bytes after it is copied as it stands;
// every other byte is copied.
std::string DecodeValue(const char* data, size_t size);
inline std::string DecodeValue(const std::string& s) { return DecodeValue(s.data(), s.size()); }

// The conversions between the system code page and UTF-8. The system code page is UTF-8: both
// pass the text through unchanged.
inline std::string SystemToUtf8(std::string text) { return text; }
inline std::string Utf8ToSystem(std::string text) { return text; }

}  // namespace httpipc
