// DataCenterRecords.h compiles on its own, and twice.
#include "strategy/DataCenterRecords.h"
#include "strategy/DataCenterRecords.h"
