// The engine's service host: its start with the client library, the start of its modules, the
// data module a run with a strategy needs, its timers and its shutdown. The host's own calls pass
// through host_bridge.h. Engine thread.
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include "InstallDirs.h"
#include "log/LogSpd.h"
#include "strategy_engine/host_bridge.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/strategy_engine.h"

void CStrategyEngine::StartHost(const std::string& logDir, std::shared_ptr<ServiceMag>& host) {
  // A start after Stop (research mode again) gets a fresh engine queue: a stopped one drops
  // whatever is posted to it.
  if (queue_->IsStopped()) queue_ = std::make_shared<TaskQueue>(false, TaskQueue::IdleCallback{}, 0);
  // Module start-up runs at once when the host is driven from the queue's owner.
  queue_->SetOwnerThread(std::this_thread::get_id());
  const InstallDirs& dirs = GetInstallDirs();
  const std::string home = dirs[InstallDirs::kInstall] + "/Python/Lib/site-packages/qmxsdk";
  host = CreateHost(home, queue_, home + "/qmxhost.json");
  host_ = host;
  HostLoadClient(*host, logDir);
}

std::string CStrategyEngine::HostConfigPath() {
  return GetInstallDirs()[InstallDirs::kInstall] + "/Python/Lib/site-packages/qmxsdk/qmxhost.json";
}

std::string CStrategyEngine::StartModules(const std::string& logDir) {
  const int mode = backtestParams_.strategy_mode();
  const std::string configPath = HostConfigPath();
  HostRegisterHandle(*host_.get(), "@IMrHandle", MarketRuleHolder().handle);
  HostSetStartCallback(*host_.get(), [this](int kind, ServiceMag* host) { OnModuleStart(kind, host); });
  const bool live = mode == vrk::stragegy::MODE_SIMULA || mode == vrk::stragegy::MODE_REAL;
  const auto marketIds = exParams_.find("market_ids");
  const std::map<std::string, std::string> startParams = {
      {"strategy_type", live ? "1" : "0"},
      {"marketIds", marketIds != exParams_.end() ? marketIds->second : std::string()}};
  HostInit(*host_.get(), configPath, logDir, startParams);
  RegisterQuotePushes();
  return startRefusal_;
}

std::string CStrategyEngine::DataModuleRefusal() {
  // Without its configuration the host has no data module, and without the data module every
  // order of a strategy lapses and every data function answers nothing: the start is refused,
  // research mode's too. Only an installation with no host configuration at all (no modules by
  // design) gives research mode the client library and the market rules alone, warned.
  if (!host_) return std::string();
  if (std::string problem = HostConfigProblem(*host_.get()); !problem.empty()) {
    problem = "服务主机配置 qmxhost.json 无法读取: " + problem;
    std::error_code ec;
    if (strategy_ || std::filesystem::exists(HostConfigPath(), ec)) return problem;
    std::cerr << "警告: " << problem << std::endl;
    QLOG_WARN_("{}", problem);
    return std::string();
  }
  if (std::string module = HostModuleProblem(*host_.get(), "datacenter"); !module.empty())
    return "数据模块 datacenter 不可用: " + module;
  return std::string();
}

void CStrategyEngine::RunHostTimers() {
  if (host_) HostRunTimers(*host_.get());
}

IRPC* CStrategyEngine::HostRpcFace() const { return host_ ? HostRpcFaceOf(*host_.get()) : nullptr; }
