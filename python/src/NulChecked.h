// Bindings that hand their text arguments on (into a record's fixed field, a C text, a path): a
// text holding a NUL byte would be cut there into another one, so it is refused (ValueError,
// helper/NulText.h's wording, nothing done) before the function runs. NulChecked(func, f) is f
// with that check on every text argument: a str or bytes (named "argument N", from 1), each text of
// a list ("argument N[i]") and each key and value of a dict of texts. NulCheckedMethod(func, f) is
// the same for a method whose first parameter is the object (not counted: its next is argument 1).
#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// Texts are the arguments read as std::string (SecCode among them), lists of them (SecCodes) and
// dicts of them; a Python object taken as it is (py::object, py::bytes, py::str) is not checked.
template <class T>
void Argument(const char* func, size_t index, const T& arg) {
  if constexpr (std::is_base_of_v<std::string, T>) {
    Check(func, arg, [&] { return Argument(index); });
  } else if constexpr (std::is_base_of_v<std::vector<std::string>, T>) {
    const std::vector<std::string>& texts = arg;
    for (size_t i = 0; i < texts.size(); ++i)
      Check(func, texts[i], [&] { return Argument(index) + "[" + std::to_string(i) + "]"; });
  } else if constexpr (std::is_base_of_v<std::map<std::string, std::string>, T>) {
    for (const auto& [key, value] : static_cast<const std::map<std::string, std::string>&>(arg)) {
      Check(func, key, [&] { return Argument(index) + "'s key"; });
      Check(func, value, [&] { return Argument(index) + "[\"" + key + "\"]"; });
    }
  }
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
