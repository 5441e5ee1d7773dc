// Version texts: parsing into Type and Value keys and comparing them.
#include "package/version.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/log.h"

namespace {
constexpr const char* kLogUnit = kUnitVerCmp;

constexpr int kTypeLen = 5;
constexpr int kValueLen = 9;
// Room for 128 characters and a NUL; VER_Parse and VER_Order cut a longer text there.
constexpr std::size_t kTextBuf = 129;

// Class letter to class digit; 0 for a letter outside the table.
char ClassDigit(char c) {
    // The digit becomes the first character of the value key, so the class outranks the numbers
    // after it. B and R tie, as do E and F. D gives the character '0', which is distinct from the
    // zero that marks an unknown letter.
    switch (c) {
        case 'D':
            return '0';
        case 'A':
            return '1';
        case 'T':
            return '2';
        case 'C':
            return '3';
        case 'B':
        case 'R':
            return '4';
        case 'E':
        case 'F':
            return '5';
        default:
            return 0;
    }
}

// The C segment at `s` (pointing at the letter C).
void TakeC(const char* s, char* value, char* type) {
    // The segment is split between the keys: "Cxyz05" turns type "AB000" into "ABxyz" and value
    // "412030400" into "412030405".
    std::memcpy(type + 2, s + 1, 3);
    std::memcpy(value + 7, s + 4, 2);
}

}  // namespace

// Cuts the text at fixed places into two keys that compare as plain text. "RAB12P03L04Cxyz05"
// gives value "412030405" and type "ABxyz"; "RAB12" gives "412000000" and "AB000", since absent
// segments keep their '0' filling. P, L and C are each optional but must come in that order, and
// text after the C segment is not examined. The caller provides 10 bytes for value and 6 for type.
int VER_Parse(const char* text, char* value, char* type, int* cIndicator) {
    std::memset(type, '0', kTypeLen);
    type[kTypeLen] = '\0';
    std::memset(value, '0', kValueLen);
    value[kValueLen] = '\0';
    *cIndicator = 0;

    // Positions past the end read as NUL.
    char s[kTextBuf] = {};
    std::memcpy(s, text, strnlen(text, kTextBuf - 1));

    char digit = ClassDigit(s[0]);
    if (digit == 0) {
        return 0;
    }
    value[0] = digit;
    std::memcpy(type, s + 1, 2);
    std::memcpy(value + 1, s + 3, 2);

    int pos = 5;
    if (s[pos] == 'P') {
        std::memcpy(value + 3, s + pos + 1, 2);
        pos += 3;
        if (s[pos] == '\0') {
            return 1;
        }
        if (s[pos] != 'L' && s[pos] != 'C') {
            return 0;
        }
    }
    if (s[pos] == 'L') {
        std::memcpy(value + 5, s + pos + 1, 2);
        pos += 3;
        if (s[pos] == '\0') {
            return 1;
        }
        if (s[pos] != 'C') {
            return 0;
        }
        TakeC(s + pos, value, type);  // after L: indicator stays 0
        return 1;
    }
    if (s[pos] == 'C') {
        TakeC(s + pos, value, type);
        *cIndicator = 1;
        return 1;
    }
    return s[pos] == '\0' ? 1 : 0;
}

int VER_CompareKeys(const char* imageType, const char* boardType, const char* imageValue,
                    const char* boardValue, int typeLength, int valueLength) {
    // The types must match before the values count, so -1 means either an older image or one of
    // another type.
    if (std::strncmp(imageType, boardType, static_cast<std::size_t>(typeLength)) != 0) {
        return -1;
    }
    int r = std::strncmp(imageValue, boardValue, static_cast<std::size_t>(valueLength));
    return r > 0 ? 1 : (r == 0 ? 0 : -1);
}

namespace {

// The comparison of two texts after the T rule: the VER_CompareKeys result,
// or 0 with *valid false when one of them is invalid (with a message when
// `log`).
int CompareParsed(const char* imageVersion, const char* deviceVersion, bool log, bool* valid) {
    char imgValue[kValueLen + 1];
    char imgType[kTypeLen + 1];
    int imgC = 0;
    char devValue[kValueLen + 1];
    char devType[kTypeLen + 1];
    int devC = 0;
    *valid = false;
    if (VER_Parse(imageVersion, imgValue, imgType, &imgC) == 0) {
        if (log) {
            LOG_PRINT("Invalid img version %s", imageVersion);
        }
        return 0;
    }
    if (VER_Parse(deviceVersion, devValue, devType, &devC) == 0) {
        if (log) {
            LOG_PRINT("Invalid board version %s", deviceVersion);
        }
        return 0;
    }
    *valid = true;
    if (log) {
        LOG_PRINT(
            "Image version %s (Type %s, Value %s, C %d), Board version %s (Type %s, Value %s, C "
            "%d)",
            imageVersion, imgType, imgValue, imgC, deviceVersion, devType, devValue, devC);
    }
    int typeLength = kTypeLen;
    int valueLength = kValueLen;
    // A device value that sorts below "41600", such as "415030000", shortens the comparison to 2
    // type and 7 value characters, which leaves out exactly what TakeC fills. So does a device
    // with C indicator 1 against an image with 0. "416000000" sorts above the limit, being the
    // longer of two texts with the same start, and keeps the full lengths.
    if (std::strcmp("41600", devValue) > 0 || (imgC != devC && devC == 1)) {
        typeLength = 2;
        valueLength = 7;
    }
    return VER_CompareKeys(imgType, devType, imgValue, devValue, typeLength, valueLength);
}

bool EndsWithT(const char* t) {
    std::size_t n = std::strlen(t);
    return n > 0 && t[n - 1] == 'T';
}

}  // namespace

int VER_Compare(const char* imageVersion, const char* deviceVersion) {
    if (imageVersion == nullptr || deviceVersion == nullptr) {
        return -1;
    }
    // This comes before parsing, so a final T on either side gives 1 even for a text VER_Parse
    // would refuse. Without it an invalid text gives 0, the same as equal; the log message tells
    // them apart.
    if (EndsWithT(imageVersion) || EndsWithT(deviceVersion)) {
        return 1;
    }
    bool valid = false;
    return CompareParsed(imageVersion, deviceVersion, true, &valid);
}

int VER_Order(const char* imageVersion, const char* deviceVersion) {
    if (imageVersion == nullptr || deviceVersion == nullptr) {
        return kVersionUnordered;
    }
    char image[kTextBuf];
    char device[kTextBuf];
    std::snprintf(image, sizeof image, "%s", imageVersion);
    std::snprintf(device, sizeof device, "%s", deviceVersion);
    for (char* t : {image, device}) {
        // The text "T" becomes empty here, has no class letter left and ends as kVersionUnordered.
        if (EndsWithT(t)) {
            t[std::strlen(t) - 1] = '\0';
        }
    }
    bool valid = false;
    int order = CompareParsed(image, device, false, &valid);
    return valid ? order : kVersionUnordered;
}
