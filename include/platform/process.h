// The process's own files: its executable and the shared object holding an address.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// The absolute path of the running executable (readlink of /proc/self/exe, any length);
// "" when it cannot be read.
std::string ExecutablePath();

// The file of the shared object (or the executable) whose mapped code or data contain `address`,
// as the loader recorded it (for a library: the path it was opened with); "" for a null address
// or one that belongs to no loaded object. An address in the main program gives `ExecutablePath`.
std::string LibraryPathOf(const void* address);

// The part of `path` before its last "/" ("" when there is none; "/" for "/x").
std::string DirName(std::string_view path);

// Makes a write to a closed socket or pipe fail with EPIPE instead of ending the process: sets
// SIGPIPE to "ignore" while it still has its default action. A handler some host installed before
// (a Java VM has its own) is left in place. Safe to call from any thread, any number of times.
void IgnoreSigpipeIfDefault();

// Whether a Java VM runs in this process (JNI_GetCreatedJavaVMs of the loaded libjvm.so reports
// one). A Java VM uses SIGSEGV, SIGBUS, SIGFPE and SIGILL itself (null checks, safepoints,
// stack banging) and writes its own crash report, so the process's fatal-signal handling leaves
// those signals to it.
bool JavaVmInProcess();

}  // namespace plat
