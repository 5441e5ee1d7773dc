// HTTP download into the staging file over loopback: throughput and memory.
//
// Every delivered chunk is written unbuffered, flushed and followed by a
// 1 ms pause, and every progress report rewrites the status and progress
// files, so the download is bounded by the pause, not by the network.
// Goals, printed beside the figures: a 32 MiB package at 4 MiB/s or more, and
// the peak resident size growing by less than 8 MiB (the package is streamed,
// never held whole). Figures never change the exit status: it is 1 only when
// the download fails or the staged file differs.
//
//   bench_fetch [ROUNDS]     (default 3)
//
// The rate is the median of the rounds with their minimum and maximum; the
// growth is that of the peak over all of them.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "fetch/fetch.h"
#include "fetch/http.h"
#include "fetch/status.h"
#include "flash/board_profile.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "servers/servers.h"
#include "stats.h"

namespace {

constexpr std::size_t kPackageSize = 32u << 20;
constexpr double kMinMiBPerSecond = 4.0;
constexpr long kMaxRssGrowthKiB = 8 * 1024;

long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

bool SameContent(const std::string& a, const std::string& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    std::istreambuf_iterator<char> ia(fa), ib(fb), end;
    return std::equal(ia, end, ib, end);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    if (rounds < 1) {
        std::fprintf(stderr, "usage: bench_fetch [ROUNDS]\n");
        return 2;
    }
    const std::string work = bench::MakeTempDir("nvrb");
    const std::string served = bench::MakeTempDir("nvrbs");
    if (work.empty() || served.empty()) {
        return 2;
    }
    // A simulated recorder of this build's board, whose flash takes the
    // package, set up the way the updater starts: its board selected and the
    // download's size cap taken from the board's flash.
    const std::string root = work + "/rec";
    if (std::system((std::string(DEVSIM) + " create " + root + " > /dev/null").c_str()) != 0) {
        std::fprintf(stderr, "bench_fetch: devsim create failed\n");
        return 2;
    }
    setenv("UPDATE_DEVICE_ROOT", root.c_str(), 1);
    plat::InitDeviceRoot();
    plat::LogOpen(plat::Dev(path::kUpdateLog));
    UPDATE_ResetRunState();
    if (UPDATE_SelectBoard(&CurrentBoard) != 0) {
        std::fprintf(stderr, "bench_fetch: the simulated recorder's board is not this build's\n");
        return 2;
    }
    UPDATE_SetFlashBytes(static_cast<long long>(UPDATE_BoardFlashBytes(CurrentBoard)));

    {
        std::ofstream f(served + "/Program.bin", std::ios::binary);
        std::string block(1 << 20, '\0');
        unsigned x = 12345;
        for (std::size_t done = 0; done < kPackageSize; done += block.size()) {
            for (auto& c : block) {
                x = x * 1103515245u + 12345u;
                c = static_cast<char>(x >> 16);
            }
            f.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    int status = 0;
    {
        testsrv::HttpServer server(served, served + ".requests");
        // A small download first: libcurl and its TLS stack are loaded at
        // the first one, and their pages are not the download's growth.
        { std::ofstream(served + "/warm.bin", std::ios::binary) << std::string(16384, 'w'); }
        UPDATE_DownloadBin(server.Url("/warm.bin").c_str());
        std::remove(plat::Dev(path::kStagedPackage));
        UPDATE_ResetRunState();
        long rssBefore = PeakRssKiB();
        std::vector<double> rates;
        for (int i = 0; i < rounds && status == 0; ++i) {
            auto start = std::chrono::steady_clock::now();
            int r = UPDATE_DownloadBin(server.Url("/Program.bin").c_str());
            double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            rates.push_back(kPackageSize / seconds / (1 << 20));
            if (r != 0 || !SameContent(served + "/Program.bin", plat::Dev(path::kStagedPackage))) {
                std::printf("download %d: result %d, the staged file is DIFFERENT\n", i + 1, r);
                status = 1;
            }
            std::remove(plat::Dev(path::kStagedPackage));
            UPDATE_ResetRunState();
        }
        long growth = PeakRssKiB() - rssBefore;
        std::printf("download of %zu MiB, %d rounds: %s MiB/s, median [min..max] (goal >= %.1f)\n",
                    kPackageSize >> 20, rounds, bench::Show("%.1f", bench::SpreadOf(rates)).c_str(),
                    kMinMiBPerSecond);
        std::printf("peak resident size growth: %ld KiB (goal < %ld)\n", growth, kMaxRssGrowthKiB);
    }
    std::string cleanup = "rm -rf " + work + " " + served + " " + served + ".requests";
    if (std::system(cleanup.c_str()) != 0) {
        std::fprintf(stderr, "cleanup failed\n");
    }
    return status;
}
