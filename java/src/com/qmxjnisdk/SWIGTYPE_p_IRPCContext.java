package com.qmxjnisdk;

/** An opaque IRPCContext* address handed to a Notify override (borrowed for that call). */
public class SWIGTYPE_p_IRPCContext {
  private transient long swigCPtr;

  protected SWIGTYPE_p_IRPCContext(long cPtr, @SuppressWarnings("unused") boolean futureUse) {
    swigCPtr = cPtr;
  }

  protected SWIGTYPE_p_IRPCContext() {
    swigCPtr = 0;
  }

  public static long getCPtr(SWIGTYPE_p_IRPCContext obj) {
    return (obj == null) ? 0 : obj.swigCPtr;
  }
}
