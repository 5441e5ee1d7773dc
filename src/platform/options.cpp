#include "platform/options.h"

#include <unistd.h>

namespace plat {

void OptReset() {
    // 0 makes the scanner re-initialise completely, including its state for
    // reordering operands.
    optind = 0;
    opterr = 0;
}

int OptNext(int argc, char** argv, const char* optstring, const char** value) {
    int c = ::getopt(argc, argv, optstring);
    *value = optarg;
    return c;
}

int OptIndex() {
    return optind;
}

int OptFailed() {
    return optopt;
}

}  // namespace plat
