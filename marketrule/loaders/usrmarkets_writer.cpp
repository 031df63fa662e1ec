/*
 * Applies one add, update or delete to the user markets XML by editing a rapidxml tree in memory
 * and printing the whole tree back. ModifyUsrMarketXml validates the type and label first, then
 * checks, reads and parses the file, hands the tree to one of the three edit functions and passes
 * the result to WriteFile. The tree points into the text buffer and the document's own pool, so
 * both must live until printing is done. Update and delete locate their element through
 * FindMarket, so they act on the first match.
 */
#include "marketrule/loaders/usrmarkets_writer.h"

#include <fcntl.h>
#include <rapidxml/rapidxml_print.hpp>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"
#include "marketrule/loaders/mr_xmlfile.h"

namespace {

using Doc = rapidxml::xml_document<char>;
using Node = rapidxml::xml_node<char>;
using Attr = rapidxml::xml_attribute<char>;

constexpr int32_t kUserMarketsDataId = 2;

// A fixed text field of the record, up to its first NUL and never past the field.
std::string RecordField(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

using mrxml_detail::NameIs;

// rapidxml nodes and attributes store bare pointers, so text from a temporary string has to be
// copied into the document's pool, which lives as long as the tree. The extra byte copies the
// terminating NUL, because the values are later handed over without a size.
const char* Keep(Doc& doc, const std::string& text) { return doc.allocate_string(text.c_str(), text.size() + 1); }

// The nine numbers in the order they are written.
struct Number {
  const char* name;
  int64_t value;
};
// Add and update both walk this list, so a number entered here is written by both. The names are
// string literals and need no Keep. Widening to int64_t makes std::to_string print a decimal
// number whatever integer type the field has.
std::vector<Number> Numbers(const MarketInfo* m) {
  return {{"LabelLen", m->LabelLen},
          {"NameLen", m->NameLen},
          {"TimeZone", m->TimeZone},
          {"FreeBidCallNum", m->FreeBidCallNum},
          {"MemberBidCallNum", m->MemberBidCallNum},
          {"SplitMinsByHour", m->SplitMinsByHour},
          {"IsLevel2", m->IsLevel2},
          {"ShowMMDL", m->ShowMMDL},
          {"Region", m->Region}};
}

Attr* FindMutableAttr(Node* node, const char* name) {
  for (Attr* a = node->first_attribute(); a; a = a->next_attribute())
    if (NameIs(a->name(), a->name_size(), name)) return a;
  return nullptr;
}

// rapidxml also stores the text inside an element as a child node, hence the test for element
// nodes.
Node* FindChild(Node* node, const char* name) {
  for (Node* c = node->first_node(); c; c = c->next_sibling())
    if (c->type() == rapidxml::node_element && NameIs(c->name(), c->name_size(), name)) return c;
  return nullptr;
}

// Sets the attribute's value, appending the attribute when missing.
void SetAttr(Doc& doc, Node* node, const char* name, const std::string& value) {
  const char* v = Keep(doc, value);
  // Replacing the value pointer keeps the attribute's place in the element.
  if (Attr* a = FindMutableAttr(node, name)) {
    a->value(v);
    return;
  }
  node->append_attribute(doc.allocate_attribute(name, v));
}

// The Market child of root whose first marketlabel attribute equals the record's label.
Node* FindMarket(Node* root, const MarketInfo* m) {
  const std::string label = RecordField(m->marketlabel, sizeof(m->marketlabel));
  for (Node* c = root->first_node(); c; c = c->next_sibling()) {
    if (c->type() != rapidxml::node_element || !NameIs(c->name(), c->name_size(), "Market")) continue;
    Attr* a = FindMutableAttr(c, "marketlabel");
    // The sizes are compared first, so a label that is a mere prefix does not match (2 against 3
    // characters) and memcmp stays inside both texts.
    if (a && a->value_size() == label.size() && std::memcmp(a->value(), label.data(), label.size()) == 0) return c;
  }
  return nullptr;
}

// Writes the document to path through path + ".tmp": written, flushed to disk, renamed over path.
bool WriteFile(MRERRINF* err, const std::string& path, const Doc& doc) {
  // parse<0> builds no declaration node, so the printer would emit none; it is put in front by
  // hand.
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  rapidxml::print(std::back_inserter(text), doc, 0);
  const std::string tmp = path + ".tmp";
  // O_TRUNC empties a temporary file left behind by an interrupted run.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    MrError(err, -1, "Failed to open file for writing: %s", path.c_str());
    return false;
  }
  size_t done = 0;
  bool ok = true;
  // write may take only part of the text: of 5000 bytes it may accept 4096, and the next round
  // sends the remaining 904. An interrupted call is repeated, and a return of 0 counts as failure
  // so the loop cannot spin.
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  ok = ok && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even after an earlier
  // failure.
  ok = ::close(fd) == 0 && ok;
  ok = ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    ::unlink(tmp.c_str());
    MrError(err, -1, "Failed to write file: %s", path.c_str());
  }
  return ok;
}

}  // namespace

void AddMarketNode(Doc& doc, Node* root, const MarketInfo* m) {
  Node* market = doc.allocate_node(rapidxml::node_element, "Market");
  market->append_attribute(doc.allocate_attribute("marketname", Keep(doc, RecordField(m->marketname, sizeof(m->marketname)))));
  market->append_attribute(
      doc.allocate_attribute("marketlabel", Keep(doc, RecordField(m->marketlabel, sizeof(m->marketlabel)))));
  for (const Number& n : Numbers(m))
    market->append_attribute(doc.allocate_attribute(n.name, Keep(doc, std::to_string(n.value))));
  market->append_node(doc.allocate_node(rapidxml::node_element, "ShorName", Keep(doc, RecordField(m->ShorName, sizeof(m->ShorName)))));
  root->append_node(market);
}

// The marketlabel attribute is left alone because it is the key the element was found by.
void UpdateMarketNode(Doc& doc, Node* root, const MarketInfo* m) {
  Node* market = FindMarket(root, m);
  if (!market) return;
  SetAttr(doc, market, "marketname", RecordField(m->marketname, sizeof(m->marketname)));
  for (const Number& n : Numbers(m)) SetAttr(doc, market, n.name, std::to_string(n.value));
  const char* shortName = Keep(doc, RecordField(m->ShorName, sizeof(m->ShorName)));
  if (Node* child = FindChild(market, "ShorName")) {
    child->remove_all_attributes();
    // The printer writes an element's child nodes in preference to its own value, so the old text
    // node must go or the new short name would not appear.
    child->remove_all_nodes();
    child->value(shortName);
  } else {
    market->append_node(doc.allocate_node(rapidxml::node_element, "ShorName", shortName));
  }
}

// remove_node only unlinks the element; its memory stays in the pool until the document is
// destroyed.
void DeleteMarketNode(Doc&, Node* root, const MarketInfo* m) {
  if (Node* market = FindMarket(root, m)) root->remove_node(market);
}

void ModifyUsrMarketXml(CMRInstance& inst, MRERRINF* err, const MarketInfo* market, int32_t type) {
  // The cast turns a negative type into a large number (-1 becomes 4294967295), so one comparison
  // rejects both sides. The default branch of the switch below relies on this to mean 2.
  if (static_cast<uint32_t>(type) > 2) {
    MrError(err, -1, "not support modify type: %d", type);
    return;
  }
  const std::string label = RecordField(market->marketlabel, sizeof(market->marketlabel));
  if (label.size() != 2) {
    MrError(err, -1, "marketLabel is error: %s", label.c_str());
    return;
  }
  int32_t kind = kKindNone;
  // A separate zeroed record keeps an older code in the caller's err from being taken for a path
  // failure.
  MRERRINF pathErr{};
  const std::string path = inst.GetDataFilePath(&pathErr, kUserMarketsDataId, &kind);
  if (pathErr.code != 0) {
    *err = pathErr;
    return;
  }
  {
    // The rule-file reader checks the file (size, nesting, syntax, root) with its own messages.
    MrXmlFile check;
    if (!check.Open(err, path.c_str())) return;
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<char> text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    MrError(err, -1, "XML(%s) open failed", path.c_str());
    return;
  }
  // The parser works in place and needs writable, NUL-terminated text. text is declared before doc
  // and therefore outlives it.
  text.push_back('\0');
  Doc doc;
  try {
    doc.parse<0>(text.data());
  } catch (const rapidxml::parse_error& e) {
    MrError(err, -1, "XML(%s) parse error: %s", path.c_str(), e.what());
    return;
  }
  Node* root = doc.first_node("QMXStudio");
  if (!root) {
    MrError(err, -1, "XML(%s) Could not find root node QMXStudio", path.c_str());
    return;
  }
  switch (type) {
    case 0: AddMarketNode(doc, root, market); break;
    case 1: UpdateMarketNode(doc, root, market); break;
    default: DeleteMarketNode(doc, root, market); break;
  }
  // err is cleared only after success, so the message set by WriteFile survives a failure.
  if (WriteFile(err, path, doc)) MrClear(err);
}
