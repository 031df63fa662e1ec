// IStrategyEngine.h compiles on its own, and twice.
#include "strategy/IStrategyEngine.h"
#include "strategy/IStrategyEngine.h"
