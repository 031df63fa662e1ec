// The run's two texts: read into the engine's messages and the run keys, and checked before the
// start-up touches anything (what a refusal prints is sdk/src/README.md's "Refused start-ups").
// On the thread that calls Run.
#include <iostream>
#include <string>
#include <vector>

#include "helper/helper.h"
#include "log/LogSpd.h"
#include "proto_json.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/run_record.h"
#include "strategy_engine/strategy_engine.h"

namespace {

constexpr char kTimeForm[] = "YYYY-MM-DD HH:MM:SS";

// A refusal that names a key of the backtest text which the text misspelt: the key given is
// named beside it ("inital_cash" given: did you mean initial_cash?).
std::string WithNearKeys(std::string problem, const std::string& json, const google::protobuf::Message& message) {
  for (const qmxproto::UnknownKey& k : qmxproto::UnknownKeys(json, message, qmxproto::RunKeyNames())) {
    if (k.nearest.empty() || problem.find(k.nearest) == std::string::npos) continue;
    problem += " (\"" + k.key + "\" given: did you mean " + k.nearest + "?)";
  }
  return problem;
}

}  // namespace

bool CStrategyEngine::LoadRunTexts(IStrategy* strategy) {
  const qmxproto::RunKeys keys = qmxproto::ReadRunKeys(backtestJson_);
  env_ = keys.env;
  runMethod_ = keys.run_method;
  frequency_ = keys.frequency;
  // Each start reads its own texts: nothing of an earlier start's keys stays (a resume's
  // "write_type" would make the next start a resume).
  exParams_.erase("write_type");
  exParams_.erase("speed_mode");
  speedMode_ = false;
  if (keys.has_write_type) exParams_["write_type"] = keys.write_type;
  if (keys.has_speed_mode) {
    speedMode_ = keys.speed_mode;
    exParams_["speed_mode"] = keys.speed_mode ? "1" : "0";
  }
  exParams_["market_ids"] = keys.market_ids;

  // The texts may carry secrets (export_password): only the parser's error and position (and the
  // refused value of a number or true/false field) are printed, never a text field's value.
  StrategyInfo info;
  const qmxproto::JsonStatus infoStatus = qmxproto::JsonToMessage(strategyJson_, &info);
  if (!infoStatus) {
    RefuseTexts("strategyInfo 解析失败：" + infoStatus.error);
    return false;
  }
  BacktestParams params;
  const qmxproto::JsonStatus status = qmxproto::JsonToMessage(backtestJson_, &params);
  if (!status) {
    RefuseTexts("backtestParam 解析失败：" + status.error);
    return false;
  }
  if (strategy && params.strategy_mode() == vrk::stragegy::MODE_BACKTEST) {
    // A backtest needs both ends: a start of 0 would lay out every day since the calendar began,
    // an end of 0 would stop the run at once and report it finished.
    const int64_t start = DateTimeToTime(params.start_time());
    const int64_t end = DateTimeToTime(params.end_time());
    std::string problem;
    if (start <= 0) {
      problem = std::string("start_time 缺失或格式有误, 应为 \"") + kTimeForm +
                "\" (例如 \"2024-01-02 09:30:00\")";
    } else if (end <= 0) {
      problem = std::string("end_time 缺失或格式有误, 应为 \"") + kTimeForm +
                "\" (例如 \"2024-06-28 15:00:00\")";
    } else if (end < start) {
      problem = std::string("end_time 早于 start_time (格式 \"") + kTimeForm + "\")";
    } else if (end == start) {
      problem = "回测区间 [" + params.start_time() + ", " + params.end_time() +
                "] 为空: start_time 与 end_time 相同";
    }
    if (!problem.empty()) {
      RefuseTexts("backtestParam 解析失败：" + WithNearKeys(problem, backtestJson_, params));
      return false;
    }
  }
  const std::string refusal = CheckRunTexts(strategy, keys, params, info);
  if (!refusal.empty()) {
    FailRun(-1, "CStrategyEngine::Run 启动失败: " + WithNearKeys(refusal, backtestJson_, params));
    return false;
  }
  runcheck::AddTextWarnings(&startWarnings_, infoStatus.warnings, status.warnings, keys.warnings);
  strategyInfo_.CopyFrom(info);
  backtestParams_.CopyFrom(params);
  results_.SetRecord(MakeRunRecord(backtestParams_, keys));
  return true;
}

std::string CStrategyEngine::CheckRunTexts(IStrategy* strategy, const qmxproto::RunKeys& keys,
                                           BacktestParams& params, StrategyInfo& info) {
  startWarnings_.clear();
  if (!keys.problem.empty()) return keys.problem;
  const int mode = params.strategy_mode();
  const std::string modes = "(MODE_UNDEF 0, MODE_SIMULA 1, MODE_REAL 2, MODE_BACKTEST 3)";
  if (!vrk::stragegy::StrategyMode_IsValid(mode))
    return "strategy_mode 不在可选值内: " + std::to_string(mode) + " " + modes;
  // Unknown enumeration values: the conversion keeps 0 for a name and the number itself for a
  // number; both read as the enumeration's 0, with a warning.
  auto unknown = [this](const std::string& json,
                        google::protobuf::Message& message) -> std::string {
    for (const qmxproto::UnknownEnumValue& u : qmxproto::UnknownEnumValues(json, message)) {
      if (u.field == "strategy_mode")
        return "strategy_mode \"" + u.value + "\" 不在可选值内 " +
               "(MODE_UNDEF 0, MODE_SIMULA 1, MODE_REAL 2, MODE_BACKTEST 3)";
      startWarnings_.push_back(u.field + " \"" + u.value + "\" 未知, 改用 " + u.fallback);
      const auto* field = message.GetDescriptor()->FindFieldByName(u.field);
      if (field) message.GetReflection()->SetEnumValue(&message, field, 0);
    }
    return std::string();
  };
  std::string refusal = unknown(backtestJson_, params);
  if (refusal.empty()) refusal = unknown(strategyJson_, info);
  // Keys the conversion skips: kept (callers may pass keys of their own) with a warning each,
  // naming the known key a misspelt one was meant to be.
  auto skipped = [this](const char* text, const std::string& json,
                        const google::protobuf::Message& message,
                        const std::vector<std::string>& alsoKnown) {
    for (const qmxproto::UnknownKey& k : qmxproto::UnknownKeys(json, message, alsoKnown))
      startWarnings_.push_back(
          std::string(text) + " 的键 \"" + k.key + "\" 未知, 已忽略" +
          (k.nearest.empty() ? std::string() : " (did you mean " + k.nearest + "?)"));
  };
  skipped("backtestParam", backtestJson_, params, qmxproto::RunKeyNames());
  skipped("strategyInfo", strategyJson_, info, {});
  if (refusal.empty())
    refusal = runcheck::CheckInstallBase(params.install_path(), params.run_path(),
                                         !strategy && mode == 0);
  if (!refusal.empty()) return refusal;
  if (strategy && mode == vrk::stragegy::MODE_BACKTEST) {
    refusal = runcheck::CheckInitialCash(params.initial_cash(), runcheck::InitialCashText(backtestJson_));
    if (!refusal.empty()) return refusal;
  }
  const std::string frequencyWarning = runcheck::FrequencyWarning(keys.frequency);
  if (!frequencyWarning.empty()) startWarnings_.push_back(frequencyWarning);
  std::string marketWarning;
  exParams_["market_ids"] = runcheck::KnownMarketIds(keys.market_ids, &marketWarning);
  if (!marketWarning.empty()) startWarnings_.push_back(marketWarning);
  return std::string();
}
