// Writing one image through the flash tools.
#pragma once

#include <cstdint>

int UPDATE_WriteFlash(const char* device, const char* sourceFile, std::uint32_t flashKind,
                      std::uint32_t fileOffset, std::uint32_t length, std::uint32_t flashOffset);
int UPDATE_WriteImageFile(const char* device, const char* sourceFile, std::uint32_t flashKind,
                          std::uint32_t fileOffset, std::uint32_t length,
                          std::uint32_t flashOffset);

struct NVRAM_ITEM_S {
    char szName[64];
    char szValue[1024];
};
static_assert(sizeof(NVRAM_ITEM_S) == 1088);
int SetEnvToFlash(NVRAM_ITEM_S* item);
