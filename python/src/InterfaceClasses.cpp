// The interface classes of the module (Python classes over the engine's interfaces).
#include <pybind11/pybind11.h>

#include <memory>

#include "Registrations.h"
#include "strategy/IStrategyEngine.h"

namespace py = pybind11;

namespace tl {

void RegisterInterfaceClasses(py::module_& m) {
  py::class_<IStrategyContext, std::shared_ptr<IStrategyContext>>(m, "IStrategyContext");
  py::class_<IStrategyEngine, std::shared_ptr<IStrategyEngine>>(m, "IStrategyEngine");
}

}  // namespace tl
