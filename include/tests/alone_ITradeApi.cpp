// ITradeApi.h compiles on its own, and twice.
#include "strategy/ITradeApi.h"
#include "strategy/ITradeApi.h"
