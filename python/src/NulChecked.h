// Bindings that hand their text arguments on (into a record's fixed field, a C text, a path): a
// text holding a NUL byte would be cut there into another one, so it is refused (ValueError,
// helper/NulText.h's wording, nothing done) before the function runs. NulChecked(func, f) is f
// with that check on every text argument: a std::string or a py::str (named "argument N", from 1),
// each text of a list ("argument N[i]"), each key and value of a dict of texts ("argument N's key",
// "argument N[\"key\"]") and of each dict in a list of them ("argument N[i]'s key", ...).
// NulCheckedMethod(func, f) is the same for a method whose first parameter is the object (not
// counted: its next is argument 1). Bytes and other objects taken as they are (py::bytes,
// py::object, buffers) are data, not texts: not checked.
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "helper/NulText.h"

namespace tl {

namespace nulcheck {

inline std::string Argument(size_t index) { return "argument " + std::to_string(index); }

// Throws the refusal of text when it holds a NUL; its name (made by name()) only then: the check
// runs on every call of a binding a strategy may make each bar.
template <class Name>
void Check(const char* func, const std::string& text, const Name& name) {
  if (HoldsNul(text)) throw std::invalid_argument(NulRefusal(func, name(), text));
}

// A py::str holding a NUL, found without making its UTF-8 form (a str taken as it is, such as
// get_price_new's fq, is checked on every call).
template <class Name>
void Check(const char* func, const pybind11::str& text, const Name& name) {
  const Py_ssize_t found = PyUnicode_FindChar(text.ptr(), 0, 0, PyUnicode_GET_LENGTH(text.ptr()), 1);
  if (found == -2) throw pybind11::error_already_set();
  if (found >= 0) throw std::invalid_argument(NulRefusal(func, name(), text.cast<std::string>()));
}

// The texts of arg (see the file comment), each named by name() and its place in arg.
template <class T, class Name>
void Texts(const char* func, const T& arg, const Name& name) {
  if constexpr (std::is_base_of_v<std::string, T> || std::is_base_of_v<pybind11::str, T>) {
    Check(func, arg, name);
  } else if constexpr (std::is_base_of_v<std::map<std::string, std::string>, T>) {
    for (const auto& [key, value] : static_cast<const std::map<std::string, std::string>&>(arg)) {
      Check(func, key, [&] { return name() + "'s key"; });
      Check(func, value, [&] { return name() + "[\"" + key + "\"]"; });
    }
  } else if constexpr (std::is_base_of_v<std::vector<std::string>, T> ||
                       std::is_same_v<T, std::vector<std::map<std::string, std::string>>>) {
    for (size_t i = 0; i < arg.size(); ++i) Texts(func, arg[i], [&] { return name() + "[" + std::to_string(i) + "]"; });
  }
}

template <class T>
void Argument(const char* func, size_t index, const T& arg) {
  Texts(func, arg, [&] { return Argument(index); });
}

}  // namespace nulcheck

template <class R, class... A>
auto NulChecked(const char* func, R (*f)(A...)) {
  return [func, f](A... args) -> R {
    size_t index = 0;
    (nulcheck::Argument(func, ++index, args), ...);
    return f(std::forward<A>(args)...);
  };
}

template <class R, class Self, class... A>
auto NulCheckedMethod(const char* func, R (*f)(Self, A...)) {
  return [func, f](Self self, A... args) -> R {
    size_t index = 0;
    (nulcheck::Argument(func, ++index, args), ...);
    return f(std::forward<Self>(self), std::forward<A>(args)...);
  };
}

}  // namespace tl
