// The decision's text handling: head fields, expected CRC, compatibility list.
// Input: head text, a NUL byte, compatibility list, a NUL byte, board type.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "package/decision.h"
#include "package/package.h"
#include "package/version.h"

namespace {

// The next NUL-terminated piece of the input, at most `cap` characters.
std::vector<char> Piece(const std::uint8_t*& p, const std::uint8_t* end, std::size_t cap) {
    std::vector<char> out;
    while (p < end && *p != 0) {
        if (out.size() < cap)
            out.push_back(static_cast<char>(*p));
        ++p;
    }
    if (p < end)
        ++p;
    out.push_back('\0');
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* p = data;
    const std::uint8_t* end = data + size;
    std::vector<char> head = Piece(p, end, kHeadSize);
    std::vector<char> compat = Piece(p, end, kCompatSize - 1);
    std::vector<char> board = Piece(p, end, 127);

    PackageHead h;
    PKG_ParseHead(head.data(), &h);
    if (h.FieldCount < 1 || h.FieldCount > 4 || std::strlen(h.InnerVersion) > 128 ||
        std::strlen(h.Field1) > 32 || std::strlen(h.PubVersion) > 128 ||
        std::strlen(h.CrcSum) > 16) {
        std::abort();
    }
    (void)PKG_CrcValue(h.CrcSum);
    // The image version against a fixed device version and against itself.
    int r = VER_Compare(h.PubVersion, "B1216P04");
    if (r < -1 || r > 1)
        std::abort();
    // Equal texts never compare lower, whatever lengths are chosen.
    if (VER_Compare(h.PubVersion, h.PubVersion) == -1)
        std::abort();
    r = UPDATE_CheckBoardCompat(compat.data(), board.data());
    if (r != 0 && r != -1)
        std::abort();
    return 0;
}
