// Built-in flash_eraseall: erases a whole MTD device block by block, skipping
// the blocks a NAND device reports as bad.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "flash/applet_util.h"
#include "flash/applets.h"
#include "platform/sys.h"

namespace {

void Progress(std::uint32_t eraseSize, std::uint32_t offset, std::uint32_t total) {
    auto percent = static_cast<unsigned>((static_cast<std::uint64_t>(offset) * 100u) / total);
    std::printf("\rErasing %u Kibyte @ %x - %2u%% complete.", eraseSize / 1024u, offset, percent);
    std::fflush(nullptr);
}

}  // namespace

int flash_eraseall_main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "Usage: %s MTD_DEVICE\n", argv[0]);
        std::fflush(nullptr);
        std::exit(1);
    }
    const char* device = argv[1];
    int fd = applet::OpenOrDie(device, plat::kRead | plat::kWrite);
    if (plat::IsCharDevice(fd) != 1) {
        applet::Fail("%s: not a char device\n", device);
    }
    plat::MtdInfo info;
    applet::IoctlOrDie(fd, plat::kMemGetInfo, &info);
    // Sizes of 0 would never end the loop or divide by zero; no MTD flash
    // reports them.
    if (info.erasesize == 0 || info.size == 0) {
        applet::Fail("%s is not a MTD flash device\n", device);
    }

    applet::EraseRegion region{0, info.erasesize};
    const bool nand = info.type == plat::kMtdNandFlash;
    bool checkBadBlocks = true;
    // 64-bit, so a device that ends at 4 GiB does not wrap the offset.
    std::uint64_t start = 0;
    for (; start < info.size; start += info.erasesize) {
        const auto offset = static_cast<std::uint32_t>(start);
        if (checkBadBlocks) {
            int r = plat::MtdGetBadBlock(fd, static_cast<long long>(start));
            if (r > 0) {
                std::printf("update: \nSkipping bad block at 0x%08x\n", offset);
                std::fflush(stdout);
                continue;
            }
            if (r < 0) {
                if (plat::LastError() != plat::kErrNotSupported) {
                    applet::Fail("MEMGETBADBLOCK error (error %s)\n", plat::ErrorText());
                }
                checkBadBlocks = false;
                if (nand) {
                    applet::Fail("bad block check not available\n");
                }
            }
        }
        Progress(info.erasesize, offset, info.size);
        region.start = offset;
        applet::IoctlOrDie(fd, plat::kMemErase, &region);
    }
    Progress(info.erasesize, static_cast<std::uint32_t>(start), info.size);
    std::printf("\n");
    std::fflush(nullptr);
    plat::Close(fd);
    return 0;
}
