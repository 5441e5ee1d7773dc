// The standard command-line option scanner, restartable within one process.
#pragma once

namespace plat {

// Starts a new scan of argv (the scanner keeps state between calls, and the
// applets may run after other parsing in the same process).
void OptReset();
// The next option character as the standard scanner returns it: the option,
// '?' for an unknown one, ':' for a missing value (with a leading ':' in
// optstring), -1 at the end. *value receives the option's value or nullptr.
// The scanner may reorder argv so that operands follow the options.
int OptNext(int argc, char** argv, const char* optstring, const char** value);
// Index of the first operand once OptNext has returned -1.
int OptIndex();
// The option character behind the last '?' or ':'.
int OptFailed();

}  // namespace plat
