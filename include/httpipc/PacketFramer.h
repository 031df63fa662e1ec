// Cuts the byte stream of one connection into packets.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "httpipc/HttpPacket.h"

namespace httpipc {

// Holds the bytes of one connection that do not yet form a whole packet. Packets may be split
// anywhere and several may come in one read. Memory stays bounded: the held bytes never exceed
// one packet within the limits plus one read.
//
// A body of at least kDirectBodyBytes whose header block has arrived is gathered in a buffer of
// its final size, which the packet takes over when it is complete (no copy of the whole body).
// BodyWindow tells where the rest of that body goes, so a reader can receive straight into it and
// hand the same bytes to Feed, which then copies nothing.
class PacketFramer {
 public:
  static constexpr size_t kDirectBodyBytes = 16u << 10;

  // Reserves `reserve` bytes up front, so ordinary answers never reallocate the buffer.
  explicit PacketFramer(HttpPacket::Limits limits = HttpPacket::Limits(), size_t reserve = 1u << 20);

  // Appends the bytes of one read and appends every packet they complete to *out, in arrival
  // order. False when the held bytes cannot be framed (see HttpPacket::Parse): *error says why,
  // and every held byte is dropped (packets completed before the bad bytes are still in *out).
  bool Feed(const char* data, size_t size, std::vector<std::shared_ptr<HttpPacket>>* out, std::string* error);

  // Where the next bytes of the stream belong when they continue a large body under way: a
  // pointer to the first missing byte and, in *size, how many are missing (never past that body).
  // Null (and *size 0) otherwise. *keep, when given, keeps the place valid across a Reset; bytes
  // received there are then passed to Feed as they stand.
  char* BodyWindow(size_t* size, std::shared_ptr<void>* keep = nullptr);

  size_t Buffered() const;
  void Reset();
  void SetLimits(const HttpPacket::Limits& limits) { m_limits = limits; }

 private:
  void ClearBuffer();

  HttpPacket::Limits m_limits;
  size_t m_reserve;
  std::string m_buf;
  size_t m_head = 0;  // bytes at the front already handed out
  uint64_t m_need = 0;  // whole size of the packet at the front, once its header block is known
  // A large body under way: its packet (header block parsed), its buffer and the bytes filled.
  std::shared_ptr<HttpPacket> m_pending;
  std::shared_ptr<std::string> m_body;
  size_t m_filled = 0;
};

}  // namespace httpipc
