// Writing one image into one flash partition through the flash tools.
#include "flash/writer.h"

#include <cstdio>
#include <cstring>

#include "flash/board_profile.h"
#include "package/identity.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

constexpr int kAttempts = 10;
constexpr std::size_t kCmdSize = 512;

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
int RunNor(const char* cmd) {
    LOG_PRINT("%s", cmd);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        int status = FUNC_ExecCmd(cmd);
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

// Erases the whole partition once; 0 or the erase's status.
int EraseNand(const char* busybox, const char* device) {
    char cmd[kCmdSize];
    std::snprintf(cmd, sizeof cmd, "%s flash_eraseall %s", busybox, device);
    LOG_PRINT("%s", cmd);
    int status = FUNC_ExecCmd(cmd);
    if (status != 0) {
        LOG_FILE("Erase flash failed, err=%d", status);
        LOG_PRINT("Erase flash failed.");
    }
    return status;
}

// Runs the NAND writer up to ten times on the erased partition. afterWrite
// runs once, after the successful attempt.
int RunNandWriter(const char* cmd, void (*afterWrite)()) {
    LOG_PRINT("%s", cmd);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (FUNC_ExecCmd(cmd) == 0) {
            if (afterWrite != nullptr) {
                afterWrite();
            }
            return 0;
        }
        LOG_PRINT("NAND flash write failed[%d].", attempt);
        if (attempt == kAttempts - 1) {
            LOG_PRINT("NAND flash write final failed.");
            return -1;
        }
        plat::SleepSeconds(1);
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

}  // namespace

int UPDATE_WriteFlash(const char* device, const char* sourceFile, std::uint32_t flashKind,
                      std::uint32_t fileOffset, std::uint32_t length, std::uint32_t flashOffset) {
    const bool yaffs2 = UPDATE_IsYaffs2Root() == 0;
    const bool jffs2 = UPDATE_IsJffs2Root() == 0;
    const bool squashfs = UPDATE_IsSquashfsRoot() == 0;
    const bool otherRoot = !yaffs2 && !jffs2 && !squashfs;

    const bool isConfig = IsSlot(device, SLOT_CONFIG);
    const bool isUboot = IsSlot(device, SLOT_UBOOT);
    const bool isTv = IsSlot(device, SLOT_TVCONFIG);
    const bool programWrite =
        yaffs2 && (IsSlot(device, SLOT_PROGRAM) || IsSlot(device, SLOT_ACTIVEX));
    const bool bootWrite = otherRoot && (isUboot || isTv);

    const char* busybox = plat::Dev(path::kTmpBusybox);
    LOG_PRINT("Begin write flash, mtd:%s", device);

    char cmd[kCmdSize];
    if (flashKind == FLASH_KIND_NOR) {
        if (isConfig) {
            std::snprintf(cmd, sizeof cmd, "%s flash_eraseall %s", busybox, device);
        } else {
            std::snprintf(
                cmd, sizeof cmd, "%s flashcp -g %lu -l %lu -o %lu %s %s", busybox,
                static_cast<unsigned long>(fileOffset), static_cast<unsigned long>(length),
                static_cast<unsigned long>(flashOffset), sourceFile, plat::Dev(path::kMtd0));
        }
        if (RunNor(cmd) != 0) {
            return -1;
        }
        LOG_PRINT("Write flash over.");
        return 0;
    }

    if (isConfig && otherRoot) {
        // These boards keep their configuration as files: empty them.
        FUNC_System(("rm -rf " + plat::QDev(path::kRuntimeDir) + "/*").c_str());
        LOG_PRINT("rm -rf /var/runtime/*.");
        return 0;
    }
    int erased = EraseNand(busybox, device);
    if (erased != 0) {
        return erased;
    }
    if (!isConfig) {
        const auto off = static_cast<unsigned long>(fileOffset);
        const auto len = static_cast<unsigned long>(length);
        if (bootWrite && isUboot) {
            std::snprintf(cmd, sizeof cmd, "%s -g %lu -l %lu -m %s",
                          plat::Dev(path::kNandWriteMboot), off, len, sourceFile);
            Console("MTD_BOOTLOAD");
        } else if (bootWrite && isTv) {
            std::snprintf(cmd, sizeof cmd, "%s %s --skip %lu -s %lu %s",
                          plat::Dev(path::kUbiUpdateVol), plat::Dev(path::kUbiVolume), off, len,
                          sourceFile);
            Console("MTD_BOOTLOAD");
        } else if (programWrite) {
            std::snprintf(cmd, sizeof cmd, "%s -o %s -g %lu -l %lu -m %s",
                          plat::Dev(path::kNandWrite), device, off, len, sourceFile);
            Console("MTD_PROGRAM");
        } else {
            std::snprintf(cmd, sizeof cmd, "%s -p %s -g %lu -l %lu -m %s",
                          plat::Dev(path::kNandWrite), device, off, len, sourceFile);
        }
        if (RunNandWriter(cmd, otherRoot && isTv ? SetSyncMmap : nullptr) != 0) {
            return -1;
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

    char cmd[kCmdSize];
    if (flashKind == FLASH_KIND_NOR) {
        if (isConfig) {
            std::snprintf(cmd, sizeof cmd, "%s flash_eraseall %s", busybox, device);
        } else {
            std::snprintf(cmd, sizeof cmd, "%s flashcp -g %lu -l %lu -o %lu %s %s", busybox,
                          static_cast<unsigned long>(fileOffset),
                          static_cast<unsigned long>(length),
                          static_cast<unsigned long>(flashOffset), sourceFile, device);
        }
        if (RunNor(cmd) != 0) {
            return -1;
        }
        LOG_PRINT("Write flash over.");
        return 0;
    }

    int erased = EraseNand(busybox, device);
    if (erased != 0) {
        return erased;
    }
    if (!isConfig) {
        const bool fileSystem = IsSlot(device, SLOT_PROGRAM) || IsSlot(device, SLOT_ACTIVEX);
        std::snprintf(cmd, sizeof cmd, "%s %s %s -g %lu -l %lu -m %s", plat::Dev(path::kNandWrite),
                      fileSystem ? "-o" : "-p", device, static_cast<unsigned long>(fileOffset),
                      static_cast<unsigned long>(length), sourceFile);
        if (RunNandWriter(cmd, nullptr) != 0) {
            return -1;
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
