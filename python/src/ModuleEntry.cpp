// PyInit_tactic_link, the module's only export. PYBIND11_MODULE refuses an interpreter other than
// the one the module was built for ("Python version mismatch: ...") and turns a failure of the
// module body into ImportError ("initialization failed", or the text of a native exception).
#include <pybind11/pybind11.h>

#include "Registrations.h"

PYBIND11_MODULE(tactic_link, m) { tl::DefineTacticLink(m); }
