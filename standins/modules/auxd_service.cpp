/*
 * Answers four requests about data sets keyed by category and name: a set's remark, its table of
 * codes, the items of one code within a range, and the adding of a set. Answer picks the handler
 * by function name and holds the mutex throughout, so the handlers and LoadStore rely on it and
 * must not lock again. Sets come from an SQLite store, read at the first lookup or accepted add,
 * and from adds, which stay in memory and are not written back to the store. Find joins the two
 * sources, with an added set hiding the stored one of the same key.
 */
#include "auxd_service.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <vector>

#include "rpc/RPCMessage.h"

namespace auxd_standin {
namespace {

// Offsets of the requests (little-endian, packed).
constexpr size_t kAttrQuerySize = 404, kAttrInQuery = 324;
// The attribute block carries the key, so its fields count from its own start: in a data request
// the category begins at 299 + 4 = 303 and the name at 299 + 28 = 327, ending at 351, inside the
// 379 bytes required.
constexpr size_t kDataQuerySize = 379, kCodeAt = 256, kCodeWidth = 19, kQuery1At = 283, kQuery2At = 291,
                 kAttrInData = 299;
constexpr size_t kAddHead = 388, kAddClosing = 15, kAttrInAdd = 260;
constexpr size_t kCategoryInAttr = 4, kNameInAttr = 28, kTextWidth = 24;
constexpr size_t kSymbolEntry = 23;

// Copies byte by byte because the packed fields fall on odd offsets such as 283, where reading
// through a cast pointer would be undefined. The host's own byte order is used.
template <typename T>
T Get(const unsigned char* at) {
  T v;
  std::memcpy(&v, at, sizeof v);
  return v;
}
template <typename T>
void Put(unsigned char* at, T v) {
  std::memcpy(at, &v, sizeof v);
}

// Stops at the first NUL or at width, so a field filled to its last byte needs no terminator.
std::string Text(const unsigned char* at, size_t width) {
  const char* p = reinterpret_cast<const char*>(at);
  return std::string(p, ::strnlen(p, width));
}

std::pair<std::string, std::string> KeyAt(const unsigned char* attr) {
  return {Text(attr + kCategoryInAttr, kTextWidth), Text(attr + kNameInAttr, kTextWidth)};
}

IRPCMessage* Error(const std::string& text) {
  auto* answer = new RPCMessage();
  answer->SetErrNO(-1, text.c_str());
  return answer;
}

// A non-null result promises need readable bytes, which lets the handlers read their fixed offsets
// without further checks.
const unsigned char* Body(IRPCMessage* request, size_t need) {
  if (!request || !request->Data() || request->Size() < need) return nullptr;
  return static_cast<const unsigned char*>(request->Data());
}

// Empty text gives no parts, but empty parts between or after commas are kept: "A,,B" gives "A",
// "", "B" and "A," gives "A", "". Add relies on this to refuse such lists.
std::vector<std::string> Split(const std::string& joined) {
  std::vector<std::string> out;
  size_t from = 0;
  while (!joined.empty()) {
    const size_t comma = joined.find(',', from);
    out.push_back(joined.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

// The runs of items whose first int64 lies in [lo, hi] (0 = open), as (offset, length) pairs of
// the payload; items under 8 bytes are all kept.
std::vector<std::pair<size_t, size_t>> Select(const std::string& payload, uint32_t itemSize, int64_t lo, int64_t hi,
                                              uint32_t* count) {
  std::vector<std::pair<size_t, size_t>> runs;
  *count = 0;
  if (itemSize == 0) return runs;
  for (size_t at = 0; at + itemSize <= payload.size(); at += itemSize) {
    // Items are tested one by one, so they need not be in order. A bound of exactly 0 cannot be
    // asked for, since 0 leaves that side open.
    if (itemSize >= 8) {
      const int64_t t = Get<int64_t>(reinterpret_cast<const unsigned char*>(payload.data() + at));
      if ((lo != 0 && t < lo) || (hi != 0 && t > hi)) continue;
    }
    // Neighbouring kept items grow one run, to be copied at once. With 8-byte items 10, 20, 30, 40
    // and the range 20 to 30, the result is the single run (8, 16) and a count of 2.
    if (!runs.empty() && runs.back().first + runs.back().second == at)
      runs.back().second += itemSize;
    else
      runs.emplace_back(at, itemSize);
    ++*count;
  }
  return runs;
}

}  // namespace

// The store path has to be set before the first request that loads it, as does the home: LoadStore
// runs once and a later change is not read. The record directory is looked at on each accepted
// add.
void AuxdService::Configure(std::string store, std::string record) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_store = std::move(store);
  m_record = std::move(record);
}

void AuxdService::SetHome(std::string home) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_home = std::move(home);
}

// The name counts from after its first slash, so "x/getExData" is served as "getExData". A null or
// unknown name returns null, while a failure inside a handler returns an error message, so the
// caller can tell the two apart.
IRPCMessage* AuxdService::Answer(const char* funcName, IRPCMessage* request) {
  if (!funcName) return nullptr;
  const char* slash = std::strchr(funcName, '/');
  const std::string f = slash ? slash + 1 : funcName;
  try {
    std::lock_guard<std::mutex> lock(m_mu);
    if (f == "getExRemark") return Remark(request);
    if (f == "getSymbolTable") return Symbols(request);
    if (f == "getExData") return Data(request);
    if (f == "addExData") return Add(request);
    return nullptr;
  } catch (const std::exception& e) {
    return Error(std::string("qmxAuxd: ") + e.what());
  } catch (...) {
    return Error("qmxAuxd: internal error");
  }
}

void AuxdService::LoadStore() {
  if (m_loaded) return;
  // Set before the work, so a failed load is not tried again; its message stays in m_loadError for
  // later lookups.
  m_loaded = true;
  if (m_store.empty()) return;
  namespace fs = std::filesystem;
  // The store must lie inside the installation: a relative path without "..", resolved there.
  const fs::path rel(m_store);
  bool inside = !m_home.empty() && rel.is_relative();
  for (const auto& part : rel) inside = inside && part != "..";
  std::error_code ec;
  const fs::path home = fs::canonical(m_home, ec);
  // canonical resolves symbolic links and fails on a missing file, so a link that leads out of the
  // installation is caught by the prefix test below. The slash added to the home keeps
  // "/opt/app2/x" from passing as inside "/opt/app".
  const fs::path path = inside && !ec ? fs::canonical(home / rel, ec) : fs::path();
  const std::string h = home.string() + "/";
  if (!inside || ec || path.string().compare(0, h.size(), h) != 0) {
    m_loadError = "qmxAuxd: store \"" + m_store + "\" is not a file inside the installation";
    return;
  }
  sqlite3* db = nullptr;
  // SQLite may hand back a handle even when opening fails; it holds the error text and still has
  // to be closed. Closing a null handle does nothing.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    m_loadError = "qmxAuxd: cannot open the store: " + std::string(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return;
  }
  // A NULL column becomes an empty string. The length is asked after the text, since fetching the
  // text may convert the value and change its byte count.
  auto col = [](sqlite3_stmt* st, int i) {
    const auto* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
  };
  sqlite3_stmt* st = nullptr;
  // The sets are read before their contents, because a content row is refused unless its set is
  // already in m_stored.
  bool ok = sqlite3_prepare_v2(db, "SELECT category, name, remark FROM data_set", -1, &st, nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(st) == SQLITE_ROW) m_stored[{col(st, 0), col(st, 1)}].remark = col(st, 2);
  sqlite3_finalize(st);
  // If the second prepare is skipped, the finalize further down then gets null, which is harmless,
  // instead of a statement already finalized.
  st = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "SELECT category, name, code, item_size, count, payload FROM content", -1, &st,
                                nullptr) == SQLITE_OK;
  while (ok && sqlite3_step(st) == SQLITE_ROW) {
    auto it = m_stored.find({col(st, 0), col(st, 1)});
    const sqlite3_int64 size = sqlite3_column_int64(st, 3), count = sqlite3_column_int64(st, 4);
    const void* blob = sqlite3_column_blob(st, 5);
    const size_t bytes = static_cast<size_t>(sqlite3_column_bytes(st, 5));
    // Both factors are held to 32 bits before they are multiplied, so the 64-bit product cannot
    // wrap. An item size of 24 with a count of 3 needs a blob of exactly 72 bytes.
    if (it == m_stored.end() || size <= 0 || count < 0 || size > UINT32_MAX || count > UINT32_MAX ||
        static_cast<uint64_t>(size) * static_cast<uint64_t>(count) != bytes) {
      ok = false;  // a row that does not add up spoils the store
      break;
    }
    Content& c = it->second.contents[col(st, 2)];
    c.itemSize = static_cast<uint32_t>(size);
    c.count = static_cast<uint32_t>(count);
    c.payload.assign(static_cast<const char*>(blob ? blob : ""), bytes);
  }
  sqlite3_finalize(st);
  if (!ok) {
    m_loadError = "qmxAuxd: the store is not readable: " + std::string(sqlite3_errmsg(db));
    // Nothing of a spoiled store is served, not even the rows that were read well. Sets added by
    // request still answer.
    m_stored.clear();
  }
  sqlite3_close(db);
}

// The pointer leads into the member maps, so it is good only while Answer holds the lock. error is
// written only when null is returned, and a load failure takes the place of the plain "no data
// set" text.
const AuxdService::DataSet* AuxdService::Find(const Key& key, std::string* error) {
  LoadStore();
  if (auto it = m_added.find(key); it != m_added.end()) return &it->second;
  if (auto it = m_stored.find(key); it != m_stored.end()) return &it->second;
  *error = m_loadError.empty() ? "qmxAuxd: no data set " + key.first + "/" + key.second : m_loadError;
  return nullptr;
}

IRPCMessage* AuxdService::Remark(IRPCMessage* request) {
  const unsigned char* body = Body(request, kAttrQuerySize);
  if (!body) return Error("qmxAuxd: request too short");
  std::string error;
  const DataSet* set = Find(KeyAt(body + kAttrInQuery), &error);
  if (!set) return Error(error);
  auto* answer = new RPCMessage();
  // The terminating NUL is sent too: a remark of 5 bytes answers with 6.
  answer->SetData(set->remark.c_str(), set->remark.size() + 1, set->remark.size() + 1, true);
  return answer;
}

IRPCMessage* AuxdService::Symbols(IRPCMessage* request) {
  const unsigned char* body = Body(request, kAttrQuerySize);
  if (!body) return Error("qmxAuxd: request too short");
  std::string error;
  const DataSet* set = Find(KeyAt(body + kAttrInQuery), &error);
  if (!set) return Error(error);
  std::vector<std::string> codes;
  for (const auto& [code, _] : set->contents) codes.push_back(code);
  // Codes that were named in an add but have no data are listed too; those already taken from
  // contents are skipped, so no code appears twice.
  for (const auto& [code, _] : set->symbols)
    if (!set->contents.count(code)) codes.push_back(code);
  std::sort(codes.begin(), codes.end());
  // A 12-byte head holds the address of the first entry (0 if there is none) and the count, then
  // come entries of 23 bytes. Two codes take 12 + 46 = 58 bytes, the second starting at 35.
  const size_t size = 12 + codes.size() * kSymbolEntry;
  auto* answer = new RPCMessage();
  auto* out = static_cast<unsigned char*>(answer->SetData(nullptr, size, size, true));
  Put(out, static_cast<int64_t>(codes.empty() ? 0 : reinterpret_cast<intptr_t>(out + 12)));
  Put(out + 8, static_cast<uint32_t>(codes.size()));
  for (size_t i = 0; i < codes.size(); ++i)
    std::memcpy(out + 12 + i * kSymbolEntry, codes[i].data(), std::min(codes[i].size(), kSymbolEntry));
  return answer;
}

IRPCMessage* AuxdService::Data(IRPCMessage* request) {
  const unsigned char* body = Body(request, kDataQuerySize);
  if (!body) return Error("qmxAuxd: request too short");
  std::string error;
  const Key key = KeyAt(body + kAttrInData);
  const DataSet* set = Find(key, &error);
  if (!set) return Error(error);
  const std::string code = Text(body + kCodeAt, kCodeWidth);
  auto it = set->contents.find(code);
  if (it == set->contents.end())
    return Error("qmxAuxd: data set " + key.first + "/" + key.second + " holds no data of " + code);
  uint32_t count = 0;
  const auto runs = Select(it->second.payload, it->second.itemSize, Get<int64_t>(body + kQuery1At),
                           Get<int64_t>(body + kQuery2At), &count);
  // The runs together hold exactly count items, so the copying below fills the space after the
  // 16-byte head to its end. Two 8-byte items make an answer of 32 bytes; no match gives the head
  // alone, with a null address.
  const size_t size = 16 + size_t{count} * it->second.itemSize;
  auto* answer = new RPCMessage();
  auto* out = static_cast<unsigned char*>(answer->SetData(nullptr, size, size, true));
  Put(out, count);
  Put(out + 4, it->second.itemSize);
  Put(out + 8, static_cast<int64_t>(count ? reinterpret_cast<intptr_t>(out + 16) : 0));
  unsigned char* to = out + 16;
  for (const auto& [from, len] : runs) {
    std::memcpy(to, it->second.payload.data() + from, len);
    to += len;
  }
  return answer;
}

// The body is a 388-byte head with the lengths, then the remark, list 1, list 2, the data and 15
// closing bytes. All checks come before the first change, so a refused add leaves no set and no
// record behind.
IRPCMessage* AuxdService::Add(IRPCMessage* request) {
  const unsigned char* body = Body(request, kAddHead + kAddClosing);
  if (!body) return Error("qmxAuxd: add request too short");
  const uint64_t size = request->Size();
  const uint64_t d = Get<uint64_t>(body + 340), a = Get<uint64_t>(body + 348), b = Get<uint64_t>(body + 356);
  const uint64_t r = Get<uint64_t>(body + 364), l1 = Get<uint64_t>(body + 372), l2 = Get<uint64_t>(body + 380);
  // Every length must lie inside the body; the body is the raw form (… + D + 15) or the wrapped
  // form (… + D + 15 + N, D = N + 16, A = D).
  uint64_t fixed = kAddHead + kAddClosing;
  bool fits = true;
  for (uint64_t part : {r, l1, l2, d}) {
    // Comparing with size - part instead of adding first keeps huge lengths from wrapping the sum;
    // part <= size must be tested first or that subtraction would wrap.
    fits = fits && part <= size && fixed <= size - part;
    if (fits) fixed += part;
  }
  const bool raw = fits && fixed == size;
  // In the wrapped form N is also stored 8 bytes into the data block and has to agree. For D = 48,
  // N is 32 and the body runs 32 bytes past the fixed sum.
  const bool wrapped = fits && !raw && d >= 16 && a == d && size - fixed == d - 16 &&
                       Get<uint64_t>(body + fixed - kAddClosing - d + 8) == d - 16;
  if (!raw && !wrapped) return Error("qmxAuxd: the lengths of the add request do not add up");
  // The zero test guards the division, and the division guards the product against wrapping to a
  // value that happens to equal d.
  if (raw && d != 0 && (a == 0 || b > std::numeric_limits<uint64_t>::max() / a || a * b != d))
    return Error("qmxAuxd: item size times count is not the data length");
  const Key key = KeyAt(body + kAttrInAdd);
  if (key.first.empty() || key.second.empty()) return Error("qmxAuxd: the add names no category or name");
  if (raw && d != 0 && (a > UINT32_MAX || b > UINT32_MAX)) return Error("qmxAuxd: item size or count too large");
  const unsigned char* at = body + kAddHead;
  const std::string remark(reinterpret_cast<const char*>(at), r);
  const std::vector<std::string> list1 = Split(std::string(reinterpret_cast<const char*>(at + r), l1));
  for (const auto& code : list1)
    if (code.empty() || code.size() > kSymbolEntry) return Error("qmxAuxd: a code of list 1 is empty or too long");
  // The data is filed under the first code of list 1, so front() below needs one to exist.
  if (d != 0 && raw && list1.empty()) return Error("qmxAuxd: a data part needs a code in list 1");

  // Writes the whole accepted body to a numbered file. A directory or file that cannot be made
  // does not fail the add.
  if (!m_record.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(m_record, ec);
    std::ofstream out(m_record + "/addExData-" + std::to_string(++m_recorded) + ".bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(body), static_cast<std::streamsize>(size));
  }
  LoadStore();
  // A repeated add to the same key replaces the remark, gathers the codes, and replaces the
  // content of its first code. With list 1 "A,B" the data goes to A, and B appears in the code
  // table alone.
  DataSet& set = m_added[key];
  set.remark = remark;
  for (const auto& code : list1) set.symbols[code] = true;
  if (raw && d != 0) {
    Content& c = set.contents[list1.front()];
    c.itemSize = static_cast<uint32_t>(a);
    c.count = static_cast<uint32_t>(b);
    c.payload.assign(reinterpret_cast<const char*>(at + r + l1 + l2), d);
  }
  return new RPCMessage();
}

}  // namespace auxd_standin
