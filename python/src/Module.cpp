// The module body of tactic_link. The order is fixed: the units' registrations first, then the
// module's own functions, classes and enumerations (in their table order) and last the numpy
// record types of the data-center records.
#include <pybind11/pybind11.h>

#include "Records.h"
#include "Registrations.h"
#include "log/ILog.h"
#include "rpc/rpc_interface.h"

namespace py = pybind11;

namespace tl {

void DefineTacticLink(py::module_& m) {
  m.doc() =
      "Strategy runtime bindings. A Python strategy (a subclass of IStrategy) has each callback "
      "(OnInit, OnBar, ...) looked up once per object and run, on the object itself on the first call "
      "(an attribute set on the object, such as self.OnBar in __init__, before its class's method): a "
      "method replaced or added on the class or the object after that is not seen by the engine. OnBar and "
      "OnTick receive a Bar or PyTick holding a copy of the engine's record.";
  RegisterMarketRuleBindings(m);
  RegisterTradeBindings(m);
  RegisterDataCenterBindings(m);
  RegisterAuxdBindings(m);
  RegisterGpuBindings(m);
  RegisterFinanceBindings(m);

  DefineEngineFunctions(m);
  DefineDataFunctions(m);
  DefineMessageFunctions(m);
  DefineCurrentDataFunctions(m);

  // Classes and enumerations. Both enumerations also put their members on the module.
  RegisterRecordClasses(m);
  RegisterInterfaceClasses(m);
  py::enum_<enumRPCMsgType>(m, "RPCMsgType")
      .value("RPCMsgType_Binary", RPCMsgType_Binary)
      .value("RPCMsgType_PB", RPCMsgType_PB)
      .value("RPCMsgType_Json", RPCMsgType_Json)
      .export_values();
  RegisterMessageClasses(m);
  py::enum_<QLogLevel>(m, "QLogLevel")
      .value("TRACE", QLOG_TRACE)
      .value("DEBUG", QLOG_DEBUG)
      .value("INFO", QLOG_INFO)
      .value("WARN", QLOG_WARN)
      .value("ERR", QLOG_ERROR)
      .value("CRITICAL", QLOG_CRITICAL)
      .value("OFF", QLOG_OFF)
      .export_values();
  RegisterLogAndEngineClasses(m);

  RegisterRecordDtypes();
}

}  // namespace tl
