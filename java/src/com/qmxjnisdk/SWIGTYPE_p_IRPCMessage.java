package com.qmxjnisdk;

/** An opaque IRPCMessage* address handed to a Notify override (borrowed for that call). */
public class SWIGTYPE_p_IRPCMessage {
  private transient long swigCPtr;

  protected SWIGTYPE_p_IRPCMessage(long cPtr, @SuppressWarnings("unused") boolean futureUse) {
    swigCPtr = cPtr;
  }

  protected SWIGTYPE_p_IRPCMessage() {
    swigCPtr = 0;
  }

  public static long getCPtr(SWIGTYPE_p_IRPCMessage obj) {
    return (obj == null) ? 0 : obj.swigCPtr;
  }
}
