// Intrusive pointer to a reference-counted object (anything with AddRef/Release, usually an
// IObject). It carries counted objects by value, for example an RPC message across a module
// boundary in svc::IRunTime::InvokeWithCallback.
#pragma once

#include <utility>

// Ownership: every SmartPtr that holds a pointer owns one reference to it.
//  - SmartPtr(p) adds a reference (the caller keeps its own);
//  - SmartPtr<T>::Adopt(p) takes over a reference the caller already owns (for example the answer
//    of InvokeSync) without adding one;
//  - copying adds a reference, moving transfers it, destruction and Reset release it.
template <class T>
class SmartPtr {
 public:
  SmartPtr() = default;
  SmartPtr(T* p) : m_p(p) {  // NOLINT: implicit on purpose, like a raw pointer
    if (m_p) m_p->AddRef();
  }
  static SmartPtr Adopt(T* p) {
    SmartPtr s;
    s.m_p = p;
    return s;
  }
  SmartPtr(const SmartPtr& o) : SmartPtr(o.m_p) {}
  SmartPtr(SmartPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
  SmartPtr& operator=(SmartPtr o) noexcept {
    std::swap(m_p, o.m_p);
    return *this;
  }
  ~SmartPtr() { Reset(); }

  void Reset() {
    if (T* p = std::exchange(m_p, nullptr)) p->Release();
  }
  // Gives up the reference without releasing it; the caller owns it afterwards.
  T* Detach() { return std::exchange(m_p, nullptr); }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  T& operator*() const { return *m_p; }
  explicit operator bool() const { return m_p != nullptr; }

 private:
  T* m_p = nullptr;
};
