// A clock for the test programs whose code under test pauses: installed in
// place of the system's (plat::SetClock) for the whole test process, a
// pause takes a millisecond of real time and the clock moves on by the whole
// pause. plat::MonotonicMillis() reads that clock: the code, and a test
// timing it, see the time waited for pass.
#pragma once

#include <vector>

namespace testkit {

// Registers the clock as a GoogleTest environment: installed before the
// first test, the system's again after the last.
void InstallFakeClock();
// The pauses asked for since the last ForgetPauses(), in milliseconds, in
// order.
std::vector<unsigned> Pauses();
void ForgetPauses();

}  // namespace testkit
