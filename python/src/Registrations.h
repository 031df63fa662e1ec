// The registration functions of the module's units, each called once with the module object by
// the module body (DefineTacticLink), in the order listed there. Each adds its own functions,
// classes and numpy record types and reports a failure by throwing.
#pragma once

#include <pybind11/pybind11.h>

namespace tl {

void RegisterMarketRuleBindings(pybind11::module_& m);  // market-rule query functions
void RegisterTradeBindings(pybind11::module_& m);       // OrderData, trade functions and records
void RegisterDataCenterBindings(pybind11::module_& m);  // call auction, quote subscription
void RegisterAuxdBindings(pybind11::module_& m);        // extended-data functions
void RegisterGpuBindings(pybind11::module_& m);         // columnar bar, block and tick containers
void RegisterFinanceBindings(pybind11::module_& m);     // financial indicator functions

// The module's own parts, in the order of the module body.
void DefineEngineFunctions(pybind11::module_& m);      // InitResearchMode, GetContext, ...
void DefineDataFunctions(pybind11::module_& m);        // get_price_new
void DefineMessageFunctions(pybind11::module_& m);     // create_rpc_msg, create_ipc_msg, create_log_obj
void DefineCurrentDataFunctions(pybind11::module_& m);  // get_current_data, get_security_info
void RegisterInterfaceClasses(pybind11::module_& m);   // IStrategy, IObject, IRPCContext
void RegisterMessageClasses(pybind11::module_& m);     // IRPCMessage ... ITradeApi
void RegisterLogAndEngineClasses(pybind11::module_& m);  // ILog, IStrategyContext, IStrategyEngine

// The whole module body: the registrations above, then the module's own functions, classes,
// enumerations and data-center numpy record types. Runs once per interpreter.
void DefineTacticLink(pybind11::module_& m);

}  // namespace tl
