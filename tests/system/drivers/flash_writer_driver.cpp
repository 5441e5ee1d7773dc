// Runs one flash write of the updater on a simulated recorder (started with
// UPDATE_DEVICE_ROOT and the simulated flash preloaded).
//
//   flash_writer_driver BOARD write DEV SOURCE KIND FILEOFF LEN FLASHOFF
//   flash_writer_driver BOARD image DEV SOURCE KIND FILEOFF LEN FLASHOFF
//   flash_writer_driver BOARD nvram NAME VALUE
//
// BOARD is the board profile key; DEV and SOURCE are recorder paths, passed
// on as effective paths the way the updater's callers pass them. Prints
// "result=N" and exits 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/board_profile.h"
#include "flash/writer.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

std::uint32_t Num(const char* s) {
    return static_cast<std::uint32_t>(std::strtoul(s, nullptr, 0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: flash_writer_driver BOARD write|image|nvram ARGS...\n");
        return 2;
    }
    plat::InitDeviceRoot();
    if (UPDATE_SelectBoardKey(Num(argv[1]), &CurrentBoard) != 0) {
        return 2;
    }
    plat::LogOpen(plat::Dev(path::kUpdateLog));
    int result;
    const char* op = argv[2];
    if ((std::strcmp(op, "write") == 0 || std::strcmp(op, "image") == 0) && argc == 9) {
        auto fn = std::strcmp(op, "write") == 0 ? UPDATE_WriteFlash : UPDATE_WriteImageFile;
        result = fn(plat::Dev(argv[3]), plat::Dev(argv[4]), Num(argv[5]), Num(argv[6]),
                    Num(argv[7]), Num(argv[8]));
    } else if (std::strcmp(op, "nvram") == 0 && argc == 5) {
        NVRAM_ITEM_S item;
        std::memset(&item, 0, sizeof item);
        std::snprintf(item.szName, sizeof item.szName, "%s", argv[3]);
        std::snprintf(item.szValue, sizeof item.szValue, "%s", argv[4]);
        result = SetEnvToFlash(&item);
    } else {
        std::fprintf(stderr, "flash_writer_driver: bad arguments\n");
        return 2;
    }
    std::printf("result=%d\n", result);
    std::fflush(stdout);
    plat::LogClose();
    return 0;
}
