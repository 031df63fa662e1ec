// Process-level seams of the run sequence.
#pragma once

// Installs the process's crash-report handler (fatal signals write a report under "BugReport" of
// the temporary directory). Once per process; later calls do nothing.
void InstallCrashReportHandler();
