package com.qmxjnisdk.tests;

import com.qmxjnisdk.qmxjnisdkJNI;

/** The test-only native library: a stand-in RPC client and probes (see standin_rpc.cpp). */
final class Standin {
  static {
    // The binding first: its classes and upcalls must be ready before any notify object exists.
    qmxjnisdkJNI.RPCMsgType_Json_get();
    System.loadLibrary("qmxjnisdk_standin");
  }

  private Standin() {}

  /** A new stand-in IRPC* (count 1 for the caller). */
  static native long create();
  static native void release(long rpc);
  /** The next notice of an asynchronous call (see standin_rpc.cpp), or null after timeoutMs. */
  static native String awaitNotice(long timeoutMs);
  /** InvokeSync answers still alive. */
  static native int liveAnswers();
  /** "name=value" of the last SetParam on a stand-in client ("(null)" for a null text). */
  static native String lastSetParam();
  /** A new IRPCMessage* (count 1) whose body and function name are these bytes. */
  static native long messageWithBytes(byte[] bytes);
  static native String notifyHere(long notify);
  static native int setParamHere(long notify, String name, String value);
  static native String getParamHere(long notify, String name);
  /** Calls the library's Java-exception routine with this code. */
  static native void throwCode(int code, String message);
}
