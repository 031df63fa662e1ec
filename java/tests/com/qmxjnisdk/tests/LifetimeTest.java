package com.qmxjnisdk.tests;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;

import com.qmxjnisdk.JRPC;
import com.qmxjnisdk.JRPCMessage;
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

  // The process ends without ExitSDK (JUnit's System.exit): it must end cleanly.
}
