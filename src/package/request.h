// The update request: the parsed command line of one run, as a plain record.
// The parser and the launch encoding are the front end's (front/request.h);
// the record sits here, in the lowest library above the platform, because
// the fetch, the engine and single-image mode read it too, and its image
// bits are this library's ImageType.
#pragma once

#include <cstddef>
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

// The FTP password with which the fetch command may be logged.
inline constexpr char kPasswordMask[] = "******";
