/*
 * Hands out consecutive pieces of one zero-filled heap block without taking a lock. Create makes
 * the block first and the object around it second; from then on the object owns the block, and the
 * last Release frees both. Alloc only moves an offset forward, so an address it has handed out
 * stays put until then.
 */
#include "SharedMemoryImpl.h"

#include <cstdlib>
#include <new>

#include "log/LogSpd.h"

SimpleSharedMemoryImpl* SimpleSharedMemoryImpl::Create(size_t size) {
  // A block of 0 bytes still gets a distinct base address (it hands out only empty pieces).
  auto* base = static_cast<unsigned char*>(std::calloc(size ? size : 1, 1));
  if (!base) {
    QLOG_ERROR_("SimpleSharedMemoryImpl: no memory for size={}", size);
    return nullptr;
  }
  auto* block = new (std::nothrow) SimpleSharedMemoryImpl(base, size);
  // The block has no owner until the object exists, so a failed construction frees it by hand.
  if (!block) {
    std::free(base);
    return nullptr;
  }
  QLOG_INFO_("SimpleSharedMemoryImpl:add={},size={}", static_cast<const void*>(base), size);
  return block;
}

SimpleSharedMemoryImpl::~SimpleSharedMemoryImpl() {
  QLOG_INFO_("~SimpleSharedMemoryImpl");
  std::free(m_base);
  m_base = nullptr;
  m_size = 0;
  m_used = 0;
}

void SimpleSharedMemoryImpl::Release() {
  // fetch_sub answers the count before the subtraction, so 1 marks the last reference.
  if (m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void SimpleSharedMemoryImpl::AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }

int SimpleSharedMemoryImpl::SetParam(const char*, const char*) { return 0; }

const char* SimpleSharedMemoryImpl::GetParam(const char*) { return ""; }

void* SimpleSharedMemoryImpl::Alloc(size_t size) {
  size_t used = m_used.load(std::memory_order_relaxed);
  // used never exceeds m_size, so the subtraction cannot wrap: with m_size 100 and used 90, a
  // request for 20 fails and one for 10 still fits.
  for (;;) {
    // used + size > m_size, written so that no sum can overflow.
    if (size > m_size - used) return nullptr;
    // A failed exchange reloads used with the current offset, so the next round tests the fit
    // again before it reserves.
    if (m_used.compare_exchange_weak(used, used + size, std::memory_order_relaxed)) break;
  }
  unsigned char* piece = m_base + used;
  QLOG_INFO_("SimpleSharedMemoryImpl:addr:{}, p:{}, size={},offset={}", static_cast<const void*>(m_base),
             static_cast<const void*>(piece), size, used);
  return piece;
}
