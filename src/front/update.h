// Entry point, run sequence and the worker.
#pragma once

#include <atomic>

#include "front/request.h"

int update(int argc, char** argv);
int UPDATE_Watch();
int UPDATE_InitMutex();
int FUNC_CountPid(const char* name);
// The number of pids on one line of pidof's output (blank-separated).
int FUNC_CountPidLine(const char* line);
void UPDATE_LogStart(int argc, char** argv, const UpdateRequest* request);
int UPDATE_Fix(int value);

// The worker (thread body) and its helpers.
void* UPDATE_LoadUpdate(void* request);
void UPDATE_SetFailed(int code);
// Odd while UPDATE_SetFailed is between its two state changes.
extern std::atomic<unsigned> FailureReportSeq;
int UPDATE_ConfirmUboot();
// 1 while the boot loader question waits for its answer.
extern std::atomic<int> ConfirmPending;
int FUNC_ReadLine(char* answer);
void UPDATE_ReportResult(const UpdateRequest* request);

// Installs what the libraries below call back into the front end for (the
// launch of a package's own updater); UpdateMain does it before anything else.
void UPDATE_InstallFrontEnd();

// Process entry used by main(): dispatches applets by the first argument.
int UpdateMain(int argc, char** argv);
