#include "marketrule/loaders/rules_xml.h"

#include <climits>
#include <cstdio>

#include "marketrule/core/mr_format.h"

namespace rulexml {

namespace {

// Largest rule file read: the rule files are a few hundred kilobytes; anything far larger is not
// a rule file.
constexpr long kMaxFileBytes = 256L * 1024 * 1024;

void LineAndColumn(const char* begin, const char* where, int* line, int* column) {
  *line = 1;
  *column = 1;
  for (const char* p = begin; p < where; ++p) {
    if (*p == '\n') {
      ++*line;
      *column = 1;
    } else {
      ++*column;
    }
  }
}

}  // namespace

Document::Document(MRERRINF* err, const char* path) {
  FILE* f = path ? std::fopen(path, "rb") : nullptr;
  if (!f) {
    MrError(err, -1, "XML(%s) open failed", path ? path : "");
    return;
  }
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && size <= kMaxFileBytes && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    buffer_.resize(static_cast<size_t>(size) + 1, '\0');
    ok = std::fread(buffer_.data(), 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
  }
  std::fclose(f);
  if (!ok) {
    MrError(err, -1, "XML(%s) open failed", path);
    return;
  }
  doc_ = std::make_unique<rapidxml::xml_document<char>>();
  try {
    doc_->parse<rapidxml::parse_non_destructive>(buffer_.data());
  } catch (const rapidxml::parse_error& e) {
    int line = 0, column = 0;
    const char* where = e.where<char>();
    if (!where || where < buffer_.data() || where > buffer_.data() + buffer_.size()) where = buffer_.data();
    LineAndColumn(buffer_.data(), where, &line, &column);
    MrError(err, -1, "XML(%s) parse error at line %d, column %d: %s", path, line, column, e.what());
    doc_.reset();
    return;
  } catch (const std::exception& e) {
    MrError(err, -1, "XML(%s) parse error at line %d, column %d: %s", path, 0, 0, e.what());
    doc_.reset();
    return;
  }
  root_ = Child(doc_.get(), "QMXStudio");
  if (!root_) MrError(err, -1, "XML(%s) Could not find root node QMXStudio", path);
}

int32_t Atoi(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    if (v > INT32_MAX) v = static_cast<int64_t>(INT32_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<int32_t>(v);
}

int32_t DateOf(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text)
    if (c != '-') digits += c;
  return Atoi(digits);
}

void CopyField(char* dst, size_t size, std::string_view text) {
  if (size == 0) return;
  MrCopyText(dst, size, text.data(), text.size());  // cut at a character boundary
}

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string_view::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace rulexml
