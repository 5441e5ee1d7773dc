// Built-in flashcp: copies a region of a file onto an MTD device, erasing the
// blocks it needs first and reading everything back to verify it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "flash/applet_util.h"
#include "flash/applets.h"
#include "platform/options.h"
#include "platform/sys.h"

namespace {

constexpr std::size_t kChunk = 8192;

// Reachable from static storage, so a failure exit leaks nothing.
char* g_fileBuf = nullptr;
char* g_flashBuf = nullptr;

[[noreturn]] void Usage(const char* name) {
    std::fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", name);
    std::fflush(nullptr);
    std::exit(1);
}

std::uint32_t Number(const char* text) {
    return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 0));
}

}  // namespace

int FlashcpParseArgs(int argc, char** argv, FlashcpArgs* out) {
    *out = FlashcpArgs{0, 0, 0, nullptr, nullptr};
    plat::OptReset();
    for (;;) {
        const char* value = nullptr;
        int c = plat::OptNext(argc, argv, ":hg:l:o:", &value);
        if (c == -1) {
            break;
        }
        switch (c) {
            case 'g':
                out->FileOffset = Number(value);
                break;
            case 'l':
                out->Length = Number(value);
                break;
            case 'o':
                out->FlashOffset = Number(value);
                break;
            default:
                return -1;
        }
    }
    int first = plat::OptIndex();
    if (argc - first < 2) {
        return -1;
    }
    out->Source = argv[first];
    out->Device = argv[first + 1];
    return 0;
}

int flashcp_main(int argc, char** argv) {
    g_fileBuf = static_cast<char*>(applet::AllocOrDie(kChunk));
    g_flashBuf = static_cast<char*>(applet::AllocOrDie(kChunk));

    FlashcpArgs args;
    if (FlashcpParseArgs(argc, argv, &args) != 0) {
        Usage(argv[0]);
    }
    const std::uint32_t fileOffset = args.FileOffset;
    std::uint32_t length = args.Length;
    const std::uint32_t flashOffset = args.FlashOffset;
    const char* source = args.Source;
    const char* device = args.Device;

    int fileFd = applet::OpenOrDie(source, plat::kRead);
    long long fileSize = plat::FileSizeFd(fileFd);
    int devFd = applet::OpenOrDie(device, plat::kRead | plat::kWrite | plat::kSync);

    plat::MtdInfo info;
    // An erase size of 0 would divide by zero below; no MTD flash reports it.
    if (plat::MtdGetInfo(devFd, &info) < 0 || info.erasesize == 0) {
        std::fprintf(stderr, "update: %s is not a MTD flash device\n", device);
        std::fflush(nullptr);
        std::exit(1);
    }
    if (length == 0) {
        length = static_cast<std::uint32_t>(fileSize < 0 ? 0 : fileSize);
    }

    // Nothing is erased unless the whole region can be copied: it lies on
    // the device and, for a regular file (the one source whose size is
    // known), in the file. Any other source is read as it comes, and a short
    // read ends the copy. The passes below seek the source: one that cannot
    // seek (a pipe) is refused here with that seek's message.
    const std::uint64_t fileEnd = std::uint64_t{fileOffset} + length;
    if (plat::IsRegularFile(fileFd) == 1 && fileEnd > static_cast<std::uint64_t>(fileSize)) {
        applet::Fail("short read\n");
    }
    applet::SeekOrDie(fileFd, fileOffset);
    const std::uint64_t flashEnd = std::uint64_t{flashOffset} + length;
    if (flashEnd > info.size) {
        applet::Fail("0x%x bytes at 0x%x do not fit %s (0x%x bytes)\n", length, flashOffset, device,
                     info.size);
    }

    // Counted in 64 bits: a length close to 4 GiB must not wrap to a few
    // blocks. The region fits the device, so the count fits 32 bits.
    const std::uint64_t blocks =
        (std::uint64_t{length} + info.erasesize - 1u) / std::uint64_t{info.erasesize};
    std::uint64_t start = flashOffset;
    for (std::uint64_t i = 1; i <= blocks; ++i) {
        applet::Progress("Erasing block", static_cast<std::uint32_t>(i),
                         static_cast<std::uint32_t>(blocks));
        plat::ClearError();
        if (plat::MtdErase(devFd, static_cast<std::uint32_t>(start), info.erasesize) < 0) {
            applet::Fail("erase error at 0x%llx on %s (error %s)\n",
                         static_cast<unsigned long long>(start), device, plat::ErrorText());
        }
        start += info.erasesize;
    }
    std::printf("\n");

    for (int pass = 1; pass <= 2; ++pass) {
        applet::SeekOrDie(fileFd, fileOffset);
        applet::SeekOrDie(devFd, flashOffset);
        std::uint32_t done = 0;
        std::uint32_t chunk = kChunk;
        while (done < length) {
            if (length - done < kChunk) {
                chunk = length - done;
            }
            applet::Progress(pass == 1 ? "Writing kb" : "Verifying kb", done / 1024u,
                             length / 1024u);
            applet::ReadExactOrDie(fileFd, g_fileBuf, chunk);
            if (pass == 1) {
                plat::ClearError();
                long written = plat::WriteAll(devFd, g_fileBuf, chunk);
                if (written != static_cast<long>(chunk)) {
                    applet::Fail("write error at 0x%lx on %s, write returned %d (error %s)\n",
                                 static_cast<unsigned long>(done), device,
                                 static_cast<int>(written), plat::ErrorText());
                }
            } else {
                applet::ReadExactOrDie(devFd, g_flashBuf, chunk);
                if (std::memcmp(g_fileBuf, g_flashBuf, chunk) != 0) {
                    applet::Fail("verification mismatch at 0x%lx\n",
                                 static_cast<unsigned long>(done));
                }
            }
            done += chunk;
        }
        std::printf("\n");
    }

    std::fflush(nullptr);
    std::free(g_fileBuf);
    std::free(g_flashBuf);
    g_fileBuf = g_flashBuf = nullptr;
    plat::Close(devFd);
    plat::Close(fileFd);
    return 0;
}
