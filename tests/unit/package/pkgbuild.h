// Raw package bytes for reader tests, laid out by hand.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pkgtest {

// Builds the front of a package directly from bytes, so that a reader can be tested with values
// chosen freely. RawFront puts the texts at fixed offsets and has PutLe32 store the numbers of
// each entry.
struct RawEntry {
    std::string name;
    std::int32_t length = 0;
    std::int32_t offset = 0;
    std::int32_t flash = 0;
};

// Stores the low byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01. A
// short string grows with zeros.
inline void PutLe32(std::string& s, std::size_t at, std::uint32_t v) {
    if (s.size() < at + 4)
        s.resize(at + 4, '\0');
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Head, compatlist, count and table; at least 4096 bytes.
inline std::string RawFront(const std::string& head, const std::string& compat, std::uint32_t count,
                            const std::vector<RawEntry>& entries) {
    std::string s(4096, '\0');
    s.replace(0, head.size(), head);
    s.replace(256, compat.size(), compat);
    PutLe32(s, 2048, count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Entry 14 starts at 4068 and ends at 4212, so longer tables extend the string past 4096.
        std::size_t at = 2052 + 144 * i;
        if (s.size() < at + 144)
            s.resize(at + 144, '\0');
        s.replace(at, entries[i].name.size(), entries[i].name);
        PutLe32(s, at + 128, static_cast<std::uint32_t>(entries[i].length));
        PutLe32(s, at + 132, static_cast<std::uint32_t>(entries[i].offset));
        PutLe32(s, at + 136, static_cast<std::uint32_t>(entries[i].flash));
    }
    return s;
}

}  // namespace pkgtest
