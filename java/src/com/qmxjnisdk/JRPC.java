package com.qmxjnisdk;

/**
 * The engine's RPC client (or any IRPC) seen from Java. Obtain it with {@link #Create()}; the
 * wrapper holds a count of the engine's client of its own, so {@link #delete()} leaves the client
 * usable and the engine's stop never frees it under the wrapper. A wrapper from Create is bound to
 * the engine's start it came from: after {@code ExitSDK} (and after a later {@code InitSDK}) its
 * calls raise IllegalStateException; call Create again for the current client.
 * Every call on a wrapper of no client gives a neutral result (0, -1, "").
 */
public class JRPC {
  private transient long swigCPtr;
  protected transient boolean swigCMemOwn;

  protected JRPC(boolean cMemoryOwn, long cPtr) {
    swigCMemOwn = cMemoryOwn;
    swigCPtr = cPtr;
  }

  public static long getCPtr(JRPC obj) {
    return (obj == null) ? 0 : obj.swigCPtr;
  }

  /** Takes the native wrapper away from obj (obj is empty afterwards). */
  protected static long swigRelease(JRPC obj) {
    long ptr = 0;
    if (obj != null) {
      ptr = obj.swigCPtr;
      obj.swigCMemOwn = false;
      obj.swigCPtr = 0;
    }
    return ptr;
  }

  public synchronized void delete() {
    if (swigCPtr != 0) {
      if (swigCMemOwn) {
        swigCMemOwn = false;
        qmxjnisdkJNI.delete_JRPC(swigCPtr);
      }
      swigCPtr = 0;
    }
  }

  public JRPC(long rpc, boolean own) { this(true, qmxjnisdkJNI.new_JRPC__SWIG_0(rpc, own)); }
  public JRPC(long rpc) { this(true, qmxjnisdkJNI.new_JRPC__SWIG_1(rpc)); }
  public JRPC() { this(true, qmxjnisdkJNI.new_JRPC__SWIG_2()); }
  /** Moves other's client into a new wrapper; other is empty afterwards. */
  public JRPC(JRPC other) { this(true, qmxjnisdkJNI.new_JRPC__SWIG_3(swigRelease(other), other)); }

  /** The wrapped IRPC* address (0 for none). */
  public long get() { return qmxjnisdkJNI.JRPC_get(swigCPtr, this); }

  /**
   * Starts func with msg; notify (kept alive by the caller until it has been notified) receives
   * the completion on a native thread. Nothing happens without a client or a message.
   */
  public void Invoke(String func, JRPCMessage msg, IRPCNotifyWrapper notify) {
    qmxjnisdkJNI.JRPC_Invoke(swigCPtr, this, func, JRPCMessage.getCPtr(msg), msg, IRPCNotifyWrapper.getCPtr(notify));
  }

  /** Calls func and waits: a new message owning the answer, or null without a client or message. */
  public JRPCMessage InvokeSync(String func, JRPCMessage msg) {
    long cPtr = qmxjnisdkJNI.JRPC_InvokeSync(swigCPtr, this, func, JRPCMessage.getCPtr(msg), msg);
    return (cPtr == 0) ? null : new JRPCMessage(true, cPtr);
  }

  /** -1 without a client, and for names that carry pointers ("*..." and the free-callback names). */
  public int SetParam(String name, String value) { return qmxjnisdkJNI.JRPC_SetParam(swigCPtr, this, name, value); }

  public String GetParam(String name) { return qmxjnisdkJNI.JRPC_GetParam(swigCPtr, this, name); }

  /**
   * The engine's RPC client; starts the engine in research mode when it is not running. Its calls
   * raise IllegalStateException once the engine has been stopped (ExitSDK) since.
   */
  public static JRPC Create() {
    long cPtr = qmxjnisdkJNI.JRPC_Create();
    return (cPtr == 0) ? null : new JRPC(true, cPtr);
  }
}
