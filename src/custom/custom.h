// OEM data, custom package and language configuration.
#pragma once

#include <cstdint>

int UPDATE_LoadCustom(const char* archive);
int UPDATE_LoadManuInfo(const char* path);
int UPDATE_AdaptManuInfo(const char* source, const char* target);
int UPDATE_LoadCfgInfo(const char* path);
int UPDATE_LoadLogoFile(const char* name);
int UPDATE_LoadResFile(const char* name);

void UPDATE_LoadLanguage();
// Returns 0 with both outputs set, or -1 with neither touched. A mask of 0 or a language of 255
// counts as not given.
int UPDATE_GetXmlLanguage(std::uint32_t* supportMask, std::uint8_t* currentLanguage);
