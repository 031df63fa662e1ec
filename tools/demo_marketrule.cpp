// qmx_demo_marketrule [LIBRULEDESK_SO] [INSTALL_DIR] [BAR_STORE]
//
// Loads libruledesk.so the way an outside host does (dlopen, one export), creates a handle of
// application type 2 on an installation (the sample one by default) with a temporary user
// directory, and prints a few answers: trading days, trading sessions, price limits, index
// members with weights and the futures contracts of one product. Releases the handle at the end.
// The price limits are asked with each stock's previous close as the reference price, read from
// the bar store (default: the installation's Public/quantdata/hqdata/bars.db).
//
// Exit status: 0 every question answered, 1 a question failed, 2 the library or data did not load.
#include <dlfcn.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"
#include "rule_handle.h"

namespace {

namespace fs = std::filesystem;

int g_failures = 0;

// Prints a failed question with the library's error record.
void Fail(const char* what, const MRERRINF& err) {
  ++g_failures;
  std::printf("  %s: 失败 (code %d %s)\n", what, err.code, err.msg);
}

MRERRINF* Clear(MRERRINF* e) {
  e->code = 0;
  e->msg[0] = '\0';
  return e;
}

uint32_t ChinaAt(int ymd, int hour, int minute) {
  return static_cast<uint32_t>(plat::ChinaMidnight(ymd) + hour * 3600 + minute * 60);
}

// "0930-1130 1300-1500" from the continuous-trading rules of a rule set.
std::string Sessions(const MarketRuleSet& r) {
  std::string out;
  for (int32_t i = 0; i < r.timeRuleCount && i < 10; ++i) {
    const TimeRule* t = r.timeRules[i];
    if (!t || t->type != 3) continue;
    for (int32_t s = 0; s < t->spanCount; ++s) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%s%02d:%02d-%02d:%02d", out.empty() ? "" : " ", t->spans[s].start / 10000,
                    t->spans[s].start / 100 % 100, t->spans[s].end / 10000, t->spans[s].end / 100 % 100);
      out += buf;
    }
  }
  return out;
}

void ShowTradingDays(IMrHandle* h) {
  MRERRINF err{};
  std::vector<int32_t> days(200);
  int32_t n = h->GetTradeDays(Clear(&err), nullptr, 0, 20240101, 20240630, days.data(),
                              static_cast<int32_t>(days.size()));
  if (n <= 0 || err.code < 0) return Fail("2024 上半年交易日", err);
  std::printf("  2024-01-01..2024-06-30 交易日: %d 天, 首日 %d, 末日 %d\n", n, days[0], days[n - 1]);
  for (int ymd : {20240212, 20240219}) {
    int32_t yes = h->IsTradeDay(Clear(&err), ChinaAt(ymd, 10, 0));
    if (err.code < 0) return Fail("IsTradeDay", err);
    std::printf("  %d %s\n", ymd, yes ? "是交易日" : "不是交易日");
  }
}

void ShowSessions(IMrHandle* h, const char* code, int32_t date) {
  MRERRINF err{};
  MarketRuleSet r = h->GetMarketRule(Clear(&err), code, static_cast<int32_t>(std::strlen(code)), date,
                                     sizeof(MarketRuleSet));
  std::string s = Sessions(r);
  if (err.code < 0 || s.empty()) return Fail(code, err);
  std::printf("  %s %s (%d) 连续交易: %s\n", code, r.attr.name, date, s.c_str());
}

void ShowPriceLimits(IMrHandle* h, const char* code, int ymd, int64_t refPrice) {
  MRERRINF err{};
  TradeRule t{};
  h->GetTradeRule(Clear(&err), code, std::strlen(code), ChinaAt(ymd, 10, 0), refPrice, &t, sizeof(t));
  if (err.code < 0 || t.upLimit <= 0) return Fail("GetTradeRule", err);
  std::printf("  %s 参考价 %.2f (%d 前收盘): 涨停 %.2f 跌停 %.2f, 价格单位 %s, 最小数量 %d\n", code, refPrice / 1e5, ymd,
              t.upLimit / 1e5, t.downLimit / 1e5, t.priceUnit, t.minQty);
}

// The close of the security's last daily bar before the day in the bar store, in units of 1e-5
// yuan (rounded to the fen); 0 when the store cannot be read or holds no such bar (*why says why).
int64_t PreviousClose(const std::string& store, const char* code, int ymd, std::string* why) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    *why = "cannot open " + store + ": " + (db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return 0;
  }
  sqlite3_stmt* st = nullptr;
  int64_t price = 0;
  if (sqlite3_prepare_v2(db, "SELECT close FROM bars WHERE code = ? AND unit = 2 AND time < ? ORDER BY time DESC LIMIT 1",
                         -1, &st, nullptr) != SQLITE_OK) {
    *why = std::string("cannot read the bars of ") + store + ": " + sqlite3_errmsg(db);
  } else {
    sqlite3_bind_text(st, 1, code, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 2, plat::ChinaMidnight(ymd));
    if (sqlite3_step(st) == SQLITE_ROW) {
      price = std::llround(sqlite3_column_double(st, 0) * 100) * 1000;
    } else {
      *why = std::string("no daily bar of ") + code + " before " + std::to_string(ymd) + " in " + store;
    }
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return price;
}

void ShowPriceLimitsAtClose(IMrHandle* h, const std::string& store, const char* code, int ymd) {
  std::string why;
  const int64_t ref = PreviousClose(store, code, ymd, &why);
  if (ref <= 0) {
    ++g_failures;
    std::printf("  %s 参考价: 失败 (%s)\n", code, why.c_str());
    return;
  }
  ShowPriceLimits(h, code, ymd, ref);
}

// The security's name from the code table ("" when it has none).
std::string NameOf(IMrHandle* h, const char* code) {
  MRERRINF err{};
  const SecInfo* s = h->FindSecInfo(Clear(&err), code, std::strlen(code), sizeof(SecInfo));
  return s ? std::string(s->name, strnlen(s->name, sizeof s->name)) : std::string();
}

void ShowIndexWeights(IMrHandle* h, const char* name) {
  MRERRINF err{};
  Block* b = h->FindBlockByName(Clear(&err), name, std::strlen(name), sizeof(Block));
  if (!b) return Fail(name, err);
  int32_t n = 0;
  h->GetBlockSecList(Clear(&err), b->id, nullptr, 0, nullptr, 0, &n, sizeof(SecInfo));
  BlockComponent comp{};
  size_t itemSize = 0;
  h->GetBlockComponent(Clear(&err), b->id, nullptr, 0, nullptr, 0, &comp, sizeof(BlockComponent),
                       sizeof(SecWeight), &itemSize);
  if (err.code < 0 || comp.weightCount <= 0) return Fail(name, err);
  std::printf("  %s: %d 只成分, 权重 %d 条:", name, n, comp.weightCount);
  for (int32_t i = 0; i < comp.weightCount && i < 5; ++i) {
    const SecWeight& w = comp.weights[i];
    const char* code = w.security ? w.security->code : "?";
    std::string name = NameOf(h, code);
    std::printf(" %s%s%s %.3f%%", code, name.empty() ? "" : " ", name.c_str(), w.weight / 1000.0);
  }
  std::printf("\n");
}

void ShowContracts(IMrHandle* h, const char* product, int32_t date) {
  MRERRINF err{};
  std::vector<SecInfo> buf(64);
  int64_t n = h->GetFutureContractsByProduct(Clear(&err), 30062, product, std::strlen(product), buf.data(),
                                             buf.size(), date, sizeof(SecInfo));
  if (n <= 0 || err.code < 0) return Fail(product, err);
  std::printf("  %s 于 %d 的合约: %lld 个:", product, date, static_cast<long long>(n));
  for (int64_t i = 0; i < n && i < static_cast<int64_t>(buf.size()); ++i) std::printf(" %s", buf[i].code + 2);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
#ifdef QMX_RULEDESK_SO
  std::string lib = argc > 1 ? argv[1] : QMX_RULEDESK_SO;
#else
  if (argc < 2) {
    std::fprintf(stderr, "usage: qmx_demo_marketrule LIBRULEDESK_SO [INSTALL_DIR [BAR_STORE]]\n");
    return 2;
  }
  std::string lib = argv[1];
#endif
#ifdef QMX_SAMPLE_INSTALL
  std::string install = argc > 2 ? argv[2] : QMX_SAMPLE_INSTALL;
#else
  if (argc < 3) {
    std::fprintf(stderr, "usage: qmx_demo_marketrule LIBRULEDESK_SO INSTALL_DIR [BAR_STORE]\n");
    return 2;
  }
  std::string install = argv[2];
#endif
  void* so = dlopen(lib.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!so) {
    std::fprintf(stderr, "demo: cannot load %s: %s\n", lib.c_str(), dlerror());
    return 2;
  }
  auto init = reinterpret_cast<ruletool::InitFn>(dlsym(so, "InitHandleMarketRuleV2"));
  if (!init) {
    std::fprintf(stderr, "demo: %s has no InitHandleMarketRuleV2\n", lib.c_str());
    return 2;
  }
  ruletool::TempUser user("qmx_demo_mr_");
  if (user.dir.empty()) {
    std::fprintf(stderr, "demo: cannot create a temporary user directory\n");
    return 2;
  }
  const std::string store = argc > 3 ? argv[3] : install + "/Public/quantdata/hqdata/bars.db";
  // The library reports its load progress on stdout; the demo keeps only its own answers there.
  const int devNull = open("/dev/null", O_WRONLY);
  MRERRINF err{};
  IMrHandle* h = ruletool::OpenRules(init, install, user.dir / "user", devNull, &err);
  if (devNull >= 0) close(devNull);
  if (!h) {
    std::fprintf(stderr, "demo: InitHandleMarketRuleV2 failed: code %d %s\n", err.code, err.msg);
    return 2;
  }
  int32_t count = 0;
  size_t itemSize = 0;
  h->GetSecInfoList(Clear(&err), &count, sizeof(SecInfo), &itemSize);
  std::printf("  %s: 应用类型 2 加载完成, %d 只证券\n", fs::path(lib).filename().c_str(), count);
  ShowTradingDays(h);
  ShowSessions(h, "sh600000", 20240115);
  ShowSessions(h, "sqcu2403", 20240115);
  ShowPriceLimitsAtClose(h, store, "sh600000", 20240115);
  ShowPriceLimitsAtClose(h, store, "sz300750", 20240115);
  ShowIndexWeights(h, "上证50");
  ShowContracts(h, "cu", 20240115);
  h->Destroy(1);
  std::printf("  handle released (slot 0)\n");
  return g_failures == 0 ? 0 : 1;
}
