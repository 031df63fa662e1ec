// Reading of one rule XML file for the rule loaders: the whole file in one buffer, parsed
// without modifying it (names and values are pointer plus length, never NUL-terminated; entity
// references stay as written), and the root element QMXStudio. Attribute access keeps "absent"
// apart from "present but empty", which the rule files treat differently.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/loaders/mr_xmlfile.h"

namespace rulexml {

using Node = rapidxml::xml_node<char>;

// Opens, parses and finds the root through the library's rule-file reader (size and nesting
// bounded). On failure writes code -1 with the file's message and root() is null.
class Document {
 public:
  Document(MRERRINF* err, const char* path) {
    if (file_.Open(err, path)) root_ = file_.root();
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  const Node* root() const { return root_; }

 private:
  MrXmlFile file_;
  const Node* root_ = nullptr;
};

inline bool NameIs(const Node* n, std::string_view name) {
  return std::string_view(n->name(), n->name_size()) == name;
}

// First child element called name (exact bytes), or null.
inline const Node* Child(const Node* node, std::string_view name) {
  if (!node) return nullptr;
  for (const Node* c = node->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && NameIs(c, name)) return c;
  return nullptr;
}

// Next sibling element called name, or null.
inline const Node* Next(const Node* node, std::string_view name) {
  for (const Node* c = node->next_sibling(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && NameIs(c, name)) return c;
  return nullptr;
}

// Calls f for every child element called name, in document order; f returns false to stop.
template <class F>
void ForEach(const Node* node, std::string_view name, F&& f) {
  for (const Node* c = Child(node, name); c; c = Next(c, name))
    if (!f(c)) return;
}

inline size_t Count(const Node* node, std::string_view name) {
  size_t n = 0;
  ForEach(node, name, [&](const Node*) { return ++n, true; });
  return n;
}

// The attribute's value when present (possibly empty); nullopt when absent.
inline std::optional<std::string_view> Attr(const Node* node, std::string_view name) {
  if (!node) return std::nullopt;
  for (const rapidxml::xml_attribute<char>* a = node->first_attribute(); a; a = a->next_attribute())
    if (std::string_view(a->name(), a->name_size()) == name) return std::string_view(a->value(), a->value_size());
  return std::nullopt;
}

// The attribute's value when present and not empty.
inline std::optional<std::string_view> AttrNonEmpty(const Node* node, std::string_view name) {
  auto v = Attr(node, name);
  if (v && v->empty()) return std::nullopt;
  return v;
}

// Decimal integer prefix (atoi): blanks, an optional sign, digits; no digits give 0. Saturates
// instead of overflowing.
int32_t Atoi(std::string_view text);
// A date text with every '-' removed, then Atoi.
int32_t DateOf(std::string_view text);
// Copies at most size - 1 bytes (cut back to a UTF-8 character boundary) and terminates.
void CopyField(char* dst, size_t size, std::string_view text);
// Pieces between separators: an empty text gives none, a trailing separator adds none, a leading
// or doubled separator gives an empty piece.
std::vector<std::string_view> Split(std::string_view text, char separator);

}  // namespace rulexml
