package com.qmxjnisdk.tests;

import com.qmxjnisdk.qmxjnisdkJNI;
import java.io.File;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * SignalsMain INSTALL_DIR: starts the engine on that installation, then runs a hot loop of
 * NullPointerExceptions caught in Java, which the compiled code raises through the VM's own
 * SIGSEGV handling. The engine must leave those signals to the VM: exit status 0, no crash report
 * under Temporary/BugReport (the VM's periodic check under -Xcheck:jni would also print that a
 * handler was modified). Ends without ExitSDK.
 */
public class SignalsMain {
  static int sink;

  static int lengthOf(String s) {
    return s.length();
  }

  public static void main(String[] args) throws Exception {
    Path inst = Path.of(args[0]);
    for (String d : new String[] {"Public", "Users", "Temporary", "Python", "InstallDoc"})
      Files.createDirectories(inst.resolve(d));
    File[] old = inst.resolve("Temporary").resolve("BugReport").toFile().listFiles();
    for (File f : old == null ? new File[0] : old) f.delete();  // from an earlier run
    String backtest = "{\"install_path\":\"" + inst.toString().replace("\\", "\\\\") + "\"}";
    if (qmxjnisdkJNI.InitSDK("{}", backtest) != 0) throw new AssertionError("InitSDK failed");
    Thread.sleep(300);  // lets the VM's periodic signal check run once the engine is up

    int caught = 0;
    String[] values = {"a", null};
    for (int i = 0; i < 2_000_000; ++i) {
      try {
        sink += lengthOf(values[i & 1]);
      } catch (NullPointerException e) {
        ++caught;
      }
    }
    Thread.sleep(300);
    File[] reports = inst.resolve("Temporary").resolve("BugReport").toFile().listFiles();
    if (reports != null && reports.length > 0) throw new AssertionError("crash report written: " + reports[0]);
    if (caught != 1_000_000) throw new AssertionError("caught " + caught);
    System.out.println("signals ok: " + caught + " NullPointerExceptions");
  }
}
