// Counted test objects for the registry tests, and a module whose every call succeeds.
#pragma once

#include <atomic>
#include <string>

#include "HostService.h"
#include "rpc/rpc_interface.h"
#include "svc/svc_module.h"

// An IObject whose count the test reads; it never deletes itself, so a test can check that the
// count returns to where it started.
class CountedObject : public IObject {
 public:
  explicit CountedObject(std::string answer = {}) : m_answer(std::move(answer)) {}
  void Release() override { m_ref.fetch_sub(1); }
  void AddRef() override { m_ref.fetch_add(1); }
  int SetParam(const char*, const char*) override { return 0; }
  // Answers "@IModule" (when built as a module) and every other "@" name with its answer text.
  const char* GetParam(const char* name) override {
    std::string n = name ? name : "";
    if (n == "@IModule") return m_isModule ? reinterpret_cast<const char*>(this) : nullptr;
    if (!n.empty() && n[0] == '@' && !m_answer.empty()) return m_answer.c_str();
    return nullptr;
  }
  int Ref() const { return m_ref.load(); }
  bool m_isModule = false;

 private:
  std::atomic<int> m_ref{1};
  std::string m_answer;
};

class CountedRPC : public IRPC {
 public:
  void Release() override { m_ref.fetch_sub(1); }
  void AddRef() override { m_ref.fetch_add(1); }
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  int Invoke(const char*, IRPCMessage*, IRPCNotify*) override { return 0; }
  IRPCMessage* InvokeSync(const char*, IRPCMessage*) override { return nullptr; }
  int Ref() const { return m_ref.load(); }

 private:
  std::atomic<int> m_ref{1};
};

// A module whose every call succeeds and does nothing; a test overrides the calls it watches. Kept
// by the test, it is never deleted through Release.
class QuietModule : public IModule {
 public:
  void Release() override {}
  void AddRef() override {}
  int SetParam(const char*, const char*) override { return 0; }
  const char* GetParam(const char*) override { return nullptr; }
  int Init(svc::IRunTime*, char*, int) override { return 0; }
  int Start(svc::IRunTime*, char*, int) override { return 0; }
  void Stop(svc::IRunTime*) override {}
  int AttachProcess(svc::IRunTime*, char*, int) override { return 0; }
  void DetachProcess(svc::IRunTime*) override {}
};
