// The columnar bar, block and tick containers and their loaders: nothing is registered yet.
#include "Registrations.h"

namespace tl {

void RegisterGpuBindings(pybind11::module_&) {}

}  // namespace tl
