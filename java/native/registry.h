// The live objects this library made, by kind. Addresses Java passes in are checked here before
// use: an address that is not a live object of the expected kind acts as 0.
#pragma once

#include <mutex>
#include <unordered_set>

namespace qmxjnisdk {

template <class T>
class LiveSet {
 public:
  void Add(T* p) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_live.insert(p);
  }
  void Remove(T* p) {
    std::lock_guard<std::mutex> lock(m_mu);
    m_live.erase(p);
  }
  // The object at addr, or null when addr is not a live object of this set.
  T* Find(long long addr) {
    T* p = reinterpret_cast<T*>(static_cast<intptr_t>(addr));
    std::lock_guard<std::mutex> lock(m_mu);
    return m_live.count(p) ? p : nullptr;
  }
  // Removes and returns the object at addr (null when it is not live): the caller now ends it.
  T* Take(long long addr) {
    T* p = reinterpret_cast<T*>(static_cast<intptr_t>(addr));
    std::lock_guard<std::mutex> lock(m_mu);
    return m_live.erase(p) ? p : nullptr;
  }
  // Runs fn(p) under the set's lock when addr is live (fn must not call back into the set).
  template <class F>
  bool With(long long addr, F&& fn) {
    T* p = reinterpret_cast<T*>(static_cast<intptr_t>(addr));
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_live.count(p)) return false;
    return fn(p);
  }

 private:
  std::mutex m_mu;
  std::unordered_set<T*> m_live;
};

}  // namespace qmxjnisdk
