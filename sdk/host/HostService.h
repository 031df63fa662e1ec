// The host's name registry (svc::IService): RPC functions, objects, module faces and raw handles
// registered under text names, with the module bookkeeping of the host under the same lock.
//
// Registration kinds and what the registry holds for them:
//   0 asynchronous function, 1 synchronous function: the function and the caller's parameter,
//     stored under the normalised name ("dc/bar" and "/dc/bar/" are both "/dc/bar");
//   2 object: one counted reference, under the name as given;
//   3 module face: the module's IRPC face, one counted reference, under the module's name;
//   4 handle: a raw pointer, not counted, under the name as given.
// A later registration under the same key replaces the earlier one (of any kind) and releases
// the reference the registry held for it.
//
// Look-ups. FindRegistration (routing) resolves an alias one step, then tries the key as given,
// its normalised form and finally the module part of the name ("datacenters" for a name without
// one). GetParam and QueryObject never use that module fallback: they answer only what was
// registered under the name itself, and only of the kinds they hand out (GetParam: objects,
// module faces and handles, never function addresses; QueryObject: objects), so a caller never
// receives a pointer of another kind than it asked for.
//
// Threads: every operation takes one recursive lock (module start-up registers from inside calls
// the host makes while it holds the lock). Look-ups answer copies of the entries, never pointers
// into the maps, so a later registration cannot pull an entry from under a caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "svc/svc_interface.h"

enum ProcessKind : int32_t {
  ProcessKind_Async = 0,
  ProcessKind_Sync = 1,
  ProcessKind_Object = 2,
  ProcessKind_Module = 3,
  ProcessKind_Handle = 4,
};

struct RegistrationEntry {
  ProcessKind kind = ProcessKind_Handle;
  void* target = nullptr;  // AsyncProcessFn, SyncProcessFn, IObject*, IRPC* or raw pointer
  void* param = nullptr;   // the caller's parameter of a function; null otherwise

  SyncProcessFn SyncFn() const { return kind == ProcessKind_Sync ? reinterpret_cast<SyncProcessFn>(target) : nullptr; }
  AsyncProcessFn AsyncFn() const {
    return kind == ProcessKind_Async ? reinterpret_cast<AsyncProcessFn>(target) : nullptr;
  }
  IObject* Object() const { return kind == ProcessKind_Object ? static_cast<IObject*>(target) : nullptr; }
  IRPC* ModuleFace() const { return kind == ProcessKind_Module ? static_cast<IRPC*>(target) : nullptr; }
};

// What the registry asks of the host object that embeds it. Every operation is called with the
// registry lock held, except the factories.
class IHostRuntime {
 public:
  // "/sys/rpc" or "/sys/timer" (path given in lower case): the object with a reference added for
  // the caller, or null.
  virtual IObject* QuerySystemObject(const std::string& path) = 0;
  // An object registered under name answered "@IModule" with module: add it as an extension
  // module (it may register its face with RegisterModuleFace). true when it was added.
  virtual bool AddModule(const std::string& name, void* module) = 0;
  // Factories of svc::IService (objects with the count 0), or null.
  virtual svc::ILog* LogOpen(const char* fileName) = 0;
  virtual svc::ISharedMemory* SharedMemoryCreate(size_t size) = 0;

 protected:
  ~IHostRuntime() = default;
};

class CHostService : public svc::IService {
 public:
  CHostService();
  CHostService(const CHostService&) = delete;
  CHostService& operator=(const CHostService&) = delete;

  // Connects the registry to its host (not owned; null disconnects). Without a host the system
  // paths and the factories answer null and no object is added as a module.
  void SetHostRuntime(IHostRuntime* host);

  // IObject. The count starts at 1 and the host never drops that reference: Release only
  // decrements. SetParam stores nothing.
  void Release() override;
  void AddRef() override;
  int SetParam(const char* name, const char* value) override;
  // Borrowed pointer or null: the registry itself for a name containing "@IService"; the object,
  // module face or handle registered under the name; for "@X" not registered itself, the answer
  // of the object registered under "X" to GetParam("@X").
  const char* GetParam(const char* name) override;

  // svc::IService
  svc::ILog* LogOpen(void* ctx, char* err, size_t len, const char* fileName) override;
  int RegisterObject(void* ctx, char* err, size_t len, const char* name, IObject* object) override;
  int RegisterProcess(void* ctx, char* err, size_t len, const char* alias, const char* name) override;
  int RegisterProcess(void* ctx, char* err, size_t len, const char* name, int flag, SyncProcessFn fn,
                      void* param) override;
  int RegisterProcess(void* ctx, char* err, size_t len, const char* name, int flag, AsyncProcessFn fn,
                      void* param) override;
  svc::ISharedMemory* SharedMemoryCreate(void* ctx, char* err, size_t len, size_t size) override;
  svc::ISharedMemory* SharedMemoryOpen(void* ctx, char* err, size_t len, const char* name, size_t size) override;

  virtual ~CHostService();
  // Registers a raw handle (kind 4, not counted). 0; -1 with "Invalid parameters" when name or
  // handle is null. The engine registers the market-rule handle as "@IMrHandle".
  virtual int RegisterHandle(void* ctx, char* err, size_t len, const char* name, void* handle);

  // svc::IRunTime::QueryObject of the host (the host forwards it here): "/sys/service" (any
  // letter case) the registry; "/sys/rpc" and "/sys/timer" from the host; otherwise the object
  // registered under path. A reference is added for the caller. null with "null object <path>"
  // in err (and logged) when there is none.
  IObject* QueryObject(char* err, size_t len, const char* path);

  // The entry that serves name (see the look-up order above), copied; nothing for an empty name.
  // With addRef, a reference is added for the caller to an object or module face found, so the
  // caller may use it after a later registration or Clear has let the registry's reference go.
  std::optional<RegistrationEntry> FindRegistration(const char* name, bool addRef = false);

  // Module bookkeeping of the host.
  // Registers module's IRPC face under name as kind 3 (one reference taken). -1 for null args.
  int RegisterModuleFace(const std::string& name, IRPC* face);
  // Keeps module under name in the module map (one reference taken; a replaced one is released).
  void SetModule(const std::string& name, IObject* module);
  // The module map's object for name with a reference added, or null.
  IObject* GetModule(const std::string& name);
  std::vector<std::string> ModuleNames();
  void SetModuleReady(const std::string& name, bool ready);
  // The readiness flag of module; true for a module that is not in the map.
  bool IsModuleReady(const std::string& name);

  // Teardown: empties the registry, alias, module and readiness maps and releases every reference
  // they held. Registering again afterwards works.
  void Clear();

  // The registry's recursive lock; the host holds it across module start-up.
  std::recursive_mutex& Mutex() { return m_mu; }

  // A value that moves with every change of what routing reads here (a registration of any kind,
  // an alias, a module's readiness, Clear) and with Touch, and that no other registry of the
  // process has had: a look-up made while it was g still holds while it is g (the router's memo).
  // Touch moves it for a change routing reads elsewhere (the host's configuration).
  uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }
  void Touch();

  // "dc/bar" -> "/dc/bar", "/dc/bar/" -> "/dc/bar", "/" -> "".
  static std::string NormalizeName(const std::string& name);
  // Module and function of a function name: "a/b/c" -> {"b", "c"}; "bar" -> {"datacenters", "bar"};
  // every part is cut at its first "?".
  static void SplitFuncName(const std::string& text, std::string* module, std::string* function);
  static std::string GetModuleName(const std::string& text);

  // Current value of the reference count (for tests and diagnostics).
  int32_t RefCount() const { return m_ref.load(); }

 private:
  // Registry entry for key := entry, releasing the reference held for a replaced target into
  // *released (released by the caller after the lock is let go).
  void PutLocked(const std::string& key, const RegistrationEntry& entry, std::vector<IObject*>* released);
  // Alias (one step), key as given, normalised key; no module fallback. Lock held.
  const RegistrationEntry* FindExactLocked(const std::string& name) const;

  std::atomic<int32_t> m_ref{1};
  std::atomic<uint64_t> m_generation;  // see Generation; moved after each change, lock held
  std::recursive_mutex m_mu;
  std::map<std::string, RegistrationEntry> m_registry;
  std::map<std::string, std::string> m_aliases;
  std::map<std::string, IObject*> m_modules;
  std::map<std::string, bool> m_ready;
  IHostRuntime* m_host = nullptr;
};
