// Runs one flash write of the updater on a simulated recorder (started with
// UPDATE_DEVICE_ROOT and the simulated flash preloaded).
//
//   flash_writer_driver BOARD write DEV SOURCE KIND FILEOFF LEN FLASHOFF
//   flash_writer_driver BOARD image DEV SOURCE KIND FILEOFF LEN FLASHOFF
//   flash_writer_driver BOARD nvram NAME VALUE
//
// BOARD is the board profile key; DEV and SOURCE are recorder paths, passed
// on as effective paths the way the updater's callers pass them. "write" is
// a package job's write of the image whose device is DEV, "image" a write of
// single-image mode. Prints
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

// The image role whose device is `device` on the selected board, or -1.
int SlotOf(const char* device) {
    for (int slot = 0; slot < kSlotCount; ++slot) {
        const char* d = UPDATE_SlotDevice(slot);
        if (IMG_OfSlot(slot) != nullptr && d != nullptr && std::strcmp(d, device) == 0) {
            return slot;
        }
    }
    return -1;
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
        // The writer is the one a plan chooses for the image role of DEV.
        const bool image = std::strcmp(op, "image") == 0;
        const std::uint32_t kind = Num(argv[5]);
        const int slot = SlotOf(plat::Dev(argv[3]));
        FlashWrite write{};
        write.Writer = image ? UPDATE_ChooseImageWriter(kind, slot)
                             : UPDATE_ChooseWriter(kind, slot, UPDATE_RunNandRoots());
        write.Device = plat::Dev(argv[3]);
        write.Chip = image ? write.Device : plat::Dev(path::kMtd0);
        write.Applets = plat::Dev(image ? path::kSystemBusybox : path::kTmpBusybox);
        write.Source = plat::Dev(argv[4]);
        write.FileOffset = Num(argv[6]);
        write.Length = Num(argv[7]);
        write.FlashOffset = Num(argv[8]);
        result = UPDATE_RunFlashWrite(write);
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
