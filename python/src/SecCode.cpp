/*
 * Refuses a security code that is too long or holds a NUL byte, testing the length first so that
 * the NUL search only meets short codes.
 */
#include "SecCode.h"

#include <stdexcept>

#include "helper/NulText.h"
#include "platform/codepage.h"

namespace tl {

std::string SecCodeTooLongText(std::string_view code) {
  const size_t shown = plat::Utf8CutLength(code, kMaxSecCodeBytes);
  std::string text(code.substr(0, shown));
  text += "... 证券代码超过31个字符!";
  return text;
}

void CheckSecCode(std::string_view code) {
  if (code.size() > kMaxSecCodeBytes) throw std::invalid_argument(SecCodeTooLongText(code));
  if (HoldsNul(code)) throw std::invalid_argument(NulRefusal("", "security code", code));
}

}  // namespace tl
