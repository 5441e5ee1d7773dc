// Cost of the signature check next to the CRC check, side by side on one
// 128 MiB package (made and signed with mkpkg, read from the page cache):
// a plain read of the file, the package CRC check, the signature check.
// Rounds are interleaved; each figure is the median of the rounds with their
// minimum and maximum.
//
//   bench_signature [ROUNDS]     (default 5; prints, never fails on a figure)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "package/crypto/sigcrypto.h"
#include "package/package.h"
#include "package/signature.h"
#include "platform/sys.h"
#include "stats.h"

namespace {

constexpr std::size_t kMember = (128u << 20) - kDataOffset;

int Shell(const std::string& cmd) {
    int r = std::system(cmd.c_str());
    if (r != 0) {
        std::fprintf(stderr, "bench_signature: failed: %s\n", cmd.c_str());
    }
    return r;
}

// Reads the whole file through one 256 KiB buffer, as the checks do.
int ReadAll(const char* path) {
    int fd = plat::Open(path, plat::kRead);
    if (fd < 0) {
        return -1;
    }
    auto* buf = static_cast<unsigned char*>(plat::AllocIoBuffer(kCopyBufSize));
    long n = -1;
    unsigned sink = 0;
    while (buf != nullptr && (n = plat::Read(fd, buf, kCopyBufSize)) > 0) {
        sink += buf[0];
    }
    std::free(buf);
    plat::Close(fd);
    return n == 0 ? static_cast<int>(sink & 0) : -1;
}

double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (rounds < 1) {
        rounds = 1;
    }
    const std::string dir = bench::MakeTempDir("bench_signature");
    if (dir.empty()) {
        return 1;
    }
    const std::string key = dir + "/key.pem", member = dir + "/member.img",
                      pkg = dir + "/Program.bin";
    if (Shell(std::string(OPENSSL_PROGRAM) + " genpkey -algorithm ed25519 -out '" + key + "'") !=
            0 ||
        Shell("head -c " + std::to_string(kMember) + " /dev/urandom > '" + member + "'") != 0 ||
        Shell(std::string("'") + MKPKG_BINARY + "' build -o '" + pkg +
              "' --inner BENCH --pub B1 --board X --member 4='" + member + "' --sign '" + key +
              "'") != 0) {
        Shell("rm -rf '" + dir + "'");
        return 1;
    }
    std::remove(member.c_str());

    unsigned char publicKey[sig::kKeySize];
    char why[256];
    if (SIGC_LoadPublicKey(key.c_str(), publicKey, why, sizeof why) != 0) {
        std::fprintf(stderr, "bench_signature: %s\n", why);
        return 1;
    }
    const unsigned char(*keys)[sig::kKeySize] = &publicKey;
    const SignatureKeys trusted = {
        keys, 1, SIGC_Digest, SIGC_Verify, SIGC_HashBegin, SIGC_HashAdd, SIGC_HashEnd};
    UPDATE_SetSignatureKeys(&trusted);

    // The expected CRC from the head, as the updater reads it.
    char head[kHeadSize + 1] = {};
    int fd = plat::Open(pkg.c_str(), plat::kRead);
    plat::ReadFull(fd, head, kHeadSize);
    plat::Close(fd);
    PackageHead h;
    PKG_ParseHead(head, &h);
    const std::uint32_t crc = PKG_CrcValue(h.CrcSum);

    struct Subject {
        const char* name;
        int (*run)(const std::string&, std::uint32_t);
        std::vector<double> times;
    };
    Subject subjects[] = {
        {"read 256 KiB blocks",
         [](const std::string& p, std::uint32_t) { return ReadAll(p.c_str()); },
         {}},
        {"CRC check",
         [](const std::string& p, std::uint32_t c) { return UPDATE_CheckFileCrc(c, p.c_str()); },
         {}},
        {"signature check",
         [](const std::string& p, std::uint32_t) { return UPDATE_CheckSignature(p.c_str()); },
         {}},
    };
    ReadAll(pkg.c_str());  // into the page cache
    int failures = 0;
    for (int r = 0; r < rounds; ++r) {
        for (auto& s : subjects) {
            auto t0 = std::chrono::steady_clock::now();
            int result = s.run(pkg, crc);
            s.times.push_back(Seconds(std::chrono::steady_clock::now() - t0));
            if (result != 0) {
                std::fprintf(stderr, "bench_signature: %s failed (%d)\n", s.name, result);
                ++failures;
            }
        }
    }
    const double mib = static_cast<double>(plat::FileSize(pkg.c_str())) / (1u << 20);
    std::printf("package %.0f MiB, %d rounds, page cache warm\n", mib, rounds);
    std::printf("%-22s %-30s %s\n", "", "ms, median [min..max]", "MiB/s (median)");
    for (auto& s : subjects) {
        const bench::Spread t = bench::SpreadOf(s.times);
        const bench::Spread ms{t.median * 1e3, t.min * 1e3, t.max * 1e3};
        std::printf("%-22s %-30s %.0f\n", s.name, bench::Show("%.1f", ms).c_str(), mib / t.median);
    }
    Shell("rm -rf '" + dir + "'");
    return failures == 0 ? 0 : 1;
}
