// The update request: the parsed command line of one run.
#pragma once

#include <cstdint>

struct UpdateRequest {
    std::uint16_t UpdateType;  // ImageType bits; 0x040 marks a first-stage run
    std::uint16_t InfoMode;    // 30 usage, 20 version report, 0 inner version
    std::uint16_t TransType;   // 0 tftp, 1 ftp, 2/3 local, 4 tftp, 5 cloud
    std::uint16_t ForceFlag;
    std::uint16_t RebootFlag;
    std::uint16_t DebugFlag;
    std::uint16_t PathFlag;
    std::uint16_t CheckFlag;
    std::uint16_t FixFlag;
    std::uint16_t FixValue;
    char remote[32];
    char user[32];
    char password[32];
    char path[512];
    char cloud[256];
};

inline constexpr std::uint16_t kTransTftp = 0;
inline constexpr std::uint16_t kTransFtp = 1;
inline constexpr std::uint16_t kTransOnDevice = 2;
inline constexpr std::uint16_t kTransLocal = 3;
inline constexpr std::uint16_t kTransTftpAlt = 4;
inline constexpr std::uint16_t kTransCloud = 5;

inline constexpr std::size_t kParaSize = 512;     // szExtraPara, szUpdatePara
inline constexpr std::size_t kPathBufSize = 512;  // szRemoteFile, pszBinFile

int UPDATE_ParseArgs(int argc, char** argv, UpdateRequest* request, char* szExtraPara);
void UPDATE_Usage();
void UPDATE_ShowVersion(int mode);
int UPDATE_CheckRemote(const UpdateRequest* request);
int FUNC_CheckIpAddr(const char* text);
void UPDATE_GetBinPath(const UpdateRequest* request, char* szRemoteFile, char* pszBinFile);
void UPDATE_EncodeType(std::uint32_t mask, int noDefault, char* szUpdatePara);
void UPDATE_EncodeFlags(int force, int reboot, char* szUpdatePara);
void UPDATE_EncodePara(const UpdateRequest* request, const char* szExtraPara, char* szUpdatePara);

// The FTP password with which the fetch command may be logged.
inline constexpr char kPasswordMask[] = "******";
