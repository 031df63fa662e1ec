#include "rpc/RPCMessage.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {
using ParamMap = std::map<std::string, std::string>;

// The iterator handed out by ParamIter: the map's position and its end.
struct ParamCursor {
  ParamMap::const_iterator pos;
  ParamMap::const_iterator end;
};
}  // namespace

RPCMessage::RPCMessage() = default;

void* RPCMessage::operator new(size_t bytes, DataRoom room) {
  const size_t offset = RoomOffset(bytes);
  if (room.bytes > SIZE_MAX - offset) throw std::bad_alloc();
  return ::operator new(offset + static_cast<size_t>(room.bytes));
}

void RPCMessage::operator delete(void* p, DataRoom) noexcept { ::operator delete(p); }

RPCMessage::~RPCMessage() {
  DropBuffer();
  m_data = nullptr;
  if (m_freeCb && m_freeArg) m_freeCb(m_freeArg);
}

void RPCMessage::Release() {
  // A count of 1 is the caller's own reference: no other thread can take one any more, so the
  // message goes without the locked decrement. The acquire load orders the other owners' last
  // uses (their decrements release) before the destruction.
  if (m_ref.load(std::memory_order_acquire) == 1 || m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void RPCMessage::AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }

int RPCMessage::SetParam(const char* name, const char* value) {
  if (!name || !*name) return -1;
  if (std::strcmp(name, kFreeCallbackArgName) == 0) {
    m_freeArg = const_cast<char*>(value);
    return 0;
  }
  if (std::strcmp(name, kFreeCallbackFuncName) == 0) {
    m_freeCb = reinterpret_cast<FreeCallback>(const_cast<char*>(value));
    return 0;
  }
  m_params[name] = value ? value : "";
  return 0;
}

const char* RPCMessage::GetParam(const char* name) {
  if (!name) return "";
  auto it = m_params.find(name);
  return it == m_params.end() ? "" : it->second.c_str();
}

void* RPCMessage::ParamIter() {
  if (m_params.empty()) return nullptr;
  return new ParamCursor{m_params.cbegin(), m_params.cend()};
}

void* RPCMessage::ParamNext(void* iter) {
  if (!iter) return nullptr;
  auto* c = static_cast<ParamCursor*>(iter);
  if (c->pos != c->end) ++c->pos;
  return c->pos == c->end ? nullptr : c;
}

const char* RPCMessage::ParamItem(void* iter, size_t* nameLen, const char** value, size_t* valueLen) {
  if (!iter) return nullptr;
  auto* c = static_cast<ParamCursor*>(iter);
  if (c->pos == c->end) return nullptr;
  if (nameLen) *nameLen = c->pos->first.size();
  if (value) *value = c->pos->second.c_str();
  if (valueLen) *valueLen = c->pos->second.size();
  return c->pos->first.c_str();
}

void RPCMessage::ParamIterRelease(void* iter) { delete static_cast<ParamCursor*>(iter); }

void RPCMessage::SetErrNO(int code, const char* message) {
  m_errNo = code;
  m_errMsg = message ? message : "";
}

void RPCMessage::DropBuffer() {
  if (m_ownsData && m_data && m_data != m_room) std::free(m_data);
}

void* RPCMessage::SetData(const void* data, uint64_t size, uint64_t itemSize, bool copy) {
  m_itemSize = itemSize;
  if (data && !copy) {
    DropBuffer();
    m_data = static_cast<char*>(const_cast<void*>(data));
    m_ownsData = false;
    m_size = size;
    return m_data;
  }
  const bool reuse = m_ownsData && m_data && m_size >= size;
  if (!reuse) {
    DropBuffer();
    m_data = nullptr;
    if (m_room && size < m_roomBytes) {
      // The room is never freed: bytes being copied from it are still there below.
      m_data = m_room;
    } else {
      if (size == UINT64_MAX) throw std::bad_alloc();
      m_data = static_cast<char*>(std::malloc(size + 1));
      if (!m_data) {
        m_size = 0;
        m_ownsData = true;
        throw std::bad_alloc();
      }
    }
    m_ownsData = true;
  }
  // Only the bytes not copied over are zeroed: a large answer is written once, not twice.
  if (data && size) {
    std::memmove(m_data, data, size);
    m_data[size] = '\0';
  } else {
    std::memset(m_data, 0, size + 1);
  }
  m_size = size;
  return m_data;
}
