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
  for (const char* p : {"cu", "IF", "SR", "m", "ru", "T"}) {
    std::string s;
    for (auto& c : Codes(*l.inst, p, 20240115)) s += c + " ";
    printf("%s: %s\n", p, s.c_str());
  }
}

}  // namespace
