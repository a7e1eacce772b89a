// What the runner of validate.cpp leaves to the system it runs on: linkhost
// on Linux (validate_posix.cpp: a group in a forked process, a DLL's in the
// Windows helper under Wine) and linkhost.exe on Windows
// (validate_win32.cpp: a group in a process of its own in a job object).
#ifndef ZELM_HOST_VALIDATE_VALIDATE_PLATFORM_H
#define ZELM_HOST_VALIDATE_VALIDATE_PLATFORM_H

#include <string>

#include "host/system/report_file.h"
#include "host/validate/checks.h"
#include "host/validate/reports.h"
#include "host/validate/validate.h"

// exitOk when the groups selected that load the module can load it here;
// else the usage error, said on standard error.
int refusalToLoad(const ValidateOptions& options);

// Once, before the first group runs.
void prepareGroupProcesses();

// The group in a process of its own: its verdicts and what it wrote are
// added to the report.
void runGroupApart(const CheckGroup& group, const ValidateOptions& options,
                   ValidationReport& report);

// --replay or --against, which run instead of the checks: the exit status.
int runInsteadOfChecks(const ValidateOptions& options);

// --save-failure, after the run (replays.h).
bool saveFailureOf(const ValidateOptions& options, ValidationReport& report,
                   ReportFile& file, std::string& error);

#endif
