// Test-only JNI library: a stand-in RPC client for the Java tests of the binding, and probes of
// the library's conventions. Never part of a deliverable.
//
// StandinRPC::Invoke completes on a new native thread (never attached to the JVM) and records
// what happened there: "notified", or "director:<class>:<message>" when Notify threw
// Swig::DirectorException; then " detached=1" when the thread is detached again afterwards and
// " pending=0" when no Java exception was left behind. InvokeSync answers with a copy of the
// request (function name, body), counted while alive; "test/throw" and "test/nomem" throw.
#include <jni.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

#include "director.h"
#include "jni_support.h"
#include "rpc/RPCMessage.h"

namespace {

JavaVM* g_vm = nullptr;
std::atomic<int> g_liveAnswers{0};
std::mutex g_mu;
std::condition_variable g_cv;
std::deque<std::string> g_notices;
std::string g_lastSetParam;

class CountedMessage : public RPCMessage {
 public:
  CountedMessage() { ++g_liveAnswers; }

 protected:
  ~CountedMessage() override { --g_liveAnswers; }
};

void PushNotice(std::string text) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_notices.push_back(std::move(text));
  g_cv.notify_all();
}

class StandinRPC final : public IRPC {
 public:
  void Release() override {
    if (m_ref.fetch_sub(1) == 1) delete this;
  }
  void AddRef() override { ++m_ref; }
  int SetParam(const char* name, const char* value) override {
    std::lock_guard<std::mutex> lock(g_mu);
    g_lastSetParam = std::string(name ? name : "(null)") + "=" + (value ? value : "(null)");
    return 0;
  }
  // "null" answers a null text; other names answer "v-" + name.
  const char* GetParam(const char* name) override {
    if (!name) return "(null)";
    if (std::string(name) == "null") return nullptr;
    m_text = std::string("v-") + name;
    return m_text.c_str();
  }

  int Invoke(const char* funcName, IRPCMessage* request, IRPCNotify* notify) override {
    if (!request) return -1;
    request->AddRef();
    if (notify) notify->AddRef();
    const bool delay = funcName && std::string(funcName) == "test/delay";
    std::thread([request, notify, delay] {
      if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::string notice = "none";
      if (notify) {
        auto* answer = new RPCMessage();
        answer->SetData(request->Data(), request->Size(), request->GetItemSize(), true);
        try {
          notify->Notify(nullptr, request, answer);
          notice = "notified";
        } catch (const Swig::DirectorException& e) {
          notice = std::string("director:") + e.className() + ":" + e.what();
        } catch (const std::exception& e) {
          notice = std::string("other:") + e.what();
        }
        answer->Release();
        notify->Release();
      }
      void* env = nullptr;
      notice += g_vm->GetEnv(&env, JNI_VERSION_1_2) == JNI_EDETACHED ? " detached=1" : " detached=0";
      request->Release();
      PushNotice(notice);
    }).detach();
    return 0;
  }

  // "test/throw" and "test/nomem" throw (a C++ exception must not reach the JVM).
  IRPCMessage* InvokeSync(const char* funcName, IRPCMessage* request) override {
    if (!request) return nullptr;
    const std::string name = funcName ? funcName : "";
    if (name == "test/throw") throw std::runtime_error("stand-in failure");
    if (name == "test/nomem") throw std::bad_alloc();
    auto* answer = new CountedMessage();
    answer->SetFuncName(funcName);
    answer->SetData(request->Data(), request->Size(), request->GetItemSize(), true);
    return answer;
  }

 private:
  std::atomic<int> m_ref{1};
  std::string m_text;
};

template <class T>
T* Ptr(jlong v) {
  return reinterpret_cast<T*>(static_cast<intptr_t>(v));
}
jlong Addr(const void* p) { return static_cast<jlong>(reinterpret_cast<intptr_t>(p)); }

// A notice of a call made on the calling Java thread.
jstring HereNotice(JNIEnv* env, const std::string& what) {
  const std::string text = what + (env->ExceptionCheck() ? " pending=1" : " pending=0");
  if (env->ExceptionCheck()) return nullptr;
  return env->NewStringUTF(text.c_str());
}

}  // namespace

#define STANDIN(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_qmxjnisdk_tests_Standin_##name

STANDIN(jlong, create)(JNIEnv* env, jclass) {
  env->GetJavaVM(&g_vm);
  IRPC* rpc = new StandinRPC();
  return Addr(rpc);
}

STANDIN(void, release)(JNIEnv*, jclass, jlong rpc) {
  if (rpc) Ptr<IRPC>(rpc)->Release();
}

// The next notice of an asynchronous call, or null after timeoutMs.
STANDIN(jstring, awaitNotice)(JNIEnv* env, jclass, jlong timeoutMs) {
  std::unique_lock<std::mutex> lock(g_mu);
  if (!g_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return !g_notices.empty(); })) return nullptr;
  std::string text = g_notices.front();
  g_notices.pop_front();
  return env->NewStringUTF(text.c_str());
}

STANDIN(jint, liveAnswers)(JNIEnv*, jclass) { return g_liveAnswers.load(); }

STANDIN(jstring, lastSetParam)(JNIEnv* env, jclass) {
  std::lock_guard<std::mutex> lock(g_mu);
  return env->NewStringUTF(g_lastSetParam.c_str());
}

// A message (count 1) whose body is exactly these bytes, for the text-conversion checks.
STANDIN(jlong, messageWithBytes)(JNIEnv* env, jclass, jbyteArray bytes) {
  const jsize n = env->GetArrayLength(bytes);
  std::string body(static_cast<size_t>(n), '\0');
  env->GetByteArrayRegion(bytes, 0, n, reinterpret_cast<jbyte*>(body.data()));
  auto* msg = new RPCMessage();
  msg->SetData(body.data(), body.size(), 0, true);
  msg->SetFuncName(body.c_str());
  return Addr(static_cast<IRPCMessage*>(msg));
}

// Notify, SetParam and GetParam of a notify object, called on this Java thread.
STANDIN(jstring, notifyHere)(JNIEnv* env, jclass, jlong notify) {
  try {
    Ptr<IRPCNotify>(notify)->Notify(nullptr, nullptr, nullptr);
    return HereNotice(env, "notified");
  } catch (const Swig::DirectorException& e) {
    return HereNotice(env, std::string("director:") + e.className() + ":" + e.what());
  }
}

STANDIN(jint, setParamHere)(JNIEnv* env, jclass, jlong notify, jstring name, jstring value) {
  qmxjnisdk::JavaText n(env, name, "name"), v(env, value, "value");
  return Ptr<IRPCNotify>(notify)->SetParam(n.get(), v.get());
}

STANDIN(jstring, getParamHere)(JNIEnv* env, jclass, jlong notify, jstring name) {
  qmxjnisdk::JavaText n(env, name, "name");
  const char* r = Ptr<IRPCNotify>(notify)->GetParam(n.get());
  return env->ExceptionCheck() ? nullptr : qmxjnisdk::NewJavaString(env, r);
}

STANDIN(void, throwCode)(JNIEnv* env, jclass, jint code, jstring message) {
  qmxjnisdk::JavaText m(env, message, "message");
  qmxjnisdk::ThrowJavaException(env, code, m.get());
}
