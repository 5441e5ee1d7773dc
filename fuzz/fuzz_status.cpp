// The download status file as other programs may leave it: the reader, the
// rate blending, and the round trip of a parsed record through the writer.
#include <cstdint>
#include <cstdlib>

#include "fetch/status.h"
#include "fuzz_root.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzroot::Make("fuzz-status", {"/tmp"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!fuzzroot::Put(path::kDownloadStat, data, size)) {
        return 0;
    }
    std::uint32_t rate = 7;
    std::uint32_t state = 7;
    UPDATE_ReadDownloadStat(&rate, &state);

    // What the reader parsed, written back by the writer, reads the same.
    DownloadStat.Stat = state;
    DownloadStat.DownladRate = rate;
    if (UPDATE_WriteDownloadStat() != 0) {
        std::abort();
    }
    std::uint32_t rate2 = 0;
    std::uint32_t state2 = 0;
    UPDATE_ReadDownloadStat(&rate2, &state2);
    if (rate2 != rate || state2 != state) {
        std::abort();
    }

    // Blending: a running download averages its rate in; anything else fails
    // the run with 101 and removes the status file.
    std::uint32_t progress = 60;
    UPDATE_MergeDownloadRate(&progress);
    std::uint32_t expected =
        state == 0 || state == 1 ? static_cast<std::uint32_t>((60ull + rate) / 2) : 101u;
    if (progress != expected) {
        std::abort();
    }
    return 0;
}
