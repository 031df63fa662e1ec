#include "httpipc/PacketFramer.h"

#include <algorithm>
#include <cstring>

namespace httpipc {

PacketFramer::PacketFramer(HttpPacket::Limits limits, size_t reserve) : m_limits(limits), m_reserve(reserve) {
  m_buf.reserve(reserve);
}

void PacketFramer::ClearBuffer() {
  m_head = 0;
  m_need = 0;
  if (m_buf.capacity() > 4 * m_reserve) {
    std::string().swap(m_buf);
    m_buf.reserve(m_reserve);
  } else {
    m_buf.clear();
  }
}

void PacketFramer::Reset() {
  ClearBuffer();
  m_pending.reset();
  m_body.reset();
  m_filled = 0;
}

size_t PacketFramer::Buffered() const {
  size_t n = m_buf.size() - m_head;
  if (m_pending) n += static_cast<size_t>(m_pending->HeaderLength()) + m_filled;
  return n;
}

char* PacketFramer::BodyWindow(size_t* size, std::shared_ptr<void>* keep) {
  if (!m_pending) {
    *size = 0;
    return nullptr;
  }
  *size = m_body->size() - m_filled;
  if (keep) *keep = m_body;
  return m_body->data() + m_filled;
}

bool PacketFramer::Feed(const char* data, size_t size, std::vector<std::shared_ptr<HttpPacket>>* out,
                        std::string* error) {
  if (m_pending) {
    const size_t take = std::min(size, m_body->size() - m_filled);
    char* dst = m_body->data() + m_filled;
    if (data != dst) std::memmove(dst, data, take);  // bytes read in place need no copy
    m_filled += take;
    data += take;
    size -= take;
    if (m_filled == m_body->size()) {
      m_pending->CompleteWith(std::move(*m_body));
      out->push_back(std::move(m_pending));
      m_pending.reset();
      m_body.reset();
      m_filled = 0;
    }
    if (size == 0) return true;
  }
  m_buf.append(data, size);
  for (;;) {
    const size_t avail = m_buf.size() - m_head;
    if (avail == 0 || (m_need && avail < m_need)) break;
    auto pkt = std::make_shared<HttpPacket>();
    if (!pkt->Parse(m_buf.data() + m_head, avail, m_limits)) {
      if (pkt->Malformed()) {
        if (error) *error = pkt->ParseError();
        Reset();
        return false;
      }
      if (pkt->HeaderLength() > 0) {
        if (pkt->ContentLength() >= kDirectBodyBytes) {
          // Everything held belongs to this packet: its body goes to a buffer of its final size.
          const size_t have = avail - static_cast<size_t>(pkt->HeaderLength());
          m_body = std::make_shared<std::string>(static_cast<size_t>(pkt->ContentLength()), '\0');
          std::memcpy(m_body->data(), m_buf.data() + m_head + pkt->HeaderLength(), have);
          m_filled = have;
          m_pending = std::move(pkt);
          m_head = m_buf.size();
          m_need = 0;
          break;
        }
        m_need = pkt->HeaderLength() + pkt->ContentLength();
        m_buf.reserve(m_head + m_need);  // a body is then gathered without regrowing
      }
      break;
    }
    m_head += pkt->HeaderLength() + pkt->ContentLength();
    m_need = 0;
    out->push_back(std::move(pkt));
  }
  if (m_head == m_buf.size()) {
    ClearBuffer();
  } else if (m_head > (64u << 10) && m_head * 2 > m_buf.size()) {
    m_buf.erase(0, m_head);
    m_head = 0;
  }
  return true;
}

}  // namespace httpipc
