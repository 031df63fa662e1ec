// The probe of the call-cost benchmark (call_cost_bench.py): the points callgrind is steered by.
// `measure(f)` calls f() through `qmx_probe_measure`, the one function the benchmark names to
// callgrind's --toggle-collect, so that what is collected is what f does (its Python code, the
// bindings it calls and all they reach on this thread) and the few instructions of one call of a
// function without arguments. `start()`, `zero()` and `dump()` are callgrind's client requests
// (start instrumenting, zero every thread's counts, write them out); `on_valgrind()` says whether
// the process runs under valgrind. Outside valgrind, or built without its headers, the requests do
// nothing. Plain C API: nothing of pybind11 lies between the strategy and the measured call.
#include <Python.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_DUMP_STATS
#define RUNNING_ON_VALGRIND 0
#endif

extern "C" __attribute__((noinline, visibility("default"))) PyObject* qmx_probe_measure(PyObject*, PyObject* f) {
  return PyObject_CallNoArgs(f);
}

namespace {

PyObject* Start(PyObject*, PyObject*) {
  CALLGRIND_START_INSTRUMENTATION;
  Py_RETURN_NONE;
}

PyObject* Zero(PyObject*, PyObject*) {
  CALLGRIND_ZERO_STATS;
  Py_RETURN_NONE;
}

PyObject* Dump(PyObject*, PyObject*) {
  CALLGRIND_DUMP_STATS;
  Py_RETURN_NONE;
}

PyObject* OnValgrind(PyObject*, PyObject*) { return PyBool_FromLong(RUNNING_ON_VALGRIND ? 1 : 0); }

PyMethodDef kMethods[] = {
    {"measure", qmx_probe_measure, METH_O, "measure(f): f(), the call callgrind collects"},
    {"start", Start, METH_NOARGS, "start(): callgrind starts instrumenting"},
    {"zero", Zero, METH_NOARGS, "zero(): callgrind zeroes every thread's counts"},
    {"dump", Dump, METH_NOARGS, "dump(): callgrind writes the counts since the last zero"},
    {"on_valgrind", OnValgrind, METH_NOARGS, "on_valgrind(): whether the process runs under valgrind"},
    {nullptr, nullptr, 0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "call_probe", nullptr, -1, kMethods,
                       nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_call_probe() { return PyModule_Create(&kModule); }
