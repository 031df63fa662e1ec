// The data module's start configuration (data_module_config.h) and the host's start callback that
// hands it over. The callback runs on the thread that starts the host's modules (the engine
// thread during start-up).
#include "strategy_engine/data_module_config.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

#include "InstallDirs.h"
#include "helper/JsonReader.h"
#include "helper/helper.h"
#include "log/LogSpd.h"
#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"
#include "strategy_engine/host_bridge.h"
#include "strategy_engine/result_db.h"
#include "strategy_engine/strategy_engine.h"
#include "strategy_engine/trade_calendar.h"

namespace {

// 1,048,576 bytes. A file of exactly this size is accepted, one byte more is refused.
constexpr size_t kMaxDcConfigSize = 1u << 20;
// Doubles as the mark of a parse failure: OnModuleStartSteps tests a fault for this prefix and
// cuts it off by sizeof minus the ending null. It must stay a char array, and no other fault text
// of ReadDcConfig may begin with it.
constexpr char kNotJson[] = "不是 JSON: ";
constexpr char kDcKinds[] = "dk1,dk2,dk3,dk4,dk5,mk1,mk2,mk3,mk4,tk1,tk2,tk3,tk4";

// The configuration the data module has of its own (its answer to GetParam("@MDFConfig") before
// one is handed over), "" for none.
std::string OwnDcConfig(IObject* datacenter) {
  // A null answer becomes "", since building a std::string from a null pointer is undefined.
  const char* own = datacenter->GetParam("@MDFConfig");
  return own ? own : "";
}

}  // namespace

// The file checks come before the content checks, so the first fault found is the one reported.
// *text stays filled when only the content is refused; callers must go by the returned reason, not
// by *text.
std::string ReadDcConfig(const std::string& path, std::string* text) {
  text->clear();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A status that could not be determined also ends here as a missing file, because exists() is
  // false for an unknown type.
  if (!std::filesystem::exists(status)) return "文件不存在";
  if (!std::filesystem::is_regular_file(status)) return "不是普通文件";
  // The size is checked before the file is opened, so an oversized file is not loaded into memory.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return "无法读取: " + ec.message();
  if (size > kMaxDcConfigSize) return "大于 1 MiB (" + std::to_string(size) + " 字节)";
  std::ifstream in(path, std::ios::binary);
  if (!in) return "无法打开";
  text->assign(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return "无法读取";
  if (text->empty()) return "文件为空";
  rapidjson::Document doc;
  std::string reason;
  if (!qmxjson::ReadJson(*text, &doc, &reason)) return kNotJson + reason;
  if (!doc.IsObject()) return "顶层不是 JSON 对象";
  const auto mdf = doc.FindMember("mdf");
  if (mdf == doc.MemberEnd()) return "没有 \"mdf\" 成员";
  if (!mdf->value.IsObject()) return "\"mdf\" 不是 JSON 对象";
  return std::string();
}

// Tests presence only: an empty or non-string "path" counts as present, and BuildMdfConfig then
// fills in the default directory. Text that does not parse gives false.
bool DcConfigHasPath(const std::string& fileText) {
  rapidjson::Document doc;
  if (!qmxjson::ReadJson(fileText, &doc) || !doc.IsObject()) return false;
  const auto mdf = doc.FindMember("mdf");
  return mdf != doc.MemberEnd() && mdf->value.IsObject() && mdf->value.HasMember("path");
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
  // Both readers dereference the found member unchecked, so call them only after HasMember has
  // confirmed the key. A value of another type reads as "".
  auto text = [&mdf](const char* key) {
    const auto it = mdf.FindMember(key);
    return it->value.IsString() ? std::string(it->value.GetString(), it->value.GetStringLength())
                                : std::string();
  };
  // A string, a fraction or a number beyond 64 bits reads as 0.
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
    // "market_ids" wins even when its value is empty, but it cannot add a market to a file that
    // has no "market" member.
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

// Call only when OwnDcConfig gave "": the last case is concluded from that, as the parameter file
// is not opened here.
std::string CStrategyEngine::NoOwnDcConfig(ServiceMag* host) {
  const std::string file = HostModuleParamsFile(*host, "datacenter");
  std::error_code ec;
  std::string where;
  if (file.empty())
    where = "qmxhost.json 中它的参数没有 \"path\"";
  else if (!std::filesystem::exists(file, ec))
    where = "它的参数文件 " + file + " 不存在";
  else
    where = "它的参数文件 " + file + " 没有 \"path\"";
  return "数据模块 datacenter 没有自己的配置 (" + where + "), 读不到任何行情数据";
}

// The outcome is told through startRefusal_: set when the module has no configuration to fall back
// on, otherwise left as it was, with only a warning given. OnModuleStartSteps reads it to decide
// whether to go on.
void CStrategyEngine::UnusedDcConfig(IObject* datacenter, ServiceMag* host, const std::string& refusal,
                                     const std::string& warning) {
  // The module then keeps the configuration it has; without one it would read no data at all.
  const std::string config = OwnDcConfig(datacenter);
  if (config.empty()) {
    startRefusal_ = refusal + "; " + NoOwnDcConfig(host);
    return;
  }
  const std::string said = warning + "; 数据模块 datacenter 使用它自己的配置 " + config;
  std::cerr << "警告: " << said << std::endl;
  QLOG_WARN_("{}", said);
}

// A standard exception from the steps ends in the log here instead of passing into the host that
// made the call.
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
  const std::string fault = ReadDcConfig(path, &fileText);
  if (fault.rfind(kNotJson, 0) == 0)
    QLOG_ERROR_("dc_sdk.json 无法解析: {}: {}", path, fault.substr(sizeof kNotJson - 1));

  const int64_t startSeconds = DateTimeToTime(backtestParams_.start_time());
  const int64_t endSeconds = endTime_;
  // 0 means not computed: BuildMdfConfig then writes the file's own integer.
  int64_t begin = 0;
  int64_t end = 0;
  // A fault takes precedence over speed mode, and in both cases nothing is handed over.
  if (!fault.empty() || speedMode_) {
    QLOG_ERROR_("加载DC无需加载数据,:m_speed_mode{}", speedMode_ ? 1 : 0);
    if (!fault.empty()) {
      UnusedDcConfig(datacenter.get(), host, "数据配置 " + path + " 不可用: " + fault,
                     "数据配置 " + path + " 未使用: " + fault);
    } else if (OwnDcConfig(datacenter.get()).empty()) {
      // In speed mode the module reads from its own configuration alone.
      startRefusal_ = "速度模式 (speed_mode) 不把数据配置 " + path + " 交给数据模块; " + NoOwnDcConfig(host);
    }
    return;
  }
  if (!DcConfigHasPath(fileText)) {
    // The module keeps the store of its own configuration; without one it has none.
    const std::string noPath = "数据配置 " + path + " 的 \"mdf\" 没有 \"path\"";
    // With a configuration of its own the module still gets the run's markets, kinds and window
    // below, just without a "path".
    UnusedDcConfig(datacenter.get(), host, noPath, noPath);
    if (!startRefusal_.empty()) return;
  }
  const int mode = backtestParams_.strategy_mode();
  // Simulated and real runs skip this, so both bounds stay 0 and the file's window applies.
  if (mode != vrk::stragegy::MODE_SIMULA && mode != vrk::stragegy::MODE_REAL) {
    IMrHandle* handle = MarketRuleHolder().handle;
    const int32_t startDay = plat::ChinaDate(startSeconds);
    // Without an end time the calendar runs to today.
    const int32_t endDay = plat::ChinaDate(endSeconds != 0 ? endSeconds : std::time(nullptr));
    if (MarketRulesReady(handle)) {  // without rules the file's "begin" stays
      MRERRINF mrErr;
      // The list starts at day 0 rather than the start day, because the look-back needs the
      // trading days before the start.
      const std::vector<int32_t> days = TradeDays(handle, "sh000001", 0, endDay, &mrErr);
      if (mrErr.code < 0 && mrErr.msg[0] != '\0') {
        QLOG_ERROR_("获取交易日失败, 无法初始化");
        startRefusal_ = std::string("获取交易日失败, 无法初始化: ") + mrErr.msg;
        return;
      }
      std::vector<uint32_t> ascending;
      for (int32_t d : days) ascending.push_back(static_cast<uint32_t>(d));
      // The look-back subtracts positions, which counts trading days only in ascending order.
      std::sort(ascending.begin(), ascending.end());
      const int index = FindDayIndex(ascending, static_cast<uint32_t>(startDay));
      // With "day" and the start at index 500, the window begins at index 100. At index 300 the
      // result is -100, so begin stays 0 and the file's "begin" is used.
      const int at = index - MdfLookBack(frequency_);
      if (index >= 0 && at >= 0)
        begin = StringToTime(std::to_string(ascending[static_cast<size_t>(at)]).c_str());
    }
    // Set even when the market rules are not ready, since it needs no calendar.
    end = endSeconds;
  }
  std::string config;
  if (!BuildMdfConfig(fileText, dirs[InstallDirs::kInstall], exParams_, begin, end, startSeconds,
                      &config))
    return;
  QLOG_INFO_("DC修改后的启动参数:\n{}", config);
  // The only place the module's configuration is replaced; each earlier return leaves it
  // unchanged.
  datacenter->SetParam("@MDFConfig", config.c_str());
}
