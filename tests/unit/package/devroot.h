// One device root for the whole package test process (the root is read once
// per process): fixed recorder paths map into a fresh temporary directory,
// and the run log is open there.
#pragma once

#include <string>
#include <vector>

#include "support/capture.h"
#include "support/testkit.h"

namespace pkgtest {

// Writes (creating directories) or removes a file of the simulated recorder.
void WriteDev(const std::string& recorderPath, const std::string& content);
void RemoveDev(const std::string& recorderPath);

// Host files.
using testkit::ReadFile;
using testkit::WriteFile;
// A fresh scratch directory for one test (removed at the end of the process).
std::string Scratch();

// Host programs (support/testkit.h).
using Result = testkit::ProgramResult;
using testkit::RunProgram;

// The console and the log records between two points (support/capture.h).
using testkit::Capture;

}  // namespace pkgtest
