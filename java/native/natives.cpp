// The JNI natives of com.qmxjnisdk.qmxjnisdkJNI. The generated header declares each of them, so
// a name or a signature that differs from the Java class does not compile.
//
// Rules (jni_support.h): addresses cross as jlong; a wrapper address is used only when it is a
// live wrapper of this library (any other acts as 0); Strings come in through GetStringUTFChars
// (null stays null; a failed conversion returns the neutral result with the JVM's error pending)
// and go out through the checked modified-UTF-8 conversion; no C++ exception leaves a native.
#include <jni.h>

#include <cstdint>
#include <cstring>

#include "com_qmxjnisdk_qmxjnisdkJNI.h"
#include "director.h"
#include "jni_support.h"
#include "rpc/RPCMessage.h"
#include "sdk_lifetime.h"
#include "svc/svc_module.h"
#include "wrappers.h"

using namespace qmxjnisdk;

// The enumerations Java reads. Values the SDK defines itself must agree with its headers.
namespace {
// Returned by the enumeration getters at the end; kRPCMsgType_UNKNOWN is also the answer of
// JRPCMessage_MsgType when there is no message.
enum { kRPCMsgType_XFROM = 3, kRPCMsgType_MFROM = 4, kRPCMsgType_UNKNOWN = 99 };
enum { kServMode_Lab = 1, kServMode_UNKNOWN = 99 };
enum {
  kModuleStatus_Init = 0,
  kModuleStatus_Ready = 1,
  kModuleStatus_Running = 2,
  kModuleStatus_Stop = 3,
  kModuleStatus_Error = 4,
  kModuleStatus_UNKNOWN = 99
};
// A header that renumbers one of these values stops the build. The local constants are chosen
// around them: 3 and 4 follow 0 to 2, and 1 lies between the two service modes.
static_assert(RPCMsgType_Binary == 0 && RPCMsgType_PB == 1 && RPCMsgType_Json == 2, "RPC message kinds");
static_assert(ServMode_Local == 0 && ServMode_Prod == 2, "service modes");

template <class T>
jlong Addr(T* p) {
  // The step through intptr_t keeps the pointer conversion at pointer width; the widening to 64
  // bits is then plain integer arithmetic, which Ptr undoes.
  return static_cast<jlong>(reinterpret_cast<intptr_t>(p));
}
template <class T>
T* Ptr(jlong v) {
  // No live set is consulted here, so the number must be the address of a T that still exists when
  // it is used; 0 becomes null.
  return reinterpret_cast<T*>(static_cast<intptr_t>(v));
}

// Registers a new wrapper and gives Java its address (the wrapper is owned by the Java caller).
template <class W>
jlong Hand(LiveSet<W>& set, W* w) {
  // A null wrapper reaches Java as 0 and is not registered.
  if (!w) return 0;
  set.Add(w);
  return Addr(w);
}

// Ends a wrapper Java owns; an address that is not a live wrapper is ignored.
template <class W>
void End(LiveSet<W>& set, jlong addr) {
  // The address leaves the set before the delete, so a second call with it finds nothing and
  // deletes null, which does nothing.
  delete set.Take(addr);
}

// The move natives: a new wrapper takes over the passed one, which is destroyed.
template <class W>
jlong Move(JNIEnv* env, LiveSet<W>& set, jlong addr, const char* nullText) {
  // The source leaves the set before it is moved from, so its address no longer counts as live
  // while its content changes hands.
  W* from = set.Take(addr);
  if (!from) {
    ThrowJavaException(env, kJavaNullPointerException, nullText);
    return 0;
  }
  W* to = nullptr;
  try {
    to = new W(std::move(*from));
  } catch (...) {
    // The new wrapper could not be made, so the old one is registered again and its address stays
    // usable for Java. The exception travels on to the Guarded around the calling native.
    set.Add(from);
    throw;
  }
  // What is left is the emptied source. Java must go on with the returned address, as the old one
  // now acts as 0.
  delete from;
  return Hand(set, to);
}

// A reference to a live notify object for the length of a native call.
class NotifyRef {
 public:
  // The reference is gained inside the lookup. TryAddRef refuses an object whose count has already
  // reached 0, so m_p is set only when a reference was really added, and the destructor gives back
  // exactly that one. An unknown address leaves m_p null.
  explicit NotifyRef(jlong addr) {
    LiveNotifies().With(addr, [this](IRPCNotifyWrapper* p) {
      if (!p->TryAddRef()) return false;
      m_p = p;
      return true;
    });
  }
  ~NotifyRef() {
    // This can be the last reference, when Java dropped its own during the call; the object is
    // then destroyed here.
    if (m_p) m_p->Release();
  }
  NotifyRef(const NotifyRef&) = delete;
  NotifyRef& operator=(const NotifyRef&) = delete;
  IRPCNotifyWrapper* get() const { return m_p; }
  // Null when no object is held, and also when the held object is not a director.
  SwigDirector_IRPCNotifyWrapper* director() const { return dynamic_cast<SwigDirector_IRPCNotifyWrapper*>(m_p); }

 private:
  IRPCNotifyWrapper* m_p = nullptr;
};

// SetParam of a wrapped object: -1 without one, and for names that carry pointers.
template <class W>
jint SetParamOf(JNIEnv* env, LiveSet<W>& set, jlong self, jstring name, jstring value) {
  // The neutral result 0 goes with a pending exception; -1 is an ordinary refusal without one. An
  // unconvertible text is reported first: a name with a NUL gives 0 and IllegalArgumentException
  // even when self is no live wrapper.
  return Guarded<jint>(env, 0, [&]() -> jint {
    W* w = set.Find(self);
    JavaText n(env, name, "SetParam name");
    if (!n.ok()) return 0;
    JavaText v(env, value, "SetParam value");
    if (!v.ok()) return 0;
    if (!w || !w->get()) return -1;
    // The value would be taken as a pointer, but it is text on loan from the JVM. A name such as
    // "*x" therefore stops here with -1, before the wrapped object sees it.
    if (IsPointerParamName(n.get())) return -1;
    return (*w)->SetParam(n.get(), v.get());
  });
}

template <class W>
jstring GetParamOf(JNIEnv* env, LiveSet<W>& set, jlong self, jstring name) {
  return Guarded<jstring>(env, nullptr, [&]() -> jstring {
    W* w = set.Find(self);
    JavaText n(env, name, "GetParam name");
    if (!n.ok()) return nullptr;
    // Without an object Java gets an empty string, whereas a null from GetParam itself becomes a
    // null String.
    if (!w || !w->get()) return NewJavaString(env, "");
    return NewJavaString(env, (*w)->GetParam(n.get()));
  });
}

// A wrapper from JRPC.Create whose engine client has gone (ExitSDK): its call raises
// IllegalStateException; true then.
bool RefusedAsStale(JNIEnv* env, JRPC* w) {
  // A missing wrapper does not count as stale; the caller's own checks then choose the neutral
  // result.
  if (!w || !w->Stale()) return false;
  ThrowJavaException(
      env, kJavaIllegalStateException,
      "JRPC: the engine this client came from was stopped (ExitSDK); get the current client with "
      "JRPC.Create()");
  return true;
}

// Null for an address that is no live wrapper and for a wrapper without a message, so callers need
// a single test. No reference is added: the message must be kept alive by its wrapper or another
// holder.
IRPCMessage* MessageOf(jlong self) {
  JRPCMessage* w = LiveMessages().Find(self);
  return w ? w->get() : nullptr;
}

// The message's copy of a Java text (SetData always copies: the characters go back to the JVM
// when the native returns).
void SetDataOf(JNIEnv* env, jlong self, jstring data, jlong itemSize) {
  GuardedVoid(env, [&] {
    IRPCMessage* m = MessageOf(self);
    JavaText d(env, data, "SetData data");
    if (!d.ok() || !m) return;
    const char* bytes = d.get();
    // The size counts modified UTF-8 bytes without the closing zero, not Java characters: "é"
    // gives 2. A null String is passed on as a null pointer with size 0.
    m->SetData(bytes, bytes ? std::strlen(bytes) : 0, static_cast<uint64_t>(itemSize), true);
  });
}

jstring SrcCall(JNIEnv* env, jlong self, jstring src, jlong len, bool append) {
  return Guarded<jstring>(env, nullptr, [&]() -> jstring {
    IRPCMessage* m = MessageOf(self);
    JavaText s(env, src, append ? "AppendSrc src" : "SetSrc src");
    // Both cases return null, but only the refused or unconverted text leaves an exception
    // pending.
    if (!s.ok() || !m) return nullptr;
    const void* r = append ? m->AppendSrc(s.get(), static_cast<uint64_t>(len)) : m->SetSrc(s.get(), static_cast<uint64_t>(len));
    // Converted before the argument's characters go back to the JVM (the result may point at them).
    return NewJavaString(env, static_cast<const char*>(r));
  });
}

}  // namespace

// In JNI names "_1" stands for an underscore, so g_1strategyEngin_1get is the Java method
// g_strategyEngin_get, and the ending SWIG_10 means SWIG_0, an overload number. extern "C" keeps
// C++ from altering the name the JVM looks up.
#define QMX_JNI(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_qmxjnisdk_qmxjnisdkJNI_##name

// ---- SDK lifetime and engine access ----

QMX_JNI(jint, InitSDK)(JNIEnv* env, jclass, jstring a, jstring b) {
  return Guarded<jint>(env, 0, [&]() -> jint {
    JavaText ta(env, a, "InitSDK argument 1");
    // Leaves before the second conversion, since JNI does not allow GetStringUTFChars while an
    // exception is pending.
    if (!ta.ok()) return 0;
    JavaText tb(env, b, "InitSDK argument 2");
    if (!tb.ok()) return 0;
    // A null String arrives as a null pointer. A 0 from here may be the SDK's own result; a failed
    // conversion or a C++ exception also gives 0, but with a Java exception pending.
    return InitSDK(ta.get(), tb.get());
  });
}

QMX_JNI(void, ExitSDK)(JNIEnv* env, jclass) {
  GuardedVoid(env, [] { ExitSDK(); });
}

QMX_JNI(void, g_1strategyEngin_1set)(JNIEnv* env, jclass, jlong engine) {
  // The engine is passed as its plain address, in the form g_strategyEngin_get returns; 0 sets
  // null.
  GuardedVoid(env, [&] { SetStrategyEngine(Ptr<IStrategyEngine>(engine)); });
}

QMX_JNI(jlong, g_1strategyEngin_1get)(JNIEnv*, jclass) { return Addr(g_strategyEngin); }

QMX_JNI(jlong, JRPC_1Create)(JNIEnv* env, jclass) {
  return Guarded<jlong>(env, 0, [] { return Hand(LiveRpcs(), JRPC::Create()); });
}

// ---- JRPC ----

QMX_JNI(jlong, new_1JRPC_1_1SWIG_10)(JNIEnv* env, jclass, jlong rpc, jboolean own) {
  // rpc is the address of the IRPC itself, as JRPC_get returns it, not of a JRPC wrapper. The
  // result is the address of the new wrapper, which is the one the other JRPC natives expect as
  // self.
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveRpcs(), new JRPC(Ptr<IRPC>(rpc), own)); });
}
QMX_JNI(jlong, new_1JRPC_1_1SWIG_11)(JNIEnv* env, jclass, jlong rpc) {
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveRpcs(), new JRPC(Ptr<IRPC>(rpc))); });
}
QMX_JNI(jlong, new_1JRPC_1_1SWIG_12)(JNIEnv* env, jclass) {
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveRpcs(), new JRPC()); });
}
QMX_JNI(jlong, new_1JRPC_1_1SWIG_13)(JNIEnv* env, jclass, jlong other, jobject) {
  // The text becomes the message of the NullPointerException raised when other is not a live
  // wrapper, for instance after an earlier move.
  return Guarded<jlong>(env, 0, [&] { return Move(env, LiveRpcs(), other, "qmxjnisdk::JRPC && is null"); });
}
QMX_JNI(void, delete_1JRPC)(JNIEnv* env, jclass, jlong self) {
  GuardedVoid(env, [&] { End(LiveRpcs(), self); });
}
// The unnamed jobject is the Java proxy. As an argument of a running native it stays reachable, so
// it cannot be garbage collected in the middle of the call.
QMX_JNI(jlong, JRPC_1get)(JNIEnv*, jclass, jlong self, jobject) {
  JRPC* w = LiveRpcs().Find(self);
  return w ? Addr(w->get()) : 0;
}
QMX_JNI(jlong, JRPC_1_1_1deref_1_1)(JNIEnv* env, jclass cls, jlong self, jobject proxy) {
  return Java_com_qmxjnisdk_qmxjnisdkJNI_JRPC_1get(env, cls, self, proxy);
}

QMX_JNI(void, JRPC_1Invoke)(JNIEnv* env, jclass, jlong self, jobject, jstring func, jlong msg, jobject, jlong notify) {
  GuardedVoid(env, [&] {
    JRPC* w = LiveRpcs().Find(self);
    // Comes before the other checks, so a stale client raises its exception even when the message
    // or the notify address is unusable too.
    if (RefusedAsStale(env, w)) return;
    IRPCMessage* m = MessageOf(msg);
    JavaText f(env, func, "JRPC.Invoke func");
    // A missing client or message ends the call quietly; of these cases only a bad func text
    // leaves an exception.
    if (!f.ok() || !w || !w->get() || !m) return;
    // Only a live notify object of this library (or none); held for the length of the call.
    NotifyRef n(notify);
    // An address of 0 asks for no notification and goes on as null. A nonzero address without a
    // live object drops the whole call, rather than running it with no one to tell.
    if (notify && !n.get()) return;
    (*w)->Invoke(f.get(), m, n.get());
  });
}

QMX_JNI(jlong, JRPC_1InvokeSync)(JNIEnv* env, jclass, jlong self, jobject, jstring func, jlong msg, jobject) {
  return Guarded<jlong>(env, 0, [&]() -> jlong {
    JRPC* w = LiveRpcs().Find(self);
    if (RefusedAsStale(env, w)) return 0;
    IRPCMessage* m = MessageOf(msg);
    JavaText f(env, func, "JRPC.InvokeSync func");
    if (!f.ok() || !w || !w->get() || !m) return 0;
    // The answer arrives with a reference that has to be dropped by its receiver; the wrapper
    // built with true takes that over.
    IRPCMessage* answer = (*w)->InvokeSync(f.get(), m);
    JRPCMessage* wrapped = nullptr;
    try {
      wrapped = new JRPCMessage(answer, true);
    } catch (...) {
      // No wrapper exists to drop the answer's reference, so it is released here before the
      // exception goes on to Guarded.
      if (answer) answer->Release();
      throw;
    }
    // A null answer is wrapped as well, so Java gets a nonzero address for it; 0 means that the
    // call was not made or failed.
    return Hand(LiveMessages(), wrapped);
  });
}

QMX_JNI(jint, JRPC_1SetParam)(JNIEnv* env, jclass, jlong self, jobject, jstring name, jstring value) {
  // A stale client thus gives 0 with IllegalStateException instead of the plain -1 that SetParamOf
  // returns for a missing object.
  if (RefusedAsStale(env, LiveRpcs().Find(self))) return 0;
  return SetParamOf(env, LiveRpcs(), self, name, value);
}
QMX_JNI(jstring, JRPC_1GetParam)(JNIEnv* env, jclass, jlong self, jobject, jstring name) {
  if (RefusedAsStale(env, LiveRpcs().Find(self))) return nullptr;
  return GetParamOf(env, LiveRpcs(), self, name);
}

// ---- JRPCMessage ----

QMX_JNI(jlong, new_1JRPCMessage_1_1SWIG_10)(JNIEnv* env, jclass, jlong msg, jboolean own) {
  // msg is the address of an IRPCMessage, not of a JRPCMessage wrapper; Hand returns the wrapper's
  // address.
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveMessages(), new JRPCMessage(Ptr<IRPCMessage>(msg), own)); });
}
QMX_JNI(jlong, new_1JRPCMessage_1_1SWIG_11)(JNIEnv* env, jclass, jlong msg) {
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveMessages(), new JRPCMessage(Ptr<IRPCMessage>(msg))); });
}
QMX_JNI(jlong, new_1JRPCMessage_1_1SWIG_12)(JNIEnv* env, jclass) {
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveMessages(), new JRPCMessage()); });
}
QMX_JNI(jlong, new_1JRPCMessage_1_1SWIG_13)(JNIEnv* env, jclass, jlong other, jobject) {
  return Guarded<jlong>(env, 0, [&] { return Move(env, LiveMessages(), other, "qmxjnisdk::JRPCMessage && is null"); });
}
QMX_JNI(void, delete_1JRPCMessage)(JNIEnv* env, jclass, jlong self) {
  GuardedVoid(env, [&] { End(LiveMessages(), self); });
}
QMX_JNI(jlong, JRPCMessage_1get)(JNIEnv*, jclass, jlong self, jobject) { return Addr(MessageOf(self)); }
QMX_JNI(jlong, JRPCMessage_1_1_1deref_1_1)(JNIEnv*, jclass, jlong self, jobject) { return Addr(MessageOf(self)); }

QMX_JNI(jlong, JRPCMessage_1Context)(JNIEnv* env, jclass, jlong self, jobject) {
  return Guarded<jlong>(env, 0, [&]() -> jlong {
    IRPCMessage* m = MessageOf(self);
    if (!m) return 0;
    // Each call makes a new wrapper, which Java has to delete. It is built with own false, so the
    // context itself stays with the message.
    return Hand(LiveContexts(), new JRPCContext(m->Context(), false));
  });
}
QMX_JNI(void, JRPCMessage_1SetContext)(JNIEnv* env, jclass, jlong self, jobject, jlong ctx, jobject) {
  GuardedVoid(env, [&] {
    IRPCMessage* m = MessageOf(self);
    JRPCContext* c = LiveContexts().Find(ctx);
    // A dead or empty context wrapper changes nothing, so the message keeps the context it has;
    // this native cannot clear it.
    if (m && c && c->get()) m->SetContext(c->get());
  });
}
QMX_JNI(jstring, JRPCMessage_1FuncName)(JNIEnv* env, jclass, jlong self, jobject) {
  return Guarded<jstring>(env, nullptr, [&] {
    IRPCMessage* m = MessageOf(self);
    // The empty string stands for a missing message; a null name from the message itself becomes a
    // null String.
    return NewJavaString(env, m ? m->FuncName() : "");
  });
}
QMX_JNI(void, JRPCMessage_1SetFuncName)(JNIEnv* env, jclass, jlong self, jobject, jstring name) {
  GuardedVoid(env, [&] {
    IRPCMessage* m = MessageOf(self);
    JavaText n(env, name, "SetFuncName name");
    if (n.ok() && m) m->SetFuncName(n.get());
  });
}
QMX_JNI(jint, JRPCMessage_1MsgType)(JNIEnv*, jclass, jlong self, jobject) {
  IRPCMessage* m = MessageOf(self);
  // Without a message Java reads 99, the same number RPCMsgType_UNKNOWN_get returns.
  return m ? m->MsgType() : kRPCMsgType_UNKNOWN;
}
QMX_JNI(void, JRPCMessage_1SetMsgType)(JNIEnv*, jclass, jlong self, jobject, jint type) {
  if (IRPCMessage* m = MessageOf(self)) m->SetMsgType(type);
}
QMX_JNI(jint, JRPCMessage_1ErrNO)(JNIEnv*, jclass, jlong self, jobject) {
  IRPCMessage* m = MessageOf(self);
  return m ? m->ErrNO() : -1;
}
QMX_JNI(jstring, JRPCMessage_1ErrMsg)(JNIEnv* env, jclass, jlong self, jobject) {
  return Guarded<jstring>(env, nullptr, [&] {
    IRPCMessage* m = MessageOf(self);
    return NewJavaString(env, m ? m->ErrMsg() : "");
  });
}
QMX_JNI(void, JRPCMessage_1SetErrNO)(JNIEnv* env, jclass, jlong self, jobject, jint code, jstring text) {
  GuardedVoid(env, [&] {
    IRPCMessage* m = MessageOf(self);
    JavaText t(env, text, "SetErrNO text");
    // A refused text leaves the error code unset too, so code and text change together or not at
    // all.
    if (t.ok() && m) m->SetErrNO(code, t.get());
  });
}
// The closing flag has no name because it has no effect: SetDataOf asks for a copy whatever Java
// passes.
QMX_JNI(void, JRPCMessage_1SetData_1_1SWIG_10)(JNIEnv* env, jclass, jlong self, jobject, jstring data, jlong itemSize,
                                               jboolean) {
  SetDataOf(env, self, data, itemSize);
}
QMX_JNI(void, JRPCMessage_1SetData_1_1SWIG_11)(JNIEnv* env, jclass, jlong self, jobject, jstring data, jlong itemSize) {
  SetDataOf(env, self, data, itemSize);
}
QMX_JNI(void, JRPCMessage_1SetData_1_1SWIG_12)(JNIEnv* env, jclass, jlong self, jobject, jstring data) {
  SetDataOf(env, self, data, 0);
}
QMX_JNI(jstring, JRPCMessage_1Data)(JNIEnv* env, jclass, jlong self, jobject) {
  return Guarded<jstring>(env, nullptr, [&]() -> jstring {
    IRPCMessage* m = MessageOf(self);
    // The data is read as text up to its first zero byte, and bytes that are not UTF-8 show as
    // U+FFFD. Binary data can therefore come out shorter or altered; JRPCMessage_Size reports the
    // message's own size. A missing message gives null here, not an empty string.
    return m ? NewJavaString(env, static_cast<const char*>(m->Data())) : nullptr;
  });
}
QMX_JNI(jlong, JRPCMessage_1Size)(JNIEnv*, jclass, jlong self, jobject) {
  IRPCMessage* m = MessageOf(self);
  return m ? static_cast<jlong>(m->Size()) : 0;
}
QMX_JNI(jlong, JRPCMessage_1GetItemSize)(JNIEnv*, jclass, jlong self, jobject) {
  IRPCMessage* m = MessageOf(self);
  return m ? static_cast<jlong>(m->GetItemSize()) : 0;
}
QMX_JNI(jint, JRPCMessage_1Type)(JNIEnv*, jclass, jlong self, jobject) {
  IRPCMessage* m = MessageOf(self);
  return m ? m->Type() : -1;
}
QMX_JNI(void, JRPCMessage_1SetType)(JNIEnv*, jclass, jlong self, jobject, jint type) {
  if (IRPCMessage* m = MessageOf(self)) m->SetType(type);
}
QMX_JNI(jstring, JRPCMessage_1Src)(JNIEnv* env, jclass, jlong self, jobject) {
  return Guarded<jstring>(env, nullptr, [&] {
    IRPCMessage* m = MessageOf(self);
    return NewJavaString(env, m ? m->Src() : "");
  });
}
QMX_JNI(jlong, JRPCMessage_1SrcSize)(JNIEnv*, jclass, jlong self, jobject) {
  IRPCMessage* m = MessageOf(self);
  return m ? static_cast<jlong>(m->SrcSize()) : 0;
}
QMX_JNI(jstring, JRPCMessage_1SetSrc)(JNIEnv* env, jclass, jlong self, jobject, jstring src, jlong len) {
  // The flag picks SetSrc over AppendSrc, and with it the argument name used when the text is
  // refused.
  return SrcCall(env, self, src, len, false);
}
QMX_JNI(jstring, JRPCMessage_1AppendSrc)(JNIEnv* env, jclass, jlong self, jobject, jstring src, jlong len) {
  return SrcCall(env, self, src, len, true);
}
QMX_JNI(jlong, JRPCMessage_1Create)(JNIEnv* env, jclass) {
  return Guarded<jlong>(env, 0, [] { return Hand(LiveMessages(), JRPCMessage::Create()); });
}

// ---- JRPCContext ----

QMX_JNI(jlong, new_1JRPCContext_1_1SWIG_10)(JNIEnv* env, jclass, jlong ctx, jboolean own) {
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveContexts(), new JRPCContext(Ptr<IRPCContext>(ctx), own)); });
}
QMX_JNI(jlong, new_1JRPCContext_1_1SWIG_11)(JNIEnv* env, jclass, jlong ctx) {
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveContexts(), new JRPCContext(Ptr<IRPCContext>(ctx))); });
}
QMX_JNI(jlong, new_1JRPCContext_1_1SWIG_12)(JNIEnv* env, jclass) {
  return Guarded<jlong>(env, 0, [&] { return Hand(LiveContexts(), new JRPCContext()); });
}
QMX_JNI(jlong, new_1JRPCContext_1_1SWIG_13)(JNIEnv* env, jclass, jlong other, jobject) {
  // As with the other wrappers, the passed address is dead once the move succeeds, and Java must
  // use the returned one.
  return Guarded<jlong>(env, 0, [&] { return Move(env, LiveContexts(), other, "qmxjnisdk::JRPCContext && is null"); });
}
QMX_JNI(void, delete_1JRPCContext)(JNIEnv* env, jclass, jlong self) {
  GuardedVoid(env, [&] { End(LiveContexts(), self); });
}
QMX_JNI(jlong, JRPCContext_1get)(JNIEnv*, jclass, jlong self, jobject) {
  JRPCContext* w = LiveContexts().Find(self);
  return w ? Addr(w->get()) : 0;
}
QMX_JNI(jlong, JRPCContext_1_1_1deref_1_1)(JNIEnv* env, jclass cls, jlong self, jobject proxy) {
  return Java_com_qmxjnisdk_qmxjnisdkJNI_JRPCContext_1get(env, cls, self, proxy);
}
QMX_JNI(jint, JRPCContext_1SetParam)(JNIEnv* env, jclass, jlong self, jobject, jstring name, jstring value) {
  // Contexts have no stale check as JRPC has; a missing context gives -1 directly.
  return SetParamOf(env, LiveContexts(), self, name, value);
}
QMX_JNI(jstring, JRPCContext_1GetParam)(JNIEnv* env, jclass, jlong self, jobject, jstring name) {
  return GetParamOf(env, LiveContexts(), self, name);
}
QMX_JNI(jlong, JRPCContext_1Create)(JNIEnv* env, jclass) {
  return Guarded<jlong>(env, 0, [] { return Hand(LiveContexts(), JRPCContext::Create()); });
}

// ---- IRPCNotifyWrapper and its director ----

QMX_JNI(void, swig_1module_1init)(JNIEnv* env, jclass cls) {
  // Has to run before the first upcall, because the class and the static methods that directors
  // call are looked up here.
  GuardedVoid(env, [&] { InitUpcalls(env, cls); });
}

QMX_JNI(jlong, new_1IRPCNotifyWrapper_1_1SWIG_10)(JNIEnv* env, jclass, jlong javaObject, jboolean flag) {
  return Guarded<jlong>(env, 0, [&] {
    // Held as IRPCNotifyWrapper* so that the number is the address of that base, the type
    // NotifyRef looks up. The object starts with a count of 1, which belongs to Java until
    // delete_IRPCNotifyWrapper drops it.
    IRPCNotifyWrapper* w = new SwigDirector_IRPCNotifyWrapper(env, javaObject, flag);
    return Addr(w);
  });
}
QMX_JNI(jlong, new_1IRPCNotifyWrapper_1_1SWIG_11)(JNIEnv* env, jclass cls, jlong javaObject) {
  return Java_com_qmxjnisdk_qmxjnisdkJNI_new_1IRPCNotifyWrapper_1_1SWIG_10(env, cls, javaObject, JNI_TRUE);
}
QMX_JNI(jlong, new_1IRPCNotifyWrapper_1_1SWIG_12)(JNIEnv* env, jclass cls) {
  // Fills in the constructor's own defaults, javaObject 0 and flag true.
  return Java_com_qmxjnisdk_qmxjnisdkJNI_new_1IRPCNotifyWrapper_1_1SWIG_10(env, cls, 0, JNI_TRUE);
}

// Drops the Java owner's reference: a call in flight keeps the object until it is done.
QMX_JNI(void, delete_1IRPCNotifyWrapper)(JNIEnv* env, jclass, jlong self) {
  GuardedVoid(env, [&] {
    // n holds a reference of its own, so ReleaseOwner cannot destroy the object while it is still
    // running; the earliest end is n's destructor. A repeated delete drops nothing more, as the
    // owner's reference goes only once.
    NotifyRef n(self);
    if (n.get()) n.get()->ReleaseOwner();
  });
}

QMX_JNI(void, IRPCNotifyWrapper_1director_1connect)(JNIEnv* env, jclass, jobject obj, jlong self, jboolean memOwn,
                                                    jboolean weakGlobal) {
  GuardedVoid(env, [&] {
    NotifyRef n(self);
    SwigDirector_IRPCNotifyWrapper* d = n.director();
    if (!d || !obj) return;
    // Takes the class of the actual object, so overrides in a Java subclass are found when the
    // director records them.
    jclass cls = env->GetObjectClass(obj);
    d->swig_connect_director(env, obj, cls, memOwn, weakGlobal);
    env->DeleteLocalRef(cls);
  });
}

QMX_JNI(void, IRPCNotifyWrapper_1change_1ownership)(JNIEnv* env, jclass, jobject obj, jlong self, jboolean take) {
  GuardedVoid(env, [&] {
    NotifyRef n(self);
    // An address without a live director is ignored, and the Java reference stays as it was.
    if (SwigDirector_IRPCNotifyWrapper* d = n.director()) d->changeOwnership(env, obj, take);
  });
}

QMX_JNI(jlong, IRPCNotifyWrapper_1getJavaObject)(JNIEnv*, jclass, jlong self, jobject) {
  NotifyRef n(self);
  // A dead address gives 0, which Java cannot tell from an object still holding the default value
  // 0.
  return n.get() ? n.get()->getJavaObject() : 0;
}
QMX_JNI(void, IRPCNotifyWrapper_1setJavaObject)(JNIEnv*, jclass, jlong self, jobject, jlong value) {
  NotifyRef n(self);
  if (n.get()) n.get()->setJavaObject(value);
}

QMX_JNI(void, IRPCNotifyWrapper_1Notify)(JNIEnv* env, jclass, jlong self, jobject, jlong ctx, jlong req, jlong ans) {
  GuardedVoid(env, [&] {
    NotifyRef n(self);
    // A virtual call, so a director passes it on to the Java override where there is one. The
    // three arguments are plain addresses of native objects, not of the JRPC wrappers, and are
    // handed on without a lookup.
    if (n.get()) n.get()->Notify(Ptr<IRPCContext>(ctx), Ptr<IRPCMessage>(req), Ptr<IRPCMessage>(ans));
  });
}
QMX_JNI(void, IRPCNotifyWrapper_1NotifySwigExplicitIRPCNotifyWrapper)(JNIEnv* env, jclass, jlong self, jobject, jlong ctx,
                                                                      jlong req, jlong ans) {
  GuardedVoid(env, [&] {
    NotifyRef n(self);
    // The qualified name bypasses virtual dispatch and runs the base behaviour. An override can
    // use this for its super call; a virtual call would lead straight back into the same override.
    if (n.get()) n.get()->IRPCNotifyWrapper::Notify(Ptr<IRPCContext>(ctx), Ptr<IRPCMessage>(req), Ptr<IRPCMessage>(ans));
  });
}
QMX_JNI(jint, IRPCNotifyWrapper_1SetParam)(JNIEnv* env, jclass, jlong self, jobject, jstring name, jstring value) {
  return Guarded<jint>(env, 0, [&]() -> jint {
    NotifyRef n(self);
    JavaText tn(env, name, "SetParam name");
    if (!tn.ok()) return 0;
    JavaText tv(env, value, "SetParam value");
    // A dead notify object gives 0, unlike SetParamOf, which answers -1 for a missing object.
    if (!tv.ok() || !n.get()) return 0;
    return n.get()->SetParam(tn.get(), tv.get());
  });
}
QMX_JNI(jint, IRPCNotifyWrapper_1SetParamSwigExplicitIRPCNotifyWrapper)(JNIEnv* env, jclass, jlong self, jobject, jstring name,
                                                                        jstring value) {
  return Guarded<jint>(env, 0, [&]() -> jint {
    NotifyRef n(self);
    JavaText tn(env, name, "SetParam name");
    if (!tn.ok()) return 0;
    JavaText tv(env, value, "SetParam value");
    if (!tv.ok() || !n.get()) return 0;
    // Qualified for the same reason as the explicit Notify: the override must not be entered
    // again.
    return n.get()->IRPCNotifyWrapper::SetParam(tn.get(), tv.get());
  });
}
QMX_JNI(jstring, IRPCNotifyWrapper_1GetParam)(JNIEnv* env, jclass, jlong self, jobject, jstring name) {
  return Guarded<jstring>(env, nullptr, [&]() -> jstring {
    NotifyRef n(self);
    JavaText tn(env, name, "GetParam name");
    if (!tn.ok() || !n.get()) return nullptr;
    const char* r = n.get()->GetParam(tn.get());
    // A director whose Java object is gone returns normally but leaves a NullPointerException
    // pending, and JNI does not allow a new string to be made in that state. An exception thrown
    // by the override itself arrives as a C++ exception and is raised again by Guarded.
    if (env->ExceptionCheck()) return nullptr;
    // Converted while n still holds the object, since the text of an upcall is stored inside the
    // director.
    return NewJavaString(env, r);
  });
}
QMX_JNI(jstring, IRPCNotifyWrapper_1GetParamSwigExplicitIRPCNotifyWrapper)(JNIEnv* env, jclass, jlong self, jobject,
                                                                           jstring name) {
  return Guarded<jstring>(env, nullptr, [&]() -> jstring {
    NotifyRef n(self);
    JavaText tn(env, name, "GetParam name");
    if (!tn.ok() || !n.get()) return nullptr;
    // The base behaviour does not enter the JVM, so no pending exception has to be checked for
    // before the string is made.
    return NewJavaString(env, n.get()->IRPCNotifyWrapper::GetParam(tn.get()));
  });
}

// ---- enumeration constants ----

QMX_JNI(jint, RPCMsgType_1Binary_1get)(JNIEnv*, jclass) { return RPCMsgType_Binary; }
QMX_JNI(jint, RPCMsgType_1PB_1get)(JNIEnv*, jclass) { return RPCMsgType_PB; }
QMX_JNI(jint, RPCMsgType_1Json_1get)(JNIEnv*, jclass) { return RPCMsgType_Json; }
// This value and the next two come from the local enum at the top, while the three before them
// come from the SDK's header.
QMX_JNI(jint, RPCMsgType_1XFROM_1get)(JNIEnv*, jclass) { return kRPCMsgType_XFROM; }
QMX_JNI(jint, RPCMsgType_1MFROM_1get)(JNIEnv*, jclass) { return kRPCMsgType_MFROM; }
QMX_JNI(jint, RPCMsgType_1UNKNOWN_1get)(JNIEnv*, jclass) { return kRPCMsgType_UNKNOWN; }
QMX_JNI(jint, ServMode_1Local_1get)(JNIEnv*, jclass) { return ServMode_Local; }
// The local 1 fills the gap between Local (0) and Prod (2), which the static_assert at the top
// holds in place.
QMX_JNI(jint, ServMode_1Lab_1get)(JNIEnv*, jclass) { return kServMode_Lab; }
QMX_JNI(jint, ServMode_1Prod_1get)(JNIEnv*, jclass) { return ServMode_Prod; }
QMX_JNI(jint, ServMode_1UNKNOWN_1get)(JNIEnv*, jclass) { return kServMode_UNKNOWN; }
// The ModuleStatus values all come from the local enum, so changing a number there changes what
// Java reads.
QMX_JNI(jint, ModuleStatus_1Init_1get)(JNIEnv*, jclass) { return kModuleStatus_Init; }
QMX_JNI(jint, ModuleStatus_1Ready_1get)(JNIEnv*, jclass) { return kModuleStatus_Ready; }
QMX_JNI(jint, ModuleStatus_1Running_1get)(JNIEnv*, jclass) { return kModuleStatus_Running; }
QMX_JNI(jint, ModuleStatus_1Stop_1get)(JNIEnv*, jclass) { return kModuleStatus_Stop; }
QMX_JNI(jint, ModuleStatus_1Error_1get)(JNIEnv*, jclass) { return kModuleStatus_Error; }
QMX_JNI(jint, ModuleStatus_1UNKNOWN_1get)(JNIEnv*, jclass) { return kModuleStatus_UNKNOWN; }
