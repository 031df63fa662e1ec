// The work of the start-up steps and of their counterparts in the engine's neighbours: the checks
// of the run texts, the engine's side of the result database's checks and of a resume (the
// database, its lock and the run record are RunResultDb's, run_result_db.h), the service host and
// its module start, the market rules, the trading days, the trade bridge and its configuration,
// the daily timetable with its timer bodies (bars, market events, trade begin and end), the crash
// handler. The order of the steps and what each gives back is engine_startup.cpp's. The start-up
// steps run on the thread that calls Run (the engine thread once its queue starts), the timer
// bodies on the engine thread. The trade-time notices and the delivery of trade events are in
// engine_notices.cpp, the quote pushes in engine_quotes.cpp.
#include "strategy_engine/engine_startup.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <type_traits>
#include <vector>

#include "CrashReport.h"
#include "InstallDirs.h"
#include "helper/JsonReader.h"
#include "helper/helper.h"
#include "log/LogSpd.h"
#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"
#include "proto_json.h"
#include "rpc/RPCMessage.h"
#include "strategy/TradeRecords.h"
#include "strategy_engine/host_bridge.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/run_checks.h"
#include "strategy_engine/strategy_context.h"
#include "strategy_engine/strategy_engine.h"
#include "strategy_engine/timetable.h"
#include "strategy_engine/trade_calendar.h"
#include "strategy_engine/test_points.h"
#include "svc/svc_module.h"
#include "trade_api/trade_api_simula.h"

namespace {

constexpr int kMaxTradeDays = 10000;
constexpr size_t kMaxDcConfigSize = 1u << 20;
constexpr char kDcKinds[] = "dk1,dk2,dk3,dk4,dk5,mk1,mk2,mk3,mk4,tk1,tk2,tk3,tk4";

// The trading days the rules give for code in [startDay, endDay] (err cleared first, then the
// rules' answer): those GetTradeDays wrote, by its count or with a negative count those before
// the first zero; never beyond the array.
std::vector<int32_t> TradeDays(IMrHandle* handle, const char* code, int32_t startDay,
                               int32_t endDay, MRERRINF* err) {
  std::memset(err, 0, sizeof(*err));
  std::vector<int32_t> days(kMaxTradeDays, 0);
  const int32_t count = handle->GetTradeDays(err, code, std::strlen(code), startDay, endDay,
                                             days.data(), kMaxTradeDays);
  size_t n = 0;
  if (count >= 0) {
    n = std::min(static_cast<size_t>(count), days.size());
  } else {
    while (n < days.size() && days[n] != 0) ++n;
  }
  days.resize(n);
  return days;
}

}  // namespace

void InstallCrashReportHandler() {
  // Reports go under "BugReport" of the installation's temporary directory, set by InitEngine.
  if (!crash::InstallCrashHandler()) QLOG_WARN_("crash report handler not installed");
}

int MdfLookBack(const std::string& frequency) {
  if (frequency == "day") return 400;
  if (frequency == "min") return 200;
  return 3;
}

bool BuildMdfConfig(const std::string& fileText, const std::string& installDir,
                    const std::map<std::string, std::string>& exParams, int64_t computedBegin,
                    int64_t computedEnd, int64_t startSeconds, std::string* out) {
  rapidjson::Document doc;
  if (!qmxjson::ReadJson(fileText, &doc) || !doc.IsObject()) return false;
  const auto mdfIt = doc.FindMember("mdf");
  if (mdfIt == doc.MemberEnd() || !mdfIt->value.IsObject()) return false;
  const rapidjson::Value& mdf = mdfIt->value;
  auto text = [&mdf](const char* key) {
    const auto it = mdf.FindMember(key);
    return it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                : std::string();
  };
  auto integer = [&mdf](const char* key) -> int64_t {
    const auto it = mdf.FindMember(key);
    return it->value.IsInt64() ? it->value.GetInt64() : 0;
  };
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartObject();
  if (mdf.HasMember("path")) {
    std::string path = text("path");
    if (path.empty()) path = installDir + "/Public/quantdata/hqdata";
    writer.Key("path");
    writer.String(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
  }
  if (mdf.HasMember("market")) {
    const auto ids = exParams.find("market_ids");
    const std::string market = ids != exParams.end() ? ids->second : text("market");
    writer.Key("market");
    writer.String(market.c_str(), static_cast<rapidjson::SizeType>(market.size()));
  }
  if (mdf.HasMember("type")) {
    writer.Key("type");
    writer.String(kDcKinds);
  }
  if (mdf.HasMember("begin")) {
    writer.Key("begin");
    writer.Int64(computedBegin != 0 && startSeconds != 0 ? computedBegin : integer("begin"));
  }
  if (mdf.HasMember("end")) {
    writer.Key("end");
    writer.Int64(computedEnd != 0 ? computedEnd : integer("end"));
  }
  writer.EndObject();
  *out = buffer.GetString();
  return true;
}

RunRecord MakeRunRecord(const google::protobuf::Message& backtest, const qmxproto::RunKeys& keys) {
  using google::protobuf::FieldDescriptor;
  RunRecord record;
  const auto* descriptor = backtest.GetDescriptor();
  const auto* reflection = backtest.GetReflection();
  // Integers as they are, reals in their shortest exact decimal form without an exponent.
  auto number = [](auto value) {
    char text[512];
    if constexpr (std::is_floating_point_v<decltype(value)>) {
      const auto fixed = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
      if (fixed.ec == std::errc()) return std::string(text, fixed.ptr);
    }
    return std::string(text, std::to_chars(text, text + sizeof text, value).ptr);
  };
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated()) continue;  // the backtest message has none
    std::string text;
    // One line a type (kept by hand).
    // clang-format off
    switch (field->cpp_type()) {
      case FieldDescriptor::CPPTYPE_STRING: text = reflection->GetString(backtest, field); break;
      case FieldDescriptor::CPPTYPE_BOOL: text = reflection->GetBool(backtest, field) ? "true" : "false"; break;
      case FieldDescriptor::CPPTYPE_INT32: text = number(reflection->GetInt32(backtest, field)); break;
      case FieldDescriptor::CPPTYPE_INT64: text = number(reflection->GetInt64(backtest, field)); break;
      case FieldDescriptor::CPPTYPE_DOUBLE: text = number(reflection->GetDouble(backtest, field)); break;
      case FieldDescriptor::CPPTYPE_FLOAT: text = number(reflection->GetFloat(backtest, field)); break;
      case FieldDescriptor::CPPTYPE_ENUM: {
        const int value = reflection->GetEnumValue(backtest, field);
        const auto* named = field->enum_type()->FindValueByNumber(value);
        text = named ? named->name() : number(value);
        break;
      }
      default: break;  // the backtest message has no others
    }
    // clang-format on
    record.backtest[field->name()] = text;
  }
  record.runKeys = {{"env", keys.env},
                    {"run_method", keys.run_method},
                    {"frequency", keys.frequency},
                    {"market_ids", keys.market_ids},
                    {"write_type", keys.has_write_type ? keys.write_type : std::string()},
                    {"speed_mode", keys.has_speed_mode ? (keys.speed_mode ? "1" : "0") : ""}};
  return record;
}

RunRecord::Part RecordExParams(const std::map<std::string, std::string>& exParams) {
  RunRecord::Part part(exParams.begin(), exParams.end());
  part.erase("is_on_bar");
  part.erase("write_type");
  return part;
}

std::string CStrategyEngine::PrepareRun() {
  const int mode = backtestParams_.strategy_mode();
  const std::string strategyId = strategyInfo_.strategy_id();
  const std::string backtestId = backtestParams_.backtest_id();
  for (const std::string& warning : startWarnings_) {
    std::cerr << "警告: " << warning << std::endl;
    QLOG_WARN_("{}", warning);
  }
  if (mode != 0) {
    // The ids name a directory and a file of the result tree (an empty backtest id would name a
    // hidden ".db" the orders never reach).
    if (!IsSafeRunId(strategyId))
      return "strategy_id 不合法 (1-64 个字符 A-Z a-z 0-9 _ . -, 且不为 \".\" 或 \"..\"): \"" +
             strategyId + "\"";
    if (!IsSafeRunId(backtestId))
      return "backtest_id 不合法 (1-64 个字符 A-Z a-z 0-9 _ . -, 且不为 \".\" 或 \"..\"): \"" +
             backtestId + "\"";
  }
  startRefusal_.clear();
  results_.Reset();
  startTime_ = DateTimeToTime(backtestParams_.start_time());
  endTime_ = DateTimeToTime(backtestParams_.end_time());
  evaluation_ = std::make_shared<StrategyEstimateImpl>();
  return std::string();
}

void CStrategyEngine::StartHost(const std::string& logDir) {
  // A start after Stop (research mode again) gets a fresh engine queue: a stopped one drops
  // whatever is posted to it.
  if (queue_->IsStopped()) queue_ = std::make_shared<TaskQueue>(false, TaskQueue::IdleCallback{}, 0);
  // Module start-up runs at once when the host is driven from the queue's owner.
  queue_->SetOwnerThread(std::this_thread::get_id());
  const InstallDirs& dirs = GetInstallDirs();
  const std::string home = dirs[InstallDirs::kInstall] + "/Python/Lib/site-packages/qmxsdk";
  ShutdownHost();
  host_.Start(home, queue_, home + "/qmxhost.json", logDir);
}

std::string CStrategyEngine::InitMarketRules() {
  MarketRuleHolderRecord& holder = MarketRuleHolder();
  IRPC* client = host_.Client();
  if (client) client->AddRef();  // consumed by InitMarketRule
  results_.Inserts().Clear();    // kept on the connection that the accepted start replaces
  std::string refusal = InitMarketRule(holder, 2, client, env_);
  if (!refusal.empty()) return refusal;
  QLOG_INFO_("CStrategyEngine::Run mr加载完成");
  if (!strategy_) return std::string();
  // A strategy needs the rules and the calendar; research mode goes on without them.
  if (!MarketRulesReady(holder.handle))
    return std::string("市场规则未初始化, 无法运行策略 (env=\"") + env_ +
           "\"; \"local\" 需要市场规则主机程序, 回测请用 \"backtest\")" +
           (holder.loadFailure.empty() ? "" : ": " + holder.loadFailure);  // names the file that failed
  return CheckRunAgainstRules();
}

std::string CStrategyEngine::StartModules(const std::string& logDir) {
  const int mode = backtestParams_.strategy_mode();
  const std::string configPath =
      GetInstallDirs()[InstallDirs::kInstall] + "/Python/Lib/site-packages/qmxsdk/qmxhost.json";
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
  // order of a strategy lapses: a run with a strategy is refused; research mode goes on, warned.
  if (!host_) return std::string();
  std::string problem = HostConfigProblem(*host_.get());
  if (!problem.empty()) {
    problem = "服务主机配置 qmxhost.json 无法读取: " + problem;
  } else if (std::string module = HostModuleProblem(*host_.get(), "datacenter"); !module.empty()) {
    problem = "数据模块 datacenter 不可用: " + module;
  }
  if (problem.empty() || strategy_) return problem;
  std::cerr << "警告: " << problem << std::endl;
  QLOG_WARN_("{}", problem);
  return std::string();
}

void CStrategyEngine::ResumeStoredResults(sqlite3* connection, int64_t lastDayMs) {
  LoadEvaluateHistory(*evaluation_, connection);
  LoadProfitSums(*evaluation_, connection);
  if (!IsBacktest()) return;  // simulated and real runs keep their times
  // The day after the last day stored in any result table, so that no day is written twice (every
  // stored date was checked to be a day of the run's window).
  if (lastDayMs <= 0) return;
  startTime_ = lastDayMs / 1000 + 86400;
  results_.Resumed(lastDayMs, startTime_ > endTime_);
  const std::string saved = TimeToString(lastDayMs / 1000).substr(0, 10);
  const std::string from = TimeToString(startTime_).substr(0, 10);
  QLOG_INFO_("续跑: 已保存到 {}, 从 {} 开始, 到 {} 结束", TimeToString(lastDayMs / 1000),
             TimeToString(startTime_), TimeToString(endTime_));
  if (results_.ResumeComplete()) {
    QLOG_INFO_("续跑: 回测已全部完成, 无需再运行");
    std::cout << "续跑: 回测已全部完成 (已保存到 " << saved << "), 无需再运行" << std::endl;
  } else {
    std::cout << "续跑: 已保存到 " << saved << ", 从 " << from << " 继续运行" << std::endl;
  }
}

void CStrategyEngine::OnModuleStart(int kind, ServiceMag* host) {
  try {
    OnModuleStartSteps(kind, host);
  } catch (const std::exception& e) {
    QLOG_ERROR_("加载DC启动参数异常: {}", e.what());
  }
}

void CStrategyEngine::OnModuleStartSteps(int kind, ServiceMag* host) {
  if (kind != 1 || !host) return;  // 1: every module has passed Init
  CAutoRel<IObject> datacenter(HostQueryObject(host, "datacenter"));
  if (!datacenter) return;
  const InstallDirs& dirs = GetInstallDirs();
  const std::string path =
      dirs[InstallDirs::kPython] + "/Lib/site-packages/qmxsdk" + "/moudles/" + "dc_sdk.json";
  std::string fileText;
  {
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (in && !ec && size <= kMaxDcConfigSize)
      fileText.assign(std::istreambuf_iterator<char>(in), {});
  }

  const int64_t startSeconds = DateTimeToTime(backtestParams_.start_time());
  const int64_t endSeconds = endTime_;
  int64_t begin = 0;
  int64_t end = 0;
  rapidjson::Document probe;
  std::string unreadable;
  const bool parsed = qmxjson::ReadJson(fileText, &probe, &unreadable);
  if (!parsed && !fileText.empty()) QLOG_ERROR_("dc_sdk.json 无法解析: {}: {}", path, unreadable);
  const bool usable =
      parsed && probe.IsObject() && probe.HasMember("mdf") && probe["mdf"].IsObject();
  if (!usable || speedMode_) {
    QLOG_ERROR_("加载DC无需加载数据,:m_speed_mode{}", speedMode_ ? 1 : 0);
    return;
  }
  const int mode = backtestParams_.strategy_mode();
  if (mode != vrk::stragegy::MODE_SIMULA && mode != vrk::stragegy::MODE_REAL) {
    IMrHandle* handle = MarketRuleHolder().handle;
    const int32_t startDay = plat::ChinaDate(startSeconds);
    const int32_t endDay = plat::ChinaDate(endSeconds != 0 ? endSeconds : std::time(nullptr));
    if (MarketRulesReady(handle)) {  // without rules the file's "begin" stays
      MRERRINF mrErr;
      const std::vector<int32_t> days = TradeDays(handle, "sh000001", 0, endDay, &mrErr);
      if (mrErr.code < 0 && mrErr.msg[0] != '\0') {
        QLOG_ERROR_("获取交易日失败, 无法初始化");
        startRefusal_ = std::string("获取交易日失败, 无法初始化: ") + mrErr.msg;
        return;
      }
      std::vector<uint32_t> ascending;
      for (int32_t d : days) ascending.push_back(static_cast<uint32_t>(d));
      std::sort(ascending.begin(), ascending.end());
      const int index = FindDayIndex(ascending, static_cast<uint32_t>(startDay));
      const int at = index - MdfLookBack(frequency_);
      if (index >= 0 && at >= 0)
        begin = StringToTime(std::to_string(ascending[static_cast<size_t>(at)]).c_str());
    }
    end = endSeconds;
  }
  std::string config;
  if (!BuildMdfConfig(fileText, dirs[InstallDirs::kInstall], exParams_, begin, end, startSeconds,
                      &config))
    return;
  QLOG_INFO_("DC修改后的启动参数:\n{}", config);
  datacenter->SetParam("@MDFConfig", config.c_str());
}

void CStrategyEngine::TradeMoudleInit() {
  // The clock: the run's start in a backtest, the wall clock (and the current second as the
  // start) otherwise.
  if (IsBacktest()) {
    QLOG_INFO_("CStrategyEngine::Run 回测模式, 设置初始时间 {}", backtestParams_.start_time());
    clock_.store(startTime_ * cron_timer::kTicksPerSecond);
  } else if (backtestParams_.strategy_mode() == vrk::stragegy::MODE_SIMULA ||
             backtestParams_.strategy_mode() == vrk::stragegy::MODE_REAL) {
    QLOG_INFO_("CStrategyEngine::Run 实盘或仿真模式, 设置初始时间 {}", startTime_);
    // The client library's object is an IClientManager; what it reports is not used.
    if (IRPC* client = host_ ? HostClient(*host_.get()) : nullptr) {
      int32_t code = 0;
      char text[1024] = {};
      static_cast<IClientManager*>(client)->PrepareLiveRun(&code, text, sizeof text, kLiveRunKind);
    }
    startTime_ = std::time(nullptr);
    startTimeMs_ = startTime_ * 1000;
    clock_.store(timers_.WallClock());
  }
  notices_.Reset();
  auto* bridge = new TradeApiSimulaImpl(HostRpcFace());
  IRPC* client = host_ ? HostClient(*host_.get()) : nullptr;
  bridge->Init(backtestJson_, client, MarketRuleHolder().handle);
  tradeObject_ = bridge->HasTradeObject();
  if (IsBacktest() && !backtestParams_.trade_time_notice())
    bridge->SetFirstOrderWarning(
        "\"trade_time_notice\" 不为 true: 引擎不发交易时间通知, 任何委托都不会成交 (回测文本中设 \"trade_time_notice\": true)");
  trade_.Set(bridge, new EventNotify([this](IRPCMessage* event) { OnTradeEvent(event); }, InfoLines()));
}

void CStrategyEngine::QueryTradeDay() {
  calendar_.SetRunWindow(startTime_, endTime_);
  IMrHandle* handle = MarketRuleHolder().handle;
  if (!handle) {
    QLOG_ERROR_("查询交易日失败 data={}", "市场规则句柄为空");
    return;
  }
  const int64_t now = std::time(nullptr);
  const int32_t startDay = plat::ChinaDate(DateTimeToTime(backtestParams_.start_time()) - 2592000);
  int32_t endDay = plat::ChinaDate(endTime_ != 0 ? endTime_ : now);
  const int mode = backtestParams_.strategy_mode();
  if (mode == vrk::stragegy::MODE_SIMULA || mode == vrk::stragegy::MODE_REAL)
    endDay = plat::ToChina(now).year * 10000 + 1231;
  MRERRINF err;
  const std::vector<int32_t> written = TradeDays(handle, "sz000001", startDay, endDay, &err);
  calendar_.Assign(std::set<int32_t>(written.begin(), written.end()));
  if (err.code == 0) {
    QLOG_INFO_("交易日设置 {}", calendar_.Joined(", "));
  } else {
    QLOG_WARN_("查询交易日失败 data={}", err.msg);
  }
}

void CStrategyEngine::SendTradeConfiguration() {
  if (results_.ResumeComplete()) return;  // nothing left to trade
  const std::string strategyId = strategyInfo_.strategy_id();
  const std::string runId = backtestParams_.backtest_id();
  const TradeParams params(exParams_.begin(), exParams_.end());
  std::string error;
  if (!SendTradeInit(strategyId, runId, startTime_, endTime_, params, trade_.Api(), &error) &&
      results_.ResumedAfterMs() > 0 && !error.empty()) {
    // The trade module goes on from its account snapshot of the last stored day; without it the
    // account would start again at the initial cash and order ids would repeat.
    FailRun(-1, std::string(runcheck::kResumeRefused) +
                    "交易模块的账户快照与结果数据库 (已保存到 " +
                    TimeToString(results_.ResumedAfterMs() / 1000).substr(0, 10) +
                    ") 不一致: " + error);
    Stop();
    return;
  }
  char cash[64];
  std::snprintf(cash, sizeof cash, "%f", backtestParams_.initial_cash());
  SendTradeFeeAndAmtInit(strategyId, runId, cash, params, trade_.Api());
}

bool CStrategyEngine::KeepRunRecord() {
  const std::string failure = results_.KeepRecord(exParams_);
  if (failure.empty()) return true;
  FailRun(-1, failure);
  Stop();
  return false;
}

void CStrategyEngine::QueryInitialCash() {
  const double total = QueryAssetsForUser(startTime_, strategyInfo_.strategy_id(),
                                          backtestParams_.backtest_id(), trade_.Api(), nullptr);
  if (evaluation_) evaluation_->initialAsset = total;
  backtestParams_.set_initial_cash(total);
}

void CStrategyEngine::InstallTradeDayFilter() {
  timers_.SetFilter([this](int64_t ticks) { return calendar_.TradeDayFilter(ticks); });
}

void CStrategyEngine::SetDefSchedule() {
  const int mode = backtestParams_.strategy_mode();
  dataDriven_ = backtestParams_.driver_by_data();
  if (dataDriven_ && IsBacktest()) {
    // Nothing in a backtest advances the data time, so the clock would never move.
    QLOG_WARN_("回测不支持行情驱动(driver_by_data): 按时间驱动运行");
    dataDriven_ = false;
  }
  if ((mode == vrk::stragegy::MODE_SIMULA || mode == vrk::stragegy::MODE_REAL || IsBacktest()) &&
      !dataDriven_)
    AddMRTimePoint();
  // The stop timer names one exact second. An end that already lies behind the clock (a live run
  // whose end_time has passed) would sit in the past for ever, and every pass of the manager would
  // fire everything after it with skip: it is left out.
  const std::string stopCron = TimeToCron(backtestParams_.end_time());
  const int64_t endTicks = DateTimeToTime(backtestParams_.end_time()) * cron_timer::kTicksPerSecond;
  auto stop =
      endTicks > timers_.BaseTime()
          ? timers_.AddCronTimer(
                stopCron,
                [this] {
                  reachedEnd_ = true;  // the run reached its end time
                  QLOG_INFO_("执行结束任务回调 {}", TimeToString(Now()));
                },
                0)
          : nullptr;
  if (!stop)
    QLOG_WARN_("结束任务未设置: end_time \"{}\" 已过或格式有误", backtestParams_.end_time());
  if (dataDriven_) {
    QLOG_INFO_("策略订阅行情,开始启动行情驱动策略运行");
  } else {
    QLOG_INFO_("策略未订阅行情,强制设置为时间驱动模式");
  }
}

void CStrategyEngine::AddMRTimePoint() {
  const auto freq = exParams_.find("frequency");
  std::string warning;
  const int64_t frequencyMs =
      BarFrequencyMs(freq != exParams_.end() ? &freq->second : nullptr, &warning);
  if (!warning.empty()) {
    // On standard error as well, like the texts' unknown keys: the run has no bars it asked for.
    std::cerr << "警告: " << warning << std::endl;
    QLOG_WARN_("{}", warning);
  }
  const auto bench = exParams_.find("sys_benchmark");
  const std::string benchmark =
      bench != exParams_.end() && !bench->second.empty() ? bench->second : "sh000001";

  SessionPlan plan;
  IMrHandle* handle = MarketRuleHolder().handle;
  if (MarketRulesReady(handle)) {
    MRERRINF err;
    std::memset(&err, 0, sizeof(err));
    const MarketRuleSet set =
        handle->GetMarketRule(&err, benchmark.c_str(), static_cast<int32_t>(benchmark.size()),
                              LocalDate(startTime_), sizeof(MarketRuleSet));
    std::vector<SessionRule> rules;
    const int32_t ruleCount =
        set.timeRuleCount;  // a packed field: copied, never bound by reference
    const int count = std::clamp(ruleCount, 0, 10);
    for (int i = 0; i < count; ++i) {
      const TimeRule* rule = set.timeRules[i];
      if (rule)
        rules.push_back(
            {rule->type, std::string(rule->desc, strnlen(rule->desc, sizeof(rule->desc)))});
    }
    SplitSessions(plan, rules);
  }
  if (!plan.sessions.empty() && plan.sessions.front().end < plan.sessions.front().begin) {
    calendar_.SetNightSession(true);
    QLOG_INFO_("第一个交易时段结束时间小于起始时间，判断是期货夜盘{},{}",
               plan.sessions.front().begin, plan.sessions.front().end);
  }
  // The timers go in by batches, each under one hold of the manager's lock.
  constexpr size_t kBatch = 256;
  std::vector<TimerManager::DetachedTimer> batch;
  batch.reserve(kBatch);
  auto flush = [&] {
    timers_.AddDetachedLaterTimers(batch);
    batch.clear();
  };
  // The end day's close and evaluation moment: an end at or after that close still stores the day.
  const int32_t endDay = plat::ChinaDate(endTime_);
  endDayEvaluationMs_ = 0;
  endDayCloseMs_ = 0;
  LayOutDays(calendar_, plan, frequencyMs, startTimeMs_, [&](const TimetableSlot& slot) {
    if ((slot.kind == SlotKind::kTradeEnd || slot.kind == SlotKind::kEvaluate) &&
        plat::ChinaDate(slot.momentMs / 1000) == endDay)
      (slot.kind == SlotKind::kTradeEnd ? endDayCloseMs_ : endDayEvaluationMs_) = slot.momentMs;
    const int64_t delayMs = slot.momentMs - startTimeMs_;
    batch.push_back(
        {delayMs, slot.kind == SlotKind::kBar ? BarCallback(slot) : SlotCallback(slot)});
    if (batch.size() == kBatch) flush();
  });
  flush();
}

inline cron_timer::Callback CStrategyEngine::BarCallback(const TimetableSlot& slot) {
  DCBarAns* bar = slot.bar.get();
  // Kept with the run (one per session and day); the timers hold the raw record.
  if (barRecords_.empty() || barRecords_.back() != slot.bar) barRecords_.push_back(slot.bar);
  return [this, bar] { OnBarTimer(bar); };
}

cron_timer::Callback CStrategyEngine::SlotCallback(const TimetableSlot& slot) {
  const int64_t ms = slot.momentMs;
  switch (slot.kind) {
    case SlotKind::kMarketEvent: {
      const char* name = slot.event;
      if (InfoLines())
        QLOG_INFO_("增加市场事件B {} name={} tm={}", TimeToString(ms / 1000), name, ms);
      return [this, name] { OnMarketEvent(name); };
    }
    // A callback of at most two words is kept by std::function without an allocation: the usual
    // markets (1 and 2) are spelt out rather than captured.
    case SlotKind::kTradeBegin: {
      const int market = slot.market;
      if (market == 1) return [this, ms] { OnTradeBegin(1, ms); };
      if (market == 2) return [this, ms] { OnTradeBegin(2, ms); };
      return [this, market, ms] { OnTradeBegin(market, ms); };
    }
    case SlotKind::kTradeEnd: {
      const int market = slot.market;
      if (market == 1) return [this, ms] { OnTradeEnd(1, ms); };
      if (market == 2) return [this, ms] { OnTradeEnd(2, ms); };
      return [this, market, ms] { OnTradeEnd(market, ms); };
    }
    case SlotKind::kBar:
      return BarCallback(slot);
    case SlotKind::kNotice:
      return [this] { TradeTimeNotice(clock_.load()); };
    case SlotKind::kEvaluate:
      return [this, ms] { OnDailyEvaluate(ms); };
  }
  return nullptr;
}

void CStrategyEngine::OnMarketEvent(const char* name) {
  CAutoRel<RPCMessage> message(new RPCMessage());
  message->SetFuncName(name);
  if (InfoLines())
    QLOG_INFO_("市场关键节点事件通知 {} name={}", TicksToString(clock_.load()), name);
  IStrategy* strategy = strategy_;
  IStrategyContext* ctx = context_.get();
  if (strategy && ctx) {
    try {
      strategy->OnEventNotify(ctx, message.get());
    } catch (const std::exception& e) {
      StrategyCallbackFailed("OnEventNotify", e.what()[0] ? e.what() : "unknown exception");
    } catch (...) {
      StrategyCallbackFailed("OnEventNotify", "unknown exception");
    }
  }
  TradeTimeNotice(clock_.load());
}

void CStrategyEngine::SetOnBarFlag(char value) {
  // One character in place while the entry holds one (it always does unless a strategy wrote it).
  if (isOnBar_->size() == 1) {
    (*isOnBar_)[0] = value;
  } else {
    isOnBar_->assign(1, value);
  }
}

void CStrategyEngine::OnBarTimer(DCBarAns* bar) {
  bar->time = static_cast<uint32_t>(clock_.load() / cron_timer::kTicksPerSecond);
  if (InfoLines())
    QLOG_INFO_("HQDataNotify::OnBar Now={} bartime={} open={} low={}", TimeToString(Now()),
               bar->time, bar->open, bar->low);
  const int64_t barTicks = static_cast<int64_t>(bar->time) * cron_timer::kTicksPerSecond;
  TradeTimeNotice(barTicks);
  IStrategy* strategy = strategy_;
  IStrategyContext* ctx = context_.get();
  if (strategy && ctx) {
    SetOnBarFlag('1');
    try {
      strategy->OnBar(ctx, bar);
    } catch (const std::exception& e) {
      StrategyCallbackFailed("OnBar", e.what()[0] ? e.what() : "unknown exception");
    } catch (...) {
      StrategyCallbackFailed("OnBar", "unknown exception");
    }
    SetOnBarFlag('0');
  }
  TradeTimeNotice(barTicks);
}

void CStrategyEngine::OnTradeBegin(int market, int64_t timeMs) {
  if (InfoLines()) QLOG_INFO_("交易开始通知 market={} {}", market, TimeToString(timeMs / 1000));
  if (!tradeObject_) return;  // no one to hear it (the bridge would log its error line each time)
  TradeBegin(market, timeMs, strategyInfo_.strategy_id(), backtestParams_.backtest_id(), trade_.Api());
}

void CStrategyEngine::OnTradeEnd(int market, int64_t timeMs) {
  if (InfoLines()) QLOG_INFO_("交易结束通知 market={} {}", market, TimeToString(timeMs / 1000));
  if (!tradeObject_) return;
  std::string failure;
  TradeEnd(market, timeMs, strategyInfo_.strategy_id(), backtestParams_.backtest_id(), trade_.Api(),
           &failure);
  // The module could not store the day's account snapshot: the day's evaluation stores nothing.
  if (!failure.empty() && tradeEndFailure_.empty()) tradeEndFailure_ = failure;
  TestPoint("trade_end", nullptr);
}

void CStrategyEngine::RunHostTimers() {
  if (host_) HostRunTimers(*host_.get());
}

void CStrategyEngine::ShutdownHost() {
  // Once per host; the object stays for late callers, whom it refuses.
  if (host_.Shutdown()) QLOG_INFO_("服务主机已关闭");
}

IRPC* CStrategyEngine::HostRpcFace() const { return host_ ? HostRpcFaceOf(*host_.get()) : nullptr; }

int CStrategyEngine::LastTradeDayBefore(int64_t ticks) const {
  return calendar_.LastTradeDay(ticks);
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
    refusal = runcheck::CheckInitialCash(params.initial_cash());
    if (!refusal.empty()) return refusal;
  }
  const std::string frequencyWarning = runcheck::FrequencyWarning(keys.frequency);
  if (!frequencyWarning.empty()) startWarnings_.push_back(frequencyWarning);
  std::string marketWarning;
  exParams_["market_ids"] = runcheck::KnownMarketIds(keys.market_ids, &marketWarning);
  if (!marketWarning.empty()) startWarnings_.push_back(marketWarning);
  return std::string();
}

std::string CStrategyEngine::CheckRunResults() {
  const InstallDirs& dirs = GetInstallDirs();
  RunResultDb::Place place;
  place.installDir = dirs[InstallDirs::kInstall];
  place.pythonDir = dirs[InstallDirs::kPython];
  place.strategyId = strategyInfo_.strategy_id();
  place.backtestId = backtestParams_.backtest_id();
  place.mode = backtestParams_.strategy_mode();
  const auto writeType = exParams_.find("write_type");
  place.resume = writeType != exParams_.end() && writeType->second == "1";
  // The window of the texts themselves: every stored day must lie in it.
  if (IsBacktest()) {
    place.windowStartMs = plat::ChinaMidnight(plat::ChinaDate(startTime_)) * 1000;
    place.windowEndMs = endTime_ * 1000;
  }
  return results_.Check(place, [this](sqlite3* connection, int64_t lastDayMs) {
    ResumeStoredResults(connection, lastDayMs);
  });
}

std::string CStrategyEngine::CheckResumeMode() {
  // Research mode runs nothing and changes no stored run.
  const auto writeType = exParams_.find("write_type");
  if (!strategy_ || writeType == exParams_.end() || writeType->second != "1") return std::string();
  return runcheck::ResumeModeRefusal(GetInstallDirs()[InstallDirs::kInstall], strategyInfo_.strategy_id(),
                                     backtestParams_.backtest_id(), backtestParams_.strategy_mode());
}

std::string CStrategyEngine::CheckRunAgainstRules() {
  IMrHandle* handle = MarketRuleHolder().handle;
  if (!MarketRulesReady(handle)) return std::string();
  const std::string benchmark = backtestParams_.benchmark();
  if (!benchmark.empty()) {
    MRERRINF err;
    std::memset(&err, 0, sizeof(err));
    if (!handle->FindSecInfo(&err, benchmark.c_str(), benchmark.size(), sizeof(SecInfo)))
      return "benchmark \"" + benchmark + "\" 未知: 市场规则中没有这个代码";
  }
  if (!IsBacktest()) return std::string();
  // The texts' own window (a resume may have moved the start since).
  const int64_t start = DateTimeToTime(backtestParams_.start_time());
  const std::string window =
      "[" + backtestParams_.start_time() + ", " + backtestParams_.end_time() + "]";
  MRERRINF err;
  const std::vector<int32_t> days = TradeDays(handle, "sz000001", plat::ChinaDate(start),
                                              plat::ChinaDate(endTime_), &err);
  // A calendar that cannot answer is refused where the data window is computed.
  if (err.code != 0) return std::string();
  if (days.empty()) return "回测区间 " + window + " 内没有交易日";
  // A resumed backtest goes on from the stored evaluation series, dated inside this window
  // (CheckRunResults): a trading day missing inside it would shift every later figure.
  return evaluation_ ? runcheck::MissingEvaluationDay(days, evaluation_->Dates(), results_.DbPath())
                     : std::string();
}
