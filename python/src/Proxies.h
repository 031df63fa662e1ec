// Objects of this module that Python makes over others: the forwarding proxies StrategyEngine,
// StrategyContext and TradeApi, and RPCContext, a counted table of text parameters.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include "Trampolines.h"

namespace tl {

// The engine's objects of one run that Python code can keep past it: the strategy context, its
// trade API and its RPC client. The engine's Stop releases all three (the engine itself and the
// loggers live on), so a kept wrapper would reach freed memory; the Python methods over these
// interfaces ask CheckRunObject first. An object counts as the engine's once it has been seen as
// the engine's current one of its kind (NoteRunObjects: at OnInit, and on every check); it is
// alive exactly while it is still that current one. Objects made in Python are always alive (a
// proxy's target is checked in its place), and a native object the engine never handed out is
// not the engine's to release. Everything here runs with the interpreter lock held.
enum class RunObject { kContext, kTradeApi, kRpcClient };
void NoteRunObjects();
// The engine's Stop as Python asks it: what it releases is noted first, so it is refused from then
// on. Stop lets the interpreter lock go while it waits for the engine's threads. Unless runpy is
// running a strategy (whose end reports), what the notifies left is reported afterwards
// (PrintNotifyReports): research mode's Stop ends a session.
// A Stop from another thread than the engine thread returns once the callbacks begun before it
// have returned (bounded; IStrategyEngine::Stop); a signal handler's Stop at a callback's first
// instruction makes that callback return unrun (SkipCallbackUnderSignalHandler).
void StopEngine(IStrategyEngine& engine);
// Whether runpy is running a strategy, on any thread (RunFunctions.cpp).
bool RunInProgress();
// Throws std::runtime_error (RuntimeError) "<method>: the run has ended; ..." when p is an object
// of a run that has ended. Never dereferences an object it does not know to be alive. Answers the
// engine's current object that p is, or forwards to through proxies Python made; null when p is
// none of the engine's (a Python-made object, a native one the engine never handed out).
const void* CheckRunObject(const void* p, RunObject kind, const char* method);

// One call of Python code into a trade API or RPC client: CheckRunObject first, then, for the
// engine's own object, one count of it held until Drop (or the end of the call), so that the end
// of the run on another thread never frees it under the call (the engine drops its own count then;
// the trade bridge keeps its module loaded while it is counted). The call that lets the
// interpreter lock go drops the count before it takes the lock back: the last count of a run's
// object ends it, joining its threads. Made with the interpreter lock held.
class RunObjectCall {
 public:
  RunObjectCall(const void* p, RunObject kind, const char* method);
  ~RunObjectCall() { Drop(); }
  RunObjectCall(const RunObjectCall&) = delete;
  RunObjectCall& operator=(const RunObjectCall&) = delete;
  // Whether the call goes to the engine's own object.
  bool ToEngine() const { return held_ != nullptr; }
  void Drop();

 private:
  IObject* held_ = nullptr;
};

// Passes every interface-specific operation on to target (borrowed, never null: the Python
// constructors refuse None and keep the target's Python object alive). SetParam and GetParam are
// not forwarded (0 and "").
class StrategyEngineProxy final : public Counted<IStrategyEngine> {
 public:
  explicit StrategyEngineProxy(IStrategyEngine* target) : target_(target) {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Run(IStrategy* s, const char* a, const char* b) override { return target_->Run(s, a, b); }
  void SetParams(const char* r, const char* n, const char* v) override { target_->SetParams(r, n, v); }
  const char* GetParams(const char* r, const char* n) override { return target_->GetParams(r, n); }
  void Stop() override { target_->Stop(); }
  int Schedule(const char* t) override { return target_->Schedule(t); }
  int Timer(int id, int period) override { return target_->Timer(id, period); }
  void TimerStop(int id) override { target_->TimerStop(id); }
  int Now() override { return target_->Now(); }
  int LastTradeDay() override { return target_->LastTradeDay(); }
  const char* GetTradeList() override { return target_->GetTradeList(); }
  void SkipTime(int period, bool skip) override { target_->SkipTime(period, skip); }
  IStrategyContext* GetContext() override { return target_->GetContext(); }
  IStrategyEngine* Target() const { return target_; }

 private:
  IStrategyEngine* target_;
};

class StrategyContextProxy final : public IStrategyContext {
 public:
  explicit StrategyContextProxy(IStrategyContext* target) : target_(target) {}
  void SetParams(const char* r, const char* n, const char* v) override { target_->SetParams(r, n, v); }
  const char* GetParams(const char* r, const char* n) override { return target_->GetParams(r, n); }
  IStrategy* GetCurStrategy() override { return target_->GetCurStrategy(); }
  ITradeApi* GetTradeApi() override { return target_->GetTradeApi(); }
  IStrategyEngine* GetStrategyEngine() override { return target_->GetStrategyEngine(); }
  IStrategyEstimate* GetStrategyEstimate() override { return target_->GetStrategyEstimate(); }
  IIPCCall* CreateIPCCall() override { return target_->CreateIPCCall(); }
  IRPC* GetRPCClient() override { return target_->GetRPCClient(); }
  ILog* GetLog() override { return target_->GetLog(); }
  ILog* GetLogUser() override { return target_->GetLogUser(); }
  IStrategyContext* Target() const { return target_; }

 private:
  IStrategyContext* target_;
};

class PyTradeApiProxy final : public Counted<ITradeApi> {
 public:
  explicit PyTradeApiProxy(ITradeApi* target) : target_(target) {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return ""; }
  int Invoke(const char* f, IRPCMessage* req, IRPCNotify* n) override { return target_->Invoke(f, req, n); }
  IRPCMessage* InvokeSync(const char* f, IRPCMessage* req) override { return target_->InvokeSync(f, req); }
  void SetTradeNotify(IEventNotify* n) override { target_->SetTradeNotify(n); }
  ITradeApi* Target() const { return target_; }

 private:
  ITradeApi* target_;
};

// Named text parameters for Python code to attach to a message (IRPCMessage.SetContext). Every
// name is an ordinary parameter (the empty one and "@..." included); data and iteration do
// nothing.
class RPCContext final : public Counted<IRPCContext> {
 public:
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;
  void* ParamIter() override { return nullptr; }
  void* ParamNext(void*) override { return nullptr; }
  const char* ParamItem(void*, size_t*, const char**, size_t*) override { return ""; }
  void ParamIterRelease(void*) override {}
  void* SetData(const void*, uint64_t, uint64_t, bool) override { return nullptr; }
  void* Data() override { return nullptr; }
  uint64_t Size() override { return 0; }
  uint64_t GetItemSize() override { return 0; }

 private:
  std::map<std::string, std::string> params_;
};

void RegisterRpcContextClass(pybind11::module_& m);
void RegisterTradeApiProxy(pybind11::module_& m);
void RegisterContextProxy(pybind11::module_& m);
void RegisterEngineProxy(pybind11::module_& m);

}  // namespace tl
