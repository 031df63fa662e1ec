package com.qmxjnisdk;

/**
 * The native methods of libqmxjnisdk.so, one per exported function, and the three static methods
 * the library calls back into Java (director upcalls).
 *
 * Addresses cross as longs (0 is null). A proxy passed next to its address is not read by the
 * native side; an address that is not a live object of this library acts as 0 (neutral result).
 * Failures reach Java as exceptions together with the neutral result (0, -1, 99, "", null).
 *
 * Loading this class loads libqmxjnisdk.so (from java.library.path) and prepares the upcalls.
 */
public class qmxjnisdkJNI {
  static {
    System.loadLibrary("qmxjnisdk");
    swig_module_init();
  }

  // ---- SDK lifetime and engine access ----
  public final static native int InitSDK(String jarg1, String jarg2);
  public final static native void ExitSDK();
  public final static native void g_strategyEngin_set(long jarg1);
  public final static native long g_strategyEngin_get();
  public final static native long JRPC_Create();

  // ---- JRPC ----
  public final static native long new_JRPC__SWIG_0(long jarg1, boolean jarg2);
  public final static native long new_JRPC__SWIG_1(long jarg1);
  public final static native long new_JRPC__SWIG_2();
  public final static native long new_JRPC__SWIG_3(long jarg1, JRPC jarg1_);
  public final static native void delete_JRPC(long jarg1);
  public final static native long JRPC_get(long jarg1, JRPC jarg1_);
  public final static native long JRPC___deref__(long jarg1, JRPC jarg1_);
  public final static native void JRPC_Invoke(long jarg1, JRPC jarg1_, String jarg2, long jarg3, JRPCMessage jarg3_, long jarg4);
  public final static native long JRPC_InvokeSync(long jarg1, JRPC jarg1_, String jarg2, long jarg3, JRPCMessage jarg3_);
  public final static native int JRPC_SetParam(long jarg1, JRPC jarg1_, String jarg2, String jarg3);
  public final static native String JRPC_GetParam(long jarg1, JRPC jarg1_, String jarg2);

  // ---- JRPCMessage ----
  public final static native long new_JRPCMessage__SWIG_0(long jarg1, boolean jarg2);
  public final static native long new_JRPCMessage__SWIG_1(long jarg1);
  public final static native long new_JRPCMessage__SWIG_2();
  public final static native long new_JRPCMessage__SWIG_3(long jarg1, JRPCMessage jarg1_);
  public final static native void delete_JRPCMessage(long jarg1);
  public final static native long JRPCMessage_get(long jarg1, JRPCMessage jarg1_);
  public final static native long JRPCMessage___deref__(long jarg1, JRPCMessage jarg1_);
  public final static native long JRPCMessage_Context(long jarg1, JRPCMessage jarg1_);
  public final static native void JRPCMessage_SetContext(long jarg1, JRPCMessage jarg1_, long jarg2, JRPCContext jarg2_);
  public final static native String JRPCMessage_FuncName(long jarg1, JRPCMessage jarg1_);
  public final static native void JRPCMessage_SetFuncName(long jarg1, JRPCMessage jarg1_, String jarg2);
  public final static native int JRPCMessage_MsgType(long jarg1, JRPCMessage jarg1_);
  public final static native void JRPCMessage_SetMsgType(long jarg1, JRPCMessage jarg1_, int jarg2);
  public final static native int JRPCMessage_ErrNO(long jarg1, JRPCMessage jarg1_);
  public final static native String JRPCMessage_ErrMsg(long jarg1, JRPCMessage jarg1_);
  public final static native void JRPCMessage_SetErrNO(long jarg1, JRPCMessage jarg1_, int jarg2, String jarg3);
  public final static native void JRPCMessage_SetData__SWIG_0(long jarg1, JRPCMessage jarg1_, String jarg2, long jarg3, boolean jarg4);
  public final static native void JRPCMessage_SetData__SWIG_1(long jarg1, JRPCMessage jarg1_, String jarg2, long jarg3);
  public final static native void JRPCMessage_SetData__SWIG_2(long jarg1, JRPCMessage jarg1_, String jarg2);
  public final static native String JRPCMessage_Data(long jarg1, JRPCMessage jarg1_);
  public final static native long JRPCMessage_Size(long jarg1, JRPCMessage jarg1_);
  public final static native long JRPCMessage_GetItemSize(long jarg1, JRPCMessage jarg1_);
  public final static native int JRPCMessage_Type(long jarg1, JRPCMessage jarg1_);
  public final static native void JRPCMessage_SetType(long jarg1, JRPCMessage jarg1_, int jarg2);
  public final static native String JRPCMessage_Src(long jarg1, JRPCMessage jarg1_);
  public final static native long JRPCMessage_SrcSize(long jarg1, JRPCMessage jarg1_);
  public final static native String JRPCMessage_SetSrc(long jarg1, JRPCMessage jarg1_, String jarg2, long jarg3);
  public final static native String JRPCMessage_AppendSrc(long jarg1, JRPCMessage jarg1_, String jarg2, long jarg3);
  public final static native long JRPCMessage_Create();

  // ---- JRPCContext ----
  public final static native long new_JRPCContext__SWIG_0(long jarg1, boolean jarg2);
  public final static native long new_JRPCContext__SWIG_1(long jarg1);
  public final static native long new_JRPCContext__SWIG_2();
  public final static native long new_JRPCContext__SWIG_3(long jarg1, JRPCContext jarg1_);
  public final static native void delete_JRPCContext(long jarg1);
  public final static native long JRPCContext_get(long jarg1, JRPCContext jarg1_);
  public final static native long JRPCContext___deref__(long jarg1, JRPCContext jarg1_);
  public final static native int JRPCContext_SetParam(long jarg1, JRPCContext jarg1_, String jarg2, String jarg3);
  public final static native String JRPCContext_GetParam(long jarg1, JRPCContext jarg1_, String jarg2);
  public final static native long JRPCContext_Create();

  // ---- IRPCNotifyWrapper and its director ----
  private final static native void swig_module_init();
  public final static native long new_IRPCNotifyWrapper__SWIG_0(long jarg1, boolean jarg2);
  public final static native long new_IRPCNotifyWrapper__SWIG_1(long jarg1);
  public final static native long new_IRPCNotifyWrapper__SWIG_2();
  public final static native void delete_IRPCNotifyWrapper(long jarg1);
  public final static native void IRPCNotifyWrapper_director_connect(IRPCNotifyWrapper obj, long cptr, boolean mem_own, boolean weak_global);
  public final static native void IRPCNotifyWrapper_change_ownership(IRPCNotifyWrapper obj, long cptr, boolean take_or_release);
  public final static native long IRPCNotifyWrapper_getJavaObject(long jarg1, IRPCNotifyWrapper jarg1_);
  public final static native void IRPCNotifyWrapper_setJavaObject(long jarg1, IRPCNotifyWrapper jarg1_, long jarg2);
  public final static native void IRPCNotifyWrapper_Notify(long jarg1, IRPCNotifyWrapper jarg1_, long jarg2, long jarg3, long jarg4);
  public final static native void IRPCNotifyWrapper_NotifySwigExplicitIRPCNotifyWrapper(long jarg1, IRPCNotifyWrapper jarg1_, long jarg2, long jarg3, long jarg4);
  public final static native int IRPCNotifyWrapper_SetParam(long jarg1, IRPCNotifyWrapper jarg1_, String jarg2, String jarg3);
  public final static native int IRPCNotifyWrapper_SetParamSwigExplicitIRPCNotifyWrapper(long jarg1, IRPCNotifyWrapper jarg1_, String jarg2, String jarg3);
  public final static native String IRPCNotifyWrapper_GetParam(long jarg1, IRPCNotifyWrapper jarg1_, String jarg2);
  public final static native String IRPCNotifyWrapper_GetParamSwigExplicitIRPCNotifyWrapper(long jarg1, IRPCNotifyWrapper jarg1_, String jarg2);

  // ---- enumeration constants ----
  public final static native int RPCMsgType_Binary_get();
  public final static native int RPCMsgType_PB_get();
  public final static native int RPCMsgType_Json_get();
  public final static native int RPCMsgType_XFROM_get();
  public final static native int RPCMsgType_MFROM_get();
  public final static native int RPCMsgType_UNKNOWN_get();
  public final static native int ServMode_Local_get();
  public final static native int ServMode_Lab_get();
  public final static native int ServMode_Prod_get();
  public final static native int ServMode_UNKNOWN_get();
  public final static native int ModuleStatus_Init_get();
  public final static native int ModuleStatus_Ready_get();
  public final static native int ModuleStatus_Running_get();
  public final static native int ModuleStatus_Stop_get();
  public final static native int ModuleStatus_Error_get();
  public final static native int ModuleStatus_UNKNOWN_get();

  // ---- upcalls: the native object of jself calls its Java override ----
  public static void SwigDirector_IRPCNotifyWrapper_Notify(IRPCNotifyWrapper jself, long context, long request, long answer) {
    jself.Notify(context == 0 ? null : new SWIGTYPE_p_IRPCContext(context, false),
                 request == 0 ? null : new SWIGTYPE_p_IRPCMessage(request, false),
                 answer == 0 ? null : new SWIGTYPE_p_IRPCMessage(answer, false));
  }

  public static int SwigDirector_IRPCNotifyWrapper_SetParam(IRPCNotifyWrapper jself, String name, String value) {
    return jself.SetParam(name, value);
  }

  public static String SwigDirector_IRPCNotifyWrapper_GetParam(IRPCNotifyWrapper jself, String name) {
    return jself.GetParam(name);
  }
}
