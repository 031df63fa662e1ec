// The engine's log set-up, error relay and crash reports.
#include <cstring>
#include <iostream>
#include <string>
#include <utility>

#include "CrashReport.h"
#include "InstallDirs.h"
#include "helper/helper.h"
#include "platform/codepage.h"
#include "strategy_engine/log_notify_sink.h"
#include "strategy_engine/strategy_calls.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "utils/env_setup.h"

namespace {

constexpr uint64_t kLogFileBytes = 10485760;
constexpr uint64_t kLogFiles = 10;

}  // namespace

const std::string& CStrategyEngine::RunId() {
  if (runId_.empty()) {
    const std::string& id = backtestParams_.backtest_id();
    if (!id.empty() && IsSafeDirName(id)) {
      runId_ = id;
    } else {
      if (!id.empty()) QLOG_WARN_("backtest_id cannot name a log directory; a generated run id is used instead");
      runId_ = GenerateUUID();
    }
  }
  return runId_;
}

void CStrategyEngine::SetupLogs() {
  const InstallDirs& dirs = GetInstallDirs();
  const int subDir = backtestParams_.log_add_sub_dir();
  const RunLogPaths paths = ComputeRunLogPaths(backtestParams_.log_path(), dirs[InstallDirs::kStrategyLog],
                                               dirs[InstallDirs::kProject], subDir,
                                               subDir != 0 ? RunId() : std::string());
  LogSpd& logger = LogSpd::GetInstance();
  logger.SetExtraSink(errorSink_);
  logger.Init(backtestParams_.log_level(), paths.systemFile.c_str(), false, kLogFileBytes, kLogFiles);
  if (paths.initUserLog) userLog_.Init(backtestParams_.log_level(), paths.userFile.c_str(), false, kLogFileBytes, kLogFiles);
}

std::string CStrategyEngine::HostLogDir() {
  std::string dir = GetInstallDirs()[InstallDirs::kStrategyLog];
  if (backtestParams_.log_add_sub_dir() == 1) dir += "/" + RunId();
  return dir;
}

bool CStrategyEngine::OnErrorText(int code, const std::string& text) {
  if (!strategyInitialised_.load() || CLogNotifySink::RelayRunning()) return false;
  std::shared_ptr<CQRTContextImpl> ctx = errorSink_->Context();
  if (!ctx) return false;
  IStrategy* strategy = ctx->GetCurStrategy();
  if (!strategy) return false;
  // Converted first, then cut at a character boundary, so OnError always receives UTF-8.
  std::string utf8 = plat::SystemToUtf8(text);
  utf8.resize(std::strlen(utf8.c_str()));
  utf8 = plat::Utf8Truncate(utf8, kMaxErrorTextBytes);
  CLogNotifySink::RelayGuard guard;
  CallStrategy("OnError", [&] { strategy->OnError(ctx.get(), code, utf8.c_str()); });
  return true;
}

bool CStrategyEngine::PostErrorText(int code, std::string text) {
  // A thread that logs error lines without pause would keep the engine thread relaying them, the
  // clock held within one second: the lines over the bound of an engine second are counted only.
  {
    std::lock_guard<std::mutex> lock(relayMu_);
    if (relayReported_) return false;  // the run's count was said: the run's relay is over
    const int second = Now();
    if (second != relaySecond_) {
      relaySecond_ = second;
      relayedInSecond_ = 0;
    }
    if (relayedInSecond_ >= kMaxRelayedErrorLinesPerSecond) {
      ++unrelayedErrorLines_;
      return true;
    }
    ++relayedInSecond_;
    ++relaysPending_;
  }
  // Due 100 ms after the beginning of the current engine second, counted from the timer
  // manager's base time; the manager moves it past its current time when that lies later, so a
  // relay is never refused for being late. A relay that does not reach OnError (its timer dropped
  // by a Stop, or the strategy's callbacks over when it runs) stays counted as not relayed.
  const int64_t baseMs = timers_.BaseTime() / cron_timer::kTicksPerMilli;
  const int64_t delayMs = static_cast<int64_t>(Now()) * 1000 + 100 - baseMs;
  if (!timers_.AddDetachedDeferredTimer(delayMs, 1, [this, code, text = std::move(text)] {
        const bool relayed = OnErrorText(code, text);
        std::lock_guard<std::mutex> lock(relayMu_);
        if (relayed && !relayReported_) --relaysPending_;
      })) {
    QLOG_WARN_("error text not relayed to the strategy: the engine has stopped");
    return false;
  }
  return true;
}

void CStrategyEngine::ReportUnrelayedErrorLines() {
  uint64_t lines = 0;
  {
    std::lock_guard<std::mutex> lock(relayMu_);
    // Every line of the run that did not reach OnError: over the bound, or still waiting for its
    // relay when the run stopped (its timer dropped). Lines later than this are not the run's.
    lines = std::exchange(unrelayedErrorLines_, 0) + std::exchange(relaysPending_, 0);
    relayReported_ = true;
  }
  if (lines == 0) return;
  const std::string text = "警告: " + std::to_string(lines) + " 条其他线程的错误日志未转交 OnError (" +
                           std::to_string(lines) + " error lines from other threads not relayed to OnError: more than " +
                           std::to_string(kMaxRelayedErrorLinesPerSecond) +
                           " in one second of engine time, or still waiting for their turn when the run stopped)";
  QLOG_WARN_("{}", text);
  std::cerr << text << std::endl;
}

void InstallCrashReportHandler() {
  // Reports go under "BugReport" of the installation's temporary directory, set by InitEngine.
  if (!crash::InstallCrashHandler()) QLOG_WARN_("crash report handler not installed");
}
