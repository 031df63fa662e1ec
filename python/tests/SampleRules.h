// The sample installation's market rules for the C++ tests of the market-rule functions: a
// type-2 handle loaded in the process as the engine loads it, and the non-trading days the
// market-rule context keeps (China midnights, ascending).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "platform/china_time.h"

// Fills *handle and *noTrading; a fatal test failure when the sample does not load.
inline void OpenSampleRules(IMrHandle** handle, std::vector<uint64_t>* noTrading) {
  INITREQ req;
  std::memset(&req, 0, sizeof(req));
  const std::string data = std::string(QMX_SAMPLE_INSTALL) + "/Public/quantdata/ruledesk_data";
  std::strncpy(req.DbFilePath, (data + "/db").c_str(), 255);
  std::strncpy(req.RuleFilePath, (data + "/xml").c_str(), 255);
  MRERRINF err{};
  *handle = InitHandleMarketRuleV2(&err, &req, sizeof(req), 2, std::malloc, std::free);
  ASSERT_NE(*handle, nullptr);
  ASSERT_EQ(err.code, 0) << err.msg;
  std::vector<int32_t> days(10000, 0);
  const int32_t n = (*handle)->GetNoTradeDays(&err, "", 0, 0, 0, days.data(), 10000);
  ASSERT_GT(n, 0) << err.msg;
  for (int32_t i = 0; i < n; ++i) noTrading->push_back(static_cast<uint32_t>(plat::ChinaMidnight(days[i])));
}
