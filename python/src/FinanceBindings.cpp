// The financial indicator functions: nothing is registered yet.
#include "Registrations.h"

namespace tl {

void RegisterFinanceBindings(pybind11::module_&) {}

}  // namespace tl
