// The owners a run's start-up is made of.
//
// Each step of a start-up (CStrategyEngine::InitEngineSteps, engine_startup.cpp) is a StartStep:
// an object that owns what the step took and gives it back when it is destroyed. The steps of one
// start-up are kept in one StartSteps list in the order they were taken; releasing (or
// destroying) the list gives them back the other way round, the latest first. A refused or failed start lets
// its list go; an accepted one hands the list to the run, whose Stop releases it.
//
// Whatever a step makes goes into its owner at once: a counted object (IObject) into a SmartPtr
// (svc/SmartPtr.h; Adopt for a new object), anything else into a standard owner, before anything
// that may throw runs.
#pragma once

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "helper/ForcedUnwind.h"
#include "log/LogSpd.h"
#include "svc/SmartPtr.h"

// One step: GiveBack gives back what the step took (whatever part of it was taken when the
// step's work stopped half-way); its list calls it once. What the step owns goes with it.
class StartStep {
 public:
  StartStep() = default;
  StartStep(const StartStep&) = delete;
  StartStep& operator=(const StartStep&) = delete;
  virtual ~StartStep() = default;
  virtual void GiveBack() = 0;
};

// The steps of one start-up, in the order taken. Owned by one thread at a time (the start-up's,
// then the one that stops the run).
class StartSteps {
 public:
  StartSteps() = default;
  StartSteps(const StartSteps&) = delete;
  StartSteps& operator=(const StartSteps&) = delete;
  // Takes over another list's steps after giving back its own.
  StartSteps& operator=(StartSteps&& other) noexcept(false) {
    Release();
    steps_ = std::move(other.steps_);
    other.steps_.clear();
    return *this;
  }
  // A list dropped without Release: a forced unwind there ends the process (destructors do not throw).
  ~StartSteps() { Release(); }

  // Makes the next step and keeps it before it takes anything, so that whatever it took when its
  // work throws is given back with the list. Returns the step (owned by the list).
  template <class Step, class... Args>
  Step& Add(Args&&... args) {
    steps_.reserve(steps_.size() + 1);  // the push below cannot fail once the step exists
    auto step = std::make_unique<Step>(std::forward<Args>(args)...);
    Step& added = *step;
    steps_.push_back(std::move(step));
    return added;
  }

  // Gives every step back, the latest first, and leaves the list empty. A step whose giving
  // back fails is logged, and the earlier ones still go. Nothing leaves it but the forced unwind
  // that ends the thread (a step that takes back the Python lock of a finalising interpreter).
  void Release() noexcept(false) {
    while (!steps_.empty()) {
      std::unique_ptr<StartStep> last = std::move(steps_.back());
      steps_.pop_back();
      try {
        last->GiveBack();
      } catch (const std::exception& e) {
        QLOG_ERROR_("启动步骤释放失败: {}", e.what());
      } catch (...) {
        qmx::RethrowForcedUnwind();
        QLOG_ERROR_("启动步骤释放失败: unknown exception");
      }
    }
  }

 private:
  std::vector<std::unique_ptr<StartStep>> steps_;
};
