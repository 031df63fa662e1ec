/*
 * Loads an XML rule file into memory and gives loaders small helpers to walk its elements and copy
 * values out. Open runs in a fixed order: read, normalize line ends, check the nesting depth,
 * parse, find the root. The parsed nodes point into the text buffer, so the buffer must not change
 * after parsing and nodes die with the file object or at the next Open. Values become
 * NUL-terminated and entity-decoded when they are copied into a caller's buffer, and the number
 * and flag readers build on that copy.
 */
#include "marketrule/loaders/mr_xmlfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>

#include "marketrule/core/mr_format.h"

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Finds `what` in [p, end); end when absent.
const char* Find(const char* p, const char* end, std::string_view what) {
  if (what.empty()) return p;
  // The bound is tested before the compare, so a match never reads past end.
  for (; p + what.size() <= end; ++p)
    if (std::memcmp(p, what.data(), what.size()) == 0) return p;
  return end;
}

// Characters of an element name and of an attribute name, as the XML parser reads them.
bool IsElementNameChar(char c) { return !IsSpace(c) && c != '/' && c != '>' && c != '?' && c != '\0'; }
bool IsAttrNameChar(char c) {
  return !IsSpace(c) && c != '/' && c != '<' && c != '>' && c != '=' && c != '?' && c != '!' && c != '\0';
}

const char* SkipSpace(const char* p, const char* end) {
  while (p < end && IsSpace(*p)) ++p;
  return p;
}

// Deepest element nesting the XML parser reaches in the text. The scan reads tags exactly as
// the parser does (names, then name="value" pairs; comments, CDATA, declarations and processing
// instructions skipped) and stops where the parser would stop with an error, so it never counts
// fewer levels than the parser's recursion goes. Used as a guard before the recursive parser runs.
int NestingDepth(const char* p, const char* end) {
  int depth = 0, maxDepth = 0;
  while (p < end) {
    if (*p != '<') {
      ++p;
      continue;
    }
    std::string_view rest(p, static_cast<size_t>(end - p));
    // The longer openings are tested before the plain "<!". Otherwise a comment such as "<!-- a >
    // b -->" would end at its first '>' and the rest would be scanned as markup.
    if (rest.substr(0, 4) == "<!--") {
      p = Find(p + 4, end, "-->");
      p = p == end ? end : p + 3;
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      p = Find(p + 9, end, "]]>");
      p = p == end ? end : p + 3;
    } else if (rest.substr(0, 2) == "<?") {
      p = Find(p + 2, end, "?>");
      p = p == end ? end : p + 2;
    } else if (rest.substr(0, 2) == "<!") {
      p = Find(p + 2, end, ">");
      p = p == end ? end : p + 1;
    } else if (rest.substr(0, 2) == "</") {
      p = Find(p + 2, end, ">");
      p = p == end ? end : p + 1;
      // The name of a closing tag is not compared with the open one. A surplus closing tag leaves
      // the depth at 0.
      if (depth > 0) --depth;
    } else {
      const char* name = ++p;
      while (p < end && IsElementNameChar(*p)) ++p;
      if (p == name) break;  // the parser stops: no element name
      p = SkipSpace(p, end);
      while (p < end && IsAttrNameChar(*p)) {
        while (p < end && IsAttrNameChar(*p)) ++p;
        p = SkipSpace(p, end);
        if (p >= end || *p != '=') return maxDepth;  // the parser stops here
        p = SkipSpace(p + 1, end);
        if (p >= end || (*p != '"' && *p != '\'')) return maxDepth;
        // A value runs to the same quote that opened it, so a '>' or the other kind of quote
        // inside it does not end the tag.
        const char quote = *p++;
        while (p < end && *p != quote && *p != '\0') ++p;
        if (p >= end || *p != quote) return maxDepth;
        p = SkipSpace(p + 1, end);
      }
      if (p >= end) break;
      if (*p == '>') {
        ++p;
        // Only a tag with content opens a level: "<a><b/></a>" gives 1, "<a><b></b></a>" gives 2.
        maxDepth = std::max(maxDepth, ++depth);
      } else if (*p == '/' && p + 1 < end && p[1] == '>') {
        p += 2;  // an empty element
      } else {
        break;  // the parser stops: "expected >"
      }
    }
  }
  return maxDepth;
}

using mrxml_detail::NameIs;

// Copies value [v, v + len) into buf with the predefined entities decoded, cut to n - 1 bytes at a
// character boundary.
size_t CopyDecoded(const char* v, size_t len, char* buf, size_t n) {
  if (!buf || n == 0) return 0;
  static const struct {
    std::string_view ref;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(std::min(len, n));
  // Stops at n bytes, one more than buf can hold beside its NUL, so a long value is not decoded to
  // its end for a small buffer.
  for (size_t i = 0; i < len && out.size() < n; ++i) {
    if (v[i] == '&') {
      std::string_view rest(v + i, len - i);
      bool done = false;
      for (const auto& e : kEntities) {
        if (rest.substr(0, e.ref.size()) == e.ref) {
          out.push_back(e.c);
          // The loop's own ++i steps over the last byte of the reference. The decoded character is
          // not looked at again, so "&amp;lt;" becomes "&lt;" and not "<".
          i += e.ref.size() - 1;
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    // Plain bytes land here, and so does an '&' that starts none of the five references: "&#65;"
    // is copied as written.
    out.push_back(v[i]);
  }
  return MrCopyText(buf, n, out.data(), out.size());
}

}  // namespace

MrXmlFile::MrXmlFile() = default;
MrXmlFile::~MrXmlFile() = default;

bool MrXmlFile::Open(MRERRINF* err, const char* path) {
  // Earlier results are dropped first, the document before the text its nodes point into. After a
  // failed Open root() is therefore null, even if an earlier Open succeeded.
  root_ = nullptr;
  doc_.reset();
  text_.clear();
  if (!path) path = "";
  FILE* f = std::fopen(path, "rb");
  if (!f) {
    MrError(err, -1, "XML(%s) open failed", path);
    return false;
  }
  bool readOk = true;
  char chunk[65536];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
    // Checked before the append, so the buffer never grows past the limit. An oversized file is
    // reported with the same "open failed" text as a read error.
    if (text_.size() + got > kMrXmlMaxFileSize) {
      readOk = false;
      break;
    }
    text_.insert(text_.end(), chunk, chunk + got);
  }
  if (std::ferror(f)) readOk = false;
  std::fclose(f);
  if (!readOk) {
    MrError(err, -1, "XML(%s) open failed", path);
    return false;
  }
  // Text-mode reading: a CR before a line feed belongs to the line end, not to a value.
  size_t w = 0;
  // Compacts in place, which works because w never overtakes r. "a\r\nb" becomes "a\nb", while a
  // CR without a line feed after it stays.
  for (size_t r = 0; r < text_.size(); ++r)
    if (!(text_[r] == '\r' && r + 1 < text_.size() && text_[r + 1] == '\n')) text_[w++] = text_[r];
  text_.resize(w);
  // The parser takes a NUL-terminated text. The end pointer below leaves this byte out, so the
  // depth scan and the error position cover the file's own text.
  text_.push_back('\0');
  const char* begin = text_.data();
  const char* end = begin + text_.size() - 1;
  // Has to come before parse, whose recursion follows the nesting of the elements.
  if (NestingDepth(begin, end) > kMrXmlMaxDepth) {
    MrError(err, -1, "XML(%s) parse error: elements nested too deeply (more than %d levels)", path, kMrXmlMaxDepth);
    return false;
  }
  doc_.reset(new (std::nothrow) rapidxml::xml_document<char>());
  if (!doc_) {
    MrError(err, -7, "NOMEMORY");
    return false;
  }
  try {
    doc_->parse<rapidxml::parse_non_destructive>(text_.data());
  } catch (const rapidxml::parse_error& e) {
    const char* where = e.where<char>();
    // Keeps the counting loop below inside the text; an unknown position is reported as the end of
    // the file.
    if (!where || where < begin || where > end) where = end;
    int line = 1, column = 1;
    for (const char* p = begin; p < where; ++p) {
      if (*p == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    MrError(err, -1, "XML(%s) parse error at line %d, column %d: %s", path, line, column, e.what());
    doc_.reset();
    return false;
  } catch (const std::bad_alloc&) {
    MrError(err, -7, "NOMEMORY");
    doc_.reset();
    return false;
  }
  root_ = XmlFirstChild(doc_.get(), "QMXStudio");
  if (!root_) {
    MrError(err, -1, "XML(%s) Could not find root node QMXStudio", path);
    doc_.reset();
    return false;
  }
  return true;
}

// Text, comments and other nodes that are not elements are passed over. A null node gives null, so
// lookups can be chained without a check between them.
const MrXmlNode* XmlFirstChild(const MrXmlNode* node, const char* name) {
  if (!node) return nullptr;
  for (const MrXmlNode* c = node->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && NameIs(c->name(), c->name_size(), name)) return c;
  return nullptr;
}

const MrXmlNode* XmlNextSibling(const MrXmlNode* node, const char* name) {
  if (!node) return nullptr;
  for (const MrXmlNode* c = node->next_sibling(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && NameIs(c->name(), c->name_size(), name)) return c;
  return nullptr;
}

size_t XmlAttrCopy(const MrXmlNode* node, const char* name, char* buf, size_t n) {
  if (!buf || n == 0) return 0;
  // Emptied before the other checks, so a caller with a usable buffer gets a terminated text even
  // when the node or the attribute is missing.
  buf[0] = '\0';
  if (!node || !name) return 0;
  for (const rapidxml::xml_attribute<char>* a = node->first_attribute(); a; a = a->next_attribute())
    if (NameIs(a->name(), a->name_size(), name)) return CopyDecoded(a->value(), a->value_size(), buf, n);
  return 0;
}

size_t XmlChildCopy(const MrXmlNode* node, const char* name, char* buf, size_t n) {
  if (!buf || n == 0) return 0;
  buf[0] = '\0';
  const MrXmlNode* c = XmlFirstChild(node, name);
  if (!c) return 0;
  return CopyDecoded(c->value(), c->value_size(), buf, n);
}

int32_t ParseIntPrefix(const char* text) {
  if (!text) return 0;
  errno = 0;
  long long v = std::strtoll(text, nullptr, 10);
  // strtoll itself stops at the 64-bit limits, so longer numbers are caught here too: "3000000000"
  // gives 2147483647, and "12abc" gives 12.
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t XmlAttrInt32(const MrXmlNode* node, const char* name) {
  char buf[64];
  XmlAttrCopy(node, name, buf, sizeof(buf));
  return ParseIntPrefix(buf);
}

// Only a number other than zero counts as set: "1" and "-1" are true, while "true" has no digits,
// reads as 0 and is false.
bool XmlAttrFlag(const MrXmlNode* node, const char* name) { return XmlAttrInt32(node, name) != 0; }

// The result is a view into the caller's text, not a copy. It is empty when c comes first.
std::string_view TextBefore(std::string_view text, char c) {
  size_t p = text.find(c);
  return p == std::string_view::npos ? text : text.substr(0, p);
}

// The item size is known only at run time, so positions are sorted instead of items: C, A, B gives
// the order 1, 2, 0. Items that compare equal may end up in either order, and a pointer into the
// table taken before the call may address another record afterwards.
void SortTableItems(PPtrTable* table, size_t itemSize, bool (*less)(const char* a, const char* b)) {
  if (!table || !less || itemSize == 0 || table->count < 2) return;
  const size_t n = table->count;
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  const char* base = reinterpret_cast<const char*>(table->items);
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return less(base + a * itemSize, base + b * itemSize); });
  // Collected in a second buffer, because writing straight into the table would overwrite items
  // still to be copied.
  std::vector<uint8_t> sorted(n * itemSize);
  for (size_t i = 0; i < n; ++i) std::memcpy(&sorted[i * itemSize], base + order[i] * itemSize, itemSize);
  std::memcpy(table->items, sorted.data(), sorted.size());
}
