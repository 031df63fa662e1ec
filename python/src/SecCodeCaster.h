// The argument types of the bindings that take security codes: SecCode (one code) and SecCodes (a
// list of codes). They read as std::string and std::vector<std::string> (each derives from it), and
// pybind11 fills them through the casters below, which refuse a code longer than
// kMaxSecCodeBytes with ValueError (SecCodeTooLongText) before the function runs. A str is
// measured in characters before it is encoded: more than 31 characters is more than 31 bytes.
// Anything that is not a str or bytes (for SecCodes: not a sequence of them) does not match, so
// overloads are told apart as before.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SecCode.h"

namespace tl {

struct SecCode : std::string {
  SecCode() = default;
  explicit SecCode(std::string s) : std::string(std::move(s)) {}
};

struct SecCodes : std::vector<std::string> {
  SecCodes() = default;
  SecCodes(std::initializer_list<std::string> codes) : std::vector<std::string>(codes) {}
};

}  // namespace tl

namespace pybind11::detail {

template <>
struct type_caster<tl::SecCode> {
  PYBIND11_TYPE_CASTER(tl::SecCode, const_name("str"));

  bool load(handle src, bool convert) {
    PyObject* o = src.ptr();
    if (o && PyUnicode_Check(o) && PyUnicode_GET_LENGTH(o) > static_cast<Py_ssize_t>(tl::kMaxSecCodeBytes)) {
      // Only the head is encoded for the message.
      object head = reinterpret_steal<object>(
          PyUnicode_Substring(o, 0, static_cast<Py_ssize_t>(tl::kMaxSecCodeBytes) + 1));
      if (!head) throw error_already_set();
      throw std::invalid_argument(tl::SecCodeTooLongText(head.cast<std::string>()));
    }
    if (o && PyBytes_Check(o) && PyBytes_GET_SIZE(o) > static_cast<Py_ssize_t>(tl::kMaxSecCodeBytes))
      throw std::invalid_argument(tl::SecCodeTooLongText(std::string_view(PyBytes_AS_STRING(o), tl::kMaxSecCodeBytes + 1)));
    make_caster<std::string> text;
    if (!text.load(src, convert)) return false;
    std::string& s = cast_op<std::string&>(text);
    tl::CheckSecCode(s);
    value = tl::SecCode(std::move(s));
    return true;
  }

  static handle cast(const tl::SecCode& code, return_value_policy policy, handle parent) {
    return make_caster<std::string>::cast(code, policy, parent);
  }
};

template <>
struct type_caster<tl::SecCodes> {
  PYBIND11_TYPE_CASTER(tl::SecCodes, const_name("List[str]"));

  bool load(handle src, bool convert) {
    make_caster<std::vector<tl::SecCode>> codes;
    if (!codes.load(src, convert)) return false;
    std::vector<tl::SecCode>& v = cast_op<std::vector<tl::SecCode>&>(codes);
    value.clear();
    value.reserve(v.size());
    for (tl::SecCode& c : v) value.push_back(std::move(c));
    return true;
  }

  static handle cast(const tl::SecCodes& codes, return_value_policy policy, handle parent) {
    return make_caster<std::vector<std::string>>::cast(codes, policy, parent);
  }
};

}  // namespace pybind11::detail
