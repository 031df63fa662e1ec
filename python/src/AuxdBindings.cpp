// The extended-data functions: nothing is registered yet.
#include "Registrations.h"

namespace tl {

void RegisterAuxdBindings(pybind11::module_&) {}

}  // namespace tl
