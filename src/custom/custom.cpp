// OEM data carried in a package: the customization archive is unpacked into
// /tmp/oem and each piece found there goes to the recorder's storage tools.
// The manufacturing information keeps the recorder's own identity lines,
// taken from its nvram.
#include <cstdio>
#include <cstring>
#include <string>

#include "custom/custom.h"
#include "custom/messages.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {

constexpr const char* kLogUnit = kUnitUpdate;

// Lines are copied 511 characters at a time.
constexpr std::size_t kLineSize = 512;

constexpr char kLogoName[] = "bootlogo_non.gz";
constexpr char kResName[] = "res.zip";
constexpr char kResArchive[] = "res_compress.tar.gz";

// Identity keys whose lines come from the nvram, in the order they are tested.
constexpr const char* kIdentityKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS",
                                         "BOARD_SERIAL_NUMBER"};

std::string OemFile(const char* name) {
    return std::string(plat::Dev(path::kOemDir)) + "/" + name;
}

std::string TmpFile(const char* name) {
    return std::string(plat::Dev(path::kTmpSlash)) + name;
}

// The key of a line is the text before its first ':' (the whole line when
// it has none); it matches a name when it begins with that name.
bool KeyMatches(const char* line, const char* name) {
    std::size_t keyLength = std::strcspn(line, ":");
    std::size_t nameLength = std::strlen(name);
    return keyLength >= nameLength && std::strncmp(line, name, nameLength) == 0;
}

// The first nvram line that holds `key`, line end included, into `out`.
// False when the command cannot run or prints nothing.
bool NvramLine(const char* key, char* out, std::size_t size) {
    plat::ShellLine cmd;
    cmd.Text("cat ").Path(path::kProcNvram).Text(" | grep ").Value(key);
    return cmd.ReadFirstLine(out, size) > 0;
}

int RunStoreCommand(const plat::ShellLine& cmd) {
    LOG_FILE(MSG_COMMAND, cmd.Shown().c_str());
    return cmd.Run();
}

}  // namespace

int UPDATE_LoadCustom(const char* archive) {
    plat::ShellLine cmd;
    cmd.Text("mkdir -p ").Path(path::kOemDir).Text(";unzip ").Value(archive);
    cmd.Text(" -d ").Path(path::kTmp);
    LOG_FILE(MSG_UNZIP_COMMAND, cmd.Shown().c_str());
    int ret = cmd.Run();
    if (ret != 0) {
        LOG_FILE(MSG_UNZIP_FAILED, archive);
        return ret;
    }
    if (UPDATE_LoadManuInfo(plat::Dev(path::kOemManuInfo)) != 0) {
        LOG_FILE(MSG_LOAD_MANU_INFO_FAILED);
    }
    if (UPDATE_LoadCfgInfo(plat::Dev(path::kOemCfgInfo)) != 0) {
        LOG_FILE(MSG_LOAD_CFG_INFO_FAILED);
    }
    if (UPDATE_LoadLogoFile(kLogoName) != 0) {
        LOG_FILE(MSG_LOAD_FILE_FAILED, kLogoName);
    }
    if (UPDATE_LoadResFile(kResName) != 0) {
        LOG_FILE(MSG_LOAD_FILE_FAILED, kResName);
    }
    return 0;
}

int UPDATE_LoadManuInfo(const char* path) {
    LOG_FILE(MSG_LOAD_MANU_INFO_FILE, path);
    if (!plat::Exists(path)) {
        return 0;
    }
    const char* adapted = plat::Dev(path::kOemManuInfoTmp);
    int ret = UPDATE_AdaptManuInfo(path, adapted);
    if (ret != 0) {
        LOG_FILE(MSG_ADAPT_MANU_INFO_FAILED, path);
        return ret;
    }
    return RunStoreCommand(plat::ShellLine().Text("loadtools ").Value(adapted).Text(" ManuInfo"));
}

int UPDATE_AdaptManuInfo(const char* source, const char* target) {
    std::FILE* in = std::fopen(source, "r+");
    if (in == nullptr) {
        LOG_PRINT(MSG_READ_MANU_INFO_FAILED, source);
        return -1;
    }
    plat::ShellLine().Text("rm -rf ").Value(target).Run();
    int out =
        plat::Open(target, plat::kRead | plat::kWrite | plat::kCreate | plat::kTruncate, 0777);
    if (out < 0) {
        LOG_PRINT(MSG_WRITE_MANU_INFO_FAILED, target);
        std::fclose(in);
        return -1;
    }
    char line[kLineSize];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        for (const char* key : kIdentityKeys) {
            if (KeyMatches(line, key)) {
                char nvram[kLineSize];
                if (NvramLine(key, nvram, sizeof nvram)) {
                    std::memcpy(line, nvram, sizeof line);
                }
                break;
            }
        }
        std::size_t len = std::strlen(line);
        if (plat::WriteAll(out, line, len) != static_cast<long>(len)) {
            LOG_PRINT(MSG_WRITE_MANU_INFO_FAILED, target);
            std::fclose(in);
            plat::Close(out);
            return -1;
        }
    }
    std::fclose(in);
    if (plat::Close(out) != 0) {
        LOG_PRINT(MSG_WRITE_MANU_INFO_FAILED, target);
        return -1;
    }
    return 0;
}

int UPDATE_LoadCfgInfo(const char* path) {
    if (!plat::Exists(path)) {
        return 0;
    }
    return RunStoreCommand(plat::ShellLine().Text("loadtools ").Value(path).Text(" CfgInfo"));
}

int UPDATE_LoadLogoFile(const char* name) {
    std::string source = OemFile(name);
    if (!plat::Exists(source.c_str())) {
        return 0;
    }
    plat::ShellLine().Text("mv ").Value(source).Text(" ").Path(path::kTmpSlash).Run();
    return RunStoreCommand(plat::ShellLine().Text("flash_tool w ").Value(TmpFile(name)));
}

int UPDATE_LoadResFile(const char* name) {
    if (!plat::Exists(OemFile(name).c_str())) {
        return 0;
    }
    plat::ShellLine tar;
    tar.Text("cd ").Path(path::kOemDir).Text(";tar zcvf ").Value(TmpFile(kResArchive)).Text(" ");
    tar.Value(name).Text(";cd -").Run();
    return RunStoreCommand(plat::ShellLine().Text("flash_tool w ").Value(TmpFile(kResArchive)));
}
