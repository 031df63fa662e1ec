// Extension modules: loading from "serviceMoudles", registration and the start sequence.
#include <algorithm>
#include <filesystem>

#include "CrashReport.h"
#include "InstallDirs.h"
#include "ServiceMag.h"
#include "helper/helper.h"
#include "log/LogSpd.h"

namespace {

// Parameter files larger than this are not read.
constexpr size_t kMaxParamsFileSize = 1u << 20;
constexpr int kEntryErrLen = 1024;
// Room for a module's start-up reason: it names files by their full path, which outgrew 256 bytes in
// a deep installation and lost the file's name.
constexpr int kStartErrLen = 4096;

// True when `path` (an existing file) resolves to a place inside `dir`, links followed.
bool ResolvesInside(const std::string& path, const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = fs::canonical(path, ec);
  if (ec) return true;  // missing: nothing is read from it anyway
  const fs::path root = fs::canonical(dir, ec);
  if (ec) return false;
  auto r = root.begin();
  auto f = file.begin();
  for (; r != root.end(); ++r, ++f)
    if (f == file.end() || *r != *f) return false;
  return true;
}

// The words naming the parameters file a module was given (none for "params" of the configuration).
std::string ParamsFileWords(const std::string& paramsFile) {
  return paramsFile.empty() ? std::string() : " (参数文件 " + paramsFile + ")";
}

}  // namespace

int ServiceMag::LoadExtMoudle(const std::string& list, const std::map<std::string, std::string>& env, bool preInit) {
  QLOG_INFO_("开始解析拓展模块配置 : {},PreInit={}", m_home, preInit);
  std::vector<HostModuleEntry> entries;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_hasConfig || !m_config.hasModules) return -1;
    entries = m_config.modules;
  }
  QLOG_INFO_("开始解析拓展模块配置 : {},PreInit={}", m_home, preInit);
  for (const HostModuleEntry& entry : entries) {
    try {
      LoadOneModule(entry, list, env, preInit);
    } catch (...) {
      QLOG_ERROR_("拓展模块:加载失败 {} ,{}", entry.name, "unexpected failure");
      ModuleFailed(entry.name, "unexpected failure while loading");
    }
  }
  RunOnEngineThread([this, preInit]() {
    QLOG_INFO_("开始启动模块");
    StartModules(preInit);
  });
  crash::InstallCrashHandler();
  return 0;
}

void ServiceMag::LoadOneModule(const HostModuleEntry& entry, const std::string& list,
                               const std::map<std::string, std::string>& env, bool preInit) {
  if (!entry.usable || entry.preInit != preInit) return;
  if (IObject* existing = m_service.GetModule(entry.name)) {
    existing->Release();
    QLOG_ERROR_("拓展模块 : {} 已经加载", entry.name);
    return;
  }
  if (!ModuleListAdmits(list, entry.name)) {
    QLOG_ERROR_("当前模块不在加载列表，跳过加载: {}  {}", list, entry.name);
    return;
  }
  if (entry.name.empty() || entry.moudle.empty() || entry.name.find("##") != std::string::npos) return;
  // The library must be a file of the modules directory itself.
  if (!IsPlainFileName(entry.moudle)) {
    QLOG_ERROR_("拓展模块:加载失败 {} ,{}", entry.name, "\"moudle\" must be a file name of the modules directory");
    ModuleFailed(entry.name, "\"moudle\" must be a file name of the modules directory");
    return;
  }
  std::string params = entry.params;
  std::string paramsFile;  // the file "params" came from, named in a failure to create the module
  QLOG_INFO_("开始装载拓展模块 : {} ,{},PreInit={}", entry.name, entry.moudle, entry.preInit);

  const std::string fullPath = m_home + "/moudles/" + entry.moudle;
  std::string dir = m_home + "/moudles";
  ReplaceAll(dir, "//", "/");
  auto lib = std::make_shared<DynamicLibrary>();
  if (!lib->Load(ModuleBaseName(entry.moudle), dir, IsPydModule(entry.moudle))) {
    QLOG_ERROR_("拓展模块:加载失败 {} ,{}", fullPath, lib->ErrorText());
    ModuleFailed(entry.name, "library " + fullPath + " not loaded: " + lib->ErrorText());
    return;
  }
  // Objects the module hands out may outlive its library's place in the host.
  lib->KeepMappedAfterFree();

  if (!entry.paramsPath.empty()) {
    if (!IsContainedRelativePath(entry.paramsPath)) {
      QLOG_ERROR_("module {}: \"paramsPath\" {} is not a relative path inside the modules directory; not read",
                  entry.name, entry.paramsPath);
    } else {
      std::string path = m_home + "/moudles/" + entry.paramsPath;
      ReplaceAll(path, "//", "/");
      std::string text;
      if (!ResolvesInside(path, dir)) {
        QLOG_ERROR_("module {}: \"paramsPath\" {} leads outside the modules directory; not read", entry.name,
                    entry.paramsPath);
      } else if (std::error_code ec; std::filesystem::exists(path, ec)) {
        // A missing file leaves the module its "params"; one that is there is read whole or the
        // module is not created (its settings would be dropped without a word).
        std::string why;
        if (!ReadTextFile(path, kMaxParamsFileSize, &text, &why)) {
          why = "parameters file not read: " + why;
        } else if (const size_t nul = text.find('\0'); nul != std::string::npos) {
          // A NUL would end the text early for a module that takes it as a C string.
          why = "parameters file " + path + " holds a NUL byte (byte " + std::to_string(nul) + ")";
        }
        if (!why.empty()) {
          QLOG_ERROR_("拓展模块:加载失败 {} ,{}", entry.name, why);
          ModuleFailed(entry.name, why);
          lib->Free();
          return;
        }
        if (!text.empty()) {
          params = std::move(text);
          paramsFile = path;
        }
      }
    }
  }

  const std::string base = ModuleBaseName(entry.moudle);
  IModule* module = nullptr;
  if (entry.svcModule) {
    auto fn = reinterpret_cast<SvcModuleFn>(lib->GetSymbol(kSvcModuleEntry));
    if (!fn) {
      QLOG_ERROR_("拓展模块:入口函数 {}查找失败{},{}", kSvcModuleEntry, m_home, lib->ErrorText());
      ModuleFailed(entry.name, std::string("entry point ") + kSvcModuleEntry + " not found in " + fullPath);
      lib->Free();
      return;
    }
    const InstallDirs& dirs = GetInstallDirs();
    const std::string text =
        ReplaceModulePlaceholders(params, dirs[InstallDirs::kTemporary], dirs[InstallDirs::kInstall], env);
    char err[kEntryErrLen] = {};
    const int rc = fn(this, err, kEntryErrLen, text.c_str(), text.size());
    err[kEntryErrLen - 1] = '\0';
    if (rc != 0) {
      QLOG_ERROR_("模块 {} 创建失败{}", base, err);
      ModuleFailed(entry.name, "模块 " + base + " 创建失败" + ParamsFileWords(paramsFile) +
                                   (err[0] ? std::string(": ") + err : std::string()));
    }
  } else {
    const char* entryName = base == "qmxAuxd" ? kCreateAuxdModuleEntry : kCreateQmxModuleEntry;
    auto factory = reinterpret_cast<CreateModuleFn>(lib->GetSymbol(entryName));
    if (!factory) {
      QLOG_ERROR_("拓展模块:入口函数 CreateQmxModule查找失败{},{}", m_home, lib->ErrorText());
      ModuleFailed(entry.name, std::string("entry point ") + entryName + " not found in " + fullPath);
      lib->Free();
      return;
    }
    QLOG_INFO_("开始 CreateQmxModule : {} ,{}", entry.name, entry.moudle);
    int code = 0;
    char err[kEntryErrLen] = {};
    IRPC* client = preInit ? nullptr : ClientRef();
    module = factory(&code, err, kEntryErrLen, params.c_str(), client);
    if (client) client->Release();
    if (!module) {
      err[kEntryErrLen - 1] = '\0';
      QLOG_ERROR_("拓展模块:创建模块实例失败 {} ({}: {})", m_home, entry.name, err);
      ModuleFailed(entry.name, "module not created" + ParamsFileWords(paramsFile) + ": " + err);
      lib->Free();
      return;
    }
    QLOG_INFO_("CreateQmxModule 完成 : {} ,{}", entry.name, entry.moudle);
    module->SetParam("@HomePath", GetInstallDirs()[InstallDirs::kInstall].c_str());
    AddMoudle(entry.name, module);
  }

  QLOG_INFO_("模块加载完成 : {} ,{}", entry.name, entry.moudle);
  SmartPtr<IObject> keep(module);  // the assign step holds the module until it has run
  const std::string name = entry.name;
  RunOnEngineThread([this, name, lib, keep]() {
    QLOG_INFO_("模块 {} 赋值", name);
    std::shared_ptr<DynamicLibrary> old;
    std::lock_guard<std::mutex> lock(m_mu);
    auto& slot = m_moduleLibs[name];
    old = std::move(slot);
    slot = lib;
  });
  if (module) module->Release();  // the module map holds its own reference
}

void ServiceMag::AddMoudle(const std::string& name, IModule* module) {
  std::lock_guard<std::recursive_mutex> lock(m_service.Mutex());
  QLOG_INFO_("开始添加模块 : {} ,{}", name, static_cast<const void*>(module));
  if (!module) return;
  const char* face = nullptr;
  try {
    face = module->GetParam("@IRPC");
  } catch (...) {
    face = nullptr;
  }
  if (face) m_service.RegisterModuleFace(name, reinterpret_cast<IRPC*>(const_cast<char*>(face)));
  m_service.SetModule(name, module);
  m_service.SetModuleReady(name, false);
}

void ServiceMag::StartModules(bool preInit) {
  StartCallback callback;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    callback = m_startCallback;
  }
  char err[kStartErrLen] = {};
  std::lock_guard<std::recursive_mutex> lock(m_service.Mutex());

  // Each pass takes the modules that are not ready at its beginning, in byte-wise order of their
  // names; each keeps a reference while the pass uses it.
  auto notReady = [this]() {
    std::vector<std::pair<std::string, SmartPtr<IObject>>> out;
    for (const std::string& name : m_service.ModuleNames()) {
      if (m_service.IsModuleReady(name)) continue;
      if (auto obj = SmartPtr<IObject>::Adopt(m_service.GetModule(name))) out.emplace_back(name, std::move(obj));
    }
    return out;
  };
  auto call = [](const std::string& name, const char* what, auto&& fn) {
    try {
      return fn();
    } catch (...) {
      QLOG_ERROR_("module {} failed in {}", name, what);
      return -1;
    }
  };

  for (auto& [name, obj] : notReady()) {
    auto* module = static_cast<IModule*>(obj.get());
    QLOG_INFO_("开始初始化模块 : {} ", name);
    if (call(name, "Init", [&] { return module->Init(this, err, kStartErrLen); }) != 0) {
      err[kStartErrLen - 1] = '\0';
      QLOG_ERROR_("拓展模块:初始化失败 {}  {}", name, err);
      ModuleFailed(name, std::string("Init failed: ") + err);
    } else {
      QLOG_INFO_("开始初始化模块完成 : {}", name);
    }
  }
  if (callback) {
    try {
      callback(StartProType_ModulesInitialised, this);
    } catch (...) {
      QLOG_ERROR_("the start callback failed");
    }
  }
  for (auto& [name, obj] : notReady()) {
    auto* module = static_cast<IModule*>(obj.get());
    QLOG_INFO_("开始启动模块 : {}", name);
    std::fill(std::begin(err), std::end(err), '\0');
    if (call(name, "Start", [&] { return module->Start(this, err, kStartErrLen); }) != 0) {
      err[kStartErrLen - 1] = '\0';
      QLOG_ERROR_("启动模块失败 {} {}", name, err);
      ModuleFailed(name, std::string("启动模块失败: ") + err);
    }
  }
  for (auto& [name, obj] : notReady()) {
    auto* module = static_cast<IModule*>(obj.get());
    QLOG_INFO_("开始AttachProcess模块 : {}", name);
    std::fill(std::begin(err), std::end(err), '\0');
    if (call(name, "AttachProcess", [&] { return module->AttachProcess(this, err, kStartErrLen); }) != 0) {
      err[kStartErrLen - 1] = '\0';
      QLOG_ERROR_("AttachProcess模块失败 {} {}", name, err);
    }
    m_service.SetModuleReady(name, true);
  }
  if (!preInit) m_modulesStarted = true;
}
