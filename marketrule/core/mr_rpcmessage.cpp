/*
 * Implements a reference-counted message kept in one malloc block, with its data area directly
 * behind the object, and a builder for requests that take their name and tracker from another
 * message. Create allocates and constructs; the Release that drops the last reference runs
 * Destroy, which frees the block. Error text and source path are separate heap copies owned by the
 * message, and a new copy is made before the old one is freed. Parameters live in a map under the
 * mutex, and walking them uses a snapshot, so no lock is held between iterator calls.
 */
#include "marketrule/core/mr_rpcmessage.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace {

// Private copy of the parameters, so a later SetParam does not disturb a walk in progress.
struct ParamIterator {
  std::vector<std::pair<std::string, std::string>> items;
  size_t pos = 0;
};

// The extra byte holds a NUL, so a copy of length 0 is a valid empty string and null means only
// that memory ran out.
char* HeapCopy(const void* data, size_t len) {
  char* p = static_cast<char*>(std::malloc(len + 1));
  if (!p) return nullptr;
  if (len) std::memcpy(p, data, len);
  p[len] = '\0';
  return p;
}

}  // namespace

CRPCMessage* CRPCMessage::Create(size_t n, const char* funcName) {
  // Keeps the sum of object size, n and the NUL byte from wrapping to a small allocation.
  if (n > SIZE_MAX - sizeof(CRPCMessage) - 1) return nullptr;
  void* mem = std::malloc(sizeof(CRPCMessage) + n + 1);
  if (!mem) return nullptr;
  CRPCMessage* m;
  try {
    m = new (mem) CRPCMessage(n);
  } catch (...) {
    // The object was never built, so only the raw block is returned and no destructor runs.
    std::free(mem);
    return nullptr;
  }
  m->SetFuncName(funcName);
  return m;
}

CRPCMessage::CRPCMessage(size_t n) {
  // The area shares the object's block and is never freed by itself; data_[n] is the extra byte
  // Create asked for.
  data_ = reinterpret_cast<char*>(this) + sizeof(CRPCMessage);
  data_[n] = '\0';
  dataSize_ = n;
  itemSize_ = n;
}

CRPCMessage::~CRPCMessage() {
  if (context_) context_->Release();
  std::free(errMsg_);
  std::free(src_);
}

void CRPCMessage::Destroy() {
  this->~CRPCMessage();
  std::free(this);
}

void CRPCMessage::Release() {
  // fetch_sub answers the count before the decrement, so 1 marks the last reference.
  if (refcount_.fetch_sub(1) == 1) Destroy();
}

void CRPCMessage::AddRef() { refcount_.fetch_add(1); }

int CRPCMessage::SetParam(const char* name, const char* value) {
  if (!name || !value || !*value) return 0;
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::strcmp(name, "Tracker") == 0) {
      std::string& v = params_[name];
      // A stored value that already ends in '/' gets no second one: "a/" then "b" gives "a/b".
      if (!v.empty() && v.back() != '/') v += '/';
      v += value;
    } else {
      params_[name] = value;
    }
  } catch (...) {
  }
  return 0;
}

const char* CRPCMessage::GetParam(const char* name) {
  if (!name) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = params_.find(name);
  // The pointer leads into the map's own string, so it holds only until the same name is set again
  // or the message is destroyed.
  return it == params_.end() ? nullptr : it->second.c_str();
}

void* CRPCMessage::ParamIter() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    if (params_.empty()) return nullptr;
    auto* it = new ParamIterator;
    it->items.assign(params_.begin(), params_.end());
    return it;
  } catch (...) {
    return nullptr;
  }
}

// Answers the same iterator while items remain. Null at the end does not free it, so the caller
// keeps the pointer from ParamIter for ParamIterRelease.
void* CRPCMessage::ParamNext(void* iter) {
  auto* it = static_cast<ParamIterator*>(iter);
  if (!it) return nullptr;
  if (it->pos < it->items.size()) ++it->pos;
  return it->pos < it->items.size() ? it : nullptr;
}

const char* CRPCMessage::ParamItem(void* iter, size_t* nameLen, const char** value, size_t* valueLen) {
  auto* it = static_cast<ParamIterator*>(iter);
  if (!it || it->pos >= it->items.size()) return nullptr;
  const auto& kv = it->items[it->pos];
  if (nameLen) *nameLen = kv.first.size();
  if (value) *value = kv.second.c_str();
  if (valueLen) *valueLen = kv.second.size();
  return kv.first.c_str();
}

void CRPCMessage::ParamIterRelease(void* iter) { delete static_cast<ParamIterator*>(iter); }

void CRPCMessage::SetContext(IRPCContext* context) {
  if (!context) return;
  // Taking the new reference first keeps the context alive when the same one is set again.
  context->AddRef();
  if (context_) context_->Release();
  context_ = context;
}

void CRPCMessage::SetFuncName(const char* name) {
  if (!name) return;
  size_t len = std::strlen(name);
  if (len >= sizeof(funcName_)) return;
  std::memcpy(funcName_, name, len + 1);
}

void CRPCMessage::SetErrNO(int code, const char* message) {
  if (!message) return;
  size_t len = std::strlen(message);
  // Copying first means a failed allocation leaves the old code and text together, and message may
  // point at the current text.
  char* copy = HeapCopy(message, len);
  if (!copy) return;
  errNo_ = code;
  std::free(errMsg_);
  errMsg_ = copy;
  errLen_ = len;
}

void* CRPCMessage::SetData(const void* data, uint64_t size, uint64_t itemSize, bool) {
  if (!data || size == 0 || size > dataSize_) return nullptr;
  // memmove, because data may overlap the message's own area.
  std::memmove(data_, data, size);
  dataSize_ = size;
  itemSize_ = itemSize;
  return data_;
}

const void* CRPCMessage::SetSrc(const void* data, uint64_t size) {
  if (!data || size > UINT32_MAX) return nullptr;
  char* copy = HeapCopy(data, size);
  if (!copy) return nullptr;
  std::free(src_);
  src_ = copy;
  srcLen_ = static_cast<uint32_t>(size);
  return src_;
}

const void* CRPCMessage::AppendSrc(const void* data, uint64_t size) {
  if (!data) return nullptr;
  if (size == 0) return Src();
  if (srcLen_ == 0) return SetSrc(data, size);
  // True when a separator has to be added; "a" plus "bc" then needs 1 + 1 + 2 = 4 bytes and the
  // NUL.
  bool slash = src_[srcLen_ - 1] != '/';
  uint64_t total = srcLen_ + (slash ? 1 : 0) + size;
  if (total > UINT32_MAX) return nullptr;
  char* p = static_cast<char*>(std::malloc(total + 1));
  if (!p) return nullptr;
  std::memcpy(p, src_, srcLen_);
  size_t pos = srcLen_;
  if (slash) p[pos++] = '/';
  std::memcpy(p + pos, data, size);
  p[total] = '\0';
  std::free(src_);
  src_ = p;
  srcLen_ = static_cast<uint32_t>(total);
  return src_;
}

CRPCMessage* CreateRpcRequest(size_t capacity, IRPCMessage* source, const char* tracker, const char* funcName) {
  const char* name = source ? source->FuncName() : funcName;
  CRPCMessage* m = CRPCMessage::Create(capacity, name ? name : "");
  if (!m) return nullptr;
  // A non-empty tracker of source wins over the argument; the new message has none yet, so
  // SetParam stores it without joining.
  const char* srcTracker = source ? source->GetParam("Tracker") : nullptr;
  if (srcTracker && *srcTracker)
    m->SetParam("Tracker", srcTracker);
  else if (tracker && *tracker)
    m->SetParam("Tracker", tracker);
  return m;
}
