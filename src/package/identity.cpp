// What the running device says about itself: "/.version", the board type,
// the boot-loader revision and the root file system kind.
#include "package/identity.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

constexpr std::size_t kLineChunk = 128;    // 127 characters per read
constexpr std::size_t kCommandLine = 256;  // 255 characters of command output

// The next whitespace-delimited word at or after *p: start and length; 0 when none.
std::size_t NextWord(const char** p) {
    // Leaves *p at the start of the word, not behind it, so the caller must add the returned
    // length before asking for the next word. The casts matter because isspace is undefined for
    // negative char values.
    const char* s = *p;
    while (*s != '\0' && std::isspace(static_cast<unsigned char>(*s))) {
        ++s;
    }
    const char* e = s;
    while (*e != '\0' && !std::isspace(static_cast<unsigned char>(*e))) {
        ++e;
    }
    *p = s;
    return static_cast<std::size_t>(e - s);
}

// The first line of "cat FIXEDPATH"; its length, or <= 0 when nothing came.
int CatFirstLine(const char* fixedPath, char* buf) {
    return plat::ShellLine().Text("cat ").Path(fixedPath).ReadFirstLine(buf, kCommandLine);
}

// `out` must hold kVersionSize bytes. It receives "Unknown" with -1 when nothing could be read, so
// it can be compared as text even if the result is ignored. For "58" and a line feed, n is 3 and
// two characters are copied.
int ReadProcText(const char* fixedPath, char* out) {
    char line[kCommandLine];
    int n = CatFirstLine(fixedPath, line);
    if (n <= 0) {
        std::strcpy(out, kUnknown);
        return -1;
    }
    // The line without its last character (the line feed).
    plat::CopyCutN(out, kVersionSize, line, static_cast<std::size_t>(n - 1));
    return 0;
}

// A plain substring search: the word also matches inside a longer one. Found is 0 and not found is
// -1, so the result must not be tested as a bool.
int LineHas(const char* line, const char* word) {
    return std::strstr(line, word) != nullptr ? 0 : -1;
}

// An unreadable command line gives the same -1 as a missing word; callers cannot tell the two
// apart.
int CmdlineHas(const char* word) {
    char line[kCommandLine];
    if (CatFirstLine(path::kProcCmdline, line) <= 0) {
        return -1;
    }
    return LineHas(line, word);
}

}  // namespace

// buildDate and buildTime may be null, the two version buffers may not. If the file opens, the
// result is 0 even when no tag matches, and an output whose line is missing keeps its old content,
// so callers should initialise the buffers. If it does not open, only the versions are set to
// "Unknown".
int UPDATE_GetVersion(char* pubVersion, char* innerVersion, char* buildDate, char* buildTime) {
    std::FILE* f = std::fopen(plat::Dev(path::kVersionFile), "r");
    if (f == nullptr) {
        LOG_PRINT("open version file error");
        std::strcpy(pubVersion, kUnknown);
        std::strcpy(innerVersion, kUnknown);
        return -1;
    }
    char line[kLineChunk];
    // A line longer than 127 characters arrives in several pieces, and each piece is matched
    // against the tags as if it were a line.
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char* p = nullptr;
        char* out = nullptr;
        if (std::strncmp(line, "PUB:", 4) == 0) {
            p = line + 4;
            out = pubVersion;
        } else if (std::strncmp(line, "INN:", 4) == 0) {
            p = line + 4;
            out = innerVersion;
        } else if (std::strncmp(line, "BUILD:", 6) == 0) {
            p = line + 6;
            std::size_t n = NextWord(&p);
            if (n > 0 && buildDate != nullptr) {
                plat::CopyCutN(buildDate, kBuildDateSize, p, n);
            }
            // Steps over the date; otherwise the next call would return the same word as the time.
            // With no date, n is 0 and p is already at the end of the text, so no time is found
            // either.
            p += n;
            n = NextWord(&p);
            if (n > 0 && buildTime != nullptr) {
                plat::CopyCutN(buildTime, kBuildTimeSize, p, n);
            }
            continue;
        } else {
            continue;
        }
        std::size_t n = NextWord(&p);
        // A tag without a value leaves the output alone, while a repeated tag overwrites the
        // earlier value.
        if (n > 0) {
            plat::CopyCutN(out, kVersionSize, p, n);
        }
    }
    std::fclose(f);
    return 0;
}

int UPDATE_GetBoardType(char* boardType) {
    return ReadProcText(path::kProcBoardType, boardType);
}

int UPDATE_GetUbootRev(char* rev) {
    return ReadProcText(path::kProcUbootRev, rev);
}

int UPDATE_IsYaffs2Root() {
    return CmdlineHas("yaffs2");
}
int UPDATE_IsJffs2Root() {
    return CmdlineHas("jffs2");
}
int UPDATE_IsSquashfsRoot() {
    return CmdlineHas("squashfs");
}

// Runs the command once where the three separate tests would run it three times. When the read
// fails all three answers are -1, as if no kind had matched.
RootKinds UPDATE_GetRootKinds() {
    char line[kCommandLine];
    if (CatFirstLine(path::kProcCmdline, line) <= 0) {
        return {-1, -1, -1};
    }
    return {LineHas(line, "yaffs2"), LineHas(line, "jffs2"), LineHas(line, "squashfs")};
}
