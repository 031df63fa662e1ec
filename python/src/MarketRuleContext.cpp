// The process-wide market-rule context (see MarketRuleContext.h).
#include "MarketRuleContext.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "log/LogSpd.h"
#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"
#include "strategy/IStrategyEngine.h"

namespace tl {

int64_t ResearchMoment(int64_t asked) {
  IStrategyEngine* engine = ::GetStrategyEngine();
  const char* mode = engine ? engine->GetParam("research_mode") : nullptr;
  return mode && std::strcmp(mode, "1") == 0 ? asked : INT64_MAX;
}

namespace {
constexpr int32_t kNoTradeDayCapacity = 10000;
// The context once built (GetMarketRuleContext): it lives until process exit.
std::atomic<MarketRuleContext*> builtContext{nullptr};
// The first handle a run's context published (NoteRunMarketRules); the engine keeps it until
// process exit.
std::atomic<IMrHandle*> runHandle{nullptr};
}  // namespace

void NoteRunMarketRules(IStrategyContext* ctx) {
  if (ctx == nullptr || runHandle.load(std::memory_order_acquire) != nullptr) return;
  IMrHandle* expected = nullptr;
  if (IMrHandle* handle = MarketRuleHandleOf(ctx))
    runHandle.compare_exchange_strong(expected, handle, std::memory_order_acq_rel);
}

MarketRuleContext::MarketRuleContext(IStrategyEngine* engine) {
  if (engine == nullptr) throw std::runtime_error("市场规则上下文初始化失败: 策略引擎尚未启动");
  IStrategyContext* ctx = engine->GetContext();
  if (ctx == nullptr) {
    // The run has ended: the handle it published, which the engine keeps.
    handle = runHandle.load(std::memory_order_acquire);
    if (handle == nullptr) throw std::runtime_error("市场规则上下文初始化失败: 策略引擎没有上下文");
  } else {
    handle = MarketRuleHandleOf(ctx);
  }
  if (handle == nullptr) throw std::runtime_error("市场规则上下文初始化失败: 市场规则句柄为空");
  InitNoTradingDays(*this);
  calendar.SetHandle(handle);
}

MarketRuleContext::~MarketRuleContext() { handle = nullptr; }

MarketRuleContext& GetMarketRuleContext() {
  // A constructor that throws leaves the static unbuilt; the next call runs it again.
  static MarketRuleContext context(::GetStrategyEngine());
  builtContext.store(&context, std::memory_order_release);
  return context;
}

MarketRuleContext* BuiltMarketRuleContextOf(const IMrHandle* handle) {
  MarketRuleContext* ctx = builtContext.load(std::memory_order_acquire);
  return ctx && handle && ctx->handle == handle ? ctx : nullptr;
}

void InitNoTradingDays(MarketRuleContext& ctx) {
  auto err = std::make_unique<MRERRINF>();
  std::memset(err.get(), 0, sizeof(MRERRINF));
  std::vector<int32_t> days(kNoTradeDayCapacity, 0);
  const auto count = static_cast<uint32_t>(
      ctx.handle->GetNoTradeDays(err.get(), "", 0, 0, 0, days.data(), kNoTradeDayCapacity));
  ctx.noTradingDays.clear();
  if (count < 1 || count > static_cast<uint32_t>(kNoTradeDayCapacity)) {
    LogSpd& log = LogSpd::GetInstance();
    if (log.ShouldLog(QLOG_WARN)) {
      log.Logger()->log(spdlog::source_loc{"qmxpyd_mr", 29, "InitNoTradingDays"}, spdlog::level::warn,
                        "全局变量初始化失败:获取非交易日失败");
    }
    return;
  }
  ctx.noTradingDays.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto midnight = plat::ChinaMidnight(static_cast<int>(static_cast<uint32_t>(days[i])));
    ctx.noTradingDays.push_back(static_cast<uint32_t>(midnight));
  }
}

}  // namespace tl
