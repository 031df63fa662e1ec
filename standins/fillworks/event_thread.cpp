// Event delivery of the trade-matching stand-in: the fill and refusal events of a request go to
// the sink (SetTradeNotify) on the calling thread once the request's lock is released, or, when a
// test asks for it (test_hooks.h), through a queue to the object's own event thread, which
// delivers them in order and ends when the object stops it (after delivering what is queued). An
// exception of the sink is caught and the event dropped. Members of TradeObject (trade_object.h).
#include "trade_object.h"

namespace fillworks {

void TradeObject::Deliver(std::vector<IRPCMessage*>& events) {
  if (events.empty()) return;
  if (ownThread_) {
    {
      std::lock_guard<std::mutex> lock(queueMu_);
      for (IRPCMessage* e : events) queue_.push_back(e);
      if (!thread_.joinable()) {
        stop_ = false;
        thread_ = std::thread([this] { EventLoop(); });
      }
    }
    queueCv_.notify_one();
    return;
  }
  for (IRPCMessage* e : events) {
    Push(e);
    e->Release();
  }
}

void TradeObject::Push(IRPCMessage* event) {
  std::lock_guard<std::mutex> lock(sinkMu_);
  if (!sink_) return;
  try {
    sink_->OnEventNotify(event);
  } catch (...) {
  }
}

void TradeObject::EventLoop() {
  std::unique_lock<std::mutex> lock(queueMu_);
  std::deque<IRPCMessage*> batch;
  for (;;) {
    queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopped and drained
    batch.swap(queue_);
    lock.unlock();
    {
      std::lock_guard<std::mutex> sinkLock(sinkMu_);
      for (IRPCMessage* e : batch) {
        if (sink_) {
          try {
            sink_->OnEventNotify(e);
          } catch (...) {
          }
        }
        e->Release();
      }
    }
    batch.clear();
    lock.lock();
  }
}

void TradeObject::StopThread() {
  {
    std::lock_guard<std::mutex> lock(queueMu_);
    stop_ = true;
  }
  queueCv_.notify_one();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace fillworks
