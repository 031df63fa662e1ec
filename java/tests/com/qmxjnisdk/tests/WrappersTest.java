package com.qmxjnisdk.tests;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.fail;

import com.qmxjnisdk.IRPCNotifyWrapper;
import com.qmxjnisdk.JRPC;
import com.qmxjnisdk.JRPCContext;
import com.qmxjnisdk.JRPCMessage;
import com.qmxjnisdk.qmxjnisdkJNI;
import java.util.function.LongUnaryOperator;
import org.junit.Test;

public class WrappersTest {
  @Test
  public void wrappersOfNothingGiveNeutralResults() {
    JRPCMessage m = new JRPCMessage();
    assertEquals(-1, m.ErrNO());
    assertEquals(99, m.MsgType());
    assertEquals(-1, m.Type());
    assertEquals("", m.FuncName());
    assertEquals("", m.ErrMsg());
    assertEquals("", m.Src());
    assertNull(m.Data());
    assertNull(m.SetSrc("x", 1));
    assertNull(m.Context());
    assertEquals(0, m.Size());
    assertEquals(0, m.GetItemSize());
    assertEquals(0, m.get());
    m.SetData("abc");  // nothing to call: no effect, no error
    m.delete();

    JRPC r = new JRPC();
    assertEquals(-1, r.SetParam("a", "b"));
    assertEquals("", r.GetParam("a"));
    assertNull(r.InvokeSync("test/echo", JRPCMessage.Create()));
    r.delete();

    JRPCContext c = JRPCContext.Create();
    assertEquals(-1, c.SetParam("a", "b"));
    assertEquals("", c.GetParam("a"));
    c.delete();
  }

  // Addresses that are not live wrappers of the library act as 0.
  @Test
  public void foreignAndDeletedAddressesActAsNull() {
    JRPCMessage real = JRPCMessage.Create();
    long addr = JRPCMessage.getCPtr(real);
    real.delete();
    for (long bogus : new long[] {addr, 0x1000, -8}) {
      assertEquals(99, qmxjnisdkJNI.JRPCMessage_MsgType(bogus, null));
      assertNull(qmxjnisdkJNI.JRPCMessage_Data(bogus, null));
      assertEquals(-1, qmxjnisdkJNI.JRPC_SetParam(bogus, null, "a", "b"));
      assertEquals(0, qmxjnisdkJNI.JRPCContext_get(bogus, null));
      qmxjnisdkJNI.delete_JRPCMessage(bogus);  // ignored
      qmxjnisdkJNI.delete_IRPCNotifyWrapper(bogus);  // ignored
    }
  }

  @Test
  public void messageFieldsRoundTrip() {
    JRPCMessage m = JRPCMessage.Create();
    assertEquals(2, m.MsgType());
    assertEquals(0, m.ErrNO());
    m.SetData("abc");
    assertEquals(3, m.Size());
    assertEquals(0, m.GetItemSize());
    assertEquals("abc", m.Data());
    m.SetData("xyzw", 2, false);  // copied all the same
    System.gc();
    assertEquals("xyzw", m.Data());
    assertEquals(2, m.GetItemSize());
    m.SetData(null);
    assertEquals(0, m.Size());
    m.SetFuncName("test/echo");
    m.SetErrNO(5, "失败");
    m.SetMsgType(0);
    assertEquals("test/echo", m.FuncName());
    assertEquals(5, m.ErrNO());
    assertEquals("失败", m.ErrMsg());
    assertEquals(0, m.MsgType());
    assertEquals("src", m.SetSrc("src", 3));  // the message's inert source answers its argument
    assertEquals(0, m.SrcSize());

    JRPCContext none = m.Context();
    assertEquals(0, none.get());
    none.delete();
    m.delete();
  }

  @Test
  public void moveNativesRefuseNullAndConsumeTheSource() {
    Object[][] table = {
        {(LongUnaryOperator) a -> qmxjnisdkJNI.new_JRPC__SWIG_3(a, null), "qmxjnisdk::JRPC && is null"},
        {(LongUnaryOperator) a -> qmxjnisdkJNI.new_JRPCMessage__SWIG_3(a, null), "qmxjnisdk::JRPCMessage && is null"},
        {(LongUnaryOperator) a -> qmxjnisdkJNI.new_JRPCContext__SWIG_3(a, null), "qmxjnisdk::JRPCContext && is null"},
    };
    for (Object[] row : table) {
      try {
        ((LongUnaryOperator) row[0]).applyAsLong(0);
        fail("no exception for " + row[1]);
      } catch (NullPointerException e) {
        assertEquals(row[1], e.getMessage());
      }
    }

    JRPCMessage source = JRPCMessage.Create();
    source.SetData("kept");
    long oldAddr = JRPCMessage.getCPtr(source);
    JRPCMessage moved = new JRPCMessage(source);
    assertEquals(0, JRPCMessage.getCPtr(source));
    assertEquals("kept", moved.Data());
    // The old wrapper is gone: its address acts as 0, and moving it again is refused.
    assertEquals(99, qmxjnisdkJNI.JRPCMessage_MsgType(oldAddr, null));
    try {
      qmxjnisdkJNI.new_JRPCMessage__SWIG_3(oldAddr, null);
      fail("a moved-from wrapper was moved again");
    } catch (NullPointerException expected) {
    }
    moved.delete();
  }

  @Test
  public void invokeSyncAnswerIsOwnedByItsWrapper() {
    long rpc = Standin.create();
    JRPC client = new JRPC(rpc, false);
    JRPCMessage req = JRPCMessage.Create();
    req.SetData("ping");
    JRPCMessage answer = client.InvokeSync("test/echo", req);
    assertEquals(1, Standin.liveAnswers());
    assertEquals("ping", answer.Data());
    assertEquals("test/echo", answer.FuncName());
    assertEquals("ping", req.Data());  // the request keeps its own reference
    answer.delete();
    assertEquals(0, Standin.liveAnswers());
    assertNull(client.InvokeSync("test/echo", null));
    req.delete();
    client.delete();
    Standin.release(rpc);
  }

  @Test
  public void nativeExceptionsReachJavaAsJavaExceptions() {
    long rpc = Standin.create();
    JRPC client = new JRPC(rpc, false);
    JRPCMessage req = JRPCMessage.Create();
    Object[][] table = {
        {"test/throw", RuntimeException.class, "stand-in failure"},
        {"test/nomem", OutOfMemoryError.class, "out of native memory"},
    };
    for (Object[] row : table) {
      try {
        client.InvokeSync((String) row[0], req);
        fail("no exception for " + row[0]);
      } catch (Throwable t) {
        assertEquals(row[1], t.getClass());
        assertEquals(row[2], t.getMessage());
      }
    }
    req.delete();
    client.delete();
    Standin.release(rpc);
  }

  @Test
  public void setParamRefusesPointerNames() {
    long rpc = Standin.create();
    JRPC client = new JRPC(rpc, false);
    for (String name : new String[] {"*ruledeskDataPtr", "*", "@ThrFreeCallBack", "@ThrFreeCallBackData"})
      assertEquals(name, -1, client.SetParam(name, "12345"));
    assertEquals(0, client.SetParam("@DC_GPU", "1"));
    assertEquals("@DC_GPU=1", Standin.lastSetParam());
    client.delete();
    Standin.release(rpc);
  }

  // Invoke takes a live notify object of the library or none; anything else starts no call.
  @Test
  public void invokeTakesOnlyLiveNotifyObjects() {
    long rpc = Standin.create();
    JRPC client = new JRPC(rpc, false);
    JRPCMessage req = JRPCMessage.Create();
    qmxjnisdkJNI.JRPC_Invoke(JRPC.getCPtr(client), client, "test/echo", JRPCMessage.getCPtr(req), req, 0x1234);
    client.Invoke("test/echo", req, null);
    assertEquals("none detached=1", Standin.awaitNotice(5000));
    assertNull(Standin.awaitNotice(200));
    IRPCNotifyWrapper notify = new IRPCNotifyWrapper();
    client.Invoke("test/echo", null, notify);  // no message: nothing happens
    assertNull(Standin.awaitNotice(200));
    notify.delete();
    req.delete();
    client.delete();
    Standin.release(rpc);
  }

  // Only 0 or the engine libqmxsdk.so holds (none in this process) is accepted.
  @Test
  public void engineSetterAcceptsOnlyTheEngine() {
    qmxjnisdkJNI.g_strategyEngin_set(0x12345678L);
    assertEquals(0, qmxjnisdkJNI.g_strategyEngin_get());
    qmxjnisdkJNI.g_strategyEngin_set(0);
    assertEquals(0, qmxjnisdkJNI.g_strategyEngin_get());
  }
}
