// Parts of the package subsystem that are not built yet: each fails.
#include <cstring>

#include "package/decision.h"
#include "package/dispatch.h"
#include "package/identity.h"
#include "package/package.h"
#include "package/version.h"
#include "platform/log.h"

namespace {
// Gives callers of the reader, version and check functions something to link against, with fixed
// results that report failure or no data. No package or device file is opened. Several of these
// functions are also defined in package.cpp, so one program can take them from only one of the
// two.
constexpr const char* kLogUnit = kUnitUpdate;
}

// The array has kImageTypeCount entries: a smaller count than the twelve names does not compile, a
// larger one leaves null pointers at the end.
const char* const ImageFileName[kImageTypeCount] = {
    "uImage.bin",     "Program.bin",     "Uboot.bin",        "Config.bin",
    "Bootlog.bin",    "Activex.bin",     "Update.bin",       "Oem.bin",
    "SlaveUboot.bin", "SlaveKernel.bin", "SlaveProgram.bin", "TvConfig.bin",
};

// Nothing here writes these three, so they start out as empty strings.
char DevicePubVersion[128];
char DeviceInnerVersion[128];
char ImagePubVersion[128];

MemberTable UPDATE_GetFileStruct(const char*) {
    LOG_PRINT("not built: member table reader");
    return {nullptr, 0};
}
// Needs a non-null t, and Members must be null or come from new[].
void UPDATE_FreeFileStruct(MemberTable* t) {
    delete[] t->Members;
    t->Members = nullptr;
    t->Count = 0;
}
const PackageMember* UPDATE_GetMember(const MemberTable* t, std::uint32_t i) {
    return (t->Members != nullptr && i < t->Count) ? &t->Members[i] : nullptr;
}
std::uint32_t UPDATE_CrcBlock(const void*, std::size_t, std::uint32_t) { return 0; }
int UPDATE_CountFileCrc(int, std::uint32_t*) { return -1; }
int UPDATE_UnpackFile(const char*, std::int32_t, std::int32_t, const char*) { return -1; }
int UPDATE_CheckFileCrc(std::uint32_t, const char*) { return -1; }
std::uint32_t UPDATE_Crc32(std::uint32_t, const void*, std::size_t) { return 0; }

// Fills pub and inner even though it fails, so a caller that prints them finds a terminated
// string; the other two buffers stay untouched.
int UPDATE_GetVersion(char* pub, char* inner, char*, char*) {
    std::strcpy(pub, kUnknown);
    std::strcpy(inner, kUnknown);
    return -1;
}
int UPDATE_GetBoardType(char* b) {
    std::strcpy(b, kUnknown);
    return -1;
}
int UPDATE_GetUbootRev(char* r) {
    std::strcpy(r, kUnknown);
    return -1;
}
int UPDATE_IsYaffs2Root() { return -1; }
int UPDATE_IsJffs2Root() { return -1; }
int UPDATE_IsSquashfsRoot() { return -1; }

// Gives -1 even for equal texts, so the result says nothing about order.
int VER_Compare(const char*, const char*) { return -1; }
int UPDATE_CheckUpdateValid(int, char*, char*, std::uint32_t*) { return -2; }
int UPDATE_CheckBoardCompat(char*, const char*) { return -1; }
