// The boot environment refresh on simulated flash: the decision over the
// version texts, and the rewrite of both copies, with a fault chosen by the
// input. Whatever happens, each copy ends as it was, with its data unchanged
// and a CRC word that matches it, or, where it held no valid environment,
// with the other copy's data under a CRC word that matches. A copy that held
// no valid environment may also end erased when the refresh fails: it had
// nothing to put back.
//
// Input: image public version, NUL, device inner version, NUL, boot loader
// revision, NUL, board type, NUL, a fault selector byte, then the
// environment data.
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_root.h"
#include "package/decision.h"
#include "platform/paths.h"
#include "platform/sys.h"

extern char** environ;

namespace {

constexpr std::uint32_t kPartSize = 0x80000;
constexpr std::uint32_t kEraseSize = 0x20000;

const char* const kFaults[] = {
    "",
    "erase /dev/mtd2 1\n",
    "erase /dev/mtd7 1\n",
    "write /dev/mtd2 1\n",
    "write /dev/mtd7 1\n",
    "write /dev/mtd7 *\n",
    "write-short /dev/mtd2 1\n",
    "read /dev/mtd7 1\n",
};

int Spawn(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Piece(const std::uint8_t*& p, const std::uint8_t* end, std::size_t cap) {
    std::string out;
    while (p < end && *p != 0) {
        if (out.size() < cap) {
            out += static_cast<char>(*p);
        }
        ++p;
    }
    if (p < end) {
        ++p;
    }
    return out;
}

// Whole contents of a simulated partition, through the preloaded flash.
std::vector<unsigned char> ReadPart(const char* fixed) {
    std::vector<unsigned char> buf(kPartSize);
    int fd = ::open(plat::Dev(fixed), O_RDONLY);
    if (fd < 0 || plat::ReadFull(fd, buf.data(), buf.size()) != static_cast<long>(buf.size())) {
        std::abort();
    }
    ::close(fd);
    return buf;
}

void WritePart(const char* fixed, const std::vector<unsigned char>& content) {
    int fd = ::open(plat::Dev(fixed), O_RDWR);
    if (fd < 0 || plat::MtdErase(fd, 0, kPartSize) != 0 ||
        plat::WriteAll(fd, content.data(), content.size()) != static_cast<long>(content.size())) {
        std::abort();
    }
    ::close(fd);
}

void CopyText(char* dst, const std::string& text) {
    std::memset(dst, 0, 128);
    std::memcpy(dst, text.data(), text.size() < 127 ? text.size() : 127);
}

// Whether the copy's CRC word (little-endian) fits its first `size` bytes.
bool CrcFits(const std::vector<unsigned char>& copy, std::uint32_t size) {
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0, copy.data() + 4, size - 4));
    std::uint32_t word =
        static_cast<std::uint32_t>(copy[0]) | static_cast<std::uint32_t>(copy[1]) << 8 |
        static_cast<std::uint32_t>(copy[2]) << 16 | static_cast<std::uint32_t>(copy[3]) << 24;
    return crc == word;
}

// The copy rewritten for an environment of `size` bytes from `source` (the
// copy itself, or the other one): the environment's data as `source` held
// it, every byte behind the environment as the copy held it, and a CRC word
// that matches the data.
bool Refreshed(const std::vector<unsigned char>& source, const std::vector<unsigned char>& before,
               const std::vector<unsigned char>& after, std::uint32_t size) {
    if (std::memcmp(after.data() + 4, source.data() + 4, size - 4) != 0 ||
        std::memcmp(after.data() + size, before.data() + size, kPartSize - size) != 0) {
        return false;
    }
    return CrcFits(after, size);
}

// 0x20000 or 0x80000 when the copy is rewritten for that size from `source`
// (the smaller first), 0 when it is not.
std::uint32_t RefreshedSize(const std::vector<unsigned char>& source,
                            const std::vector<unsigned char>& before,
                            const std::vector<unsigned char>& after) {
    for (std::uint32_t size : {0x20000u, 0x80000u}) {
        if (Refreshed(source, before, after, size)) {
            return size;
        }
    }
    return 0;
}

// Whether the copy's CRC word fits its data for either size.
bool Valid(const std::vector<unsigned char>& copy) {
    return CrcFits(copy, 0x20000) || CrcFits(copy, 0x80000);
}

// Whether the copy's environment region, for either size, reads erased and
// every byte behind it is as it was.
bool LeftErased(const std::vector<unsigned char>& before, const std::vector<unsigned char>& after) {
    for (std::uint32_t size : {0x20000u, 0x80000u}) {
        bool erased = true;
        for (std::uint32_t i = 0; i < size && erased; ++i) {
            erased = after[i] == 0xFF;
        }
        if (erased &&
            std::memcmp(after.data() + size, before.data() + size, kPartSize - size) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    // The partitions are simulated flash: run again with its library loaded.
    if (std::getenv("FUZZ_ENV_PRELOADED") == nullptr) {
        setenv("FUZZ_ENV_PRELOADED", "1", 1);
        setenv("LD_PRELOAD", SIMFLASH_PRELOAD, 1);
        std::string opts =
            std::getenv("ASAN_OPTIONS") != nullptr ? std::getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (opts + ":verify_asan_link_order=0").c_str(), 1);
        execv("/proc/self/exe", *argv);
        std::abort();
    }
    fuzzroot::Make("fuzz-env", {"/dev", "/proc", "/var/sim", "/var/log"});
    for (const char* dev : {path::kMtd2, path::kMtd7}) {
        if (Spawn({SIMFLASH_MK, plat::Dev(dev), "--kind", "nand", "--size",
                   std::to_string(kPartSize), "--erase-size", std::to_string(kEraseSize)}) != 0) {
            std::abort();
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    std::string image = Piece(p, end, 127);
    std::string inner = Piece(p, end, 127);
    std::string uboot = Piece(p, end, 200);
    std::string board = Piece(p, end, 200);
    unsigned fault = p < end ? *p++ % (sizeof kFaults / sizeof kFaults[0]) : 0;
    std::size_t dataLen = static_cast<std::size_t>(end - p);
    if (dataLen > 8192) {
        return 0;
    }

    CopyText(ImagePubVersion, image);
    CopyText(DeviceInnerVersion, inner);
    if (!fuzzroot::Put(path::kProcUbootRev, (uboot + "\n").data(), uboot.size() + 1) ||
        !fuzzroot::Put(path::kProcBoardType, (board + "\n").data(), board.size() + 1)) {
        return 0;
    }
    int need = UPDATE_NeedUpdateEnv();
    if (need != 0 && need != 1) {
        std::abort();
    }
    // Only the listed device designations ever need the refresh.
    if (need == 1 && inner.compare(0, 15, "QKTLM510P007D17") != 0 &&
        inner.compare(0, 15, "WHSZK520P004D21") != 0) {
        std::abort();
    }

    // Both copies hold the input's data (the main copy also its last bytes
    // reversed, so the two differ), behind a stale CRC word.
    std::vector<unsigned char> env(kPartSize, 0xFF);
    std::vector<unsigned char> bak(kPartSize, 0xFF);
    for (std::size_t i = 0; i < dataLen; ++i) {
        env[i] = p[i];
        bak[kPartSize - 1 - i] = p[i];
    }
    WritePart(path::kMtd2, env);
    WritePart(path::kMtd7, bak);
    if (!fuzzroot::Put("/var/sim/faults", kFaults[fault], std::strlen(kFaults[fault]))) {
        return 0;
    }

    int r = UPDATE_UpdateEnvCrc();
    fuzzroot::Put("/var/sim/faults", "", 0);

    // Each copy is as it was, or rewritten with a CRC word that matches its
    // own data or the other copy's: never erased, never half written.
    const std::vector<unsigned char> e = ReadPart(path::kMtd2);
    const std::vector<unsigned char> b = ReadPart(path::kMtd7);
    std::uint32_t se = RefreshedSize(env, env, e);
    std::uint32_t sb = RefreshedSize(bak, bak, b);
    se = se != 0 ? se : RefreshedSize(bak, env, e);
    sb = sb != 0 ? sb : RefreshedSize(env, bak, b);
    // Only a copy whose flash refuses every write, or one that held no valid
    // environment in a refresh that failed, may be left erased.
    const bool bakDead = std::strcmp(kFaults[fault], "write /dev/mtd7 *\n") == 0;
    const bool envMayBeErased = r != 0 && !Valid(env) && LeftErased(env, e);
    const bool bakMayBeErased = (bakDead || (r != 0 && !Valid(bak))) && LeftErased(bak, b);
    if ((e != env && se == 0 && !envMayBeErased) || (b != bak && sb == 0 && !bakMayBeErased)) {
        std::abort();
    }
    // A refresh without faults rewrites both, and two copies it rewrote are
    // rewritten for the same size. A copy left as it was may already have
    // been valid for the other size; it is not a rewrite for that size.
    const bool bothRewritten = e != env && b != bak && se != 0 && sb != 0;
    if ((r == 0 && fault == 0 && (se == 0 || sb == 0)) || (bothRewritten && se != sb)) {
        std::abort();
    }
    return 0;
}
