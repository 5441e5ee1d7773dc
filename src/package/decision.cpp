// Whether a package may be installed on this device: board compatibility and
// version order; also yields the expected package CRC from the head.
#include "package/decision.h"

#include <cstring>

#include "package/identity.h"
#include "package/package.h"
#include "package/signature.h"
#include "package/version.h"
#include "platform/log.h"
#include "platform/text.h"

namespace {
// UPDATE_CheckUpdateValid reads the installed versions, parses the package head, and then tests
// the board, the downgrade rule and whether the image is newer, in that order. It returns 0 to
// accept, -3 for a wrong board and -2 for a version reason. Along the way it fills the global
// version buffers and the caller's CRC. UPDATE_CheckNoDowngradeInstalled applies the downgrade
// rule alone, against freshly read versions.
constexpr const char* kLogUnit = kUnitUpdate;

// Entries past this count are not looked at, even if one would match.
constexpr int kMaxCompatEntries = 64;
// Names that differ only after this many characters count as equal.
constexpr std::size_t kBoardNameLen = 19;

// The installed PubVersion and InnerVersion (kVersionSize bytes each) from
// /.version; 0, or the reader's failure.
int InstalledVersions(char* devPub, char* devInner) {
    char buildDate[kBuildDateSize] = "";
    char buildTime[kBuildTimeSize] = "";
    return UPDATE_GetVersion(devPub, devInner, buildDate, buildTime);
}

}  // namespace

char DevicePubVersion[128];
char DeviceInnerVersion[128];
// Keeps its earlier content when a head has too few fields to hold a version.
char ImagePubVersion[128];

int UPDATE_CheckBoardCompat(char* compatlist, const char* pszBoardType) {
    char* entry = compatlist;
    for (int i = 0; entry != nullptr && i < kMaxCompatEntries; ++i) {
        // The list is split in place: for board "B" and list "A$B", the first pass cuts it to "A",
        // finds no match and moves on to "B". The caller's buffer then reads as "A" alone, so a
        // second check needs a fresh copy.
        char* sep = std::strchr(entry, '$');
        if (sep != nullptr) {
            *sep = '\0';
        }
        char name[kBoardNameLen + 1];
        plat::CopyCut(name, sizeof name, entry);
        LOG_FILE("Get compatible board type: %s, pszBoardType: %s", name, pszBoardType);
        if (std::strncmp(pszBoardType, name, kBoardNameLen) == 0) {
            LOG_FILE("Board Compatible");
            return 0;
        }
        entry = sep != nullptr ? sep + 1 : nullptr;
    }
    LOG_PRINT("Board type is not compatible.");
    return -1;
}

int UPDATE_CheckNoDowngrade(const char* imagePubVersion, const char* devicePubVersion) {
    // The rule applies only when both switches are on, and an equal version passes.
    if (!UPDATE_NoDowngrade || !UPDATE_SignatureRequired() ||
        VER_Order(imagePubVersion, devicePubVersion) >= 0) {
        return 0;
    }
    LOG_PRINT(
        "Image version %s is older than the installed %s, or not comparable: this updater "
        "installs no older firmware.",
        imagePubVersion, devicePubVersion);
    return -2;
}

int UPDATE_CheckNoDowngradeInstalled(const char* imagePubVersion) {
    if (!UPDATE_NoDowngrade || !UPDATE_SignatureRequired()) {
        return 0;
    }
    char devPub[kVersionSize] = "";
    char devInner[kVersionSize] = "";
    // An unreadable installed version counts as a refusal, because the rule cannot be checked
    // without it.
    if (InstalledVersions(devPub, devInner) != 0) {
        LOG_PRINT("get Currentversion failed!");
        return -2;
    }
    return UPDATE_CheckNoDowngrade(imagePubVersion, devPub);
}

int UPDATE_CheckUpdateValid(int forceFlag, char* head, char* compatlist, std::uint32_t* puCrcNum) {
    char devPub[kVersionSize] = "";
    char devInner[kVersionSize] = "";
    if (InstalledVersions(devPub, devInner) != 0) {
        LOG_FILE("get Currentversion failed!");
        return -2;
    }
    plat::CopyCut(DevicePubVersion, sizeof DevicePubVersion, devPub);
    plat::CopyCut(DeviceInnerVersion, sizeof DeviceInnerVersion, devInner);

    PackageHead fields;
    PKG_ParseHead(head, &fields);
    if (fields.FieldCount > 2) {
        plat::CopyCut(ImagePubVersion, sizeof ImagePubVersion, fields.PubVersion);
    }
    // The CRC is set before any test, so it is filled even for a package refused below. With three
    // fields or fewer the caller's value stays as it was.
    if (fields.FieldCount > 3) {
        *puCrcNum = PKG_CrcValue(fields.CrcSum);
        LOG_FILE("crcSum:%s, *puCrcNum:%u", fields.CrcSum, *puCrcNum);
    }

    char boardType[kVersionSize] = "Unknown";
    UPDATE_GetBoardType(boardType);
    if (UPDATE_CheckBoardCompat(compatlist, boardType) != 0) {
        return -3;
    }
    // This comes before the force flag is looked at, so forcing an install does not get past the
    // downgrade rule or the board check.
    if (UPDATE_CheckNoDowngrade(fields.PubVersion, devPub) != 0) {
        return -2;
    }
    if (forceFlag == 1) {
        return 0;
    }
    LOG_FILE(
        "BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: "
        "%s, \nImage PubVersion: %s",
        boardType, devInner, fields.InnerVersion, devPub, fields.PubVersion);
    // Without force the image must be strictly newer; reinstalling the same version ends in -2.
    if (VER_Compare(fields.PubVersion, devPub) > 0) {
        return 0;
    }
    LOG_PRINT("Local version bigger than or equal as update version, not need update!");
    return -2;
}
