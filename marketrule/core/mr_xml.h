// Helpers of the XML loaders over the rapidxml element tree. Names compare exactly, byte for
// byte, with their length. An attribute or child that is present but empty counts as missing.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstdlib>
#include <cstring>

using MrXmlNode = rapidxml::xml_node<char>;

namespace mrxml_detail {
inline bool NameIs(const char* n, size_t len, const char* name) {
  return name == nullptr || (std::strlen(name) == len && std::memcmp(n, name, len) == 0);
}
}  // namespace mrxml_detail

// Number of child elements called name (all child elements when name is null).
inline size_t XmlCountChildren(const MrXmlNode* node, const char* name) {
  if (!node) return 0;
  size_t n = 0;
  for (const MrXmlNode* c = node->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && mrxml_detail::NameIs(c->name(), c->name_size(), name)) ++n;
  return n;
}

// For every child called nameA (every child when null) the number of its children called nameB
// (all when null), summed.
inline size_t XmlCountGrandChildren(const MrXmlNode* node, const char* nameA, const char* nameB) {
  if (!node) return 0;
  size_t n = 0;
  for (const MrXmlNode* c = node->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && mrxml_detail::NameIs(c->name(), c->name_size(), nameA))
      n += XmlCountChildren(c, nameB);
  return n;
}

// Value of the first attribute called name; def when missing or empty.
inline const char* XmlAttrString(const MrXmlNode* node, const char* name, const char* def) {
  if (!node || !name) return def;
  for (const rapidxml::xml_attribute<char>* a = node->first_attribute(); a; a = a->next_attribute())
    if (mrxml_detail::NameIs(a->name(), a->name_size(), name)) return a->value_size() ? a->value() : def;
  return def;
}

// First character of the attribute; def when missing or empty.
inline char XmlAttrChar(const MrXmlNode* node, const char* name, char def) {
  const char* v = XmlAttrString(node, name, nullptr);
  return v ? v[0] : def;
}

// Decimal integer prefix of the attribute (atoi); def when missing or empty.
inline int XmlAttrInt(const MrXmlNode* node, const char* name, int def) {
  const char* v = XmlAttrString(node, name, nullptr);
  return v ? std::atoi(v) : def;
}

// Attribute as an integer, not 0; def when missing or empty.
inline bool XmlAttrBool(const MrXmlNode* node, const char* name, bool def) {
  const char* v = XmlAttrString(node, name, nullptr);
  return v ? std::atoi(v) != 0 : def;
}

// Value text of the first child element called name; def when missing or empty.
inline const char* XmlChildValue(const MrXmlNode* node, const char* name, const char* def) {
  if (!node || !name) return def;
  for (const MrXmlNode* c = node->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && mrxml_detail::NameIs(c->name(), c->name_size(), name))
      return c->value_size() ? c->value() : def;
  return def;
}
