/*
 * Puts argument checks, error reporting and an exception barrier in front of a CMRInstance, which
 * does the lookups. InitHandleMarketRuleV2 validates the request, allocates a CMRHandle and has
 * Bind create an instance or join a live one. A typical call then substitutes a scratch error
 * record, tests Ready, compares the caller's struct size, tests Writable if it changes data, and
 * runs the instance method inside Guard or GuardVoid. Failures go into the error record, with a
 * zero, null or false result where there is one. Several handles may share an instance, so
 * addRefs_ and dropped_ track the references a handle still owes.
 */
#include "marketrule/core/mr_handle.h"

#include <cstring>
#include <exception>
#include <new>

#include "marketrule/core/mr_format.h"
#include "marketrule/core/mr_instance.h"

namespace {

// Reported by Ready, both when no instance was bound and when one was bound but its Init ended
// with a negative code.
constexpr const char* kNotInit = "未初始化";
// For a caller whose struct is larger than the one this library was built with.
constexpr const char* kTooNew = "your version is too new, please update rulewarden.";
// For a size mismatch where the two sizes have to be equal.
constexpr const char* kTooOld = "your version is too old, please update.";

// Runs f and turns an escaping exception into an error record and the default result.
template <class R, class F>
R Guard(MRERRINF* err, R def, F&& f) {
  try {
    // A value returned by f passes through unchanged, including a null or zero the instance chose
    // together with its own error text. def is used only after an exception.
    return f();
  } catch (const std::exception& e) {
    MrError(err, -1, "internal error: %s", e.what());
  } catch (...) {
    // Catches what does not derive from std::exception. Without it such a throw would leave the
    // handle method and reach the host.
    MrError(err, -1, "internal error");
  }
  return def;
}

// The same barrier for calls without a result. It is separate because Guard takes its default as a
// parameter of type R, which cannot be void.
template <class F>
void GuardVoid(MRERRINF* err, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    MrError(err, -1, "internal error: %s", e.what());
  } catch (...) {
    MrError(err, -1, "internal error");
  }
}

// Default result of the calls that return a MarketRuleSet by value and so have no null to return.
// memset clears the whole object before it is handed back.
MarketRuleSet ZeroRuleSet() {
  MarketRuleSet r;
  std::memset(&r, 0, sizeof(r));
  return r;
}

// Gives the status queries a local condition to work on. A null cond is accepted and becomes an
// all-zero condition, so the instance never has to deal with a missing one.
StatusCond CopyCond(const StatusCond* cond) {
  StatusCond c{};
  if (cond) std::memcpy(&c, cond, sizeof(c));
  return c;
}

}  // namespace

// A null error record is replaced by a scratch record, so no slot dereferences null.
#define MR_ERR(err)       \
  MRERRINF scratch_err__; \
  if (!(err)) (err) = &scratch_err__

// A client of the shared-memory mode reads the host's tables in place and changes nothing.
bool CMRHandle::Writable(MRERRINF* err) const {
  // Dereferences inst_, so Ready must have passed first; the callers ensure this by the order of
  // their || chains. The mode is asked of the instance and not of the request, so a handle that
  // joined a shared instance follows that instance's mode.
  if (inst_->initMode() != 2) return true;
  MrError(err, -1, "InitMode 2 handle is read-only");
  return false;
}

bool CMRHandle::Ready(MRERRINF* err) const {
  // Both parts are needed: Bind stores inst_ before Init runs, so after a failed Init the pointer
  // is set while initialised_ stays false.
  if (!initialised_ || !inst_) {
    // The text goes in as an argument of "%s" and not as the format itself, so a percent sign in
    // it could not be read as a directive.
    MrError(err, -1, "%s", kNotInit);
    return false;
  }
  return true;
}

// S is the struct size the caller was compiled with, own the size here. A smaller S is accepted,
// since such a caller knows only the leading part of a record; where a call has an itemSize
// output, that gives it the real distance between records. With own = 100, S = 80 passes and S =
// 120 is refused.
bool CMRHandle::SizeAtMost(MRERRINF* err, size_t S, size_t own) const {
  if (S > own) {
    MrError(err, -1, "%s", kTooNew);
    return false;
  }
  return true;
}

// Refuses any difference, larger or smaller, with the same text. Methods that run SizeAtMost first
// get the "too new" text for a larger S, so that only a smaller S arrives here. With own = 100, S
// = 120 then reports kTooNew and S = 80 reports kTooOld.
bool CMRHandle::SizeExactly(MRERRINF* err, size_t S, size_t own) const {
  if (S != own) {
    MrError(err, -1, "%s", kTooOld);
    return false;
  }
  return true;
}

// Reports the instance's size for a struct id, which a caller needs to step through a returned
// array when its own struct is shorter. A null out means the caller does not want it. The list
// methods call this after their checks and before the lookup, so the size is written even if the
// lookup then yields null, but not if a check refuses the call.
void CMRHandle::ItemSize(size_t* out, uint32_t structId) const {
  if (out) *out = inst_ ? inst_->StructSizeOf(structId) : 0;
}

// Attaches the handle to an instance. It reads err->code directly, so err must not be null;
// InitHandleMarketRuleV2 guarantees that. Failure is shown only by the error record and by
// initialised_ not being set.
void CMRHandle::Bind(MRERRINF* err, const INITREQ& request, int32_t appType, mr_malloc_func mallocFunc,
                     mr_free_func freeFunc) {
  // Joining comes first and returns early: a joined instance is not initialised again, and appType
  // and the two memory functions are not used for it.
  if (request.SharedInstance) {
    // Only a live instance of this process is joined; anything else is refused unread.
    if (!CMRInstance::AddRefIfLive(request.SharedInstance)) {
      MrError(err, -1, "Invalid opaque pointer");
      return;
    }
    // AddRefIfLive has already taken the reference this handle owns, so nothing is added here. The
    // final ReleaseRef in DropInstance gives it back.
    inst_ = request.SharedInstance;
    initialised_ = true;
    return;
  }
  // The nothrow form turns a failed allocation into a null pointer, which is reported with its own
  // code -7 and not as the -1 of a caught exception.
  auto* inst = new (std::nothrow) CMRInstance;
  if (!inst) {
    MrError(err, -7, "内存不足");
    return;
  }
  // Stored before Init so that the handle owns the instance even if Init fails or throws; Destroy
  // can then release it, and GetMemInfo can still reach it.
  inst_ = inst;
  inst->Init(err, &request, appType, mallocFunc, freeFunc);
  // A positive code is a warning and still leaves a usable handle: code 1 sets initialised_, code
  // -1 does not.
  if (err->code >= 0) initialised_ = true;
}

// Gives back what this handle holds on the instance, once. inst_ itself keeps its value
// afterwards, so AddRef and Release look at dropped_ and not only at the pointer.
void CMRHandle::DropInstance() {
  // The exchange lets exactly one caller through, so a repeated or concurrent Destroy cannot
  // release the same references twice.
  if (dropped_.exchange(true)) return;
  CMRInstance* inst = inst_;
  if (!inst) return;
  // The handle's own reference plus whatever AddRef added and Release has not yet balanced.
  int32_t extra = addRefs_.exchange(0);
  // Example: after two AddRef calls and one Release, addRefs_ is 1. The loop releases once and the
  // line after it once more for the handle's own reference, two in all.
  for (int32_t i = 0; i < extra; ++i) inst->ReleaseRef();
  inst->ReleaseRef();
}

// Bit 0 of flags decides whether the handle object is freed too. Without it only the instance is
// let go and the object stays allocated. With it, the pointer is invalid once the call returns.
void CMRHandle::Destroy(uint32_t flags) {
  try {
    // An exception from the release is swallowed: there is no error record to put it in, and the
    // delete below must still happen.
    DropInstance();
  } catch (...) {
  }
  if (flags & 1) delete this;
}

void CMRHandle::UnloadData(MRERRINF* err) {
  // MR_ERR declares a local variable, so it stands once per method and ahead of the first use of
  // err. The scratch record ends with the method: a caller that passed null learns of a failure
  // only from the return value, if there is one.
  MR_ERR(err);
  if (!Ready(err)) return;
  // The instance method takes no error record, so past the Ready test only an exception can make
  // this call report an error.
  GuardVoid(err, [&] { inst_->UnloadData(); });
}

void CMRHandle::ReloadData(MRERRINF* err, const int32_t* ids) {
  MR_ERR(err);
  // The order matters: Writable dereferences inst_, and || stops at the first failing test, so it
  // is not reached on an unbound handle. It also means that a single error text is written.
  if (!Ready(err) || !Writable(err)) return;
  GuardVoid(err, [&] { inst_->ReloadData(err, ids); });
}

// Hands out the pointer without adding a reference, so it is good only as long as some handle
// keeps the instance alive. It has the form Bind accepts as SharedInstance, which takes a
// reference of its own.
CMRInstance* CMRHandle::GetInstance(MRERRINF* err) {
  MR_ERR(err);
  if (!Ready(err)) return nullptr;
  return inst_;
}

void CMRHandle::GetMemInfo(MRERRINF* err, MemInfo* out) {
  MR_ERR(err);
  // Tests only inst_, not initialised_, so memory figures can be asked for even after an Init that
  // failed.
  if (!inst_) {
    MrError(err, -1, "Handle Not Init Success");
    return;
  }
  GuardVoid(err, [&] { inst_->GetMemInfo(err, out); });
}

MrInfo* CMRHandle::GetMrInfo(MRERRINF* err) {
  MR_ERR(err);
  if (!Ready(err)) return nullptr;
  // The result type is spelled out because a bare nullptr default would conflict with the pointer
  // type wanted.
  return Guard<MrInfo*>(err, nullptr, [&] { return inst_->GetMrInfo(err); });
}

// Takes an extra reference on the instance and notes it in addRefs_, so that DropInstance can
// return it if the caller never does. It does nothing on an unbound or already dropped handle.
void CMRHandle::AddRef() {
  if (!inst_ || dropped_.load()) return;
  // The instance is counted up before addRefs_. In the other order, a Release on another thread
  // could see the new count and drop a reference not yet taken.
  inst_->AddRefCount();
  addRefs_.fetch_add(1);
}

void CMRHandle::Release() {
  if (!inst_ || dropped_.load()) return;
  // Only references this handle added are dropped: an unbalanced Release cannot take the
  // instance away from the handles that still use it.
  int32_t n = addRefs_.load();
  // A failed exchange reloads n with the current count and the test runs again. If two threads
  // release with addRefs_ at 1, one moves it to 0 while the other reloads 0 and leaves the loop.
  while (n > 0 && !addRefs_.compare_exchange_weak(n, n - 1)) {
  }
  // n is still positive only if the exchange succeeded, that is, if this call took one of the
  // handle's added references off the count.
  if (n > 0) inst_->ReleaseRef();
}

// The pattern of the list calls: S is only bounded from above, as the caller receives a pointer to
// the library's records, and itemSize carries the stride. The number of records goes to count,
// which the instance fills.
MarketInfo* CMRHandle::GetMarketList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(MarketInfo))) return nullptr;
  ItemSize(itemSize, 7);
  return Guard<MarketInfo*>(err, nullptr, [&] { return inst_->GetMarketList(err, count); });
}

SecInfo** CMRHandle::GetMarketSecList(MRERRINF* err, int32_t marketId, int32_t* count, size_t S) {
  MR_ERR(err);
  // The result is an array of pointers, so the caller steps by pointer size and no itemSize output
  // is needed.
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return nullptr;
  return Guard<SecInfo**>(err, nullptr, [&] { return inst_->GetMarketSecList(err, marketId, count); });
}

void CMRHandle::ModifyUsrMarket(MRERRINF* err, MarketInfo* market, int32_t modifyType, size_t S) {
  MR_ERR(err);
  // The struct comes from the caller here, so its size must be equal: a shorter one would be read
  // past its end. Writable comes last, as it concerns the handle and not the arguments.
  if (!Ready(err) || !SizeExactly(err, S, sizeof(MarketInfo)) || !Writable(err)) return;
  GuardVoid(err, [&] { inst_->ModifyUsrMarket(err, market, modifyType); });
}

// Answers 0 in either case; its one visible effect is the error record of a handle that is not
// ready.
int64_t CMRHandle::Reserved31(MRERRINF* err) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return 0;
}

SecInfo* CMRHandle::GetSecInfoList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return nullptr;
  ItemSize(itemSize, 1);
  return Guard<SecInfo*>(err, nullptr, [&] { return inst_->GetSecInfoList(err, count); });
}

const SecInfo* CMRHandle::FindSecInfo(MRERRINF* err, const char* code, size_t codeLen, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return nullptr;
  return Guard<const SecInfo*>(err, nullptr, [&] { return inst_->FindSecInfo(err, code, codeLen); });
}

void CMRHandle::ModifySecInfo(MRERRINF* err, SecInfo* sec, int32_t modifyType, size_t S) {
  MR_ERR(err);
  // Exact size for the same reason as in ModifyUsrMarket: the instance takes a whole SecInfo from
  // the caller's pointer.
  if (!Ready(err) || !SizeExactly(err, S, sizeof(SecInfo)) || !Writable(err)) return;
  GuardVoid(err, [&] { inst_->ModifySecInfo(err, sec, modifyType); });
}

// The library writes whole records into the caller's record: a smaller caller record is refused
// instead of overrun.
void CMRHandle::GetSecInfo(MRERRINF* err, SecInfo* io, uint32_t time, size_t S) {
  MR_ERR(err);
  // The first size test never refuses anything the second would accept; it is there to give a
  // larger S the "too new" text.
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo)) || !SizeExactly(err, S, sizeof(SecInfo))) return;
  GuardVoid(err, [&] { inst_->GetSecInfo(err, io, time); });
}

int32_t CMRHandle::CountStatusTypeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t statusType,
                                       uint32_t time) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  // The status and day queries return 0 for a refused call or an exception, so a caller has to
  // look at the error record before taking 0 as an answer.
  return Guard<int32_t>(err, 0, [&] { return inst_->CountStatusTypeDays(err, code, codeLen, statusType, time); });
}

int32_t CMRHandle::CountLatestStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                         int32_t selector, uint32_t time) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  // The copy is made ahead of the lambda, which captures it by reference; it lives until the
  // method returns and so outlasts the call.
  StatusCond c = CopyCond(cond);
  return Guard<int32_t>(err, 0, [&] { return inst_->CountLatestStatusDays(err, code, codeLen, c, selector, time); });
}

int32_t CMRHandle::CountStatusChanges(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                      int32_t selector, uint32_t start, uint32_t end) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  StatusCond c = CopyCond(cond);
  return Guard<int32_t>(err, 0,
                        [&] { return inst_->CountStatusChanges(err, code, codeLen, c, selector, start, end); });
}

int32_t CMRHandle::CountStatusDays(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                   int32_t selector, uint32_t start, uint32_t end) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  StatusCond c = CopyCond(cond);
  return Guard<int32_t>(err, 0, [&] { return inst_->CountStatusDays(err, code, codeLen, c, selector, start, end); });
}

int32_t CMRHandle::IsStatus(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond, int32_t selector,
                            uint32_t time) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  StatusCond c = CopyCond(cond);
  return Guard<int32_t>(err, 0, [&] { return inst_->IsStatus(err, code, codeLen, c, selector, time); });
}

int32_t CMRHandle::GetFirstStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                      int32_t selector) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  StatusCond c = CopyCond(cond);
  return Guard<int32_t>(err, 0, [&] { return inst_->GetFirstStatusTime(err, code, codeLen, c, selector); });
}

int32_t CMRHandle::GetLatestStatusTime(MRERRINF* err, const char* code, size_t codeLen, StatusCond* cond,
                                       int32_t selector, uint32_t time) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  StatusCond c = CopyCond(cond);
  return Guard<int32_t>(err, 0, [&] { return inst_->GetLatestStatusTime(err, code, codeLen, c, selector, time); });
}

void CMRHandle::GetHisSecList(MRERRINF* err, SecInfo** out, uint32_t outCount, uint32_t time, SecInfo** base,
                              int32_t baseTime, size_t S) {
  MR_ERR(err);
  // An upper bound is enough although the caller supplies out: the array holds pointers to
  // SecInfo, not SecInfo records, so its element size does not depend on S.
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return;
  GuardVoid(err, [&] { inst_->GetHisSecList(err, out, outCount, time, base, baseTime); });
}

SecInfo* CMRHandle::GetFuturesSecInfoList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return nullptr;
  ItemSize(itemSize, 1);
  return Guard<SecInfo*>(err, nullptr, [&] { return inst_->GetFuturesSecInfoList(err, count); });
}

int64_t CMRHandle::GetFutureContracts(MRERRINF* err, int32_t marketId, SecInfo* buf, size_t bufCount, int32_t date,
                                      size_t S) {
  MR_ERR(err);
  // buf is an array of whole records in the caller's memory. With a smaller record on the caller's
  // side, the second and later elements would land at the wrong offsets, so the sizes must be
  // equal.
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo)) || !SizeExactly(err, S, sizeof(SecInfo))) return 0;
  return Guard<int64_t>(err, 0, [&] { return inst_->GetFutureContracts(err, marketId, buf, bufCount, date); });
}

int64_t CMRHandle::GetFutureContractsByProduct(MRERRINF* err, int32_t marketId, const char* product,
                                               size_t productLen, SecInfo* buf, size_t bufCount, int32_t date,
                                               size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo)) || !SizeExactly(err, S, sizeof(SecInfo))) return 0;
  // Runs the product-restricted variant under the same exact-size rule as GetFutureContracts,
  // since buf is again filled with whole records.
  return Guard<int64_t>(err, 0, [&] {
    return inst_->GetFutureContractsByProduct(err, marketId, product, productLen, buf, bufCount, date);
  });
}

// Keeps the checks of a normal call but ignores the unnamed arguments and returns 0. The limit on
// S is a plain 40, as no struct type is tied to this slot.
int64_t CMRHandle::Reserved68(MRERRINF* err, void*, int32_t, void*, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, 40)) return 0;
  inst_->CheckLoaded(err);
  return 0;
}

int64_t CMRHandle::Reserved69(MRERRINF* err, void*, int32_t, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(MarketRuleSet))) return 0;
  inst_->CheckLoaded(err);
  return 0;
}

MarketRuleSet CMRHandle::GetMarketRule(MRERRINF* err, const char* code, int32_t codeLen, int32_t date, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(MarketRuleSet))) return ZeroRuleSet();
  // On failure the caller gets a zeroed MarketRuleSet, which looks like any other value; only a
  // negative code in the error record tells it apart.
  return Guard<MarketRuleSet>(err, ZeroRuleSet(), [&] { return inst_->GetMarketRule(err, code, codeLen, date); });
}

MarketRuleSet CMRHandle::Reserved71(MRERRINF* err, int32_t, int32_t, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(MarketRuleSet))) return ZeroRuleSet();
  // CheckLoaded is called for what it does with err; the returned rule set is zeroed whatever the
  // outcome.
  inst_->CheckLoaded(err);
  return ZeroRuleSet();
}

LPTimeRuleEx* CMRHandle::GetTimeRuleExList(MRERRINF* err, uint32_t* count, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(TimeRuleEx))) return nullptr;
  return Guard<LPTimeRuleEx*>(err, nullptr, [&] { return inst_->GetTimeRuleExList(err, count); });
}

// Rules and the spans belonging to them are two struct types, so there are two sizes to check and
// two strides to report. Both checks precede both ItemSize calls, so a refused call writes neither
// output.
TimeRule* CMRHandle::GetMarketTimeRules(MRERRINF* err, int32_t marketId, int32_t securityType, int32_t* count,
                                        size_t S1, size_t S2, size_t* ruleItemSize, size_t* spanItemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S1, sizeof(TimeRule)) || !SizeAtMost(err, S2, sizeof(TimeSpan))) return nullptr;
  ItemSize(ruleItemSize, 12);
  ItemSize(spanItemSize, 11);
  return Guard<TimeRule*>(err, nullptr, [&] { return inst_->GetMarketTimeRules(err, marketId, securityType, count); });
}

int32_t CMRHandle::GetTradeTimeType(MRERRINF* err, const char* code, size_t codeLen, uint32_t time) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return Guard<int32_t>(err, 0, [&] { return inst_->GetTradeTimeType(err, code, codeLen, time); });
}

void CMRHandle::GetTradeRule(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, int64_t refPrice,
                             TradeRule* out, size_t S) {
  MR_ERR(err);
  // out is one record in the caller's memory that the instance fills, hence the equal size, with
  // the larger case sorted out first for its text.
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(TradeRule)) || !SizeExactly(err, S, sizeof(TradeRule))) return;
  GuardVoid(err, [&] { inst_->GetTradeRule(err, code, codeLen, time, refPrice, out); });
}

Block* CMRHandle::FindBlock(MRERRINF* err, int32_t blockId, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(Block))) return nullptr;
  return Guard<Block*>(err, nullptr, [&] { return inst_->FindBlock(err, blockId); });
}

Block** CMRHandle::GetBlockTree(MRERRINF* err, int32_t* count, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(Block))) return nullptr;
  return Guard<Block**>(err, nullptr, [&] { return inst_->GetBlockTree(err, count); });
}

Block** CMRHandle::GetSubBlockList(MRERRINF* err, int32_t* count, int32_t blockId, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(Block))) return nullptr;
  return Guard<Block**>(err, nullptr, [&] { return inst_->GetSubBlockList(err, count, blockId); });
}

SecInfo** CMRHandle::GetBlockSecList(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen,
                                     const char* code, size_t codeLen, int32_t* count, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return nullptr;
  return Guard<SecInfo**>(err, nullptr,
                          [&] { return inst_->GetBlockSecList(err, blockId, name, nameLen, code, codeLen, count); });
}

int32_t CMRHandle::GetBlockSecListByDate(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen,
                                         const char* code, size_t codeLen, uint32_t time, SecInfo** out,
                                         uint32_t capacity, SecInfo** base, uint32_t baseTime, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return 0;
  // out receives pointers to SecInfo, with capacity passed on to the instance as its limit, so S
  // needs only the upper bound.
  return Guard<int32_t>(err, 0, [&] {
    return inst_->GetBlockSecListByDate(err, blockId, name, nameLen, code, codeLen, time, out, capacity, base,
                                        baseTime);
  });
}

int32_t CMRHandle::GetBlockSecCount(MRERRINF* err, int32_t blockId, int32_t groups) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return Guard<int32_t>(err, 0, [&] { return inst_->GetBlockSecCount(err, blockId, groups); });
}

int32_t CMRHandle::GetBlockSecs(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, int32_t flags,
                                void* dst, int32_t dstCount, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return 0;
  // S is handed on as well as checked: dst is untyped, and the instance has no other way to learn
  // the caller's record size.
  return Guard<int32_t>(err, 0,
                        [&] { return inst_->GetBlockSecs(err, blockId, name, nameLen, flags, dst, dstCount, S); });
}

bool CMRHandle::IsSecFiltered(MRERRINF* err, int32_t blockId, const SecInfo* sec, uint32_t S, int32_t flags) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecInfo))) return false;
  // sec is the caller's own record and may be shorter than SecInfo, so its size travels along with
  // the pointer.
  return Guard<bool>(err, false, [&] { return inst_->IsSecFiltered(err, blockId, sec, S, flags); });
}

Block** CMRHandle::GetSecBlockList(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(Block))) return nullptr;
  return Guard<Block**>(err, nullptr, [&] { return inst_->GetSecBlockList(err, code, codeLen, count); });
}

SelfBlockSec* CMRHandle::FindSelfBlock(MRERRINF* err, int32_t id, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SelfBlockSec))) return nullptr;
  return Guard<SelfBlockSec*>(err, nullptr, [&] { return inst_->FindSelfBlock(err, id); });
}

UsrBlockSec* CMRHandle::FindUsrBlock(MRERRINF* err, int32_t id, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(UsrBlockSec))) return nullptr;
  // A null result can come from the lookup or from a refused call; the error record is what
  // separates the two.
  return Guard<UsrBlockSec*>(err, nullptr, [&] { return inst_->FindUsrBlock(err, id); });
}

uint32_t CMRHandle::ModifyUsrBlock(MRERRINF* err, UsrBlockSec* block, int32_t modifyType, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(UsrBlockSec)) || !Writable(err)) return 0;
  return Guard<uint32_t>(err, 0, [&] { return inst_->ModifyUsrBlock(err, block, modifyType); });
}

Block* CMRHandle::FindBlockByHqSymbol(MRERRINF* err, const char* code, size_t codeLen, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(Block))) return nullptr;
  return Guard<Block*>(err, nullptr, [&] { return inst_->FindBlockByHqSymbol(err, code, codeLen); });
}

void CMRHandle::GetBlockComponent(MRERRINF* err, int32_t blockId, const char* name, size_t nameLen, const char* code,
                                  size_t codeLen, BlockComponent* out, size_t S1, size_t S2, size_t* itemSize) {
  MR_ERR(err);
  // S1 covers the BlockComponent the caller passes in and S2 the SecWeight items; itemSize is
  // asked for one struct id only, 37.
  if (!Ready(err) || !SizeAtMost(err, S1, sizeof(BlockComponent)) || !SizeAtMost(err, S2, sizeof(SecWeight))) return;
  ItemSize(itemSize, 37);
  GuardVoid(err, [&] { inst_->GetBlockComponent(err, blockId, name, nameLen, code, codeLen, out); });
}

int32_t CMRHandle::GetSecBlocks(MRERRINF* err, const char* code, size_t codeLen, uint32_t time, Block** out,
                                uint32_t outCount, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(Block))) return 0;
  return Guard<int32_t>(err, 0, [&] { return inst_->GetSecBlocks(err, code, codeLen, time, out, outCount); });
}

Block* CMRHandle::FindBlockByName(MRERRINF* err, const char* name, size_t nameLen, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(Block))) return nullptr;
  return Guard<Block*>(err, nullptr, [&] { return inst_->FindBlockByName(err, name, nameLen); });
}

int32_t CMRHandle::IsTradeDay(MRERRINF* err, uint32_t time) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return Guard<int32_t>(err, 0, [&] { return inst_->IsTradeDay(err, time); });
}

int32_t CMRHandle::GetCurTradeDay(MRERRINF* err) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return Guard<int32_t>(err, 0, [&] { return inst_->GetCurTradeDay(err); });
}

int32_t CMRHandle::GetNeextTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  // out and n go to the instance as given; this layer checks neither, so out must have room for
  // what n asks for.
  return Guard<int32_t>(err, 0, [&] { return inst_->GetNeextTradeDays(err, time, out, n); });
}

int32_t CMRHandle::GetTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate, int32_t endDate,
                                int32_t* out, int32_t outCount) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return Guard<int32_t>(err, 0,
                        [&] { return inst_->GetTradeDays(err, code, codeLen, startDate, endDate, out, outCount); });
}

int32_t CMRHandle::GetNoTradeDays(MRERRINF* err, const char* code, size_t codeLen, int32_t startDate,
                                  int32_t endDate, int32_t* out, int32_t outCount) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return Guard<int32_t>(err, 0,
                        [&] { return inst_->GetNoTradeDays(err, code, codeLen, startDate, endDate, out, outCount); });
}

int32_t CMRHandle::GetPrevTradeDays(MRERRINF* err, uint32_t time, int32_t* out, int32_t n) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return Guard<int32_t>(err, 0, [&] { return inst_->GetPrevTradeDays(err, time, out, n); });
}

BaseFinData* CMRHandle::GetBaseFinDataBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(BaseFinData))) return nullptr;
  return Guard<BaseFinData*>(err, nullptr, [&] { return inst_->GetBaseFinDataBySec(err, code, codeLen); });
}

BaseFinData* CMRHandle::GetBaseFinDataList(MRERRINF* err, int32_t* count, int32_t marketLabel, size_t S,
                                           size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(BaseFinData))) return nullptr;
  // itemSize is the stride of the returned array, here for struct id 2, and is written before the
  // lookup runs.
  ItemSize(itemSize, 2);
  return Guard<BaseFinData*>(err, nullptr, [&] { return inst_->GetBaseFinDataList(err, count, marketLabel); });
}

XrxdRecord* CMRHandle::GetXrxdBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count, size_t S,
                                    size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(XrxdRecord))) return nullptr;
  ItemSize(itemSize, 3);
  return Guard<XrxdRecord*>(err, nullptr, [&] { return inst_->GetXrxdBySec(err, code, codeLen, count); });
}

ShareChange* CMRHandle::GetShareChangeBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t* count,
                                            size_t S, size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(ShareChange))) return nullptr;
  ItemSize(itemSize, 6);
  return Guard<ShareChange*>(err, nullptr, [&] { return inst_->GetShareChangeBySec(err, code, codeLen, count); });
}

SecRef* CMRHandle::GetSecRefBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(SecRef))) return nullptr;
  ItemSize(itemSize, 20);
  return Guard<SecRef*>(err, nullptr, [&] { return inst_->GetSecRefBySec(err, code, codeLen); });
}

// Defines one finance query per use: same checks, with the instance method, the size limit and the
// struct id as parameters. Size bounds the caller's item struct, not the SecDataGroup that is
// returned. The macro relies on MR_ERR, so it has to be expanded before that one is undefined.
#define MR_FINANCE_SLOT(Slot, Method, Size, StructId)                                                         \
  SecDataGroup* CMRHandle::Slot(MRERRINF* err, const char* code, size_t codeLen, size_t S, size_t* itemSize) { \
    MR_ERR(err);                                                                                              \
    if (!Ready(err) || !SizeAtMost(err, S, Size)) return nullptr;                                             \
    ItemSize(itemSize, StructId);                                                                             \
    return Guard<SecDataGroup*>(err, nullptr, [&] { return inst_->Method(err, code, codeLen); });             \
  }
// Example: with S = 440 this query runs and itemSize receives the size for struct id 23; S = 448
// is refused with kTooNew and leaves itemSize untouched.
MR_FINANCE_SLOT(GetFinanceCoreBSBySec, GetFinanceCoreBS, 440, 23)
MR_FINANCE_SLOT(GetFinanceCoreISCFBySec, GetFinanceCoreISCF, 296, 24)
MR_FINANCE_SLOT(GetFinanceProBSBySec, GetFinanceProBS, 632, 25)
MR_FINANCE_SLOT(GetFinanceProISBySec, GetFinanceProIS, 384, 26)
MR_FINANCE_SLOT(GetFinanceProCFBySec, GetFinanceProCF, 752, 27)
#undef MR_FINANCE_SLOT

int32_t CMRHandle::GetRptData(MRERRINF* err, RptDataReq* req, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(RptDataReq))) return 0;
  // Must come before the copy below, which dereferences req. It is tested after Ready, so an
  // unbound handle reports that first.
  if (!req) {
    MrError(err, -1, "the param request is null");
    return 0;
  }
  RptDataReq copy = *req;
  return Guard<int32_t>(err, 0, [&] { return inst_->GetRptData(err, copy); });
}

int32_t CMRHandle::GetRptPeriodNearest(MRERRINF* err, const char* code, size_t codeLen, int32_t date) {
  MR_ERR(err);
  if (!Ready(err)) return 0;
  return Guard<int32_t>(err, 0, [&] { return inst_->GetRptPeriodNearest(err, code, codeLen, date); });
}

void CMRHandle::GetRptDataNearest(MRERRINF* err, RptNearestReq* req, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(RptNearestReq))) return;
  // Same null rule as in GetRptData; with no return value, the error record is the only sign of a
  // refused request.
  if (!req) {
    MrError(err, -1, "the param request is null");
    return;
  }
  RptNearestReq copy = *req;
  GuardVoid(err, [&] { inst_->GetRptDataNearest(err, copy); });
}

int32_t CMRHandle::GetRptDataDerived(MRERRINF* err, RptDerivedReq* req, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(RptDerivedReq))) return 0;
  // A null request ends here with 0 and code -1, ahead of the copy that the instance call works
  // on.
  if (!req) {
    MrError(err, -1, "the param request is null");
    return 0;
  }
  RptDerivedReq copy = *req;
  return Guard<int32_t>(err, 0, [&] { return inst_->GetRptDataDerived(err, copy); });
}

// The unnamed int32_t has no effect; the lookup goes by code and codeLen alone.
ETFInfo* CMRHandle::GetETFInfoBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t, size_t S) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(ETFInfo))) return nullptr;
  return Guard<ETFInfo*>(err, nullptr, [&] { return inst_->GetETFInfo(err, code, codeLen); });
}

SecDataGroup* CMRHandle::GetETFMembersBySec(MRERRINF* err, const char* code, size_t codeLen, int32_t, size_t S,
                                            size_t* itemSize) {
  MR_ERR(err);
  // S is compared with ETFMember and not with the returned SecDataGroup: the caller's size
  // describes the items, and so does the stride reported for id 35.
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(ETFMember))) return nullptr;
  ItemSize(itemSize, 35);
  return Guard<SecDataGroup*>(err, nullptr, [&] { return inst_->GetETFMembers(err, code, codeLen); });
}

StkName* CMRHandle::GetStkNameList(MRERRINF* err, int32_t* count, size_t S, size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(StkName))) return nullptr;
  ItemSize(itemSize, 4);
  return Guard<StkName*>(err, nullptr, [&] { return inst_->GetStkNameList(err, count); });
}

SecDataGroup* CMRHandle::GetStkNamesBySec(MRERRINF* err, const char* code, size_t codeLen, size_t S,
                                          size_t* itemSize) {
  MR_ERR(err);
  if (!Ready(err) || !SizeAtMost(err, S, sizeof(StkName))) return nullptr;
  // Same struct id as GetStkNameList, since both deliver StkName items, there as a plain array and
  // here inside a group.
  ItemSize(itemSize, 4);
  return Guard<SecDataGroup*>(err, nullptr, [&] { return inst_->GetStkNames(err, code, codeLen); });
}

// ---- the export ---------------------------------------------------------------------------------

extern "C" __attribute__((visibility("default"))) IMrHandle* InitHandleMarketRuleV2(
    MRERRINF* err, INITREQ* req, size_t reqSize, int32_t appType, mr_malloc_func mallocFunc, mr_free_func freeFunc) {
  MR_ERR(err);
  // The request size must match exactly, because the whole INITREQ is copied below. || tests the
  // size first, but req is not dereferenced until both have passed.
  if (reqSize != sizeof(INITREQ) || !req) {
    MrError(err, -1, "INITREQ Is Not Match");
    return nullptr;
  }
  // Required even for a request that joins a SharedInstance, although Bind then makes no use of
  // them.
  if (!mallocFunc || !freeFunc) {
    MrError(err, -1, "malloc_func or free_func is null");
    return nullptr;
  }
  INITREQ copy;
  // The checks below and Bind all work on this copy, so a caller changing its request meanwhile
  // cannot alter a value already checked.
  std::memcpy(&copy, req, sizeof(copy));
  // InitMode 2 depends on an RPC client, so a request without one is turned down before anything
  // is allocated.
  if (copy.InitMode == 2 && !copy.RpcClient) {
    MrError(err, -1, "Please Set RPC Pointer");
    return nullptr;
  }
  // A non-zero value marks a request this library cannot interpret, so it is refused and not
  // ignored.
  if (copy.Reserved != 0) {
    MrError(err, -1, "Your Version Is Too New");
    return nullptr;
  }
  auto* handle = new (std::nothrow) CMRHandle;
  if (!handle) {
    MrError(err, -7, "NOMEMORY");
    return nullptr;
  }
  try {
    // An exception in here may leave an instance already bound; the handle keeps it for Destroy to
    // release.
    handle->Bind(err, copy, appType, mallocFunc, freeFunc);
  } catch (const std::exception& e) {
    MrError(err, -1, "internal error: %s", e.what());
  } catch (...) {
    MrError(err, -1, "internal error");
  }
  // Returned even when Bind failed, so a non-null result is no proof of success: the caller must
  // look at the error code. Such a handle answers most calls with kNotInit and still has to be
  // destroyed, with bit 0 set to free it.
  return handle;
}

#undef MR_ERR  // file-local: the unity batch's next source must not see it
