// Update packages for the tests, in the product's layout (package/package.h):
// - PackageFront: the head, compatibility list, count and table as given,
//   for reader tests that need any entry, right or wrong;
// - Package: members at table indexes laid out in process, with the member
//   table an in-process job takes and the CRC of the data;
// - MakePackage: a package made by the real mkpkg from a PackageRecipe (head
//   fields, boards, members, a CRC forced wrong, signing, raw entries).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "package/package.h"

namespace testkit {

// A member-table entry as written.
struct RawEntry {
    std::string name;
    std::int32_t length = 0;
    std::int32_t offset = 0;
    std::int32_t flash = 0;
};

// Stores `v` little-endian at `at`, growing `s` when it is shorter.
void PutLe32(std::string& s, std::size_t at, std::uint32_t v);

// Head, compatibility list, count and the entries; at least the data offset
// long (longer when the entries reach past it).
std::string PackageFront(const std::string& head, const std::string& compat, std::uint32_t count,
                         const std::vector<RawEntry>& entries);

// CRC-32/MPEG-2 straight from its definition (bit by bit, MSB first), from
// `crc` on: the reference the product's CRCs are checked against.
std::uint32_t BitwiseCrc(const void* data, std::size_t n, std::uint32_t crc = 0xFFFFFFFFu);

// A package file with members at the given indexes of a table of `count`
// entries; each member's offset and the data follow from the order. The data
// starts at the data offset, or after the table when the table reaches past
// it; the head and compatibility list are empty. A member at an index
// outside the table is left out.
class Package {
  public:
    struct Member {
        std::uint32_t Index;
        std::string Name;
        std::string Data;
        std::int32_t FlashOffset = 0;
    };

    Package(std::uint32_t count, const std::vector<Member>& members);

    PackageMember& At(std::uint32_t index) { return table_.at(index); }
    // The table as an in-process job takes it (the entries of At()).
    MemberTable Table() { return {table_.data(), static_cast<std::uint32_t>(table_.size())}; }
    // The file: front and data.
    const std::string& Bytes() const { return bytes_; }
    void Save(const std::string& path) const;
    // The CRC of everything from the data offset on.
    std::uint32_t Crc() const;

  private:
    std::vector<PackageMember> table_;
    std::string bytes_;
};

// A package as mkpkg builds it.
struct PackageRecipe {
    // A member at table index `index`: `data`, written to DIR/memberINDEX.img
    // (or `file`, an existing file taken as it is), at the chip offset `at`
    // when given (mkpkg's INDEX=FILE@OFFSET).
    struct Member {
        int index;
        std::string data;
        std::optional<std::uint64_t> at = std::nullopt;
        std::string file = "";
    };
    std::string inner = "NVR-NEW-INNER";
    std::string pub = "B1216P05";
    std::vector<std::string> boards = {"HDX-N900-16:A1-Q"};
    std::vector<Member> members;
    std::string crc;  // forced head CRC text, empty: the right one
    // Private key (PEM) to sign the package with; empty: unsigned. By default
    // the key the build's updater trusts, if it has keys.
    std::string signKey = DefaultSignKey();
    std::vector<std::string> extra;  // more mkpkg build options (--entry, --count)

    // The key every test package is signed with unless a test says
    // otherwise: the one the build's updater trusts, empty when it has none.
    static std::string DefaultSignKey();
};

// Writes DIR/Program.bin (and the member files beside it) with mkpkg and
// returns its path; throws std::runtime_error when mkpkg fails. mkpkg lays
// the members out in index order whatever their order here.
std::string MakePackage(const std::string& dir, const PackageRecipe& recipe);

// The mkpkg program of the build.
const char* MkpkgBinary();

}  // namespace testkit
