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
class PacketFramer {
 public:
  // Reserves `reserve` bytes up front, so ordinary answers never reallocate the buffer.
  explicit PacketFramer(HttpPacket::Limits limits = HttpPacket::Limits(), size_t reserve = 1u << 20);

  // Appends the bytes of one read and appends every packet they complete to *out, in arrival
  // order. False when the held bytes cannot be framed (see HttpPacket::Parse): *error says why,
  // and every held byte is dropped (packets completed before the bad bytes are still in *out).
  bool Feed(const char* data, size_t size, std::vector<std::shared_ptr<HttpPacket>>* out, std::string* error);

  size_t Buffered() const { return m_buf.size() - m_head; }
  void Reset();
  void SetLimits(const HttpPacket::Limits& limits) { m_limits = limits; }

 private:
  HttpPacket::Limits m_limits;
  size_t m_reserve;
  std::string m_buf;
  size_t m_head = 0;  // bytes at the front already handed out
  uint64_t m_need = 0;  // whole size of the packet at the front, once its header block is known
};

}  // namespace httpipc
