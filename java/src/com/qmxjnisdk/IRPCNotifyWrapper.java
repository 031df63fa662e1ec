package com.qmxjnisdk;

/**
 * Receives the completion of JRPC.Invoke. Subclass it and override Notify (and, for the service
 * host's parameter questions, SetParam and GetParam); only overridden methods are called in Java.
 * Upcalls come on native threads, which are attached for the call and detached afterwards. An
 * exception thrown by an override is reported to the native caller, which logs it.
 *
 * The Java object owns the native one: call {@link #delete()} when done. A call still in flight
 * keeps the native object alive; it then finds this Java object only while it is reachable.
 */
public class IRPCNotifyWrapper {
  private transient long swigCPtr;
  protected transient boolean swigCMemOwn;

  protected IRPCNotifyWrapper(boolean cMemoryOwn, long cPtr) {
    swigCMemOwn = cMemoryOwn;
    swigCPtr = cPtr;
  }

  public static long getCPtr(IRPCNotifyWrapper obj) {
    return (obj == null) ? 0 : obj.swigCPtr;
  }

  /** Drops this owner's share of the native object. */
  public synchronized void delete() {
    if (swigCPtr != 0) {
      if (swigCMemOwn) {
        swigCMemOwn = false;
        qmxjnisdkJNI.delete_IRPCNotifyWrapper(swigCPtr);
      }
      swigCPtr = 0;
    }
  }

  /** Called by the native object when it is destroyed: this proxy lets go of it. */
  protected void swigDirectorDisconnect() {
    swigCMemOwn = false;
    delete();
  }

  /** The native side keeps this object alive (global reference) and owns itself. */
  public void swigReleaseOwnership() {
    swigCMemOwn = false;
    qmxjnisdkJNI.IRPCNotifyWrapper_change_ownership(this, swigCPtr, false);
  }

  /** Java owns the native object again; the native side holds only a weak reference. */
  public void swigTakeOwnership() {
    swigCMemOwn = true;
    qmxjnisdkJNI.IRPCNotifyWrapper_change_ownership(this, swigCPtr, true);
  }

  public IRPCNotifyWrapper(long javaObject, boolean flag) {
    this(true, qmxjnisdkJNI.new_IRPCNotifyWrapper__SWIG_0(javaObject, flag));
    qmxjnisdkJNI.IRPCNotifyWrapper_director_connect(this, swigCPtr, true, true);
  }

  public IRPCNotifyWrapper(long javaObject) {
    this(true, qmxjnisdkJNI.new_IRPCNotifyWrapper__SWIG_1(javaObject));
    qmxjnisdkJNI.IRPCNotifyWrapper_director_connect(this, swigCPtr, true, true);
  }

  public IRPCNotifyWrapper() {
    this(true, qmxjnisdkJNI.new_IRPCNotifyWrapper__SWIG_2());
    qmxjnisdkJNI.IRPCNotifyWrapper_director_connect(this, swigCPtr, true, true);
  }

  public long getJavaObject() { return qmxjnisdkJNI.IRPCNotifyWrapper_getJavaObject(swigCPtr, this); }
  public void setJavaObject(long value) { qmxjnisdkJNI.IRPCNotifyWrapper_setJavaObject(swigCPtr, this, value); }

  /** The completion: request and answer are borrowed for the length of the call. */
  public void Notify(SWIGTYPE_p_IRPCContext context, SWIGTYPE_p_IRPCMessage request, SWIGTYPE_p_IRPCMessage answer) {
    if (getClass() == IRPCNotifyWrapper.class)
      qmxjnisdkJNI.IRPCNotifyWrapper_Notify(swigCPtr, this, SWIGTYPE_p_IRPCContext.getCPtr(context),
          SWIGTYPE_p_IRPCMessage.getCPtr(request), SWIGTYPE_p_IRPCMessage.getCPtr(answer));
    else
      qmxjnisdkJNI.IRPCNotifyWrapper_NotifySwigExplicitIRPCNotifyWrapper(swigCPtr, this, SWIGTYPE_p_IRPCContext.getCPtr(context),
          SWIGTYPE_p_IRPCMessage.getCPtr(request), SWIGTYPE_p_IRPCMessage.getCPtr(answer));
  }

  public int SetParam(String name, String value) {
    return (getClass() == IRPCNotifyWrapper.class)
        ? qmxjnisdkJNI.IRPCNotifyWrapper_SetParam(swigCPtr, this, name, value)
        : qmxjnisdkJNI.IRPCNotifyWrapper_SetParamSwigExplicitIRPCNotifyWrapper(swigCPtr, this, name, value);
  }

  public String GetParam(String name) {
    return (getClass() == IRPCNotifyWrapper.class)
        ? qmxjnisdkJNI.IRPCNotifyWrapper_GetParam(swigCPtr, this, name)
        : qmxjnisdkJNI.IRPCNotifyWrapper_GetParamSwigExplicitIRPCNotifyWrapper(swigCPtr, this, name);
  }
}
