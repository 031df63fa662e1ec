// The process's crash report: a handler of the fatal signals SIGSEGV, SIGBUS, SIGFPE, SIGILL and
// SIGABRT that writes a text report (time, signal, code, fault address, process and thread ids,
// instruction pointer, backtrace) to
//     <temporary directory>/BugReport/<YYYY-MM-DD-HH-MM-SS>qmxdump.dmp
// (China time; the directory is created, one level only, when missing; a second crash in the
// same second replaces the file), then lets the process die of the same signal.
//
// After the report the handler puts back the disposition that was in place before it (the
// default one when that was "ignore") and lets the signal reach it: a fault raised by the
// hardware re-executes the faulting instruction, so a handler installed before ours (a Java VM,
// Python's faulthandler) receives the genuine signal information; a signal sent by kill, raise or
// abort is raised again. Without an earlier handler the process ends with that signal (exit
// status and core dump as usual).
//
// The handler is async-signal-safe: the report path's directory is prepared at installation, the
// time stamp is plain arithmetic, the text is written with write(2), and the backtrace machinery
// is warmed up at installation. It runs on an alternate signal stack where the thread has one
// (InstallCrashHandler gives one to the calling thread, EnsureCrashAltStack to others), so a stack
// overflow is reported too. When two threads crash at once the second waits for the first report
// to be written; a crash inside the handler skips the report.
//
// A failure to write the report is silent: the process dies of its signal all the same.
//
// In a process that hosts a Java VM (the Java binding), the VM owns SIGSEGV, SIGBUS, SIGFPE and
// SIGILL: it raises them itself in normal running (null checks, safepoint polls) and writes its
// own crash report. There the handler is installed on SIGABRT only (and chains to the VM's).
#pragma once

#include <cstdint>
#include <string>

namespace crash {

// Installs the handler for the five signals, with reports under temporaryDir + "/BugReport".
// Calling it again changes the directory and re-installs the handler only on signals where
// another handler has replaced it since (that one is then chained to). false, with nothing
// changed, for an empty directory or one too long for a report path; false also when a signal's
// handler could not be set (the other signals keep theirs).
bool InstallCrashHandler(const std::string& temporaryDir);
// The same with the temporary directory of the installation table (entry 4).
bool InstallCrashHandler();

// Makes every later InstallCrashHandler a no-op answering false (an installed handler stays).
// For hosts that own every fatal signal themselves.
void DisableCrashHandler();

// Gives the calling thread an alternate signal stack unless it already has one. true when the
// thread has one afterwards.
bool EnsureCrashAltStack();

// The report directory in use ("" before the first installation).
std::string CrashReportDir();

// Time stamp of a report file name: "YYYY-MM-DD-HH-MM-SS" of epochSeconds in China time, in 20
// bytes with the terminating zero. Async-signal-safe.
void FormatCrashStamp(int64_t epochSeconds, char out[20]);

// The report file name's ending after the time stamp.
inline constexpr const char* kCrashFileSuffix = "qmxdump.dmp";
inline constexpr const char* kCrashDirName = "BugReport";

}  // namespace crash
