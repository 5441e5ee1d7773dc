// Interface language: the supported set and the current language are taken
// from the device capability file and stored as configuration information.
#include <mxml.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "custom/custom.h"
#include "custom/messages.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {

constexpr const char* kLogUnit = kUnitUpdate;

constexpr std::uint8_t kNoLanguage = 255;
constexpr std::uint32_t kLanguageSlots = 32;

struct LanguageEntry {
    std::uint32_t Id;
    char Code[20];
};

// Selected by the current language number as a position; `Id` is not
// consulted. Slot 25 repeats DU, so from slot 26 on the position is one
// more than the Id; slot 31 is empty.
constexpr LanguageEntry LanguageTable[kLanguageSlots] = {
    {0, "ZH"},   {1, "EN"},  {2, "ZH_TW"}, {3, "JA"},  {4, "KO"},  {5, "FR"},  {6, "ES"},
    {7, "RU"},   {8, "DE"},  {9, "FA"},    {10, "PL"}, {11, "ID"}, {12, "TH"}, {13, "PT"},
    {14, "AR"},  {15, "IW"}, {16, "IT"},   {17, "EL"}, {18, "CS"}, {19, "TR"}, {20, "DA"},
    {21, "NO"},  {22, "RO"}, {23, "DU"},   {24, "SK"}, {23, "DU"}, {25, "HU"}, {26, "BUL"},
    {27, "CRO"}, {28, "LV"}, {29, "UK"},   {0, ""},
};

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Leading decimal digits as an unsigned 32-bit number (wrapping); false when
// the text does not begin with a digit.
bool ParseDecimal(const char* text, std::uint32_t* value) {
    std::uint32_t v = 0;
    const char* p = text;
    while (IsDigit(*p)) {
        v = v * 10u + static_cast<std::uint32_t>(*p - '0');
        ++p;
    }
    *value = v;
    return p != text;
}

}  // namespace

int UPDATE_GetXmlLanguage(std::uint32_t* supportMask, std::uint8_t* currentLanguage) {
    std::uint32_t mask = 0;
    std::uint8_t current = kNoLanguage;
    const char* file = plat::Dev(path::kDevCap);
    if (!plat::Exists(file)) {
        LOG_PRINT(MSG_DEV_CAP_MISSING, file);
        return -1;
    }
    std::FILE* fp = std::fopen(file, "r");
    if (fp == nullptr) {
        LOG_PRINT(MSG_DEV_CAP_OPEN_FAILED, file);
        return -1;
    }
    // No type callback: element content is loaded as text nodes. The file
    // is loaded below a node of our own: when the text is malformed, the
    // library gives up but leaves what it had read attached there, and
    // deleting our node frees it.
    mxml_node_t* tree = mxmlNewXML(nullptr);
    if (tree == nullptr || mxmlLoadFile(tree, fp, MXML_NO_CALLBACK) == nullptr) {
        LOG_PRINT(MSG_XML_NULL);
        mxmlDelete(tree);
        std::fclose(fp);
        return -1;
    }
    std::fclose(fp);

    mxml_node_t* custom = mxmlFindElement(tree, tree, "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (custom == nullptr) {
        LOG_PRINT(MSG_CUSTOM_NODE_NULL);
    } else {
        const char* attr = mxmlElementGetAttr(custom, "SupportLanguage");
        if (attr != nullptr) {
            ParseDecimal(attr, &mask);
        }
    }
    mxml_node_t* cur = mxmlFindElement(tree, tree, "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (cur == nullptr) {
        LOG_PRINT(MSG_CUR_LANGUAGE_NULL);
    } else {
        const char* text = mxmlGetText(cur, nullptr);
        if (text != nullptr) {
            std::uint32_t value = 0;
            if (ParseDecimal(text, &value)) {
                current = static_cast<std::uint8_t>(value & 0xFFu);
            } else {
                current = kNoLanguage;
                LOG_PRINT(MSG_CUR_LANGUAGE_BAD, text);
            }
        }
    }
    mxmlDelete(tree);

    if (mask == 0 && current == kNoLanguage) {
        LOG_PRINT(MSG_NO_LANGUAGE);
        return -1;
    }
    bool inMask = current < kLanguageSlots && ((mask >> current) & 1u) != 0;
    if (mask == 0 || current == kNoLanguage || inMask) {
        *supportMask = mask;
        *currentLanguage = current;
        return 0;
    }
    LOG_PRINT(MSG_NOT_SUPPORTED, static_cast<unsigned>(current), static_cast<unsigned>(mask));
    return -1;
}

void UPDATE_LoadLanguage() {
    std::uint32_t mask = 0;
    std::uint8_t current = kNoLanguage;
    if (UPDATE_GetXmlLanguage(&mask, &current) == -1) {
        return;
    }
    LOG_PRINT(MSG_GOT_LANGUAGE, static_cast<unsigned>(current), static_cast<int>(mask));

    const char* file = plat::Dev(path::kCfgInfo);
    plat::ShellLine remove;
    remove.Text("rm -f ").Path(path::kCfgInfo);
    int fd = plat::CreateFreshFile(file, 0666);
    std::FILE* fp = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (fp == nullptr) {
        if (fd >= 0) {
            plat::Close(fd);
        }
        LOG_PRINT(MSG_CFG_OPEN_FAILED, file);
        return;
    }
    std::fputs("@@\r\n", fp);
    std::fputs("E_CONFIG_VER:1.00\r\n", fp);
    if (current != kNoLanguage && current < kLanguageSlots) {
        std::fprintf(fp, "DEFAULT_LANGUAGE:%s\r\n", LanguageTable[current].Code);
    }
    if (mask != 0) {
        std::fprintf(fp, "SUPPORT_LANGUAGE:%x\r\n", static_cast<unsigned>(mask));
    }
    std::fputs("$$\r\n", fp);
    bool written = std::ferror(fp) == 0;
    if (std::fclose(fp) != 0) {
        written = false;
    }
    // An incomplete file is never stored.
    if (!written) {
        LOG_PRINT(MSG_CFG_WRITE_FAILED, file);
        remove.Run();
        return;
    }
    long ret = UPDATE_LoadCfgInfo(file);
    if (ret != 0) {
        LOG_PRINT(MSG_CFG_LOAD_FAILED, file, ret);
    }
    remove.Run();
}
