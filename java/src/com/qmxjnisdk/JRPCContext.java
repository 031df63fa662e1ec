package com.qmxjnisdk;

/** The context object of an RPC call. Neutral results without one: SetParam -1, GetParam "". */
public class JRPCContext {
  private transient long swigCPtr;
  protected transient boolean swigCMemOwn;

  protected JRPCContext(boolean cMemoryOwn, long cPtr) {
    swigCMemOwn = cMemoryOwn;
    swigCPtr = cPtr;
  }

  public static long getCPtr(JRPCContext obj) {
    return (obj == null) ? 0 : obj.swigCPtr;
  }

  protected static long swigRelease(JRPCContext obj) {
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
        qmxjnisdkJNI.delete_JRPCContext(swigCPtr);
      }
      swigCPtr = 0;
    }
  }

  public JRPCContext(long ctx, boolean own) { this(true, qmxjnisdkJNI.new_JRPCContext__SWIG_0(ctx, own)); }
  public JRPCContext(long ctx) { this(true, qmxjnisdkJNI.new_JRPCContext__SWIG_1(ctx)); }
  public JRPCContext() { this(true, qmxjnisdkJNI.new_JRPCContext__SWIG_2()); }
  public JRPCContext(JRPCContext other) { this(true, qmxjnisdkJNI.new_JRPCContext__SWIG_3(swigRelease(other), other)); }

  public long get() { return qmxjnisdkJNI.JRPCContext_get(swigCPtr, this); }
  public int SetParam(String name, String value) { return qmxjnisdkJNI.JRPCContext_SetParam(swigCPtr, this, name, value); }
  public String GetParam(String name) { return qmxjnisdkJNI.JRPCContext_GetParam(swigCPtr, this, name); }

  public static JRPCContext Create() {
    long cPtr = qmxjnisdkJNI.JRPCContext_Create();
    return (cPtr == 0) ? null : new JRPCContext(true, cPtr);
  }
}
