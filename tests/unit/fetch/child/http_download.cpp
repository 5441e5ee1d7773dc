// The download half of the HTTP stall tests: runs UPDATE_DownloadBin on the
// recorder of the test process that started it (with a fast clock) and
// writes its result into a file.
//
//   fetch_http_child URL RESULT_FILE
#include <cstdio>
#include <string>

#include "fetch/fetch.h"
#include "fetch/status.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/testkit.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: fetch_http_child URL RESULT_FILE\n");
        return 2;
    }
    if (!testkit::AdoptParentRoot()) {
        std::fprintf(stderr, "no test recorder to take over, or its log cannot be opened\n");
        return 1;
    }
    UPDATE_ResetRunState();
    int r = UPDATE_DownloadBin(argv[1]);
    testkit::WriteFile(argv[2], std::to_string(r));
    return 0;
}
