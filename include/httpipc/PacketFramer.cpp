/*
 * Collects the reads of one stream in m_buf and cuts whole packets off at m_head. Once m_need is
 * known, no parse is tried until that many bytes are held. Malformed bytes or a drained buffer end
 * in Reset, which also shrinks a buffer grown past four times the reserve.
 */
#include "httpipc/PacketFramer.h"

namespace httpipc {

PacketFramer::PacketFramer(HttpPacket::Limits limits, size_t reserve) : m_limits(limits), m_reserve(reserve) {
  m_buf.reserve(reserve);
}

void PacketFramer::Reset() {
  m_head = 0;
  m_need = 0;
  if (m_buf.capacity() > 4 * m_reserve) {
    std::string().swap(m_buf);
    m_buf.reserve(m_reserve);
  } else {
    m_buf.clear();
  }
}

bool PacketFramer::Feed(const char* data, size_t size, std::vector<std::shared_ptr<HttpPacket>>* out,
                        std::string* error) {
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
        m_need = pkt->HeaderLength() + pkt->ContentLength();
        m_buf.reserve(m_head + m_need);  // a large body is then gathered without regrowing
      }
      break;
    }
    m_head += pkt->HeaderLength() + pkt->ContentLength();
    m_need = 0;
    out->push_back(std::move(pkt));
  }
  if (m_head == m_buf.size()) {
    Reset();
  } else if (m_head > (64u << 10) && m_head * 2 > m_buf.size()) {
    // More than half the buffer is spent here, so the erase moves fewer bytes than it drops.
    m_buf.erase(0, m_head);
    m_head = 0;
  }
  return true;
}

}  // namespace httpipc
