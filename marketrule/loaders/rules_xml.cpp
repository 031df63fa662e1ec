/*
 * Turns text from rule files into integers, dates, fixed-size fields and list pieces, working on
 * views that need no terminator.
 */
#include "marketrule/loaders/rules_xml.h"

#include <climits>

#include "marketrule/core/mr_format.h"

namespace rulexml {

int32_t Atoi(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + (text[i] - '0');
    // Holding the value at 2147483648, one above the maximum, keeps further digits from
    // overflowing and still lets a minus sign reach exactly INT32_MIN.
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
  // "2024-01-15" becomes 20240115.
  return Atoi(digits);
}

void CopyField(char* dst, size_t size, std::string_view text) {
  if (size == 0) return;
  MrCopyText(dst, size, text.data(), text.size());  // cut at a character boundary
}

// "a,,b," gives "a", "" and "b". The pieces point into text, so its buffer must outlive them.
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
