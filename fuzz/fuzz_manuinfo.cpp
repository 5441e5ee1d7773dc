// The manufacturing information rewrite: every line of the packaged file is
// kept, except the recorder's identity lines, which come from its nvram.
// Input: the packaged file, a NUL byte, the nvram text.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "custom/custom.h"
#include "fuzz_root.h"
#include "platform/paths.h"

namespace {

constexpr const char* kKeys[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"};

// The file as a reader with a 512-byte line buffer sees it, each piece as C
// text (up to its first NUL byte).
std::vector<std::string> Pieces(const std::string& text) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t end = text.find('\n', i);
        std::size_t stop = end == std::string::npos ? text.size() : end + 1;
        if (stop - i > 511) {
            stop = i + 511;
        }
        std::string piece = text.substr(i, stop - i);
        out.push_back(piece.substr(0, piece.find('\0')));
        i = stop;
    }
    return out;
}

std::string ReadAll(const char* file) {
    std::string out;
    std::FILE* f = std::fopen(file, "rb");
    if (f == nullptr) {
        std::abort();
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    std::fclose(f);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzroot::Make("fuzz-manuinfo", {"/proc", "/tmp/oem"});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 8192) {
        return 0;
    }
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::size_t split = input.find('\0');
    const std::string manu = input.substr(0, split);
    // The nvram driver's text: printable lines, each well under the line
    // buffer.
    std::string nvram;
    std::vector<std::string> nvramLines;
    if (split != std::string::npos) {
        std::string rest = input.substr(split + 1);
        std::size_t i = 0;
        while (i < rest.size()) {
            std::size_t end = rest.find('\n', i);
            std::string line = rest.substr(i, end == std::string::npos ? end : end - i);
            for (char& c : line) {
                if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) {
                    c = '.';
                }
            }
            line = line.substr(0, 200) + "\n";
            nvramLines.push_back(line);
            nvram += line;
            i = end == std::string::npos ? rest.size() : end + 1;
        }
    }
    if (!fuzzroot::Put(path::kOemManuInfo, manu.data(), manu.size()) ||
        !fuzzroot::Put(path::kProcNvram, nvram.data(), nvram.size())) {
        return 0;
    }

    if (UPDATE_AdaptManuInfo(plat::Dev(path::kOemManuInfo), plat::Dev(path::kOemManuInfoTmp)) !=
        0) {
        std::abort();
    }
    const std::string got = ReadAll(plat::Dev(path::kOemManuInfoTmp));

    // Each piece is written as it was read, or, for an identity line the
    // nvram holds, as the nvram's first line that names the key.
    std::string expected;
    int replaced = 0;
    for (const std::string& piece : Pieces(manu)) {
        std::string out = piece;
        for (const char* key : kKeys) {
            std::size_t keyLength =
                piece.find(':') == std::string::npos ? piece.size() : piece.find(':');
            if (keyLength >= std::strlen(key) && piece.compare(0, std::strlen(key), key) == 0) {
                for (const std::string& line : nvramLines) {
                    if (line.find(key) != std::string::npos) {
                        out = line;
                        ++replaced;
                        break;
                    }
                }
                break;
            }
        }
        expected += out;
    }
    if (got != expected) {
        std::abort();
    }
    // Never more lines than were read plus the identity lines put in.
    auto lines = [](const std::string& t) {
        return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
    };
    if (lines(got) > lines(manu) + replaced) {
        std::abort();
    }
    return 0;
}
