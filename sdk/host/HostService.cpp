/*
 * Keeps a process-wide table of named functions, objects and handles, and answers look-ups on it
 * for the host and its modules. Registrations build an entry and hand it to PutLocked, which sets
 * aside the reference of a replaced target; look-ups go through FindExactLocked, and
 * FindRegistration alone adds a module fallback. References are taken before an entry is stored
 * and released through a DeferredRelease declared ahead of the lock guard, so an object's own
 * teardown runs after that guard has gone. Changes to the maps end in Touch, which tells holders
 * of remembered look-ups to ask again.
 */
#include "HostService.h"

#include <strings.h>

#include <cctype>
#include <utility>

#include "helper/ForcedUnwind.h"
#include "log/LogSpd.h"

namespace {

constexpr const char* kInvalidParameters = "Invalid parameters";
constexpr const char* kInvalidSync = "Invalid parameters for sync registration";
constexpr const char* kInvalidAsync = "Invalid parameters for async registration";
constexpr const char* kInvalidAlias = "Invalid alias parameters";
constexpr const char* kOriginalNotFound = "Original name not found";

// Releases the collected references when it goes, i.e. after the registry lock it was declared
// before has been let go.
struct DeferredRelease {
  std::vector<IObject*> objects;
  ~DeferredRelease() {
    for (IObject* o : objects) o->Release();
  }
};

// Split as a line reader does: an empty part between separators is a part, a trailing separator
// gives no empty last part; each part is cut at its first "?".
std::vector<std::string> SplitParts(const std::string& text, char sep) {
  // The cut at "?" comes after the split, so a separator behind a "?" still divides: "a?x/y" gives
  // "a" and "y", and "a//b/" gives "a", "" and "b".
  std::vector<std::string> parts;
  size_t from = 0;
  while (from < text.size()) {
    const size_t at = text.find(sep, from);
    const size_t end = at == std::string::npos ? text.size() : at;
    std::string part = text.substr(from, end - from);
    const size_t q = part.find('?');
    if (q != std::string::npos) part.resize(q);
    parts.push_back(std::move(part));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  return parts;
}

// Guards the casts to IObject* below: functions and raw handles share the same void* field, and
// calling AddRef or Release through one of them would be undefined behaviour.
bool IsCounted(ProcessKind kind) { return kind == ProcessKind_Object || kind == ProcessKind_Module; }

// The generations of every registry of the process come from one count, so that a registry made
// where another was (the same address) never repeats a value the other had.
uint64_t NextGeneration() {
  // fetch_add returns the old count, so the first value handed out is 1. Relaxed order is enough
  // because only uniqueness matters here; Touch supplies the ordering.
  static std::atomic<uint64_t> generations{0};
  return generations.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

CHostService::CHostService() : m_generation(NextGeneration()) {}

CHostService::~CHostService() { Clear(); }

// Takes a fresh number from the shared count instead of adding one to its own, which keeps values
// distinct between registries. The release store pairs with the acquire load in Generation, so
// call it after the change it announces.
void CHostService::Touch() { m_generation.store(NextGeneration(), std::memory_order_release); }

void CHostService::SetHostRuntime(IHostRuntime* host) {
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  m_host = host;
}

void CHostService::Release() { m_ref.fetch_sub(1); }
void CHostService::AddRef() { m_ref.fetch_add(1); }
int CHostService::SetParam(const char*, const char*) { return 0; }

std::string CHostService::NormalizeName(const std::string& name) {
  std::string out = (!name.empty() && name.front() == '/') ? name : "/" + name;
  // At most one slash is trimmed, so "/a//" becomes "/a/". The empty name first becomes "/" and
  // then "" again.
  if (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

void CHostService::SplitFuncName(const std::string& text, std::string* module, std::string* function) {
  std::string mod = "datacenters";
  std::string rest = (!text.empty() && text.front() == '/') ? text.substr(1) : text;
  std::vector<std::string> parts = SplitParts(rest, '/');
  std::string fn;
  // The last two parts decide and earlier ones are ignored: "/dc/bar?x=1" loses its leading slash,
  // splits into "dc" and "bar", and yields module "dc" with function "bar". Either output pointer
  // may be null when the caller wants just the other.
  if (parts.size() >= 2) {
    fn = parts.back();
    mod = parts[parts.size() - 2];
  } else {
    fn = rest;
  }
  if (module) *module = std::move(mod);
  if (function) *function = std::move(fn);
}

std::string CHostService::GetModuleName(const std::string& text) {
  std::string module;
  SplitFuncName(text, &module, nullptr);
  return module;
}

// The caller holds the lock and has already added the registry's reference to a counted target.
// That order matters when the same object is registered again: its count goes up before the old
// reference is given back, so it cannot drop to zero in between.
void CHostService::PutLocked(const std::string& key, const RegistrationEntry& entry, std::vector<IObject*>* released) {
  // try_emplace leaves an existing entry untouched, which is what allows the old target to be
  // collected before it is overwritten.
  auto [it, inserted] = m_registry.try_emplace(key, entry);
  if (!inserted) {
    if (IsCounted(it->second.kind) && it->second.target) released->push_back(static_cast<IObject*>(it->second.target));
    it->second = entry;
  }
  Touch();
}

const RegistrationEntry* CHostService::FindExactLocked(const std::string& name) const {
  std::string key = name;
  // Aliases match the text exactly as given, before any normalising, and win over a registry key
  // of the same name. The result is not looked up as an alias again, so a chain or a cycle of
  // aliases cannot loop.
  if (auto a = m_aliases.find(key); a != m_aliases.end()) key = a->second;
  if (auto it = m_registry.find(key); it != m_registry.end()) return &it->second;
  if (auto it = m_registry.find(NormalizeName(key)); it != m_registry.end()) return &it->second;
  return nullptr;
}

std::optional<RegistrationEntry> CHostService::FindRegistration(const char* name, bool addRef) {
  if (!name || !*name) return std::nullopt;
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  const RegistrationEntry* e = FindExactLocked(name);
  // Fallback to the module that owns the name. "/dc/bar" without an entry of its own is served by
  // the entry "dc"; plain "bar" becomes "/bar", has a single part, and is served by "datacenters".
  if (!e) {
    std::string key = name;
    if (auto a = m_aliases.find(key); a != m_aliases.end()) key = a->second;
    auto it = m_registry.find(GetModuleName(NormalizeName(key)));
    if (it == m_registry.end()) return std::nullopt;
    e = &it->second;
  }
  // The reference is added while the lock is still held; otherwise another thread could replace
  // the entry and release the object between the look-up and the AddRef.
  if (addRef && IsCounted(e->kind) && e->target) static_cast<IObject*>(e->target)->AddRef();
  return *e;
}

const char* CHostService::GetParam(const char* name) {
  if (!name || !*name) return nullptr;
  const std::string text = name;
  if (text.find("@IService") != std::string::npos)
    return reinterpret_cast<const char*>(static_cast<svc::IService*>(this));

  IObject* delegate = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    if (const RegistrationEntry* e = FindExactLocked(text)) {
      switch (e->kind) {
        case ProcessKind_Object:
        case ProcessKind_Module:
        case ProcessKind_Handle:
          return static_cast<const char*>(e->target);
        default:
          return nullptr;  // never hand out a function address as an object
      }
    }
    // Delegation applies to names starting with "@" that have no entry. For "@X" the owner is
    // sought as "X", yet it is asked with the whole name, "@" included.
    if (text.front() != '@') return nullptr;
    const RegistrationEntry* owner = FindExactLocked(text.substr(1));
    if (!owner || owner->kind != ProcessKind_Object) return nullptr;
    delegate = owner->Object();
    delegate->AddRef();  // kept alive while it answers outside the lock
  }
  const char* answer = nullptr;
  // The object answers without this function's lock, so a slow answer does not hold up other
  // threads. When an exception is swallowed here the answer stays null, and the reference added
  // above is still given back.
  try {
    answer = delegate->GetParam(name);
  } catch (...) {
    qmx::RethrowForcedUnwind();
    QLOG_ERROR_("GetParam: {} failed in the object it was delegated to", text);
  }
  delegate->Release();
  return answer;
}

svc::ILog* CHostService::LogOpen(void*, char*, size_t, const char* fileName) {
  // The host pointer is copied under the lock and the factory is called after it is let go, as
  // IHostRuntime promises for factories. The host must therefore outlive calls already under way
  // when SetHostRuntime disconnects it.
  IHostRuntime* host;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    host = m_host;
  }
  return host ? host->LogOpen(fileName ? fileName : "") : nullptr;
}

svc::ISharedMemory* CHostService::SharedMemoryCreate(void*, char*, size_t, size_t size) {
  IHostRuntime* host;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    host = m_host;
  }
  return host ? host->SharedMemoryCreate(size) : nullptr;
}

svc::ISharedMemory* CHostService::SharedMemoryOpen(void* ctx, char* err, size_t len, const char*, size_t size) {
  return SharedMemoryCreate(ctx, err, len, size);
}

int CHostService::RegisterObject(void*, char* err, size_t len, const char* name, IObject* object) {
  if (!name || !object) {
    svc::CopyErrorText(err, len, kInvalidParameters);
    return -1;
  }
  QLOG_INFO_("RegisterObject: Name:{},Obj={}", name, static_cast<const void*>(object));
  DeferredRelease released;
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  object->AddRef();
  // The entry goes in before the object is questioned, and it stays in whatever is returned. A
  // result of 0 means that the object was also added as a module; an object that answers null to
  // "@IModule" is registered all the same and gives -1.
  PutLocked(name, RegistrationEntry{ProcessKind_Object, object, nullptr}, &released.objects);
  const char* module = nullptr;
  try {
    module = object->GetParam("@IModule");
  } catch (...) {
    module = nullptr;
  }
  if (!module) return -1;
  bool added = false;
  // AddModule runs under the lock and may call back into RegisterModuleFace on this thread, which
  // works because the mutex is recursive.
  if (m_host) {
    try {
      added = m_host->AddModule(name, const_cast<char*>(module));
    } catch (...) {
      qmx::RethrowForcedUnwind();
      QLOG_ERROR_("RegisterObject: adding module {} failed", name);
    }
  }
  return added ? 0 : -1;
}

int CHostService::RegisterProcess(void*, char* err, size_t len, const char* alias, const char* name) {
  if (!alias || !name) {
    svc::CopyErrorText(err, len, kInvalidAlias);
    return -1;
  }
  QLOG_INFO_("RegisterProcess: Alias:{},Name={}", alias, name);
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  // The target must exist already and is compared without normalising: a function registered as
  // "dc/bar" is stored as "/dc/bar", and only that spelling is found here. Otherwise the result is
  // -2 and no alias is made.
  if (m_registry.find(name) == m_registry.end()) {
    svc::CopyErrorText(err, len, kOriginalNotFound);
    return -2;
  }
  m_aliases[alias] = name;
  Touch();
  return 0;
}

int CHostService::RegisterProcess(void*, char* err, size_t len, const char* name, int flag, SyncProcessFn fn,
                                  void* param) {
  if (!name || !fn) {
    svc::CopyErrorText(err, len, kInvalidSync);
    return -1;
  }
  QLOG_INFO_("RegisterProcess: Name:{},Flag={},pFn={},param={}", name, flag, reinterpret_cast<const void*>(fn), param);
  DeferredRelease released;
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  // The overload chosen by the type of fn fixes the kind, and SyncFn or AsyncFn checks that kind
  // before casting the address back.
  PutLocked(NormalizeName(name), RegistrationEntry{ProcessKind_Sync, reinterpret_cast<void*>(fn), param},
            &released.objects);
  return 0;
}

int CHostService::RegisterProcess(void*, char* err, size_t len, const char* name, int flag, AsyncProcessFn fn,
                                  void* param) {
  if (!name || !fn) {
    svc::CopyErrorText(err, len, kInvalidAsync);
    return -1;
  }
  QLOG_INFO_("RegisterProcess: Name:{},Flag={},pFn={},param={}", name, flag, reinterpret_cast<const void*>(fn), param);
  DeferredRelease released;
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  PutLocked(NormalizeName(name), RegistrationEntry{ProcessKind_Async, reinterpret_cast<void*>(fn), param},
            &released.objects);
  return 0;
}

int CHostService::RegisterHandle(void*, char* err, size_t len, const char* name, void* handle) {
  if (!name || !handle) {
    svc::CopyErrorText(err, len, kInvalidParameters);
    return -1;
  }
  DeferredRelease released;
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  // No reference is taken, so the owner of the handle must keep it valid for as long as the entry
  // can be looked up.
  PutLocked(name, RegistrationEntry{ProcessKind_Handle, handle, nullptr}, &released.objects);
  return 0;
}

int CHostService::RegisterModuleFace(const std::string& name, IRPC* face) {
  if (name.empty() || !face) return -1;
  DeferredRelease released;
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  face->AddRef();
  // The face is converted to IObject* before it becomes a void*, because PutLocked, Clear and
  // FindRegistration cast it back to exactly that type.
  PutLocked(name, RegistrationEntry{ProcessKind_Module, static_cast<IObject*>(face), nullptr}, &released.objects);
  return 0;
}

IObject* CHostService::QueryObject(char* err, size_t len, const char* path) {
  const std::string text = path ? path : "";
  if (strcasecmp(text.c_str(), "/sys/service") == 0) {
    AddRef();
    return this;
  }
  IObject* found = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    // System paths ignore letter case and never reach the registry, so an object registered as
    // "/sys/timer" is not found here. Other paths are compared with their case. QuerySystemObject
    // has already added the caller's reference, whereas the registry branch adds its own.
    if (strcasecmp(text.c_str(), "/sys/timer") == 0 || strcasecmp(text.c_str(), "/sys/rpc") == 0) {
      if (m_host) {
        std::string lower = text;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        found = m_host->QuerySystemObject(lower);
      }
    } else if (!text.empty()) {
      const RegistrationEntry* e = FindExactLocked(text);
      if (e && e->kind == ProcessKind_Object) {
        found = e->Object();
        found->AddRef();
      }
    }
  }
  if (found) return found;
  svc::FormatErrorText(err, len, "null object %s", text.c_str());
  QLOG_ERROR_("null object {}", text);
  return nullptr;
}

void CHostService::SetModule(const std::string& name, IObject* module) {
  if (module) module->AddRef();
  IObject* old = nullptr;
  {
    std::lock_guard<std::recursive_mutex> lock(m_mu);
    // operator[] creates a null slot for a new name, and a null module erases it again. The map
    // thus holds no null pointers, which GetModule relies on when it calls AddRef unchecked. slot
    // must not be used after the erase.
    IObject*& slot = m_modules[name];
    old = slot;
    slot = module;
    if (!module) m_modules.erase(name);
    Touch();
  }
  if (old) old->Release();
}

IObject* CHostService::GetModule(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  auto it = m_modules.find(name);
  if (it == m_modules.end()) return nullptr;
  it->second->AddRef();
  return it->second;
}

std::vector<std::string> CHostService::ModuleNames() {
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  std::vector<std::string> names;
  for (const auto& [name, module] : m_modules) names.push_back(name);
  return names;
}

void CHostService::SetModuleReady(const std::string& name, bool ready) {
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  m_ready[name] = ready;
  Touch();
}

bool CHostService::IsModuleReady(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  auto it = m_ready.find(name);
  return it == m_ready.end() || it->second;
}

void CHostService::Clear() {
  DeferredRelease released;
  std::lock_guard<std::recursive_mutex> lock(m_mu);
  // References are collected first and released after the maps are empty, so an object that calls
  // back into the registry while it is being destroyed finds no stale entries. The host connection
  // is kept.
  for (auto& [name, entry] : m_registry)
    if (IsCounted(entry.kind) && entry.target) released.objects.push_back(static_cast<IObject*>(entry.target));
  for (auto& [name, module] : m_modules)
    if (module) released.objects.push_back(module);
  m_registry.clear();
  m_aliases.clear();
  m_modules.clear();
  m_ready.clear();
  Touch();
}
