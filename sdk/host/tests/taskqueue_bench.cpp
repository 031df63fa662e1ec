// Tasks per second through a threaded queue (one worker) and a caller-driven queue.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "TaskQueue.h"

namespace {

constexpr int kBatch = 10000;

void BM_ThreadedQueue(benchmark::State& state) {
  TaskQueue q(true, {}, 1);
  q.Start();
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  for (auto _ : state) {
    {
      // The last wait saw the whole batch counted, so no older task can still raise done after
      // this reset.
      std::lock_guard<std::mutex> lock(mu);
      done = 0;
    }
    for (int i = 0; i < kBatch; ++i)
      q.PostFunc([&] {
        std::lock_guard<std::mutex> lock(mu);
        if (++done == kBatch) cv.notify_one();
      });
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done == kBatch; });
  }
  q.Stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
// The tasks run on the worker, so the CPU time of the benchmark thread would miss their cost.
BENCHMARK(BM_ThreadedQueue)->UseRealTime();

void BM_CallerDrivenQueue(benchmark::State& state) {
  for (auto _ : state) {
    // A stopped queue drops new tasks, so each iteration needs its own, and its creation is part
    // of the measured time.
    auto q = std::make_shared<TaskQueue>(false);
    int count = 0;
    for (int i = 0; i < kBatch; ++i) q->PostFunc([&count] { ++count; });
    // Posted last, so all increments run before Loop returns.
    q->PostFunc([&] { q->Stop(); });
    q->Loop();
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_CallerDrivenQueue);

}  // namespace

BENCHMARK_MAIN();
