// The futures installation the engine's futures runs share: a copy of the sample installation
// whose rules list the gold contract sqau2406 and whose bar store holds its minute bars, night
// sessions included (the sample store has no futures bars), with one daily bar per trading day.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "futures_fixture.h"
#include "host_runner.h"

namespace enginetest {
namespace night {

using futuresfixture::Jan;
using futuresfixture::kCode;
using futuresfixture::MinuteClose;

// The futures fixture (futures_fixture.h) made in `inst`: the bars of the trading days 2024-01-02
// to `lastDay` for each of `codes` (a code of `lastDayOf` up to its own day there).
inline void MakeFuturesInstall(const TempInstall& inst, int lastDay = 5,
                               const std::vector<std::string>& codes = {kCode},
                               const std::map<std::string, int>& lastDayOf = {}) {
  ASSERT_EQ(futuresfixture::MakeFuturesInstall(inst.inst(), lastDay, codes, lastDayOf), "");
}

}  // namespace night
}  // namespace enginetest
