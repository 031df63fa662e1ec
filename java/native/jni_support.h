// The rules every native of libqmxjnisdk.so follows: Java exceptions by code, texts in and out,
// and the guard that keeps C++ exceptions from crossing into the JVM.
#pragma once

#include <jni.h>

#include <exception>
#include <new>
#include <string>

namespace qmxjnisdk {

// Java exception classes by code: 1 OutOfMemoryError, 2 IOException, 3 and 8 RuntimeException,
// 4 IndexOutOfBoundsException, 5 ArithmeticException, 6 IllegalArgumentException,
// 7 NullPointerException, 9 UnknownError, 10 IllegalStateException, any other UnknownError.
enum JavaExceptionCode {
  kJavaOutOfMemoryError = 1,
  kJavaIOException = 2,
  kJavaRuntimeException = 3,
  kJavaIndexOutOfBoundsException = 4,
  kJavaArithmeticException = 5,
  kJavaIllegalArgumentException = 6,
  kJavaNullPointerException = 7,
  kJavaDirectorPureVirtual = 8,
  kJavaUnknownError = 9,
  kJavaIllegalStateException = 10,
};

// The class name of a code ("java/lang/UnknownError" for codes outside the table).
const char* JavaExceptionClass(int code);

// Clears any pending Java exception and raises a new one of the code's class with message
// (a null message raises one without). The caller then returns its neutral value.
void ThrowJavaException(JNIEnv* env, int code, const char* message);

// Native bytes -> the JVM's modified UTF-8: valid UTF-8 passes (characters beyond U+FFFF become
// surrogate pairs), every byte that does not start a valid sequence becomes U+FFFD. Stops at the
// first zero byte.
std::string ToModifiedUtf8(const char* text);

// A Java string for a native text: null for a null text (and when the JVM cannot make one; its
// OutOfMemoryError is then pending).
jstring NewJavaString(JNIEnv* env, const char* text);

// Whether the characters of a Java string (modified UTF-8, where U+0000 is the two bytes C0 80)
// hold a NUL: then IllegalArgumentException is raised naming the text (helper/NulText.h's wording)
// and the native hands nothing on, since the text would be cut there (or go on as bytes no reader
// takes for a NUL).
bool RefusedNul(JNIEnv* env, const char* chars, const char* name);

// The characters of a Java string argument for the length of a native call. A null String gives
// a null pointer (ok() true); a failed conversion gives ok() false with the JVM's error pending,
// and so does a text holding a NUL character (RefusedNul; name names the argument in the refusal).
class JavaText {
 public:
  JavaText(JNIEnv* env, jstring s, const char* name) : m_env(env), m_s(s) {
    if (s) {
      m_chars = env->GetStringUTFChars(s, nullptr);
      m_ok = m_chars != nullptr && !RefusedNul(env, m_chars, name);
    }
  }
  ~JavaText() {
    if (m_chars) m_env->ReleaseStringUTFChars(m_s, m_chars);
  }
  JavaText(const JavaText&) = delete;
  JavaText& operator=(const JavaText&) = delete;

  bool ok() const { return m_ok; }
  const char* get() const { return m_chars; }

 private:
  JNIEnv* m_env;
  jstring m_s;
  const char* m_chars = nullptr;
  bool m_ok = true;
};

// Raises the Java form of the C++ exception being handled (call inside a catch block):
// a director's Java exception is thrown again as it was, bad_alloc becomes OutOfMemoryError,
// anything else RuntimeException with its text.
void RaiseCurrentException(JNIEnv* env);

// Runs body; a C++ exception becomes a Java exception and the result `neutral`.
template <class R, class F>
R Guarded(JNIEnv* env, R neutral, F&& body) {
  try {
    return body();
  } catch (...) {
    RaiseCurrentException(env);
    return neutral;
  }
}

template <class F>
void GuardedVoid(JNIEnv* env, F&& body) {
  try {
    body();
  } catch (...) {
    RaiseCurrentException(env);
  }
}

// Parameter names a language binding never sets: names beginning with "*" (their value is taken
// as a pointer) and the message's two free-callback names.
bool IsPointerParamName(const char* name);

}  // namespace qmxjnisdk
