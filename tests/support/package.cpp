/*
 * Builds update packages in two ways: in process, where Package fills a member table and
 * PackageFront serialises it ahead of the data, and by running mkpkg with arguments made from a
 * recipe. PackageFront doesn't validate its entries, so tests can also write broken tables.
 */
#include "package.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <stdexcept>

#include "testkit.h"

namespace testkit {

void PutLe32(std::string& s, std::size_t at, std::uint32_t v) {
    if (s.size() < at + 4) {
        s.resize(at + 4, '\0');
    }
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

std::string PackageFront(const std::string& head, const std::string& compat, std::uint32_t count,
                         const std::vector<RawEntry>& entries) {
    std::string s(kDataOffset, '\0');
    s.replace(0, head.size(), head);
    s.replace(kHeadSize, compat.size(), compat);
    // The count is written as given and needn't match the number of entries, so a test can make
    // the two disagree.
    PutLe32(s, kCountOffset, count);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::size_t at = kTableOffset + kMemberSize * i;
        // Entries past the data offset lengthen the front.
        if (s.size() < at + kMemberSize) {
            s.resize(at + kMemberSize, '\0');
        }
        const RawEntry& e = entries[i];
        s.replace(at + offsetof(PackageMember, FileName), e.name.size(), e.name);
        PutLe32(s, at + offsetof(PackageMember, FileLength), static_cast<std::uint32_t>(e.length));
        PutLe32(s, at + offsetof(PackageMember, FileOffset), static_cast<std::uint32_t>(e.offset));
        PutLe32(s, at + offsetof(PackageMember, FlashOffset), static_cast<std::uint32_t>(e.flash));
    }
    return s;
}

std::uint32_t BitwiseCrc(const void* data, std::size_t n, std::uint32_t crc) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) {
        // Each byte enters at the top of the register, and eight shifts then divide it out, most
        // significant bit first. There is no final inversion, so a result can be passed back as
        // crc to continue over more data.
        crc ^= std::uint32_t{p[i]} << 24;
        for (int k = 0; k < 8; ++k) {
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
        }
    }
    return crc;
}

Package::Package(std::uint32_t count, const std::vector<Member>& members) : table_(count) {
    // Equals the length of the front PackageFront returns for this table, which is why offsets
    // counted from here match the file once the data is appended.
    const std::size_t start = std::max(kDataOffset, kTableOffset + count * kMemberSize);
    std::string data;
    for (const Member& m : members) {
        if (m.Index >= count) {
            continue;  // outside the table: absent
        }
        PackageMember& e = table_[m.Index];
        // Longer names are cut to fit, leaving room for the terminating zero.
        std::snprintf(e.FileName, sizeof e.FileName, "%s", m.Name.c_str());
        e.FileLength = static_cast<std::int32_t>(m.Data.size());
        // Taken before this member's data is appended: members of 10 and 5 bytes get start and
        // start + 10.
        e.FileOffset = static_cast<std::int32_t>(start + data.size());
        e.FlashOffset = m.FlashOffset;
        data += m.Data;
    }
    std::vector<RawEntry> entries;
    for (const PackageMember& e : table_) {
        entries.push_back({e.FileName, e.FileLength, e.FileOffset, e.FlashOffset});
    }
    // The bytes are fixed here; later changes through At() alter the table but not the file or its
    // CRC.
    bytes_ = PackageFront("", "", count, entries) + data;
}

void Package::Save(const std::string& path) const {
    PutFile(path, bytes_);
}

std::uint32_t Package::Crc() const {
    return BitwiseCrc(bytes_.data() + kDataOffset, bytes_.size() - kDataOffset);
}

std::string PackageRecipe::DefaultSignKey() {
    return TEST_DEFAULT_SIGN_KEY;
}

const char* MkpkgBinary() {
    return MKPKG_BINARY;
}

std::string MakePackage(const std::string& dir, const PackageRecipe& recipe) {
    std::vector<std::string> argv = {MKPKG_BINARY, "build",      "-o",    dir + "/" + kPackageName,
                                     "--inner",    recipe.inner, "--pub", recipe.pub};
    for (const auto& b : recipe.boards) {
        argv.insert(argv.end(), {"--board", b});
    }
    for (const auto& m : recipe.members) {
        std::string file = m.file;
        if (file.empty()) {
            file = dir + "/member" + std::to_string(m.index) + ".img";
            WriteFile(file, m.data);
        }
        // Gives a word such as 2=DIR/member2.img@4096; without a chip offset the @ part is left
        // out.
        std::string word = std::to_string(m.index) + "=" + file;
        if (m.at) {
            word += "@" + std::to_string(*m.at);
        }
        argv.insert(argv.end(), {"--member", word});
    }
    if (!recipe.crc.empty()) {
        argv.insert(argv.end(), {"--crc", recipe.crc});
    }
    if (!recipe.signKey.empty()) {
        argv.insert(argv.end(), {"--sign", recipe.signKey});
    }
    // Extra options come last, after those made from the recipe.
    argv.insert(argv.end(), recipe.extra.begin(), recipe.extra.end());
    ProgramResult r = RunProgram(argv);
    if (r.status != 0) {
        throw std::runtime_error("mkpkg failed: " + r.out);
    }
    return dir + "/" + kPackageName;
}

}  // namespace testkit
