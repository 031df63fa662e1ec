// The market-rule query functions of the module: nothing is registered yet.
#include "Registrations.h"

namespace tl {

void RegisterMarketRuleBindings(pybind11::module_&) {}

}  // namespace tl
