// flashcp on simulated flash against the plain I/O of the same bytes.
//
//   bench_flash [MIB [ROUNDS]]      (default 64 MiB, 5 rounds)
//
// Copies MIB MiB with the built-in flashcp (erase, write, verify) onto a
// simulated NAND partition, then does the same reads, writes and compare on
// a plain file in chunks of 8192 bytes; the rounds interleave the two. Prints
// both throughputs and their ratio against the target, each the median of
// the rounds with their minimum and maximum (the ratio that of the per-round
// ratios). A timing never fails the run: it exits non-zero only when the copy
// itself fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stats.h"

namespace {

constexpr double kTargetRatio = 4.0;
constexpr std::size_t kChunk = 8192;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

int Spawn(const std::vector<std::string>& args, bool preload) {
    pid_t pid = fork();
    if (pid == 0) {
        if (preload)
            setenv("LD_PRELOAD", SIMFLASH_LIB, 1);
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        std::vector<char*> argv;
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool WriteFile(const std::string& path, std::size_t size) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    std::vector<unsigned char> buf(1 << 20);
    unsigned x = 12345;
    for (std::size_t done = 0; done < size; done += buf.size()) {
        for (auto& b : buf) {
            x = x * 1103515245u + 12345u;
            b = static_cast<unsigned char>(x >> 16);
        }
        if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size())
            return false;
    }
    return std::fclose(f) == 0;
}

// The I/O flashcp does, on a plain file: read source + write target, then
// read both and compare.
bool PlainCopy(const std::string& src, const std::string& dst, std::size_t size) {
    int in = open(src.c_str(), O_RDONLY);
    int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0)
        return false;
    // Page-aligned, like flashcp's own buffers.
    std::unique_ptr<char, decltype(&std::free)> abuf(
        static_cast<char*>(std::aligned_alloc(4096, kChunk)), &std::free);
    std::unique_ptr<char, decltype(&std::free)> bbuf(
        static_cast<char*>(std::aligned_alloc(4096, kChunk)), &std::free);
    if (!abuf || !bbuf)
        return false;
    char* a = abuf.get();
    char* b = bbuf.get();
    for (std::size_t done = 0; done < size; done += kChunk) {
        if (read(in, a, kChunk) != static_cast<ssize_t>(kChunk))
            return false;
        if (write(out, a, kChunk) != static_cast<ssize_t>(kChunk))
            return false;
    }
    lseek(in, 0, SEEK_SET);
    lseek(out, 0, SEEK_SET);
    for (std::size_t done = 0; done < size; done += kChunk) {
        if (read(in, a, kChunk) != static_cast<ssize_t>(kChunk))
            return false;
        if (read(out, b, kChunk) != static_cast<ssize_t>(kChunk))
            return false;
        if (std::memcmp(a, b, kChunk) != 0)
            return false;
    }
    close(in);
    close(out);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 64;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    if (mib < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: bench_flash [MIB [ROUNDS]]\n");
        return 2;
    }
    const std::size_t size = mib << 20;
    const std::string dir = bench::MakeTempDir("bench-flash");
    if (dir.empty())
        return 2;
    const std::string dev = dir + "/dev/mtd5";
    const std::string src = dir + "/image.bin";
    const std::string plain = dir + "/plain.bin";
    mkdir((dir + "/dev").c_str(), 0755);
    if (!WriteFile(src, size) || Spawn({SIMFLASH_MK, dev, "--kind", "nand", "--size",
                                        std::to_string(size), "--erase-size", "131072"},
                                       false) != 0) {
        std::fprintf(stderr, "bench_flash: setup failed\n");
        Spawn({"/bin/rm", "-rf", dir}, false);
        return 2;
    }

    std::vector<double> flashcp, baseline, ratio;
    int status = 0;
    for (int r = 0; r < rounds && status == 0; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        int rc = Spawn({UPDATE_BINARY, "flashcp", src, dev}, true);
        flashcp.push_back(Seconds(t0));
        if (rc != 0) {
            std::fprintf(stderr, "bench_flash: flashcp failed with %d\n", rc);
            status = 2;
            break;
        }
        t0 = std::chrono::steady_clock::now();
        bool ok = PlainCopy(src, plain, size);
        baseline.push_back(Seconds(t0));
        if (!ok) {
            std::fprintf(stderr, "bench_flash: plain copy failed\n");
            status = 2;
            break;
        }
        ratio.push_back(flashcp.back() / baseline.back());
    }
    Spawn({"/bin/rm", "-rf", dir}, false);
    if (status != 0)
        return status;

    const bench::Spread f = bench::SpreadOf(flashcp), b = bench::SpreadOf(baseline),
                        q = bench::SpreadOf(ratio);
    std::printf("%zu MiB, %d interleaved rounds: median [min..max]\n", mib, rounds);
    std::printf("flashcp on simulated NAND: %s s (%.1f MiB/s)\n", bench::Show("%.3f", f).c_str(),
                mib / f.median);
    std::printf("plain write + read back:   %s s (%.1f MiB/s)\n", bench::Show("%.3f", b).c_str(),
                mib / b.median);
    std::printf("ratio %s (target <= %.1f): %s\n", bench::Show("%.2f", q).c_str(), kTargetRatio,
                q.median <= kTargetRatio ? "ok" : "SLOW");
    return 0;
}
