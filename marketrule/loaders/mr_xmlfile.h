// Reading of the library's XML rule files, shared by every XML loader: the whole file is parsed
// with rapidxml without touching the text (names and values are pointer plus length, entity
// references stay as written), the root element "QMXStudio" is looked up, and values are copied
// out with bounded helpers.
//
// Failures are reported through the error record with code -1 and the texts
//   "XML(%s) open failed", "XML(%s) parse error at line %d, column %d: %s",
//   "XML(%s) Could not find root node QMXStudio"
// (the path as given). Nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "marketrule/IMrHandle.h"
#include "marketrule/core/mr_tables.h"
#include "marketrule/core/mr_xml.h"

// Deepest element nesting a rule file may have; deeper files are refused before parsing, so a
// hostile file cannot exhaust the stack of the recursive parser.
inline constexpr int kMrXmlMaxDepth = 128;
// Largest rule file read (bytes).
inline constexpr size_t kMrXmlMaxFileSize = 256u << 20;

// One parsed rule file. The text and the document live as long as the object.
class MrXmlFile {
 public:
  MrXmlFile();
  ~MrXmlFile();
  MrXmlFile(const MrXmlFile&) = delete;
  MrXmlFile& operator=(const MrXmlFile&) = delete;

  // Reads and parses path, then finds the root. False with err written (code -1) on failure;
  // err is not touched on success.
  bool Open(MRERRINF* err, const char* path);
  // The root element "QMXStudio" (valid after a successful Open).
  const MrXmlNode* root() const { return root_; }

 private:
  std::vector<char> text_;
  std::unique_ptr<rapidxml::xml_document<char>> doc_;
  const MrXmlNode* root_ = nullptr;
};

// First child element of node named name (exact bytes, same length), or null.
const MrXmlNode* XmlFirstChild(const MrXmlNode* node, const char* name);
// Next sibling element after node with the same name rule, or null.
const MrXmlNode* XmlNextSibling(const MrXmlNode* node, const char* name);

// Copies the attribute's value into buf (size n): the five predefined entity references are
// decoded, the text is cut to at most n - 1 bytes at a UTF-8 character boundary and ended with
// NUL. A missing or empty attribute gives an empty text. Returns the length copied.
size_t XmlAttrCopy(const MrXmlNode* node, const char* name, char* buf, size_t n);
// The same from the text of the first child element called name.
size_t XmlChildCopy(const MrXmlNode* node, const char* name, char* buf, size_t n);
// Decimal integer prefix of the attribute (blanks, optional sign, digits; no digits: 0),
// saturated to the int32 range. Missing or empty: 0.
int32_t XmlAttrInt32(const MrXmlNode* node, const char* name);
// XmlAttrInt32 != 0.
bool XmlAttrFlag(const MrXmlNode* node, const char* name);

// The text before the first occurrence of c, or the whole text.
std::string_view TextBefore(std::string_view text, char c);

// Sorts the count items of a table in place with less (applied to the items' first bytes, e.g.
// CompareText when they begin with a NUL-terminated text). Fewer than two items: unchanged.
void SortTableItems(PPtrTable* table, size_t itemSize, bool (*less)(const char* a, const char* b));

// Decimal integer prefix of a NUL-terminated text (atoi semantics, saturated to int32).
int32_t ParseIntPrefix(const char* text);
