/*
 * Gives the natives their shared helpers for raising Java exceptions, refusing Java texts that
 * hold a NUL, and making Java strings from native bytes. Outgoing text runs through ToModifiedUtf8
 * before the JVM sees it; incoming text is scanned by RefusedNul. A caught C++ exception goes to
 * RaiseCurrentException, which passes it on to ThrowJavaException unless it carries a Java
 * exception of its own. The helpers keep no state between calls and work on the caller's JNIEnv.
 */
#include "jni_support.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "director.h"
#include "helper/NulText.h"
#include "rpc/RPCMessage.h"

namespace qmxjnisdk {

const char* JavaExceptionClass(int code) {
  struct Row {
    int code;
    const char* name;
  };
  static const Row kTable[] = {
      {kJavaOutOfMemoryError, "java/lang/OutOfMemoryError"},
      {kJavaIOException, "java/io/IOException"},
      {kJavaRuntimeException, "java/lang/RuntimeException"},
      {kJavaIndexOutOfBoundsException, "java/lang/IndexOutOfBoundsException"},
      {kJavaArithmeticException, "java/lang/ArithmeticException"},
      {kJavaIllegalArgumentException, "java/lang/IllegalArgumentException"},
      {kJavaNullPointerException, "java/lang/NullPointerException"},
      {kJavaDirectorPureVirtual, "java/lang/RuntimeException"},
      {kJavaUnknownError, "java/lang/UnknownError"},
      {kJavaIllegalStateException, "java/lang/IllegalStateException"},
  };
  for (const Row& r : kTable)
    if (r.code == code) return r.name;
  return "java/lang/UnknownError";
}

void ThrowJavaException(JNIEnv* env, int code, const char* message) {
  if (!env) return;
  // JNI does not allow FindClass or ThrowNew while an exception is pending, so an earlier one
  // gives way to this one.
  env->ExceptionClear();
  jclass cls = env->FindClass(JavaExceptionClass(code));
  if (!cls) return;  // FindClass left its own error pending
  env->ThrowNew(cls, message);
  env->DeleteLocalRef(cls);
}

bool RefusedNul(JNIEnv* env, const char* chars, const char* name) {
  // Modified UTF-8 has no zero byte inside a text, so strstr sees all of it.
  if (!std::strstr(chars, "\xC0\x80")) return false;
  std::string text;  // the characters with each U+0000 as the NUL it stands for
  for (const char* p = chars; *p; ++p) {
    if (p[0] == '\xC0' && p[1] == '\x80') {
      text += '\0';
      ++p;
    } else {
      text += *p;
    }
  }
  ThrowJavaException(env, kJavaIllegalArgumentException, NulRefusal("", name, text).c_str());
  return true;
}

namespace {

void PutThreeByte(std::string& out, unsigned cp) {
  out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
  out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string ToModifiedUtf8(const char* text) {
  std::string out;
  if (!text) return out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  const size_t n = std::strlen(text);
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    const unsigned char b = s[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len = 0;
    unsigned cp = 0;
    // C0 and C1 could start only overlong forms, so they leave len at 0 and count as invalid, like
    // a stray continuation byte.
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      cp = b & 0x07;
    }
    bool valid = len != 0 && i + len <= n;
    for (size_t k = 1; valid && k < len; ++k) {
      if (!Cont(s[i + k])) valid = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not valid UTF-8.
    if (valid && len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid && len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) valid = false;
    if (!valid) {
      PutThreeByte(out, 0xFFFD);
      // One byte is consumed, so the scan resumes right behind it: E2 82 41 gives U+FFFD twice and
      // then "A".
      ++i;
      continue;
    }
    if (len == 4) {
      // U+1F600 gives v = 0xF600, hence the surrogates D83D and DE00, six bytes in place of four.
      const unsigned v = cp - 0x10000;
      PutThreeByte(out, 0xD800 | (v >> 10));
      PutThreeByte(out, 0xDC00 | (v & 0x3FF));
    } else {
      out.append(text + i, len);
    }
    i += len;
  }
  return out;
}

jstring NewJavaString(JNIEnv* env, const char* text) {
  if (!text) return nullptr;
  return env->NewStringUTF(ToModifiedUtf8(text).c_str());
}

void RaiseCurrentException(JNIEnv* env) {
  try {
    // Rethrowing lets the clauses below sort the exception by type. The two specific ones must
    // stay ahead of std::exception, their base, which would otherwise catch them.
    throw;
  } catch (const Swig::DirectorException& e) {
    e.raise(env);
  } catch (const std::bad_alloc&) {
    ThrowJavaException(env, kJavaOutOfMemoryError, "out of native memory");
  } catch (const std::exception& e) {
    ThrowJavaException(env, kJavaRuntimeException, e.what());
  } catch (...) {
    ThrowJavaException(env, kJavaRuntimeException, "unknown native error");
  }
}

bool IsPointerParamName(const char* name) {
  if (!name) return false;
  return name[0] == '*' || std::strcmp(name, RPCMessage::kFreeCallbackArgName) == 0 ||
         std::strcmp(name, RPCMessage::kFreeCallbackFuncName) == 0;
}

}  // namespace qmxjnisdk
