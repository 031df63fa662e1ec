#include "strategy_engine/forked_child.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>

#include <mutex>

namespace forkedchild {

namespace {

std::atomic<const std::atomic<bool>*> g_startInHand{nullptr};
std::atomic<bool> g_holdsCopy{false};

// Runs in the child right after fork, on its only thread: no lock is taken.
void MarkChild() {
  const std::atomic<bool>* inHand = g_startInHand.load();
  if (inHand && inHand->load()) g_holdsCopy.store(true);
}

}  // namespace

void Watch(const std::atomic<bool>* startInHand) {
  g_startInHand.store(startInHand);
  static std::once_flag once;
  std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, MarkChild); });
}

bool HoldsCopy() { return g_holdsCopy.load(); }

void EndCopy(int status) {
  if (!HoldsCopy()) return;
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace forkedchild
