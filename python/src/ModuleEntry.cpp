// PyInit_tactic_link, the module's only export. PYBIND11_MODULE refuses an interpreter other than
// the one the module was built for ("Python version mismatch: ...") and turns a failure of the
// module body into ImportError ("initialization failed", or the text of a native exception).
#include <pybind11/pybind11.h>

#include <string>

#include "Registrations.h"

namespace {

// The record arrays need numpy. Without it the module body fails deep inside and Python says only
// "initialization failed": name the missing package and the interpreter instead.
void RequireNumpy() {
  try {
    pybind11::module_::import("numpy");
  } catch (pybind11::error_already_set& e) {
    if (!e.matches(PyExc_ImportError)) throw;
    std::string interpreter = pybind11::str(pybind11::module_::import("sys").attr("executable"));
    throw pybind11::import_error("tactic_link needs numpy, which this interpreter (" + interpreter +
                                 ") cannot import (" + e.what() +
                                 "): install numpy for it, or run /usr/bin/python3 with Debian's python3-numpy");
  }
}

}  // namespace

PYBIND11_MODULE(tactic_link, m) {
  RequireNumpy();
  tl::DefineTacticLink(m);
}
