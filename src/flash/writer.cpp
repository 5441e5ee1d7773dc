// Writing one image into one flash partition through the flash tools.
#include "flash/writer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "flash/board_profile.h"
#include "package/identity.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

constexpr int kAttempts = 10;

// Role of a device: text equality with the slot's effective device path.
bool IsSlot(const char* device, int slot) {
    const char* d = UPDATE_SlotDevice(slot);
    return d != nullptr && device != nullptr && std::strcmp(d, device) == 0;
}

void Console(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Runs the NOR copy command up to ten times.
int RunNor(plat::Argv& cmd) {
    LOG_PRINT("%s", cmd.Text().c_str());
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int status = cmd.Run();
        if (status == 0) {
            return 0;
        }
        LOG_PRINT("NOR flash write failed[%d] error [%d]", attempt, status);
        if (attempt == kAttempts - 1) {
            LOG_PRINT("NOR flash write final failed.");
            return -1;
        }
        plat::SleepSeconds(1);
    }
    return -1;
}

// Erases the whole partition; 0 or the erase's status.
int EraseNand(const char* busybox, const char* device) {
    plat::Argv cmd;
    cmd << busybox << "flash_eraseall" << device;
    LOG_PRINT("%s", cmd.Text().c_str());
    int status = cmd.Run();
    if (status != 0) {
        LOG_FILE("Erase flash failed, err=%d", status);
        LOG_PRINT("Erase flash failed.");
    }
    return status;
}

// Erases the partition and runs the NAND writer on it, up to ten attempts.
// A failed attempt, whether its erase or its write failed (a transient
// fault, an erase tool that was killed), may have left the partition erased
// or pages half written, so each attempt starts with a fresh erase; a failed
// write is followed by the one-second pause, a failed erase is not. After the
// tenth failure the result is the last erase's status when that erase
// failed, else -1. afterWrite runs once, after the successful attempt.
int RunNandWriter(plat::Argv& cmd, const char* busybox, const char* device, void (*afterWrite)()) {
    bool logged = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int erased = EraseNand(busybox, device);
        if (erased == 0 && !logged) {
            LOG_PRINT("%s", cmd.Text().c_str());
            logged = true;
        }
        if (erased == 0 && cmd.Run() == 0) {
            if (afterWrite != nullptr) {
                afterWrite();
            }
            return 0;
        }
        LOG_PRINT("NAND flash write failed[%d].", attempt);
        if (attempt == kAttempts - 1) {
            LOG_PRINT("NAND flash write final failed.");
            return erased != 0 ? erased : -1;
        }
        if (erased == 0) {
            plat::SleepSeconds(1);  // after a failed write; an erase is retried at once
        }
    }
    return -1;
}

void SetSyncMmap() {
    NVRAM_ITEM_S item;
    std::memset(&item, 0, sizeof item);
    std::snprintf(item.szName, sizeof item.szName, "%s", "sync_mmap");
    std::snprintf(item.szValue, sizeof item.szValue, "%s", "1");
    SetEnvToFlash(&item);
}

// How UPDATE_WriteFlash writes a device on NAND.
enum class NandWay { kEraseOnly, kEmptyFiles, kMboot, kUbiVolume, kProgram, kPlain };

NandWay ChooseNandWay(const char* device, const NandRoots& roots) {
    const bool isConfig = IsSlot(device, SLOT_CONFIG);
    const bool isUboot = IsSlot(device, SLOT_UBOOT);
    const bool isTv = IsSlot(device, SLOT_TVCONFIG);
    if (isConfig) {
        return roots.other ? NandWay::kEmptyFiles : NandWay::kEraseOnly;
    }
    const bool bootWrite = roots.other && (isUboot || isTv);
    if (bootWrite && isUboot) {
        return NandWay::kMboot;
    }
    if (bootWrite && isTv) {
        return NandWay::kUbiVolume;
    }
    if (roots.yaffs2 && (IsSlot(device, SLOT_PROGRAM) || IsSlot(device, SLOT_ACTIVEX))) {
        return NandWay::kProgram;
    }
    return NandWay::kPlain;
}

const char* WriterOf(NandWay way) {
    switch (way) {
        case NandWay::kMboot:
            return plat::Dev(path::kNandWriteMboot);
        case NandWay::kUbiVolume:
            return plat::Dev(path::kUbiUpdateVol);
        case NandWay::kProgram:
        case NandWay::kPlain:
            return plat::Dev(path::kNandWrite);
        default:
            return nullptr;
    }
}

}  // namespace

NandRoots UPDATE_ReadNandRoots() {
    NandRoots r{};
    const RootKinds k = UPDATE_GetRootKinds();
    r.yaffs2 = k.yaffs2 == 0;
    r.jffs2 = k.jffs2 == 0;
    r.squashfs = k.squashfs == 0;
    r.other = !r.yaffs2 && !r.jffs2 && !r.squashfs;
    return r;
}

namespace {
plat::Mutex RunRootsLock;
bool RunRootsRead = false;
NandRoots RunRoots{};
}  // namespace

NandRoots UPDATE_RunNandRoots() {
    plat::LockGuard g(RunRootsLock);
    if (!RunRootsRead) {
        RunRoots = UPDATE_ReadNandRoots();
        RunRootsRead = true;
    }
    return RunRoots;
}

void UPDATE_ForgetNandRoots() {
    plat::LockGuard g(RunRootsLock);
    RunRootsRead = false;
}

const char* UPDATE_NandWriter(const char* device, const NandRoots& roots) {
    return WriterOf(ChooseNandWay(device, roots));
}

int UPDATE_WriteFlash(const char* device, const char* sourceFile, std::uint32_t flashKind,
                      std::uint32_t fileOffset, std::uint32_t length, std::uint32_t flashOffset) {
    const bool isConfig = IsSlot(device, SLOT_CONFIG);
    const char* busybox = plat::Dev(path::kTmpBusybox);
    LOG_PRINT("Begin write flash, mtd:%s", device);

    if (flashKind == FLASH_KIND_NOR) {
        plat::Argv cmd;
        if (isConfig) {
            cmd << busybox << "flash_eraseall" << device;
        } else {
            cmd << busybox << "flashcp"
                << "-g" << fileOffset << "-l" << length << "-o" << flashOffset << sourceFile
                << plat::Dev(path::kMtd0);
        }
        if (RunNor(cmd) != 0) {
            return -1;
        }
        LOG_PRINT("Write flash over.");
        return 0;
    }

    const NandRoots roots = UPDATE_RunNandRoots();
    const NandWay way = ChooseNandWay(device, roots);
    if (way == NandWay::kEmptyFiles) {
        // These boards keep their configuration as files: empty them.
        plat::ShellLine().Text("rm -rf ").Path(path::kRuntimeDir).Text("/*").Run();
        LOG_PRINT("rm -rf /var/runtime/*.");
        return 0;
    }
    if (way == NandWay::kEraseOnly) {
        int erased = EraseNand(busybox, device);
        if (erased != 0) {
            return erased;
        }
    } else {
        plat::Argv cmd;
        cmd << WriterOf(way);
        if (way == NandWay::kMboot) {
            cmd << "-g" << fileOffset << "-l" << length << "-m" << sourceFile;
            Console("MTD_BOOTLOAD");
        } else if (way == NandWay::kUbiVolume) {
            cmd << plat::Dev(path::kUbiVolume) << "--skip" << fileOffset << "-s" << length
                << sourceFile;
            Console("MTD_BOOTLOAD");
        } else {
            cmd << (way == NandWay::kProgram ? "-o" : "-p") << device << "-g" << fileOffset << "-l"
                << length << "-m" << sourceFile;
            if (way == NandWay::kProgram) {
                Console("MTD_PROGRAM");
            }
        }
        const bool tvSync = roots.other && IsSlot(device, SLOT_TVCONFIG);
        int r = RunNandWriter(cmd, busybox, device, tvSync ? SetSyncMmap : nullptr);
        if (r != 0) {
            return r;
        }
    }
    LOG_PRINT("Write flash over.");
    return 0;
}

int UPDATE_WriteImageFile(const char* device, const char* sourceFile, std::uint32_t flashKind,
                          std::uint32_t fileOffset, std::uint32_t length,
                          std::uint32_t flashOffset) {
    const bool isConfig = IsSlot(device, SLOT_CONFIG);
    const char* busybox = plat::Dev(path::kSystemBusybox);
    LOG_PRINT("Begin write flash, mtd:%s", device);

    if (flashKind == FLASH_KIND_NOR) {
        plat::Argv cmd;
        if (isConfig) {
            cmd << busybox << "flash_eraseall" << device;
        } else {
            cmd << busybox << "flashcp"
                << "-g" << fileOffset << "-l" << length << "-o" << flashOffset << sourceFile
                << device;
        }
        if (RunNor(cmd) != 0) {
            return -1;
        }
        LOG_PRINT("Write flash over.");
        return 0;
    }

    if (isConfig) {
        int erased = EraseNand(busybox, device);
        if (erased != 0) {
            return erased;
        }
    } else {
        const bool fileSystem = IsSlot(device, SLOT_PROGRAM) || IsSlot(device, SLOT_ACTIVEX);
        plat::Argv cmd;
        cmd << plat::Dev(path::kNandWrite) << (fileSystem ? "-o" : "-p") << device << "-g"
            << fileOffset << "-l" << length << "-m" << sourceFile;
        int r = RunNandWriter(cmd, busybox, device, nullptr);
        if (r != 0) {
            return r;
        }
    }
    LOG_PRINT("Write flash over.");
    return 0;
}

int SetEnvToFlash(NVRAM_ITEM_S* item) {
    const char* dev = plat::Dev(path::kNvramDev);
    int fd = plat::Open(dev, plat::kRead | plat::kWrite);
    if (fd < 0) {
        std::printf("open %s failed in %s at line %d\n", dev, "SetEnvToFlash", __LINE__);
        std::fflush(stdout);
        return -1;
    }
    if (plat::Ioctl(fd, plat::kNvramSet, item) < 0) {
        std::printf("Failed to set nvram value(%s) of %s, errno(%s)\n", item->szValue, item->szName,
                    plat::ErrorText());
        std::fflush(stdout);
        plat::Close(fd);
        return -1;
    }
    plat::Close(fd);
    return 0;
}
