// Writing one image through the flash tools.
#pragma once

#include <cstdint>

// The root file system kinds named on the kernel command line, which choose
// the NAND writer.
struct NandRoots {
    bool yaffs2, jffs2, squashfs, other;
};
NandRoots UPDATE_ReadNandRoots();
// The root kinds of this run: read at the first call after
// UPDATE_ForgetNandRoots, the same answer after that. The kernel command
// line does not change while the recorder runs, so a run reads it once.
NandRoots UPDATE_RunNandRoots();
// Makes the next UPDATE_RunNandRoots read the command line again (a new run).
void UPDATE_ForgetNandRoots();

// How an image is put into its partition. Chosen once, when the job is
// planned (by the image's role, never by comparing device names), and
// carried out by UPDATE_RunFlashWrite.
enum class FlashWriter : std::uint8_t {
    kNone,            // nothing goes to flash
    kNorCopy,         // flashcp of the range into the chip device
    kNorErase,        // flash_eraseall of the partition
    kNandErase,       // flash_eraseall of the partition, nothing written
    kNandEmptyFiles,  // a configuration kept as files: the files are removed
    kNandMboot,       // the boot loader writer
    kNandUbiVolume,   // a UBI volume update, then sync_mmap set in NVRAM
    kNandProgram,     // nandwrite -o, announced on the console
    kNandFileSystem,  // nandwrite -o
    kNandPlain,       // nandwrite -p
};

// The writer of a package job's image of `slot` on a board of `flashKind`
// booted from `roots`.
FlashWriter UPDATE_ChooseWriter(std::uint32_t flashKind, int slot, const NandRoots& roots);
// The writer of single-image mode's bare image of `slot`.
FlashWriter UPDATE_ChooseImageWriter(std::uint32_t flashKind, int slot);
// The tool the writer runs after its erase (effective path); nullptr when it
// runs none of its own (the NOR and erase-only writers use the applets).
const char* UPDATE_WriterTool(FlashWriter writer);
// Whether the writer skips bad erase blocks, so that the image has to fit
// the good ones (a UBI volume keeps its own account).
bool UPDATE_WriterSkipsBadBlocks(FlashWriter writer);
// A short name of the writer, for a printed plan.
const char* UPDATE_WriterName(FlashWriter writer);

// One write of an image into its partition.
struct FlashWrite {
    FlashWriter Writer;
    const char* Device;   // the partition (effective path)
    const char* Chip;     // NOR copy: the device flashcp writes into
    const char* Applets;  // the executable that runs flashcp and flash_eraseall
    const char* Source;   // the file the range is read from
    std::uint32_t FileOffset;
    std::uint32_t Length;
    std::uint32_t FlashOffset;  // NOR copy: the position in Chip
};
// Erases and writes as the writer does it, with its retries: 0, or the
// failure's result (logged).
int UPDATE_RunFlashWrite(const FlashWrite& write);

struct NVRAM_ITEM_S {
    char szName[64];
    char szValue[1024];
};
static_assert(sizeof(NVRAM_ITEM_S) == 1088);
int SetEnvToFlash(NVRAM_ITEM_S* item);
