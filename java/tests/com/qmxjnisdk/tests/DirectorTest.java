package com.qmxjnisdk.tests;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.qmxjnisdk.IRPCNotifyWrapper;
import com.qmxjnisdk.JRPC;
import com.qmxjnisdk.JRPCMessage;
import com.qmxjnisdk.SWIGTYPE_p_IRPCContext;
import com.qmxjnisdk.SWIGTYPE_p_IRPCMessage;
import com.qmxjnisdk.qmxjnisdkJNI;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

public class DirectorTest {
  /** Overrides Notify only; records the threads it ran on. */
  static class Recorder extends IRPCNotifyWrapper {
    final List<String> threads = new ArrayList<>();
    volatile long answer;

    @Override
    public void Notify(SWIGTYPE_p_IRPCContext context, SWIGTYPE_p_IRPCMessage request, SWIGTYPE_p_IRPCMessage answer) {
      synchronized (threads) {
        threads.add(Thread.currentThread().getName());
      }
      this.answer = SWIGTYPE_p_IRPCMessage.getCPtr(answer);
    }
  }

  static class Thrower extends IRPCNotifyWrapper {
    @Override
    public void Notify(SWIGTYPE_p_IRPCContext context, SWIGTYPE_p_IRPCMessage request, SWIGTYPE_p_IRPCMessage answer) {
      throw new IllegalStateException("boom in Notify");
    }
  }

  static class Params extends IRPCNotifyWrapper {
    @Override
    public int SetParam(String name, String value) {
      return name == null ? -7 : name.length() + (value == null ? 100 : value.length());
    }

    @Override
    public String GetParam(String name) {
      if ("nul".equals(name)) return "j-\0x";
      return "null".equals(name) ? null : "j-" + name;
    }
  }

  private long rpc;
  private JRPC client;
  private JRPCMessage req;

  @Before
  public void setUp() {
    rpc = Standin.create();
    client = new JRPC(rpc, false);
    req = JRPCMessage.Create();
    req.SetData("ping");
  }

  @After
  public void tearDown() {
    req.delete();
    client.delete();
    Standin.release(rpc);
  }

  @Test
  public void notifyReachesJavaOnANativeThreadThatIsDetachedAfterwards() {
    Recorder r = new Recorder();
    client.Invoke("test/echo", req, r);
    assertEquals("notified detached=1", Standin.awaitNotice(5000));
    assertEquals(1, r.threads.size());
    assertTrue(r.answer != 0);
    // Called on this Java thread, the upcall leaves it attached (the next JNI calls work).
    assertEquals("notified pending=0", Standin.notifyHere(IRPCNotifyWrapper.getCPtr(r)));
    assertEquals(Thread.currentThread().getName(), r.threads.get(1));
    r.delete();
  }

  @Test
  public void whatIsNotOverriddenRunsTheNativeBase() {
    Recorder r = new Recorder();
    long addr = IRPCNotifyWrapper.getCPtr(r);
    assertEquals(0, Standin.setParamHere(addr, "a", "b"));
    assertEquals("", Standin.getParamHere(addr, "a"));
    r.delete();

    IRPCNotifyWrapper base = new IRPCNotifyWrapper();
    addr = IRPCNotifyWrapper.getCPtr(base);
    assertEquals("notified pending=0", Standin.notifyHere(addr));
    assertEquals(0, Standin.setParamHere(addr, "a", "b"));
    assertEquals("", Standin.getParamHere(addr, "a"));
    assertEquals(0, base.SetParam("a", "b"));
    base.delete();
  }

  @Test
  public void overriddenParamsReachJava() {
    Params p = new Params();
    long addr = IRPCNotifyWrapper.getCPtr(p);
    assertEquals(2, Standin.setParamHere(addr, "ab", null) - 100);
    assertEquals(-7, Standin.setParamHere(addr, null, "x"));
    assertEquals("j-key", Standin.getParamHere(addr, "key"));
    assertNull(Standin.getParamHere(addr, "null"));
    // An answer holding a NUL would reach the native caller cut there: refused, as a Java exception.
    try {
      qmxjnisdkJNI.IRPCNotifyWrapper_GetParam(addr, p, "nul");
      fail("an answer with a NUL was handed on");
    } catch (IllegalArgumentException e) {
      assertEquals("GetParam answer \"j-\\0x\" holds a NUL byte, which would cut the text there", e.getMessage());
    }
    p.delete();
  }

  @Test
  public void aThrowingNotifyReachesTheNativeCallerAsDirectorException() {
    Thrower t = new Thrower();
    client.Invoke("test/echo", req, t);
    assertEquals("director:java/lang/IllegalStateException:boom in Notify detached=1", Standin.awaitNotice(5000));
    assertEquals("director:java/lang/IllegalStateException:boom in Notify pending=0",
        Standin.notifyHere(IRPCNotifyWrapper.getCPtr(t)));
    t.delete();
  }

  // With memOwn false the native object holds only a weak reference: the Java object can be
  // collected, after which an overridden operation raises the null-upcall exception while the
  // others still run their native base.
  @Test
  public void aCollectedJavaObjectGivesTheNullUpcallException() {
    long addr = qmxjnisdkJNI.new_IRPCNotifyWrapper__SWIG_2();
    WeakReference<Recorder> ref = connectWeak(addr);
    for (int i = 0; i < 50 && ref.get() != null; ++i) {
      System.gc();
      try {
        Thread.sleep(20);
      } catch (InterruptedException e) {
        throw new RuntimeException(e);
      }
    }
    assertNull("the Java object was kept alive", ref.get());
    assertEquals(0, Standin.setParamHere(addr, "a", "b"));
    try {
      Standin.notifyHere(addr);
      fail("no exception");
    } catch (NullPointerException e) {
      assertEquals("null upcall object in qmxjnisdk::IRPCNotifyWrapper::Notify ", e.getMessage());
    }
    qmxjnisdkJNI.delete_IRPCNotifyWrapper(addr);
  }

  private static WeakReference<Recorder> connectWeak(long addr) {
    Recorder r = new Recorder() {};
    qmxjnisdkJNI.IRPCNotifyWrapper_director_connect(r, addr, false, false);
    // A second connection changes nothing (the reference stays weak).
    qmxjnisdkJNI.IRPCNotifyWrapper_director_connect(r, addr, true, false);
    assertEquals("notified pending=0", Standin.notifyHere(addr));
    return new WeakReference<>(r);
  }

  // Deleting the Java owner while a call is in flight drops only its share: the call still
  // completes on the native object.
  @Test
  public void deleteDuringAnInvokeLeavesTheCallItsObject() {
    Recorder r = new Recorder();
    client.Invoke("test/delay", req, r);
    r.delete();
    assertEquals("notified detached=1", Standin.awaitNotice(5000));
    assertEquals(1, r.threads.size());
  }

  @Test
  public void javaObjectNumberIsKept() {
    IRPCNotifyWrapper w = new IRPCNotifyWrapper(77, false);
    assertEquals(77, w.getJavaObject());
    w.setJavaObject(-5);
    assertEquals(-5, w.getJavaObject());
    w.delete();
  }
}
