// The member table reader and the package CRC on arbitrary package files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "fuzz_root.h"
#include "package/crc_paths.h"
#include "package/package.h"
#include "platform/sys.h"

namespace {
std::string g_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzroot::Make("fuzz-reader", {"/tmp"});
    g_file = fuzzroot::Root() + "/tmp/Program.bin";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(g_file.c_str(), "wb");
    if (f == nullptr) {
        return 0;
    }
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    MemberTable t = UPDATE_GetFileStruct(g_file.c_str());
    if (t.Members != nullptr) {
        // Every entry inside the count is readable, nothing beyond it.
        for (std::uint32_t i = 0; i <= t.Count; ++i) {
            const PackageMember* m = UPDATE_GetMember(&t, i);
            if ((m == nullptr) != (i == t.Count)) {
                std::abort();
            }
            if (m != nullptr && std::strlen(m->FileName) >= sizeof m->FileName) {
                std::abort();
            }
        }
        // A table never claims more than the file can hold beyond the front slots.
        if (t.Count > kTableSlots && std::uint64_t{t.Count} * kMemberSize > size) {
            std::abort();
        }
        UPDATE_FreeFileStruct(&t);
    }

    int fd = plat::Open(g_file.c_str(), plat::kRead);
    if (fd >= 0) {
        std::uint32_t crc = 0;
        if (UPDATE_CountFileCrc(fd, &crc) == 0) {
            std::uint32_t want = size > kDataOffset ? crc::Bytewise(data + kDataOffset,
                                                                    size - kDataOffset, 0xFFFFFFFFu)
                                                    : 0xFFFFFFFFu;
            if (crc != want) {
                std::abort();
            }
        }
        plat::Close(fd);
    }
    return 0;
}
