// libruledesk.so carries the whole market-rule library; its one export, InitHandleMarketRuleV2,
// is defined with the handle (mr_handle.cpp) and kept by the version script.
#include "marketrule/IMrHandle.h"
