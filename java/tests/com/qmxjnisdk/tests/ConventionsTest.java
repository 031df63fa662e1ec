package com.qmxjnisdk.tests;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.fail;

import com.qmxjnisdk.JRPC;
import com.qmxjnisdk.JRPCMessage;
import com.qmxjnisdk.qmxjnisdkJNI;
import java.nio.charset.StandardCharsets;
import java.util.function.IntSupplier;
import org.junit.Test;

public class ConventionsTest {
  @Test
  public void constantsHaveTheirValues() {
    Object[][] table = {
        {"RPCMsgType_Binary", (IntSupplier) qmxjnisdkJNI::RPCMsgType_Binary_get, 0},
        {"RPCMsgType_PB", (IntSupplier) qmxjnisdkJNI::RPCMsgType_PB_get, 1},
        {"RPCMsgType_Json", (IntSupplier) qmxjnisdkJNI::RPCMsgType_Json_get, 2},
        {"RPCMsgType_XFROM", (IntSupplier) qmxjnisdkJNI::RPCMsgType_XFROM_get, 3},
        {"RPCMsgType_MFROM", (IntSupplier) qmxjnisdkJNI::RPCMsgType_MFROM_get, 4},
        {"RPCMsgType_UNKNOWN", (IntSupplier) qmxjnisdkJNI::RPCMsgType_UNKNOWN_get, 99},
        {"ServMode_Local", (IntSupplier) qmxjnisdkJNI::ServMode_Local_get, 0},
        {"ServMode_Lab", (IntSupplier) qmxjnisdkJNI::ServMode_Lab_get, 1},
        {"ServMode_Prod", (IntSupplier) qmxjnisdkJNI::ServMode_Prod_get, 2},
        {"ServMode_UNKNOWN", (IntSupplier) qmxjnisdkJNI::ServMode_UNKNOWN_get, 99},
        {"ModuleStatus_Init", (IntSupplier) qmxjnisdkJNI::ModuleStatus_Init_get, 0},
        {"ModuleStatus_Ready", (IntSupplier) qmxjnisdkJNI::ModuleStatus_Ready_get, 1},
        {"ModuleStatus_Running", (IntSupplier) qmxjnisdkJNI::ModuleStatus_Running_get, 2},
        {"ModuleStatus_Stop", (IntSupplier) qmxjnisdkJNI::ModuleStatus_Stop_get, 3},
        {"ModuleStatus_Error", (IntSupplier) qmxjnisdkJNI::ModuleStatus_Error_get, 4},
        {"ModuleStatus_UNKNOWN", (IntSupplier) qmxjnisdkJNI::ModuleStatus_UNKNOWN_get, 99},
    };
    for (Object[] row : table)
      assertEquals((String) row[0], ((Integer) row[2]).intValue(), ((IntSupplier) row[1]).getAsInt());
  }

  @Test
  public void exceptionCodesRaiseTheirClasses() {
    Object[][] table = {
        {1, OutOfMemoryError.class}, {2, java.io.IOException.class}, {3, RuntimeException.class},
        {4, IndexOutOfBoundsException.class}, {5, ArithmeticException.class},
        {6, IllegalArgumentException.class}, {7, NullPointerException.class}, {8, RuntimeException.class},
        {9, UnknownError.class}, {10, IllegalStateException.class}, {0, UnknownError.class}, {42, UnknownError.class},
    };
    for (Object[] row : table) {
      int code = (Integer) row[0];
      try {
        Standin.throwCode(code, "code " + code);
        fail("code " + code + " raised nothing");
      } catch (Throwable t) {
        assertEquals("code " + code, row[1], t.getClass());
        assertEquals("code " + code, t.getMessage());
      }
    }
  }

  @Test
  public void nullTextsStayNullBothWays() {
    long rpc = Standin.create();
    JRPC client = new JRPC(rpc, false);
    try {
      assertEquals(0, client.SetParam(null, "v"));
      assertEquals("(null)=v", Standin.lastSetParam());
      assertEquals(0, client.SetParam("k", null));
      assertEquals("k=(null)", Standin.lastSetParam());
      assertNull(client.GetParam("null"));
      assertEquals("v-name", client.GetParam("name"));
    } finally {
      client.delete();
      Standin.release(rpc);
    }
  }

  // A text holding a NUL character would be cut there (or go on as bytes no reader takes for one):
  // refused naming it, nothing handed on.
  @Test
  public void textsHoldingANulAreRefusedNamingThem() {
    long rpc = Standin.create();
    JRPC client = new JRPC(rpc, false);
    JRPCMessage msg = new JRPCMessage(Standin.messageWithBytes(new byte[] {'a'}), true);
    try {
      assertEquals(0, client.SetParam("k", "v"));
      try {
        client.SetParam("k", "v\0x");
        fail("a value with a NUL was handed on");
      } catch (IllegalArgumentException e) {
        assertEquals("SetParam value \"v\\0x\" holds a NUL byte, which would cut the text there", e.getMessage());
      }
      assertEquals("k=v", Standin.lastSetParam());
      msg.SetFuncName("dc/bar");
      try {
        msg.SetFuncName("dc/bar\0x");
        fail("a function name with a NUL was handed on");
      } catch (IllegalArgumentException e) {
        assertEquals("SetFuncName name \"dc/bar\\0x\" holds a NUL byte, which would cut the text there",
                     e.getMessage());
      }
      assertEquals("dc/bar", msg.FuncName());
    } finally {
      msg.delete();
      client.delete();
      Standin.release(rpc);
    }
  }

  // Native texts reach Java as modified UTF-8: invalid bytes become U+FFFD, characters beyond
  // U+FFFF surrogate pairs, and a zero byte ends the text.
  @Test
  public void nativeTextsAreConvertedSafely() {
    Object[][] table = {
        {new byte[] {'a', 'b', 'c'}, "abc"},
        {"中文".getBytes(StandardCharsets.UTF_8), "中文"},
        {new byte[] {'a', (byte) 0xff, 'b'}, "a\uFFFDb"},
        {new byte[] {(byte) 0xC0, (byte) 0x80, 'x'}, "\uFFFD\uFFFDx"},
        {new byte[] {(byte) 0xE4, (byte) 0xB8}, "\uFFFD\uFFFD"},
        {new byte[] {(byte) 0xED, (byte) 0xA0, (byte) 0x80}, "\uFFFD\uFFFD\uFFFD"},
        {"\uD83D\uDE00!".getBytes(StandardCharsets.UTF_8), "\uD83D\uDE00!"},
        {new byte[] {'a', 0, 'b'}, "a"},
    };
    for (Object[] row : table) {
      JRPCMessage msg = new JRPCMessage(Standin.messageWithBytes((byte[]) row[0]), true);
      assertEquals(row[1], msg.Data());
      assertEquals(row[1], msg.FuncName());
      msg.delete();
    }
  }
}
