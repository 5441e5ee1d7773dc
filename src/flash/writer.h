// Writing one image through the flash tools.
#pragma once

#include <cstdint>

int UPDATE_WriteFlash(const char* device, const char* sourceFile, std::uint32_t flashKind,
                      std::uint32_t fileOffset, std::uint32_t length, std::uint32_t flashOffset);
int UPDATE_WriteImageFile(const char* device, const char* sourceFile, std::uint32_t flashKind,
                          std::uint32_t fileOffset, std::uint32_t length,
                          std::uint32_t flashOffset);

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

// The effective path of the NAND writer UPDATE_WriteFlash runs for `device`
// on this board and root file system; nullptr when it runs none there.
const char* UPDATE_NandWriter(const char* device, const NandRoots& roots);

struct NVRAM_ITEM_S {
    char szName[64];
    char szValue[1024];
};
static_assert(sizeof(NVRAM_ITEM_S) == 1088);
int SetEnvToFlash(NVRAM_ITEM_S* item);
