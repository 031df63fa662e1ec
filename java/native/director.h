// IRPCNotifyWrapper: the IRPCNotify that Java programs subclass, and its director, which turns
// the native calls of Notify, SetParam and GetParam into calls of the Java overrides (upcalls).
//
// Threads: an upcall may come on any thread. A thread that is not attached to the JVM is attached
// for the upcall and detached afterwards; a Java thread stays attached. Operations that Java does
// not override run their native base behaviour and never enter the JVM.
// Errors: a Java exception thrown by an override is cleared and thrown to the native caller as
// Swig::DirectorException. When the Java object is gone, a NullPointerException ("null upcall
// object in ...") is left pending on the thread and the caller gets the neutral result.
// Lifetime: reference counted (count 1 for the Java owner); the last Release destroys it, which
// tells the Java object (swigDirectorDisconnect) and drops the Java reference.
#pragma once

#include <jni.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "registry.h"
#include "rpc/rpc_interface.h"

namespace Swig {

// A Java exception raised inside an upcall, carried to the native caller.
class DirectorException : public std::exception {
 public:
  // Takes the pending Java exception of env (clearing it), its class name ('.' replaced by '/')
  // and its message.
  explicit DirectorException(JNIEnv* env);
  DirectorException(const DirectorException& o);
  DirectorException& operator=(const DirectorException&) = delete;
  ~DirectorException() override;

  // The Java message, or "Unspecified DirectorException message".
  const char* what() const noexcept override;
  // The exception's class name, e.g. "java/lang/IllegalStateException" ("" when unknown).
  const char* className() const noexcept { return m_className.c_str(); }
  // Throws the original Java exception again on env's thread (used by natives called from Java).
  void raise(JNIEnv* env) const;

 private:
  JavaVM* m_vm = nullptr;
  jthrowable m_throwable = nullptr;  // global reference
  std::string m_className;
  std::string m_message;
  bool m_hasMessage = false;
};

// The JNI environment of the calling thread for one upcall: attached when needed, detached
// again at the end when it was attached here.
class JNIEnvScope {
 public:
  explicit JNIEnvScope(JavaVM* vm);
  ~JNIEnvScope();
  JNIEnvScope(const JNIEnvScope&) = delete;
  JNIEnvScope& operator=(const JNIEnvScope&) = delete;
  JNIEnv* env() const { return m_env; }

 private:
  JavaVM* m_vm;
  JNIEnv* m_env = nullptr;
  bool m_detach = false;
};

// The Java side of a director object: the JVM and one (global or weak global) reference.
class Director {
 public:
  explicit Director(JNIEnv* env);
  virtual ~Director();

  // Holds self (weak when weak is true); false when a reference is already held.
  bool connect(JNIEnv* env, jobject self, bool weak);
  // take true: a global reference becomes weak; take false: a weak one becomes global.
  void changeOwnership(JNIEnv* env, jobject self, bool take);
  // A new local reference to the Java object, null when there is none or it was collected.
  jobject localRef(JNIEnv* env) const;
  JavaVM* vm() const { return m_vm; }
  bool weak() const { return m_weak; }

 protected:
  // Tells the Java object (swigDirectorDisconnect) and drops the reference.
  void disconnect();

 private:
  JavaVM* m_vm = nullptr;
  jobject m_ref = nullptr;
  bool m_weak = false;
};

}  // namespace Swig

namespace qmxjnisdk {

class IRPCNotifyWrapper : public IRPCNotify {
 public:
  explicit IRPCNotifyWrapper(int64_t javaObject = 0, bool flag = true);

  void Release() override;
  void AddRef() override;
  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;
  void Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) override;
  virtual ~IRPCNotifyWrapper();

  int64_t getJavaObject() const { return m_javaObject; }
  void setJavaObject(int64_t value) { m_javaObject = value; }

  // Adds a reference unless the count has already reached 0 (the object is being destroyed).
  bool TryAddRef();
  // Drops the reference of the Java owner, once; false when it was dropped before.
  bool ReleaseOwner();

 private:
  int64_t m_javaObject;
  bool m_flag;
  std::atomic<uint32_t> m_ref{1};
  std::atomic<bool> m_ownerReleased{false};
};

class SwigDirector_IRPCNotifyWrapper : public IRPCNotifyWrapper, public Swig::Director {
 public:
  SwigDirector_IRPCNotifyWrapper(JNIEnv* env, int64_t javaObject = 0, bool flag = true);
  ~SwigDirector_IRPCNotifyWrapper() override;

  int SetParam(const char* name, const char* value) override;
  const char* GetParam(const char* name) override;
  void Notify(IRPCContext* context, IRPCMessage* request, IRPCMessage* answer) override;

  // Connects to the Java object and records which operations its class overrides.
  void swig_connect_director(JNIEnv* env, jobject self, jclass selfClass, bool memOwn, bool weakGlobal);
  bool overridden(int i) const { return m_overridden[i]; }

 private:
  bool m_overridden[3] = {false, false, false};  // Notify, SetParam, GetParam
  // GetParam upcall texts, the latest per calling thread.
  std::mutex m_textsMu;
  std::map<std::thread::id, std::string> m_texts;
};

// Every IRPCNotifyWrapper alive, for the address checks of the natives.
LiveSet<IRPCNotifyWrapper>& LiveNotifies();

// Looks up the upcall class and its three static methods (swig_module_init).
void InitUpcalls(JNIEnv* env, jclass jniClass);

}  // namespace qmxjnisdk
