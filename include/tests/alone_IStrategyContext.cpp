// IStrategyContext.h compiles on its own, and twice.
#include "strategy/IStrategyContext.h"
#include "strategy/IStrategyContext.h"
