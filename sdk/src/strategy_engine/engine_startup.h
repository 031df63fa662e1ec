// Process-level seams of the run sequence.
#pragma once

// Installs the process's crash-report handler (fatal signals write a report under "BugReport" of
// the installation's temporary directory, then the process dies of its signal). Each run calls it
// again: the directory follows the run, and a handler installed by someone else since is chained.
// A host that owns the fatal signals (a Java VM) calls crash::DisableCrashHandler first.
void InstallCrashReportHandler();
