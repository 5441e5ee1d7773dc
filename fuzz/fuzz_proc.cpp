// The recorder's small system files on arbitrary contents: /proc/mtd, the
// /proc texts of the device identity, the kernel command line, the simulated
// init's pid file and a line of pidof's output. The same input is every file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flash/board_profile.h"
#include "front/update.h"
#include "fuzz_root.h"
#include "package/identity.h"
#include "platform/command.h"
#include "platform/paths.h"

namespace {

// Lines as a reader with a 512-byte line buffer sees them: a line longer
// than 511 characters arrives in pieces.
int MtdPieces(const std::string& text) {
    int count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        if (stop - i > 511) {
            stop = i + 511;
        }
        if (stop - i >= 3 && text.compare(i, 3, "mtd") == 0) {
            ++count;
        }
        i = stop;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzroot::Make("fuzz-proc", {"/proc", "/var/run"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) {
        return 0;
    }
    for (const char* file :
         {path::kProcMtd, path::kProcBoardType, path::kProcCmdline, path::kInitPid}) {
        if (!fuzzroot::Put(file, data, size)) {
            return 0;
        }
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string first = text.substr(0, text.find_first_of(std::string("\n\0", 2)));

    // Only the lines that begin with "mtd" count, piece by piece.
    if (UPDATE_CountMtd() != MtdPieces(text)) {
        std::abort();
    }

    // The board type is the first line without its last character, cut to
    // 127 characters, or "Unknown".
    char board[kVersionSize];
    std::memset(board, 'x', sizeof board);
    int r = UPDATE_GetBoardType(board);
    std::size_t len = strnlen(board, sizeof board);
    if (len == sizeof board) {
        std::abort();
    }
    if (r == 0 && std::memcmp(board, text.data(), len) != 0) {
        std::abort();
    }
    if (r != 0 && (std::strcmp(board, "Unknown") != 0 || !first.empty())) {
        std::abort();
    }

    // A root kind is found only when its word is on the first line.
    if (UPDATE_IsYaffs2Root() == 0 && first.find("yaffs2") == std::string::npos) {
        std::abort();
    }

    // The pid to signal is 0 or the number above 1 the file begins with.
    int pid = FUNC_RebootPid();
    if (pid < 0 || pid == 1) {
        std::abort();
    }
    if (pid > 1) {
        const char* p = text.c_str();
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
            ++p;
        }
        if (*p == '+') {
            ++p;
        }
        while (*p == '0') {
            ++p;
        }
        if (std::strncmp(p, std::to_string(pid).c_str(), std::to_string(pid).size()) != 0) {
            std::abort();
        }
    }

    // pidof's line: one pid more than it has blanks, none for an empty line.
    int pids = FUNC_CountPidLine(text.c_str());
    if (pids < 0 || static_cast<std::size_t>(pids) > std::strlen(text.c_str()) + 1) {
        std::abort();
    }
    return 0;
}
