// IStrategy.h compiles on its own, and twice.
#include "strategy/IStrategy.h"
#include "strategy/IStrategy.h"
