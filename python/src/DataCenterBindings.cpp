// The data-center functions registered ahead of the module's own (call auction, quote
// subscription): nothing is registered yet.
#include "Registrations.h"

namespace tl {

void RegisterDataCenterBindings(pybind11::module_&) {}

}  // namespace tl
