#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "marketrule/queries/tests/futures_fixture.h"

namespace {

std::vector<std::string> Codes(CMRInstance& inst, const char* product, int32_t date, int32_t market = 30062) {
  std::vector<SecInfo> buf(400);
  MRERRINF err{};
  int64_t n = product ? inst.GetFutureContractsByProduct(&err, market, product, std::strlen(product), buf.data(),
                                                         buf.size(), date)
                      : inst.GetFutureContracts(&err, market, buf.data(), buf.size(), date);
  std::vector<std::string> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(buf[i].code);
  return out;
}

TEST(FuturesSmoke, Dump) {
  futfix::Loaded l(6);
  ASSERT_GE(l.err.code, 0) << l.err.msg;
  const char* env = getenv("DUMP");
  std::string spec = env ? env : "cu:20240115";
  size_t pos = 0;
  while (pos < spec.size()) {
    size_t e = spec.find(' ', pos);
    if (e == std::string::npos) e = spec.size();
    std::string item = spec.substr(pos, e - pos);
    pos = e + 1;
    std::string p = item.substr(0, item.find(':'));
    int d = std::atoi(item.substr(item.find(':') + 1).c_str());
    std::vector<SecInfo> buf(400);
    MRERRINF err{};
    int64_t n = l.inst->GetFutureContractsByProduct(&err, 30062, p.c_str(), p.size(), buf.data(), buf.size(), d);
    printf("%s@%d:", p.c_str(), d);
    for (int64_t i = 0; i < n; ++i) printf(" %s(%s,%u,%d)", buf[i].code, buf[i].name, buf[i].ListDate, buf[i].GageRatio);
    printf("\n");
  }
}

}  // namespace
