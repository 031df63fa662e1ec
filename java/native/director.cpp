/*
 * Lets native code call a notify object whose methods are written in Java, and carries Java
 * exceptions back as C++ ones. InitUpcalls must run first to resolve the static Java entry points;
 * swig_connect_director then ties a native object to its Java one and records which methods the
 * Java class overrides. A call on the object either takes the plain C++ default or attaches the
 * thread, fetches a local reference and goes through the static entry point. The reference held is
 * weak or strong according to which side owns the other.
 */
#include "director.h"

#include <algorithm>
#include <cstring>

#include "jni_support.h"

namespace Swig {

namespace {

// The characters of a Java string, copied ("" for null); clears a failed conversion's error.
bool CopyJavaString(JNIEnv* env, jstring s, std::string* out) {
  // A false result leaves *out untouched, so a null Java message can be told from an empty one.
  if (!s) return false;
  const char* chars = env->GetStringUTFChars(s, nullptr);
  if (!chars) {
    env->ExceptionClear();
    return false;
  }
  *out = chars;
  env->ReleaseStringUTFChars(s, chars);
  return true;
}

}  // namespace

// Takes over the exception pending on this thread and leaves none pending. The class name and
// message are copied now, so what() needs no Java call later.
DirectorException::DirectorException(JNIEnv* env) {
  if (!env) return;
  jthrowable t = env->ExceptionOccurred();
  // Cleared before the lookups below, since JNI allows very few calls while an exception is
  // pending.
  if (t) env->ExceptionClear();
  env->GetJavaVM(&m_vm);
  if (!t) return;
  // A local reference would end with the native frame or the detaching of the thread; the global
  // one lets the exception travel further and be raised again.
  m_throwable = static_cast<jthrowable>(env->NewGlobalRef(t));
  jclass cls = env->GetObjectClass(t);
  if (cls) {
    // getName belongs to the class of the class object, so it is looked up there. A name such as
    // java.lang.Error is stored as java/lang/Error, the form JNI uses.
    jclass classClass = env->GetObjectClass(cls);
    jmethodID getName = classClass ? env->GetMethodID(classClass, "getName", "()Ljava/lang/String;") : nullptr;
    if (getName) {
      auto name = static_cast<jstring>(env->CallObjectMethod(cls, getName));
      if (!env->ExceptionCheck() && CopyJavaString(env, name, &m_className))
        std::replace(m_className.begin(), m_className.end(), '.', '/');
      if (name) env->DeleteLocalRef(name);
    }
    env->ExceptionClear();
    jmethodID getMessage = env->GetMethodID(cls, "getMessage", "()Ljava/lang/String;");
    if (getMessage) {
      auto msg = static_cast<jstring>(env->CallObjectMethod(t, getMessage));
      if (!env->ExceptionCheck()) m_hasMessage = CopyJavaString(env, msg, &m_message);
      if (msg) env->DeleteLocalRef(msg);
    }
    env->ExceptionClear();
    if (classClass) env->DeleteLocalRef(classClass);
    env->DeleteLocalRef(cls);
  }
  env->DeleteLocalRef(t);
}

// Each copy gets a global reference of its own, because each destructor deletes the one it holds.
DirectorException::DirectorException(const DirectorException& o)
    : std::exception(o), m_vm(o.m_vm), m_className(o.m_className), m_message(o.m_message), m_hasMessage(o.m_hasMessage) {
  if (o.m_throwable && m_vm) {
    JNIEnvScope scope(m_vm);
    if (scope.env()) m_throwable = static_cast<jthrowable>(scope.env()->NewGlobalRef(o.m_throwable));
  }
}

DirectorException::~DirectorException() {
  if (m_throwable && m_vm) {
    JNIEnvScope scope(m_vm);
    if (scope.env()) scope.env()->DeleteGlobalRef(m_throwable);
  }
}

const char* DirectorException::what() const noexcept {
  return m_hasMessage ? m_message.c_str() : "Unspecified DirectorException message";
}

// Throws the original Java object again when it was kept, with its own type and stack trace;
// otherwise a RuntimeException is made from what().
void DirectorException::raise(JNIEnv* env) const {
  if (!env) return;
  env->ExceptionClear();
  if (m_throwable) {
    env->Throw(m_throwable);
    return;
  }
  qmxjnisdk::ThrowJavaException(env, qmxjnisdk::kJavaRuntimeException, what());
}

JNIEnvScope::JNIEnvScope(JavaVM* vm) : m_vm(vm) {
  if (!vm) return;
  void* env = nullptr;
  // Only a thread found detached here is detached at the end. A nested scope, or one on a thread
  // Java started, finds the thread attached and leaves it so.
  m_detach = vm->GetEnv(&env, JNI_VERSION_1_2) == JNI_EDETACHED;
  JavaVMAttachArgs args{JNI_VERSION_1_2, nullptr, nullptr};
  // On a thread already attached this simply yields its environment, so both cases share one path.
  if (vm->AttachCurrentThread(reinterpret_cast<void**>(&m_env), &args) != JNI_OK) {
    m_env = nullptr;
    m_detach = false;
  }
}

JNIEnvScope::~JNIEnvScope() {
  if (!m_detach) return;
  // Nobody on this thread can see a pending Java exception any more: print it, then let go.
  if (m_env && m_env->ExceptionCheck()) m_env->ExceptionDescribe();
  m_vm->DetachCurrentThread();
}

// Keeps the VM rather than env, which is valid only on its own thread, while later calls may come
// from others.
Director::Director(JNIEnv* env) {
  if (env) env->GetJavaVM(&m_vm);
}

Director::~Director() { disconnect(); }

// Succeeds once at most until disconnect. A weak reference lets the Java object be collected; a
// strong one keeps it alive as long as this object is connected.
bool Director::connect(JNIEnv* env, jobject self, bool weak) {
  if (m_ref || !self) return false;
  m_ref = weak ? env->NewWeakGlobalRef(self) : env->NewGlobalRef(self);
  m_weak = weak;
  return m_ref != nullptr;
}

// With take the reference becomes weak, without it strong; asking for the present state does
// nothing. The new reference is made before the old is deleted, so a failure leaves the old one in
// force.
void Director::changeOwnership(JNIEnv* env, jobject self, bool take) {
  if (!m_ref || !self) return;
  if (take && !m_weak) {
    jobject ref = env->NewWeakGlobalRef(self);
    if (!ref) return;
    env->DeleteGlobalRef(m_ref);
    m_ref = ref;
    m_weak = true;
  } else if (!take && m_weak) {
    jobject ref = env->NewGlobalRef(self);
    if (!ref) return;
    env->DeleteWeakGlobalRef(m_ref);
    m_ref = ref;
    m_weak = false;
  }
}

// Null also when a weakly held Java object has been collected. The caller deletes the result.
jobject Director::localRef(JNIEnv* env) const { return m_ref ? env->NewLocalRef(m_ref) : nullptr; }

void Director::disconnect() {
  if (!m_ref || !m_vm) return;
  JNIEnvScope scope(m_vm);
  JNIEnv* env = scope.env();
  if (!env) return;
  // Calls into Java need a clear slate; an exception pending for the caller is kept.
  jthrowable pending = env->ExceptionOccurred();
  if (pending) env->ExceptionClear();
  // If the Java object is already gone, the callback is skipped but the reference below is still
  // deleted.
  jobject obj = env->NewLocalRef(m_ref);
  if (obj) {
    jclass cls = env->GetObjectClass(obj);
    jmethodID mid = cls ? env->GetMethodID(cls, "swigDirectorDisconnect", "()V") : nullptr;
    if (mid) env->CallVoidMethod(obj, mid);
    env->ExceptionClear();
    if (cls) env->DeleteLocalRef(cls);
    env->DeleteLocalRef(obj);
  }
  if (m_weak) env->DeleteWeakGlobalRef(m_ref);
  else env->DeleteGlobalRef(m_ref);
  // Makes a further call return at once, which matters because the derived and the base destructor
  // both call disconnect.
  m_ref = nullptr;
  if (pending) {
    env->Throw(pending);
    env->DeleteLocalRef(pending);
  }
}

}  // namespace Swig

namespace qmxjnisdk {

namespace {

// Indexes shared by the name, descriptor and method tables below and by m_overridden; their order
// must stay the same in all of them.
constexpr int kNotify = 0, kSetParam = 1, kGetParam = 2;
const char* const kMethodNames[3] = {"Notify", "SetParam", "GetParam"};
const char* const kBaseDescs[3] = {
    "(Lcom/qmxjnisdk/SWIGTYPE_p_IRPCContext;Lcom/qmxjnisdk/SWIGTYPE_p_IRPCMessage;Lcom/qmxjnisdk/SWIGTYPE_p_IRPCMessage;)V",
    "(Ljava/lang/String;Ljava/lang/String;)I",
    "(Ljava/lang/String;)Ljava/lang/String;",
};
const char* const kUpcallNames[3] = {
    "SwigDirector_IRPCNotifyWrapper_Notify",
    "SwigDirector_IRPCNotifyWrapper_SetParam",
    "SwigDirector_IRPCNotifyWrapper_GetParam",
};
// The upcalls are static, so the Java object comes first as an argument, and the three pointers of
// Notify pass as 64-bit numbers (J).
const char* const kUpcallDescs[3] = {
    "(Lcom/qmxjnisdk/IRPCNotifyWrapper;JJJ)V",
    "(Lcom/qmxjnisdk/IRPCNotifyWrapper;Ljava/lang/String;Ljava/lang/String;)I",
    "(Lcom/qmxjnisdk/IRPCNotifyWrapper;Ljava/lang/String;)Ljava/lang/String;",
};
const char* const kNullUpcall[3] = {
    "null upcall object in qmxjnisdk::IRPCNotifyWrapper::Notify ",
    "null upcall object in qmxjnisdk::IRPCNotifyWrapper::SetParam ",
    "null upcall object in qmxjnisdk::IRPCNotifyWrapper::GetParam ",
};

// Set once by module initialisation, before any director object exists.
jclass g_upcallClass = nullptr;
jmethodID g_upcalls[3] = {nullptr, nullptr, nullptr};

// Set once by the first connection.
std::once_flag g_baseOnce;
jclass g_baseClass = nullptr;
jmethodID g_baseMethods[3] = {nullptr, nullptr, nullptr};

jlong Addr(const void* p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }

}  // namespace

LiveSet<IRPCNotifyWrapper>& LiveNotifies() {
  static LiveSet<IRPCNotifyWrapper>* set = new LiveSet<IRPCNotifyWrapper>();  // outlives exit-time destructors
  return *set;
}

// Stops at the first entry point not found, leaving it and those after it null. If SetParam is
// missing, GetParam stays null too and both use the C++ defaults, while Notify still reaches Java.
void InitUpcalls(JNIEnv* env, jclass jniClass) {
  if (g_upcallClass) return;
  g_upcallClass = static_cast<jclass>(env->NewGlobalRef(jniClass));
  if (!g_upcallClass) return;
  for (int i = 0; i < 3; ++i) {
    g_upcalls[i] = env->GetStaticMethodID(g_upcallClass, kUpcallNames[i], kUpcallDescs[i]);
    if (!g_upcalls[i]) {
      env->ExceptionClear();
      return;
    }
  }
}

IRPCNotifyWrapper::IRPCNotifyWrapper(int64_t javaObject, bool flag) : m_javaObject(javaObject), m_flag(flag) {
  LiveNotifies().Add(this);
}

IRPCNotifyWrapper::~IRPCNotifyWrapper() { LiveNotifies().Remove(this); }

void IRPCNotifyWrapper::Release() {
  // The acquire-release order makes what other threads wrote before their Release visible to the
  // one that deletes.
  if (m_ref.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

void IRPCNotifyWrapper::AddRef() { m_ref.fetch_add(1, std::memory_order_relaxed); }

// For a caller that holds no reference yet: a count that has reached 0 is never raised again. A
// failed exchange reloads n, so the zero test is repeated with the current value.
bool IRPCNotifyWrapper::TryAddRef() {
  uint32_t n = m_ref.load(std::memory_order_relaxed);
  while (n != 0)
    if (m_ref.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
  return false;
}

bool IRPCNotifyWrapper::ReleaseOwner() {
  // The exchange lets only the first caller drop the owner's reference, however many threads try.
  if (m_ownerReleased.exchange(true)) return false;
  Release();
  return true;
}

int IRPCNotifyWrapper::SetParam(const char*, const char*) { return 0; }
const char* IRPCNotifyWrapper::GetParam(const char*) { return ""; }
void IRPCNotifyWrapper::Notify(IRPCContext*, IRPCMessage*, IRPCMessage*) {}

SwigDirector_IRPCNotifyWrapper::SwigDirector_IRPCNotifyWrapper(JNIEnv* env, int64_t javaObject, bool flag)
    : IRPCNotifyWrapper(javaObject, flag), Swig::Director(env) {}

// Disconnects while the members of this class still exist, since the callback into Java may run
// code that uses the object.
SwigDirector_IRPCNotifyWrapper::~SwigDirector_IRPCNotifyWrapper() { disconnect(); }

void SwigDirector_IRPCNotifyWrapper::swig_connect_director(JNIEnv* env, jobject self, jclass selfClass, bool memOwn,
                                                           bool weakGlobal) {
  std::call_once(g_baseOnce, [env] {
    jclass c = env->FindClass("com/qmxjnisdk/IRPCNotifyWrapper");
    if (!c) {
      env->ExceptionClear();
      return;
    }
    g_baseClass = static_cast<jclass>(env->NewGlobalRef(c));
    env->DeleteLocalRef(c);
    if (!g_baseClass) return;
    for (int i = 0; i < 3; ++i) {
      g_baseMethods[i] = env->GetMethodID(g_baseClass, kMethodNames[i], kBaseDescs[i]);
      if (!g_baseMethods[i]) env->ExceptionClear();
    }
  });
  if (!g_baseClass) return;
  // The reference is strong only when memOwn is set and weakGlobal is not.
  if (!connect(env, self, weakGlobal || !memOwn)) return;
  const bool derived = !env->IsSameObject(g_baseClass, selfClass);
  for (int i = 0; i < 3; ++i) {
    m_overridden[i] = false;
    if (!derived) continue;
    jmethodID m = env->GetMethodID(selfClass, kMethodNames[i], kBaseDescs[i]);
    // An inherited method has the same ID as in the base class, so a differing ID means the Java
    // class overrides it.
    m_overridden[i] = g_baseMethods[i] && m && m != g_baseMethods[i];
    env->ExceptionClear();
  }
}

void SwigDirector_IRPCNotifyWrapper::Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) {
  if (!m_overridden[kNotify] || !g_upcalls[kNotify]) return IRPCNotifyWrapper::Notify(context, request, answer);
  Swig::JNIEnvScope scope(vm());
  JNIEnv* env = scope.env();
  if (!env) return;
  jobject self = localRef(env);
  if (!self) {
    // This exception stays pending in Java instead of being thrown in C++; if the scope attached
    // the thread, its destructor prints it.
    ThrowJavaException(env, kJavaNullPointerException, kNullUpcall[kNotify]);
    return;
  }
  env->CallStaticVoidMethod(g_upcallClass, g_upcalls[kNotify], self, Addr(context), Addr(request), Addr(answer));
  env->DeleteLocalRef(self);
  // The exception object takes the Java exception over before the scope ends, so a detaching scope
  // finds nothing left to print.
  if (env->ExceptionCheck()) throw Swig::DirectorException(env);
}

int SwigDirector_IRPCNotifyWrapper::SetParam(const char* name, const char* value) {
  if (!m_overridden[kSetParam] || !g_upcalls[kSetParam]) return IRPCNotifyWrapper::SetParam(name, value);
  Swig::JNIEnvScope scope(vm());
  JNIEnv* env = scope.env();
  if (!env) return 0;
  jobject self = localRef(env);
  if (!self) {
    ThrowJavaException(env, kJavaNullPointerException, kNullUpcall[kSetParam]);
    return 0;
  }
  jstring jname = NewJavaString(env, name);
  // The value is converted only if the name succeeded or was null, so no conversion starts with an
  // error pending. Null texts themselves pass as Java null.
  jstring jvalue = jname || !name ? NewJavaString(env, value) : nullptr;
  if ((name && !jname) || (value && !jvalue)) {
    if (jname) env->DeleteLocalRef(jname);
    env->DeleteLocalRef(self);
    return 0;
  }
  const jint r = env->CallStaticIntMethod(g_upcallClass, g_upcalls[kSetParam], self, jname, jvalue);
  if (jname) env->DeleteLocalRef(jname);
  if (jvalue) env->DeleteLocalRef(jvalue);
  env->DeleteLocalRef(self);
  if (env->ExceptionCheck()) throw Swig::DirectorException(env);
  return r;
}

const char* SwigDirector_IRPCNotifyWrapper::GetParam(const char* name) {
  if (!m_overridden[kGetParam] || !g_upcalls[kGetParam]) return IRPCNotifyWrapper::GetParam(name);
  Swig::JNIEnvScope scope(vm());
  JNIEnv* env = scope.env();
  if (!env) return nullptr;
  jobject self = localRef(env);
  if (!self) {
    ThrowJavaException(env, kJavaNullPointerException, kNullUpcall[kGetParam]);
    return nullptr;
  }
  jstring jname = NewJavaString(env, name);
  if (name && !jname) {
    env->DeleteLocalRef(self);
    return nullptr;
  }
  auto r = static_cast<jstring>(env->CallStaticObjectMethod(g_upcallClass, g_upcalls[kGetParam], self, jname));
  if (jname) env->DeleteLocalRef(jname);
  env->DeleteLocalRef(self);
  if (env->ExceptionCheck()) {
    if (r) env->DeleteLocalRef(r);
    throw Swig::DirectorException(env);
  }
  if (!r) return nullptr;
  const char* chars = env->GetStringUTFChars(r, nullptr);
  if (!chars) {
    env->DeleteLocalRef(r);
    return nullptr;  // the JVM's OutOfMemoryError is pending
  }
  // An answer holding a NUL would reach the caller cut there: refused as an exception the Java
  // side raised.
  if (RefusedNul(env, chars, "GetParam answer")) {
    env->ReleaseStringUTFChars(r, chars);
    env->DeleteLocalRef(r);
    throw Swig::DirectorException(env);
  }
  std::lock_guard<std::mutex> lock(m_textsMu);
  // One text is kept per calling thread, so an answer stays readable until the same thread calls
  // GetParam on this object again or the object goes away.
  std::string& slot = m_texts[std::this_thread::get_id()];
  slot = chars;
  env->ReleaseStringUTFChars(r, chars);
  env->DeleteLocalRef(r);
  return slot.c_str();
}

}  // namespace qmxjnisdk
