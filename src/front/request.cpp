/*
 * Turns the command line into an UpdateRequest and turns that request back into words for a second
 * updater. UPDATE_ParseArgs fills the request and gathers the words it does not know;
 * UPDATE_CheckRemote and UPDATE_GetBinPath then settle whether an address is needed and where the
 * package lies. UPDATE_EncodePara writes the request out as parameters that UPDATE_ParseArgs reads
 * again in the launched process, so a word changed on one side has to change on the other. The
 * usage text and the image words both depend on CurrentBoard, which has to be set before either is
 * used.
 */
#include "front/request.h"

#include <cstdio>
#include <cstring>

#include "flash/board_profile.h"
#include "package/identity.h"
#include "package/package.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/secret.h"
#include "platform/text.h"

#ifndef UPDATE_FTP_DEFAULT_PASSWORD
#define UPDATE_FTP_DEFAULT_PASSWORD ""
#endif

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

// Appends to a 512-byte parameter buffer, cutting at 511 characters.
void AppendCut(char* buf, const char* text) {
    // buf has to hold a terminated string already, since the end of the text is found with strlen.
    std::size_t used = std::strlen(buf);
    if (used >= kParaSize - 1) {
        return;
    }
    plat::CopyCut(buf + used, kParaSize - used, text);
}

bool Is(const char* a, const char* b) {
    return std::strcmp(a, b) == 0;
}

// argc counts the program name too, so "-fix" with 3 means the word and exactly one value. A first
// word outside the table passes with any count.
bool CountFits(const char* first, int argc) {
    struct Range {
        const char* word;
        int min, max;
    };
    // 1 << 30 stands for no upper limit.
    static constexpr Range kRanges[] = {
        {"-tftp", 4, 10},       {"-ftp", 4, 14},     {"-web", 3, 1 << 30},
        {"-local", 3, 1 << 30}, {"-skyport", 4, 10}, {"-fix", 3, 3},
    };
    for (const auto& r : kRanges) {
        if (Is(first, r.word)) {
            return argc >= r.min && argc <= r.max;
        }
    }
    return true;
}

// The image bits a command-line word names, or 0.
std::uint32_t ImageWordBits(const char* word) {
    // Words may hold null entries, which are skipped. The word for the whole set is tried only
    // after the single kinds.
    for (const ImageKind& kind : kImageKinds) {
        for (const char* w : kind.Words) {
            if (w != nullptr && Is(word, w)) {
                return kind.Bit;
            }
        }
    }
    return Is(word, kAllSetWord) ? IMAGE_ALL : 0;
}

// Without a board no type is supported: image words then add no bits, and the usage text leaves
// out the slave images.
std::uint32_t Supported() {
    return CurrentBoard != nullptr ? CurrentBoard->SupportedTypes : 0;
}

}  // namespace

// Sets defaults, then lets the words override them from left to right, so a later word wins.
// ForceFlag, FixFlag, FixValue and cloud get no default here and keep the caller's values unless a
// word sets them; szExtraPara has to arrive as a terminated string because words are appended to
// it. Returns -1 for a bad word count, before any word is read, or for an unknown word, after all
// of them are read.
int UPDATE_ParseArgs(int argc, char** argv, UpdateRequest* request, char* szExtraPara) {
    request->UpdateType = 0;
    request->InfoMode = 30;
    request->TransType = kTransTftp;
    request->PathFlag = 0;
    request->CheckFlag = 0;
    request->RebootFlag = 1;
    request->DebugFlag = 0;
    plat::CopyCut(request->user, sizeof request->user, "admin");
    plat::CopyCut(request->password, sizeof request->password, UPDATE_FTP_DEFAULT_PASSWORD);
    request->remote[0] = '\0';
    request->path[0] = '\0';

    if (argc > 1 && !CountFits(argv[1], argc)) {
        return -1;
    }

    bool marked = false;
    bool unrecognised = false;
    for (int i = 1; i < argc; ++i) {
        const char* w = argv[i];
        // Takes the next word whatever it looks like and moves i past it, so "-path -f" makes "-f"
        // the path and sets no force flag. At the end of the line it yields an empty string.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : ""; };
        if (Is(w, "-version") || Is(w, "-ver") || Is(w, "-v")) {
            // Clears the image bits gathered so far: "program -v" ends with none, while "-v
            // program" keeps the program bit if the board supports it.
            request->UpdateType = 0;
            request->InfoMode = 20;
            marked = true;
        } else if (Is(w, "-i") || Is(w, "-innerversion")) {
            request->UpdateType = 0;
            request->InfoMode = 0;
            marked = true;
        } else if (Is(w, "-d") || Is(w, "-debug")) {
            request->DebugFlag = 1;
        } else if (Is(w, "-help") || Is(w, "-h")) {
            request->UpdateType = 0;
            request->InfoMode = 30;
            marked = true;
        } else if (Is(w, "-tftp")) {
            request->TransType = kTransTftp;
            plat::CopyCut(request->remote, sizeof request->remote, value());
        } else if (Is(w, "-ftp")) {
            request->TransType = kTransFtp;
            plat::CopyCut(request->remote, sizeof request->remote, value());
        } else if (Is(w, "-local")) {
            request->TransType = kTransLocal;
            // Undoes an earlier -w, so "-w -local DIR" reboots and "-local DIR -w" does not. The
            // launch command puts -local first, which lets the -w from UPDATE_EncodePara hold.
            request->RebootFlag = 1;
            request->PathFlag = 1;
            plat::CopyCut(request->path, sizeof request->path, value());
        } else if (Is(w, "-skyport")) {
            request->TransType = kTransCloud;
            plat::CopyCut(request->cloud, sizeof request->cloud, value());
        } else if (Is(w, "-check") || Is(w, "-c")) {
            request->CheckFlag = 1;
        } else if (Is(w, "-reboot") || Is(w, "-r")) {
            request->RebootFlag = 1;
        } else if (Is(w, "-wait") || Is(w, "-w")) {
            request->RebootFlag = 0;
        } else if (Is(w, "-force") || Is(w, "-f")) {
            request->ForceFlag = 1;
        } else if (Is(w, "-path") || Is(w, "-P")) {
            request->PathFlag = 1;
            plat::CopyCut(request->path, sizeof request->path, value());
        } else {
            std::uint32_t bits = ImageWordBits(w);
            if (bits != 0) {
                // An image word the board does not support is still a known word: it adds no bits
                // and does not make the parse fail.
                request->UpdateType =
                    static_cast<std::uint16_t>(request->UpdateType | (bits & Supported()));
                continue;
            }
            if (Is(w, "-loop")) {
                // The launch command ends with this word, which keeps IMAGE_UPDATE out of the
                // launched run's type.
                marked = true;
            } else if (Is(w, "-u") || Is(w, "-username")) {
                plat::CopyCut(request->user, sizeof request->user, value());
            } else if (Is(w, "-p") || Is(w, "-password")) {
                if (i + 1 < argc) {
                    // Out of the process list as soon as it is read.
                    plat::CopyCut(request->password, sizeof request->password, argv[++i]);
                    plat::BlankArgument(argv[i]);
                } else {
                    // A closing -p without a value replaces the default password with an empty
                    // one.
                    request->password[0] = '\0';
                }
            } else if (Is(w, "-fix")) {
                request->FixFlag = 1;
            } else if (Is(w, "0")) {
                request->FixValue = 0;
            } else if (Is(w, "1")) {
                request->FixValue = 1;
            } else {
                std::size_t used = std::strlen(szExtraPara);
                std::size_t len = std::strlen(w);
                // A word goes in whole or not at all, with room for its space and the terminator.
                // With 500 characters used, a word of 10 fits (500 + 10 + 1 = 511) and one of 11
                // is left out.
                if (used + len + 1 <= kParaSize - 1) {
                    std::memcpy(szExtraPara + used, w, len);
                    szExtraPara[used + len] = ' ';
                    szExtraPara[used + len + 1] = '\0';
                }
                unrecognised = true;
            }
        }
    }
    // A run with no version, help or -loop word gets the extra IMAGE_UPDATE bit, even when no
    // image was named.
    if (!marked) {
        request->UpdateType = static_cast<std::uint16_t>(request->UpdateType | IMAGE_UPDATE);
    }
    return unrecognised ? -1 : 0;
}

void UPDATE_Usage() {
    std::printf("Update %s\n", UPDATE_VERSION_TEXT);
    std::printf("update software of device.\n\n");
    std::printf("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
    std::printf("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
    static const char* const kHead[] = {
        "PROTOCOL:",
        "        -tftp           load remote file with tftp protocol",
        "        -ftp            load remote file with  ftp protocol",
        "        -local          load file from local path",
        "        -skyport        load file from cloud",
        "FILE:",
        "        all             update uImage, program and webctrl of device",
        "        uImage          update uImage  of device",
        "        program         update program of device",
        "        config          update config of device",
        "        u-boot          update u-boot  of device",
        "        activex         update activex and logo of device",
    };
    for (const char* line : kHead) {
        std::printf("%s\n", line);
    }
    std::uint32_t st = Supported();
    if (st & IMAGE_SLAVE_UBOOT) {
        std::printf("%s\n", "        slaveuboot      update slave uboot of device");
    }
    if (st & IMAGE_SLAVE_KERNEL) {
        std::printf("%s\n", "        slavekernel     update slave kernel of device");
    }
    if (st & IMAGE_SLAVE_PROGRAM) {
        std::printf("%s\n", "        slaveprogram    update slave program of device");
    }
    static const char* const kTail[] = {
        "OPTION:",
        "        -username ftp username to be used",
        "        -password ftp password to be used",
        "        -reboot   reboot  device after update",
        "        -wait     not reboot device after update",
        "        -force    force update and ignore version",
        "        -path     path of files in tftp or ftp server",
        "        -help     print help",
    };
    for (const char* line : kTail) {
        std::printf("%s\n", line);
    }
    std::fflush(stdout);
}

// Mode takes the InfoMode values set by UPDATE_ParseArgs: 0 prints the inner version alone, 20 the
// full list, and others, such as 30 for help, print nothing.
void UPDATE_ShowVersion(int mode) {
    char pub[kVersionSize] = "Unknown";
    char inner[kVersionSize] = "Unknown";
    char board[128] = "Unknown";
    char uboot[128] = "Unknown";
    char date[kBuildDateSize] = "";
    char time[kBuildTimeSize] = "";
    UPDATE_GetVersion(pub, inner, date, time);
    UPDATE_GetBoardType(board);
    UPDATE_GetUbootRev(uboot);
    if (mode == 0) {
        std::printf("Inerversion: %s\n", inner);
    } else if (mode == 20) {
        std::printf("Current version: %s\n", pub);
        std::printf("Inerversion: %s\n", inner);
        std::printf("Board type: %s\n", board);
        std::printf("Uboot version: %s\n", uboot);
        std::printf("Build date: %s %s\n", date, time);
    }
    std::fflush(stdout);
}

// Local, on-device and cloud transfers need no address and pass at once. The others need a dotted
// address; a missing one also prints the usage text.
int UPDATE_CheckRemote(const UpdateRequest* request) {
    if (request->TransType == kTransLocal || request->TransType == kTransOnDevice ||
        request->TransType == kTransCloud) {
        return 0;
    }
    if (request->remote[0] == '\0') {
        UPDATE_Usage();
        return -1;
    }
    if (FUNC_CheckIpAddr(request->remote) != 0) {
        LOG_PRINT("invalid remote address: %s\n", request->remote);
        return -1;
    }
    return 0;
}

// Tests the shape alone: four groups of one to three digits split by three dots. A host name fails
// at its first letter.
int FUNC_CheckIpAddr(const char* text) {
    int dots = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            // Each dot closes the group before it, so "1..2" fails at the second dot. The last
            // group has no dot after it and is checked below the loop.
            if (digits == 0 || digits > 3) {
                LOG_PRINT("ip address  error(j)");
                return -1;
            }
            digits = 0;
            ++dots;
        } else if (*p >= '0' && *p <= '9') {
            ++digits;
        } else {
            return -1;
        }
    }
    if (dots == 3 && digits >= 1 && digits <= 3) {
        return 0;
    }
    LOG_PRINT("ip address  error(i)");
    return -1;
}

// Both buffers must hold kPathBufSize bytes. szRemoteFile is the name handed to the transfer and
// pszBinFile the local package; UPDATE_Delegate derives the launch directory from the latter.
void UPDATE_GetBinPath(const UpdateRequest* request, char* szRemoteFile, char* pszBinFile) {
    const char* staged = plat::Dev(path::kStagedPackage);
    bool fetched = request->TransType == kTransTftp || request->TransType == kTransFtp ||
                   request->TransType == kTransTftpAlt;
    if (request->PathFlag == 1) {
        std::snprintf(szRemoteFile, kPathBufSize, "%s/%s", request->path, kPackageName);
        // A fetched package lands at the staged path; otherwise the file under the given path is
        // itself the package.
        plat::CopyCut(pszBinFile, kPathBufSize, fetched ? staged : szRemoteFile);
    } else {
        plat::CopyCut(szRemoteFile, kPathBufSize,
                      request->TransType == kTransCloud ? staged : kPackageName);
        plat::CopyCut(pszBinFile, kPathBufSize, staged);
    }
}

// The mask is compared as a whole, so a mix of kinds other than IMAGE_ALL matches no entry. Then
// noDefault decides: 0 writes the word for the whole set, anything else writes nothing.
void UPDATE_EncodeType(std::uint32_t mask, int noDefault, char* szUpdatePara) {
    for (const ImageKind& kind : kImageKinds) {
        if (mask == kind.Bit && kind.Encoded != nullptr) {
            AppendCut(szUpdatePara, kind.Encoded);
            return;
        }
    }
    if (mask == IMAGE_ALL) {
        AppendCut(szUpdatePara, kAllSetEncoded);
        return;
    }
    if (noDefault == 0) {
        AppendCut(szUpdatePara, kAllSetEncoded);
    }
}

void UPDATE_EncodeFlags(int force, int reboot, char* szUpdatePara) {
    if (force == 1) {
        AppendCut(szUpdatePara, " -f");
    }
    AppendCut(szUpdatePara, reboot == 1 ? " -r" : " -w");
}

// szUpdatePara must start as a terminated string. Only a cleared RebootFlag is written, since
// rebooting is the parser's default. The extra words come last, so they are the first to be cut
// when the buffer fills.
void UPDATE_EncodePara(const UpdateRequest* request, const char* szExtraPara, char* szUpdatePara) {
    // IMAGE_UPDATE is taken off first, because with that bit set a single kind would no longer
    // equal its table entry.
    UPDATE_EncodeType(request->UpdateType & ~static_cast<std::uint32_t>(IMAGE_UPDATE), 1,
                      szUpdatePara);
    if (request->ForceFlag == 1) {
        AppendCut(szUpdatePara, "-f ");
    }
    if (request->RebootFlag == 0) {
        AppendCut(szUpdatePara, "-w ");
    }
    AppendCut(szUpdatePara, szExtraPara);
}
