// TradeRecords.h compiles on its own, and twice.
#include "strategy/TradeRecords.h"
#include "strategy/TradeRecords.h"
