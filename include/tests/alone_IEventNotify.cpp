// IEventNotify.h compiles on its own, and twice.
#include "strategy/IEventNotify.h"
#include "strategy/IEventNotify.h"
