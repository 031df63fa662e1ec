package com.qmxjnisdk.tests;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.qmxjnisdk.IRPCNotifyWrapper;
import com.qmxjnisdk.JRPC;
import com.qmxjnisdk.JRPCMessage;
import com.qmxjnisdk.SWIGTYPE_p_IRPCContext;
import com.qmxjnisdk.SWIGTYPE_p_IRPCMessage;
import com.qmxjnisdk.qmxjnisdkJNI;
import org.junit.FixMethodOrder;
import org.junit.Test;
import org.junit.runners.MethodSorters;

/**
 * The SDK's lifetime on the real engine, in one process (run by qmx_jvm_host, whose directory is
 * the installation the engine uses for "{}"). The steps build on each other, in name order.
 */
@FixMethodOrder(MethodSorters.NAME_ASCENDING)
public class LifetimeTest {
  @Test
  public void step1_createBeforeInitStartsTheEngine() {
    assertEquals(0, qmxjnisdkJNI.g_strategyEngin_get());
    JRPC client = JRPC.Create();
    assertNotNull(client);
    assertNotEquals(0, qmxjnisdkJNI.g_strategyEngin_get());
    client.delete();
  }

  @Test
  public void step2_initWhileRunningKeepsTheEngine() {
    long engine = qmxjnisdkJNI.g_strategyEngin_get();
    assertEquals(0, qmxjnisdkJNI.InitSDK("{\"strategy_id\":\"other\"}", "not json"));
    assertEquals(engine, qmxjnisdkJNI.g_strategyEngin_get());
    // The setter takes the engine itself or 0, nothing else.
    qmxjnisdkJNI.g_strategyEngin_set(engine + 8);
    assertEquals(engine, qmxjnisdkJNI.g_strategyEngin_get());
  }

  @Test
  public void step3_exitTwice() {
    qmxjnisdkJNI.ExitSDK();
    assertEquals(0, qmxjnisdkJNI.g_strategyEngin_get());
    qmxjnisdkJNI.ExitSDK();
    assertEquals(0, qmxjnisdkJNI.g_strategyEngin_get());
  }

  @Test
  public void step4_initWithNullTextsStartsAgain() {
    assertEquals(0, qmxjnisdkJNI.InitSDK(null, null));
    long engine = qmxjnisdkJNI.g_strategyEngin_get();
    assertNotEquals(0, engine);
    qmxjnisdkJNI.ExitSDK();
    qmxjnisdkJNI.g_strategyEngin_set(engine);  // the engine libqmxsdk.so holds is accepted
    assertEquals(engine, qmxjnisdkJNI.g_strategyEngin_get());
    qmxjnisdkJNI.g_strategyEngin_set(0);
    assertEquals(0, qmxjnisdkJNI.g_strategyEngin_get());
  }

  @Test
  public void step5_createAfterExitStartsAgain() {
    JRPC client = JRPC.Create();
    assertNotNull(client);
    assertNotEquals(0, qmxjnisdkJNI.g_strategyEngin_get());
    client.delete();
  }

  // The engine's client passes the call to the client library (its stand-in answers "test/echo"
  // with the request's body); the client outlives the wrappers of it.
  @Test
  public void step6_invokeSyncThroughTheEngineClient() {
    for (int round = 0; round < 2; ++round) {
      JRPC client = JRPC.Create();
      assertNotEquals(0, client.get());
      JRPCMessage req = JRPCMessage.Create();
      req.SetData("hello " + round);
      JRPCMessage answer = client.InvokeSync("test/echo", req);
      assertNotNull(answer);
      assertEquals(0, answer.ErrNO());
      assertEquals("hello " + round, answer.Data());
      answer.delete();
      req.delete();
      client.delete();
    }
  }

  // An asynchronous call through the engine's client completes in a Java override.
  @Test
  public void step7_invokeNotifiesJava() throws Exception {
    final java.util.concurrent.CompletableFuture<String> got = new java.util.concurrent.CompletableFuture<>();
    IRPCNotifyWrapper notify = new IRPCNotifyWrapper() {
      @Override
      public void Notify(SWIGTYPE_p_IRPCContext context, SWIGTYPE_p_IRPCMessage request, SWIGTYPE_p_IRPCMessage answer) {
        JRPCMessage view = new JRPCMessage(SWIGTYPE_p_IRPCMessage.getCPtr(answer), false);
        got.complete(view.ErrNO() + ":" + view.Data());
        view.delete();
      }
    };
    JRPC client = JRPC.Create();
    JRPCMessage req = JRPCMessage.Create();
    req.SetData("async");
    client.Invoke("test/echo", req, notify);
    assertEquals("0:async", got.get(10, java.util.concurrent.TimeUnit.SECONDS));
    req.delete();
    client.delete();
    notify.delete();
  }

  // A client kept across ExitSDK and a new InitSDK belongs to the engine's earlier start: its calls
  // raise (its host is gone), and Create gives the current one.
  @Test
  public void step8_aClientKeptAcrossExitAndInitRaises() {
    JRPC kept = JRPC.Create();
    JRPCMessage req = JRPCMessage.Create();
    req.SetData("kept");
    for (int round = 0; round < 2; ++round) {
      if (round == 0) {
        qmxjnisdkJNI.ExitSDK();
      } else {
        assertEquals(0, qmxjnisdkJNI.InitSDK(null, null));
      }
      try {
        kept.InvokeSync("test/echo", req);
        fail("InvokeSync on a client of a stopped engine");
      } catch (IllegalStateException e) {
        assertTrue(e.getMessage(), e.getMessage().contains("ExitSDK"));
      }
      try {
        kept.Invoke("test/echo", req, null);
        fail("Invoke on a client of a stopped engine");
      } catch (IllegalStateException e) {
        assertTrue(e.getMessage().contains("ExitSDK"));
      }
    }
    JRPC current = JRPC.Create();
    JRPCMessage answer = current.InvokeSync("test/echo", req);
    assertEquals("kept", answer.Data());
    answer.delete();
    current.delete();
    kept.delete();
    req.delete();
  }

  // The process ends without ExitSDK (JUnit's System.exit): it must end cleanly.
}
