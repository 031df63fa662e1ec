package com.qmxjnisdk;

/**
 * An RPC message (a request built with {@link #Create()} or an answer of JRPC.InvokeSync).
 * Neutral results without a message: MsgType 99, ErrNO -1, Type -1, texts "" (Data, SetSrc and
 * AppendSrc null), sizes 0. Texts the message holds come back with invalid bytes replaced.
 */
public class JRPCMessage {
  private transient long swigCPtr;
  protected transient boolean swigCMemOwn;

  protected JRPCMessage(boolean cMemoryOwn, long cPtr) {
    swigCMemOwn = cMemoryOwn;
    swigCPtr = cPtr;
  }

  public static long getCPtr(JRPCMessage obj) {
    return (obj == null) ? 0 : obj.swigCPtr;
  }

  protected static long swigRelease(JRPCMessage obj) {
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
        qmxjnisdkJNI.delete_JRPCMessage(swigCPtr);
      }
      swigCPtr = 0;
    }
  }

  public JRPCMessage(long msg, boolean own) { this(true, qmxjnisdkJNI.new_JRPCMessage__SWIG_0(msg, own)); }
  public JRPCMessage(long msg) { this(true, qmxjnisdkJNI.new_JRPCMessage__SWIG_1(msg)); }
  public JRPCMessage() { this(true, qmxjnisdkJNI.new_JRPCMessage__SWIG_2()); }
  public JRPCMessage(JRPCMessage other) { this(true, qmxjnisdkJNI.new_JRPCMessage__SWIG_3(swigRelease(other), other)); }

  public long get() { return qmxjnisdkJNI.JRPCMessage_get(swigCPtr, this); }

  /** The message's context (not owned by the returned wrapper), or null. */
  public JRPCContext Context() {
    long cPtr = qmxjnisdkJNI.JRPCMessage_Context(swigCPtr, this);
    return (cPtr == 0) ? null : new JRPCContext(true, cPtr);
  }

  public void SetContext(JRPCContext ctx) { qmxjnisdkJNI.JRPCMessage_SetContext(swigCPtr, this, JRPCContext.getCPtr(ctx), ctx); }
  public String FuncName() { return qmxjnisdkJNI.JRPCMessage_FuncName(swigCPtr, this); }
  public void SetFuncName(String name) { qmxjnisdkJNI.JRPCMessage_SetFuncName(swigCPtr, this, name); }
  public int MsgType() { return qmxjnisdkJNI.JRPCMessage_MsgType(swigCPtr, this); }
  public void SetMsgType(int type) { qmxjnisdkJNI.JRPCMessage_SetMsgType(swigCPtr, this, type); }
  public int ErrNO() { return qmxjnisdkJNI.JRPCMessage_ErrNO(swigCPtr, this); }
  public String ErrMsg() { return qmxjnisdkJNI.JRPCMessage_ErrMsg(swigCPtr, this); }
  public void SetErrNO(int code, String text) { qmxjnisdkJNI.JRPCMessage_SetErrNO(swigCPtr, this, code, text); }
  /** The body becomes a copy of data's bytes (also with copy false); a null data gives an empty body. */
  public void SetData(String data, long itemSize, boolean copy) { qmxjnisdkJNI.JRPCMessage_SetData__SWIG_0(swigCPtr, this, data, itemSize, copy); }
  public void SetData(String data, long itemSize) { qmxjnisdkJNI.JRPCMessage_SetData__SWIG_1(swigCPtr, this, data, itemSize); }
  public void SetData(String data) { qmxjnisdkJNI.JRPCMessage_SetData__SWIG_2(swigCPtr, this, data); }
  /** The body read as a text up to its first zero byte, or null without a body. */
  public String Data() { return qmxjnisdkJNI.JRPCMessage_Data(swigCPtr, this); }
  public long Size() { return qmxjnisdkJNI.JRPCMessage_Size(swigCPtr, this); }
  public long GetItemSize() { return qmxjnisdkJNI.JRPCMessage_GetItemSize(swigCPtr, this); }
  public int Type() { return qmxjnisdkJNI.JRPCMessage_Type(swigCPtr, this); }
  public void SetType(int type) { qmxjnisdkJNI.JRPCMessage_SetType(swigCPtr, this, type); }
  public String Src() { return qmxjnisdkJNI.JRPCMessage_Src(swigCPtr, this); }
  public long SrcSize() { return qmxjnisdkJNI.JRPCMessage_SrcSize(swigCPtr, this); }
  public String SetSrc(String src, long len) { return qmxjnisdkJNI.JRPCMessage_SetSrc(swigCPtr, this, src, len); }
  public String AppendSrc(String src, long len) { return qmxjnisdkJNI.JRPCMessage_AppendSrc(swigCPtr, this, src, len); }

  /** A new JSON message (MsgType 2, ErrNO 0, no body) owned by the returned wrapper. */
  public static JRPCMessage Create() {
    long cPtr = qmxjnisdkJNI.JRPCMessage_Create();
    return (cPtr == 0) ? null : new JRPCMessage(true, cPtr);
  }
}
