#include "rpc/RPCMessage.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "platform/node_pool.h"

namespace {
using ParamMap = std::map<std::string, std::string>;

// The iterator handed out by ParamIter: the map's position and its end.
struct ParamCursor {
  ParamMap::const_iterator pos;
  ParamMap::const_iterator end;
};
}  // namespace

// ---- storage of messages ----
//
// A trade module makes a fill event per order a notice fills, thousands at once, and the engine
// thread releases them one by one: from the heap, each would pay the heap's lock twice on the
// engine thread. Messages up to 4 KB (with the room behind them) therefore come from pooled nodes
// of a few sizes, whose blocks fault in as they are used; larger ones from the heap. A header
// before the message says where it came from.
namespace {

constexpr size_t kHeaderBytes = alignof(std::max_align_t);  // keeps the message aligned as malloc would
constexpr size_t kClassBytes = 256;                          // node sizes: 256, 512, ... 4096
constexpr size_t kClasses = 16;
struct Header {
  uint32_t sizeClass;  // 0: from the heap
};
static_assert(sizeof(Header) <= kHeaderBytes);

using TakeFn = void* (*)();
using GiveFn = void (*)(void*) noexcept;
template <size_t... I>
constexpr std::array<TakeFn, kClasses> Takers(std::index_sequence<I...>) {
  return {&plat::TakeNode<(I + 1) * kClassBytes, false>...};
}
template <size_t... I>
constexpr std::array<GiveFn, kClasses> Givers(std::index_sequence<I...>) {
  return {&plat::GiveNode<(I + 1) * kClassBytes, false>...};
}
constexpr auto kTakers = Takers(std::make_index_sequence<kClasses>());
constexpr auto kGivers = Givers(std::make_index_sequence<kClasses>());

void* AllocateMessage(size_t bytes) {
  if (bytes > SIZE_MAX - kHeaderBytes) throw std::bad_alloc();
  const size_t total = bytes + kHeaderBytes;
  size_t sizeClass = (total + kClassBytes - 1) / kClassBytes;
  void* block = nullptr;
  if (plat::kPooledNodes && sizeClass <= kClasses) {
    block = kTakers[sizeClass - 1]();
  } else {
    block = ::operator new(total);
    sizeClass = 0;
  }
  static_cast<Header*>(block)->sizeClass = static_cast<uint32_t>(sizeClass);
  return static_cast<char*>(block) + kHeaderBytes;
}

void FreeMessage(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeaderBytes;
  const uint32_t sizeClass = reinterpret_cast<const Header*>(block)->sizeClass;
  if (sizeClass == 0) {
    ::operator delete(block);
  } else {
    kGivers[sizeClass - 1](block);
  }
}

}  // namespace

RPCMessage::RPCMessage() = default;

void* RPCMessage::operator new(size_t bytes) { return AllocateMessage(bytes); }

void* RPCMessage::operator new(size_t bytes, DataRoom room) {
  const size_t offset = RoomOffset(bytes);
  if (room.bytes > SIZE_MAX - offset) throw std::bad_alloc();
  return AllocateMessage(offset + static_cast<size_t>(room.bytes));
}

void RPCMessage::operator delete(void* p) noexcept { FreeMessage(p); }

void RPCMessage::operator delete(void* p, DataRoom) noexcept { FreeMessage(p); }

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
  if (!name || m_params.empty()) return "";  // a plain request: no key to build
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
