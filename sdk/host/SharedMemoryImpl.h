// A module's memory block (svc::ISharedMemory), made by svc::IService::SharedMemoryCreate and
// SharedMemoryOpen: a zero-filled block from the heap of this process (not shared with other
// processes) from which the module draws consecutive pieces. Pieces are never freed singly; the
// whole block goes with the object.
//
// Lifetime: created with the count 0; the receiver adds the first reference and its last Release
// returns the block to the heap. Independent of the host's lifetime.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "svc/svc_interface.h"

class SimpleSharedMemoryImpl final : public svc::ISharedMemory {
 public:
  // A new block of size bytes with the count 0, or null when the heap cannot give that much.
  static SimpleSharedMemoryImpl* Create(size_t size);

  // IObject. SetParam stores nothing (0); GetParam answers "".
  void Release() override;
  void AddRef() override;
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;

  // svc::ISharedMemory. Alloc: the address of the next size bytes (base + bytes used so far), or
  // null when they do not fit (the block stays usable for smaller pieces). Pieces are consecutive
  // and aligned only as the earlier sizes leave them. Safe from several threads at once.
  void* Alloc(size_t size) override;
  void* GetAddress() override { return m_base; }

  size_t Size() const { return m_size; }
  size_t Used() const { return m_used.load(); }
  int32_t RefCount() const { return m_ref.load(); }

 private:
  SimpleSharedMemoryImpl(unsigned char* base, size_t size) : m_size(size), m_base(base) {}
  ~SimpleSharedMemoryImpl();

  std::atomic<int32_t> m_ref{0};
  size_t m_size;
  unsigned char* m_base;
  std::atomic<size_t> m_used{0};
};
