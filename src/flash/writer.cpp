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
// Maps a partition slot to a writer, and a writer to the command that carries it out.
// UPDATE_ChooseWriter serves package jobs and looks at the root file systems;
// UPDATE_ChooseImageWriter serves bare images and goes by flash kind and slot alone.
// UPDATE_RunFlashWrite then runs the chosen writer. A caller has to check the writer's tool
// beforehand, because on NAND the partition is erased before the tool first runs. The root kinds
// are read once and shared under a lock, so repeated choices agree until they are forgotten.
constexpr const char* kLogUnit = kUnitUpdate;

constexpr int kAttempts = 10;

// The flush puts the line out before the flash tool starts. With stdout going to a pipe it would
// otherwise sit in the buffer and could appear after the tool's own output.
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
        // Tested before the pause, so the last failure returns at once: ten failed attempts are
        // logged as [0] to [9] with nine pauses between them.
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
    // The write command is the same for each attempt, so it is logged once, after the first erase
    // that succeeds. If no erase succeeds it does not appear in the log, since it was not run.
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

// Handed to RunNandWriter as afterWrite for the UBI writer, so the item is set only once the
// volume has been written. A failed set is printed by SetEnvToFlash and does not turn the finished
// write into a failure.
void SetSyncMmap() {
    NVRAM_ITEM_S item;
    // Clears the whole struct, since all of it is handed to the driver and the two strings fill
    // only part of it.
    std::memset(&item, 0, sizeof item);
    std::snprintf(item.szName, sizeof item.szName, "%s", "sync_mmap");
    std::snprintf(item.szValue, sizeof item.szValue, "%s", "1");
    SetEnvToFlash(&item);
}

}  // namespace

// A RootKinds field of 0 means a match, hence the comparisons with 0. `other` is true only when
// none of the three matched: squashfs 0 with the other two nonzero gives squashfs true and other
// false.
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
// Guards both RunRootsRead and RunRoots; RunRoots holds a usable value only while the flag is
// true.
plat::Mutex RunRootsLock;
bool RunRootsRead = false;
NandRoots RunRoots{};
}  // namespace

// The first call reads while holding the lock, so a concurrent caller waits and gets the same
// answer. The result is a copy, which a later UPDATE_ForgetNandRoots does not change.
NandRoots UPDATE_RunNandRoots() {
    plat::LockGuard g(RunRootsLock);
    if (!RunRootsRead) {
        RunRoots = UPDATE_ReadNandRoots();
        RunRootsRead = true;
    }
    return RunRoots;
}

// Clearing the flag is enough: the next UPDATE_RunNandRoots overwrites the old value. Calling this
// between planning and writing could make a later choice of writer differ from the planned one.
void UPDATE_ForgetNandRoots() {
    plat::LockGuard g(RunRootsLock);
    RunRootsRead = false;
}

// On NOR the roots play no part. On NAND `other` decides for the configuration, U-Boot and
// TVCONFIG slots, and yaffs2 for PROGRAM and ACTIVEX. With only squashfs set, SLOT_CONFIG gets
// kNandErase and SLOT_PROGRAM gets kNandPlain.
FlashWriter UPDATE_ChooseWriter(std::uint32_t flashKind, int slot, const NandRoots& roots) {
    if (flashKind == FLASH_KIND_NOR) {
        return slot == SLOT_CONFIG ? FlashWriter::kNorErase : FlashWriter::kNorCopy;
    }
    switch (slot) {
        case SLOT_CONFIG:
            return roots.other ? FlashWriter::kNandEmptyFiles : FlashWriter::kNandErase;
        case SLOT_UBOOT:
            return roots.other ? FlashWriter::kNandMboot : FlashWriter::kNandPlain;
        case SLOT_TVCONFIG:
            return roots.other ? FlashWriter::kNandUbiVolume : FlashWriter::kNandPlain;
        case SLOT_PROGRAM:
        case SLOT_ACTIVEX:
            return roots.yaffs2 ? FlashWriter::kNandProgram : FlashWriter::kNandPlain;
        default:
            return FlashWriter::kNandPlain;
    }
}

// PROGRAM and ACTIVEX get kNandFileSystem whatever the roots are. It runs the same `nandwrite -o`
// command as kNandProgram, but without the MTD_PROGRAM console line.
FlashWriter UPDATE_ChooseImageWriter(std::uint32_t flashKind, int slot) {
    if (flashKind == FLASH_KIND_NOR) {
        return slot == SLOT_CONFIG ? FlashWriter::kNorErase : FlashWriter::kNorCopy;
    }
    switch (slot) {
        case SLOT_CONFIG:
            return FlashWriter::kNandErase;
        case SLOT_PROGRAM:
        case SLOT_ACTIVEX:
            return FlashWriter::kNandFileSystem;
        default:
            return FlashWriter::kNandPlain;
    }
}

// nullptr is no error: it marks writers that run through the busybox applets or the shell, and
// callers then have no separate tool to check.
const char* UPDATE_WriterTool(FlashWriter writer) {
    switch (writer) {
        case FlashWriter::kNandMboot:
            return plat::Dev(path::kNandWriteMboot);
        case FlashWriter::kNandUbiVolume:
            return plat::Dev(path::kUbiUpdateVol);
        case FlashWriter::kNandProgram:
        case FlashWriter::kNandFileSystem:
        case FlashWriter::kNandPlain:
            return plat::Dev(path::kNandWrite);
        default:
            return nullptr;
    }
}

// Works because the writers with a tool of their own are all NAND writers. The UBI one is left out
// since UBI deals with bad blocks itself, beneath the volume.
bool UPDATE_WriterSkipsBadBlocks(FlashWriter writer) {
    return UPDATE_WriterTool(writer) != nullptr && writer != FlashWriter::kNandUbiVolume;
}

// Display text only. The real command lines are put together in UPDATE_RunFlashWrite, so a change
// of tool or option there has to be repeated here.
const char* UPDATE_WriterName(FlashWriter writer) {
    switch (writer) {
        case FlashWriter::kNorCopy:
            return "flashcp";
        case FlashWriter::kNorErase:
        case FlashWriter::kNandErase:
            return "flash_eraseall";
        case FlashWriter::kNandEmptyFiles:
            return "rm -rf /var/runtime/*";
        case FlashWriter::kNandMboot:
            return "nandwrite_mboot";
        case FlashWriter::kNandUbiVolume:
            return "ubiupdatevol";
        case FlashWriter::kNandProgram:
        case FlashWriter::kNandFileSystem:
            return "nandwrite -o";
        case FlashWriter::kNandPlain:
            return "nandwrite -p";
        default:
            return "-";
    }
}

// Returns 0 on success. A NOR failure gives -1; a NAND failure gives the status of the erase that
// failed, or -1 when the write did.
int UPDATE_RunFlashWrite(const FlashWrite& w) {
    if (w.Writer == FlashWriter::kNone) {
        return 0;
    }
    LOG_PRINT("Begin write flash, mtd:%s", w.Device);
    switch (w.Writer) {
        case FlashWriter::kNorCopy:
        case FlashWriter::kNorErase: {
            plat::Argv cmd;
            if (w.Writer == FlashWriter::kNorErase) {
                cmd << w.Applets << "flash_eraseall" << w.Device;
            } else {
                // Copies a range of the source to a position on the whole chip, not to w.Device.
                // With FileOffset 4096 and Length 1000, bytes 4096 to 5095 of the source go to
                // FlashOffset on w.Chip.
                cmd << w.Applets << "flashcp"
                    << "-g" << w.FileOffset << "-l" << w.Length << "-o" << w.FlashOffset << w.Source
                    << w.Chip;
            }
            if (RunNor(cmd) != 0) {
                return -1;
            }
            break;
        }
        // Needs a shell line instead of an Argv because the shell has to expand the `*`.
        case FlashWriter::kNandEmptyFiles:
            // These boards keep their configuration as files: empty them.
            plat::ShellLine().Text("rm -rf ").Path(path::kRuntimeDir).Text("/*").Run();
            LOG_PRINT("rm -rf /var/runtime/*.");
            return 0;
        case FlashWriter::kNandErase:
            // Runs once, unlike the NOR erase above, which shares the retry loop of RunNor.
            if (int erased = EraseNand(w.Applets, w.Device); erased != 0) {
                return erased;
            }
            break;
        default: {
            plat::Argv cmd;
            // Not nullptr here, because the writers without a tool were handled above. A new
            // writer without its own case also needs an entry in UPDATE_WriterTool.
            cmd << UPDATE_WriterTool(w.Writer);
            if (w.Writer == FlashWriter::kNandMboot) {
                // The command names no partition; w.Device is used for the erase that
                // RunNandWriter does before each attempt.
                cmd << "-g" << w.FileOffset << "-l" << w.Length << "-m" << w.Source;
                Console("MTD_BOOTLOAD");
            } else if (w.Writer == FlashWriter::kNandUbiVolume) {
                cmd << plat::Dev(path::kUbiVolume) << "--skip" << w.FileOffset << "-s" << w.Length
                    << w.Source;
                Console("MTD_BOOTLOAD");
            } else {
                // nandwrite's -p pads the input to the page size, while -o expects an image that
                // carries the out-of-band bytes of its pages, so the two can not be swapped.
                const bool plain = w.Writer == FlashWriter::kNandPlain;
                cmd << (plain ? "-p" : "-o") << w.Device << "-g" << w.FileOffset << "-l" << w.Length
                    << "-m" << w.Source;
                if (w.Writer == FlashWriter::kNandProgram) {
                    Console("MTD_PROGRAM");
                }
            }
            const bool ubi = w.Writer == FlashWriter::kNandUbiVolume;
            if (int r = RunNandWriter(cmd, w.Applets, w.Device, ubi ? SetSyncMmap : nullptr);
                r != 0) {
                return r;
            }
            break;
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
        // The error text is taken before the close, which could replace errno.
        std::printf("Failed to set nvram value(%s) of %s, errno(%s)\n", item->szValue, item->szName,
                    plat::ErrorText());
        std::fflush(stdout);
        plat::Close(fd);
        return -1;
    }
    plat::Close(fd);
    return 0;
}
