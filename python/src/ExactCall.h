// A module function called each bar, served without pybind11's dispatcher when its arguments are
// of the exact types it reads: ExactCall(m, name, fast) puts in place of the function `name`
// already defined on m (its overloads, conversions and errors) a function of the same name and
// docstring whose call first asks fast(args, nargs, &result). fast answers false when it does not
// serve the call (another count, type or value than it takes as it is, keywords, a text it
// would refuse): the call goes to the pybind11 function unchanged, which converts, refuses and
// raises as it always has. Answering true, fast has set result, or result null and the Python
// error (TranslateException inside a catch block raises what the dispatcher would have raised for
// the same C++ exception). The interpreter lock is held throughout.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>

namespace tl {

using ExactFn = bool (*)(PyObject* const* args, Py_ssize_t nargs, PyObject** result);

namespace exactcall {

// Self of the function: a capsule (as a pybind11 function's is) of the pybind11 function it falls
// back to.
template <ExactFn F>
PyObject* Call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* result = nullptr;
  if (!kwnames && F(args, nargs, &result)) return result;
  auto* fallback = static_cast<PyObject*>(PyCapsule_GetPointer(self, nullptr));
  return fallback ? PyObject_Vectorcall(fallback, args, static_cast<size_t>(nargs), kwnames) : nullptr;
}

}  // namespace exactcall

// Inside a catch block: the Python error pybind11's dispatcher sets for the exception in flight
// (an error already set restored; else the module's own translators, then the global ones, in
// their order).
inline void TranslateException() {
  try {
    throw;
  } catch (pybind11::error_already_set& e) {
    e.restore();
  } catch (...) {
    namespace d = pybind11::detail;
    if (d::apply_exception_translators(d::get_local_internals().registered_exception_translators)) return;
    if (d::apply_exception_translators(d::get_internals().registered_exception_translators)) return;
    PyErr_SetString(PyExc_SystemError, "Exception escaped from default exception translator!");
  }
}

// The text of a str argument as pybind11 reads it into a std::string (its UTF-8 bytes), without a
// NUL byte: false for another type, a text that does not encode, or one holding a NUL (the
// function refuses such a text: it goes to the fallback, which says so).
inline bool ExactText(PyObject* o, const char** text, Py_ssize_t* size) {
  if (!PyUnicode_CheckExact(o)) return false;
  *text = PyUnicode_AsUTF8AndSize(o, size);
  if (!*text) {
    PyErr_Clear();
    return false;
  }
  return std::char_traits<char>::find(*text, static_cast<size_t>(*size), '\0') == nullptr;
}

// An int argument that pybind11 reads into a uint32_t as it is.
inline bool ExactUint32(PyObject* o, uint32_t* value) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow || v < 0 || v > UINT32_MAX) {
    PyErr_Clear();
    return false;
  }
  *value = static_cast<uint32_t>(v);
  return true;
}

// An int argument that pybind11 reads into an int32_t as it is.
inline bool ExactInt32(PyObject* o, int32_t* value) {
  if (!PyLong_CheckExact(o)) return false;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (overflow || v < INT32_MIN || v > INT32_MAX) {
    PyErr_Clear();
    return false;
  }
  *value = static_cast<int32_t>(v);
  return true;
}

// A bool argument (True or False themselves).
inline bool ExactBool(PyObject* o, bool* value) {
  if (o != Py_True && o != Py_False) return false;
  *value = o == Py_True;
  return true;
}

// Replaces m's function `name` (defined already) by one that asks F first, as above.
template <ExactFn F>
void ExactCall(pybind11::module_& m, const char* name) {
  pybind11::object fallback = m.attr(name);
  // The definition and its texts live as long as the process (a module is never unloaded).
  auto* doc = new std::string(pybind11::str(fallback.attr("__doc__")));
  auto* def = new PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&exactcall::Call<F>)),
                              METH_FASTCALL | METH_KEYWORDS, doc->c_str()};
  void (*drop)(void*) = [](void* p) { Py_DECREF(static_cast<PyObject*>(p)); };
  pybind11::capsule self(static_cast<const void*>(fallback.release().ptr()), drop);
  pybind11::object f = pybind11::reinterpret_steal<pybind11::object>(
      PyCFunction_NewEx(def, self.ptr(), m.attr("__name__").ptr()));
  if (!f) throw pybind11::error_already_set();
  m.attr(name) = f;
}

}  // namespace tl
