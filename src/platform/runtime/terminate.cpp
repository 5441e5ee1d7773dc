// The C++ runtime's handler for std::terminate (an exception nobody catches,
// a failed allocation in a standard container), defined by the updater
// itself. The runtime's default one prints the exception's demangled type
// name and pulls the whole demangler into the executable; this one writes a
// fixed line and aborts. The updater is built without exceptions, so the
// type name would only ever be a standard library one.
//
// Linked into the updater's executables as an object of their own (not
// through the platform library), so that it is defined before the runtime's
// archive is searched.
#include <unistd.h>

#include <cstdlib>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
    static const char kLine[] = "update: terminate called\n";
    ssize_t unused = ::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    (void)unused;
    std::abort();
}

}  // namespace __gnu_cxx
