// mkpkg: builds, lists, verifies and unpacks update packages.
//
//   mkpkg build -o FILE --inner V --pub V [--field1 T] --board TYPE...
//               --member INDEX=PATH[@FLASHOFFSET]... [--crc TEXT] [--count N]
//               [--head TEXT] [--entry INDEX=NAME,LENGTH,OFFSET,FLASHOFFSET]...
//               [--sign PRIVATE.pem]
//   mkpkg sign --key PRIVATE.pem FILE
//   mkpkg sign-image --key PRIVATE.pem [--name NAME] IMAGE
//   mkpkg info [--board KEY [--type BITS] [--root KIND]] FILE
//   mkpkg verify [--key PUBLIC.pem] FILE
//   mkpkg extract FILE INDEX OUT
//
// --entry writes a raw member-table entry as given (any 32-bit values, a
// negative one too), in place of what --member put at that index: packages
// with hand-made tables for tests. --sign and sign add an Ed25519 signature
// to the head (see package/signature.h). sign-image writes IMAGE.sig, the
// signature of a bare image for single-image mode, made for NAME (by default
// the image file's name): the name under which single-image mode fetches or
// reads that image (the table in src/flash/single.cpp), "uImage" for a kernel.
// info --board prints, after the package, the write plan board KEY would
// carry out for a request of the image bits BITS (by default 0xe3, the all
// set of an image run), booted from a root file system of KIND (yaffs2,
// jffs2 (the default), squashfs or other): each job and its steps, or the
// refusal. The plan uses the board's partition map for the devices' sizes.
//
// Exit status: 0 success, 1 failure (bad input, I/O error, CRC mismatch,
// bad or missing signature), 2 usage error, 3 from verify without --key when
// the CRC is right (the signature was not checked).
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/board_profile.h"
#include "flash/plan.h"
#include "package/crypto/sigcrypto.h"
#include "package/package.h"
#include "package/signature.h"
#include "platform/sys.h"

namespace {

constexpr int kNotChecked = 3;
constexpr long long kMaxData = 0x7FFFFFFFLL;  // offsets and lengths are signed 32-bit
// One byte less than the field: the front of the package starts zero-filled, so even the longest
// accepted head text keeps a NUL behind it. kMaxCompat follows the same rule.
constexpr std::size_t kMaxHead = kHeadSize - 1;
constexpr std::size_t kMaxCompat = kCompatSize - 1;
// Build's strcpy and the memcpy in ParseEntry rely on this limit to leave room for the NUL in
// FileName.
constexpr std::size_t kMaxName = sizeof(PackageMember{}.FileName) - 1;

// `fmt` is used as a printf format with one string argument, so it may hold at most one %s and
// callers turn numbers into text first. Returns 1, the failure status, so that a caller can report
// and leave in one statement.
int Fail(const char* fmt, const char* arg = "") {
    std::fprintf(stderr, "mkpkg: ");
    std::fprintf(stderr, fmt, arg);
    std::fputc('\n', stderr);
    return 1;
}

// Returns the usage status 2, which ParseBuild hands up through Build to main unchanged.
int Usage() {
    std::fprintf(stderr,
                 "usage: mkpkg build -o FILE --inner V --pub V [--field1 T] --board TYPE...\n"
                 "                   --member INDEX=PATH[@FLASHOFFSET]... [--crc TEXT]\n"
                 "                   [--count N] [--head TEXT]\n"
                 "                   [--entry INDEX=NAME,LENGTH,OFFSET,FLASHOFFSET]...\n"
                 "                   [--sign PRIVATE.pem]\n"
                 "       mkpkg sign --key PRIVATE.pem FILE\n"
                 "       mkpkg sign-image --key PRIVATE.pem [--name NAME] IMAGE\n"
                 "       mkpkg info [--board KEY [--type BITS] [--root KIND]] FILE\n"
                 "       mkpkg verify [--key PUBLIC.pem] FILE\n"
                 "       mkpkg extract FILE INDEX OUT\n");
    return 2;
}

// Whole text as an unsigned number (decimal, or hex with 0x); false otherwise.
bool ParseNumber(const char* text, unsigned long long max, unsigned long long* out) {
    // strtoull would accept a sign and skip a leading space; "-1" would even come back as the
    // largest value. Empty text would pass the end check below as 0.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') {
        return false;
    }
    // Overflow shows only in errno, and strtoull does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    char* end = nullptr;
    // Base 0 goes by the prefix: "0x10" gives 16, "10" gives 10, and a leading 0 means octal, so
    // "010" gives 8.
    unsigned long long v = std::strtoull(text, &end, 0);
    // `end` must stand on the NUL: "12k" stops at the 'k' and is refused rather than read as 12.
    if (errno != 0 || *end != '\0' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Table entries mkpkg writes at most; from the fifteenth on the table reaches
// past 4096 and the member data start after it.
constexpr unsigned kMaxTableEntries = 64;

// One INDEX=PATH[@FLASHOFFSET] word. ParseMember keeps `index` below kMaxTableEntries, and Build
// indexes its fixed arrays with it unchecked.
struct MemberArg {
    unsigned index;
    std::string path;
    std::uint32_t flashOffset;
};

// One --entry word. `entry` goes into the table as it is, and nothing compares its length or
// offset with the real data.
struct EntryArg {
    unsigned index;
    PackageMember entry;
};

// The have... flags tell an option given with an empty value from one not given: --inner "" counts
// as given. The output path and the signing key have no flag, so for them an empty value is the
// same as none.
struct BuildArgs {
    std::string out;
    std::string inner, field1, pub;
    bool haveInner = false, havePub = false;
    std::vector<std::string> boards;
    std::vector<MemberArg> members;
    std::vector<EntryArg> entries;
    bool haveCrc = false;
    std::string crcText;
    bool haveCount = false;
    std::uint32_t count = 0;
    bool haveHead = false;
    std::string head;
    std::string signKey;
};

// The result points into `p`, so it is valid only while that string lives unchanged. "a/b.bin"
// gives "b.bin"; a path without a slash comes back whole.
const char* BaseName(const std::string& p) {
    std::size_t slash = p.find_last_of('/');
    return p.c_str() + (slash == std::string::npos ? 0 : slash + 1);
}

int ParseMember(const std::string& recipe, MemberArg* m) {
    std::size_t eq = recipe.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == recipe.size()) {
        return Fail("bad --member '%s' (want INDEX=PATH[@FLASHOFFSET])", recipe.c_str());
    }
    unsigned long long index = 0;
    // The limit is left wide open here so that an index that is a number but too large gets the
    // message of its own below.
    if (!ParseNumber(recipe.substr(0, eq).c_str(), ~0ull, &index)) {
        return Fail("bad member index in '%s'", recipe.c_str());
    }
    if (index >= kMaxTableEntries) {
        return Fail("member index beyond the %s table entries",
                    std::to_string(kMaxTableEntries).c_str());
    }
    m->index = static_cast<unsigned>(index);
    m->path = recipe.substr(eq + 1);
    m->flashOffset = 0;
    // A trailing @NUMBER is the flash offset; any other '@' belongs to the path.
    std::size_t at = m->path.find_last_of('@');
    unsigned long long flash = 0;
    // A number above 32 bits fails ParseNumber as well, so its '@' and digits then stay part of
    // the path.
    if (at != std::string::npos && ParseNumber(m->path.c_str() + at + 1, 0xFFFFFFFFull, &flash)) {
        m->flashOffset = static_cast<std::uint32_t>(flash);
        m->path.resize(at);
    }
    // Reached by "1=@5": the '@' stands at position 0, the 5 is taken as the flash offset and
    // nothing remains as path.
    if (m->path.empty()) {
        return Fail("empty path in '%s'", recipe.c_str());
    }
    return 0;
}

// One 32-bit field: decimal or 0x hex, negative allowed; false otherwise.
bool ParseField(const std::string& text, std::int32_t* out) {
    // strtoll would turn empty text into 0 with `end` on the NUL, so a missing field such as in
    // "a,,1,2" has to be caught here.
    if (text.empty() || text[0] == ' ') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 0);
    // The range covers both ways to write the same 32 bits: -1 and 0xFFFFFFFF are both accepted
    // and both end up as -1 in the signed field.
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) {
        return false;
    }
    *out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    return true;
}

// Takes the fields off the end one at a time. "3=a,b,10,-1,0x80" gives index 3, then 128 into
// values[2], -1 into values[1], 10 into values[0], and what is left, "a,b", is the name. The name
// may be empty; Build does not check the values further.
int ParseEntry(const std::string& recipe, EntryArg* e) {
    std::size_t eq = recipe.find('=');
    unsigned long long index = 0;
    if (eq == std::string::npos || !ParseNumber(recipe.substr(0, eq).c_str(), ~0ull, &index)) {
        return Fail("bad --entry '%s' (want INDEX=NAME,LENGTH,OFFSET,FLASHOFFSET)", recipe.c_str());
    }
    if (index >= kMaxTableEntries) {
        return Fail("entry index beyond the %s table entries",
                    std::to_string(kMaxTableEntries).c_str());
    }
    // The three numbers are the last three fields; the name may hold commas.
    std::string rest = recipe.substr(eq + 1);
    std::int32_t values[3] = {};
    for (int k = 2; k >= 0; --k) {
        std::size_t comma = rest.find_last_of(',');
        if (comma == std::string::npos || !ParseField(rest.substr(comma + 1), &values[k])) {
            return Fail("bad --entry '%s' (want INDEX=NAME,LENGTH,OFFSET,FLASHOFFSET)",
                        recipe.c_str());
        }
        rest.resize(comma);
    }
    if (rest.size() > kMaxName) {
        return Fail("entry name '%s' longer than 127 characters", rest.c_str());
    }
    e->index = static_cast<unsigned>(index);
    // Clearing the entry first supplies the NUL and the zero padding, as the memcpy copies only
    // the characters of the name.
    e->entry = PackageMember{};
    std::memcpy(e->entry.FileName, rest.data(), rest.size());
    e->entry.FileLength = values[0];
    e->entry.FileOffset = values[1];
    e->entry.FlashOffset = values[2];
    return 0;
}

// `argv` starts after the command word. The result is an exit status that Build returns as it is:
// 0 to go on, 1 for a bad value already reported, 2 for a usage error.
int ParseBuild(int argc, char** argv, BuildArgs* a) {
    // An option takes one value; --board and --member take the next word and
    // every following word that does not begin with '-'.
    for (int i = 0; i < argc; ++i) {
        std::string opt = argv[i];
        // Takes the next word whatever it begins with, so an option can have a value that starts
        // with '-'. It moves `i`, and the loop then goes on behind the value.
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) {
                return false;
            }
            *v = argv[++i];
            return true;
        };
        // Only looks ahead. In "--board A B --crc x" the words A and B are taken and the list ends
        // at "--crc".
        auto more = [&]() { return i + 1 < argc && argv[i + 1][0] != '-'; };
        std::string v;
        if (opt == "-o" || opt == "--output") {
            if (!value(&a->out))
                return Usage();
        } else if (opt == "--inner") {
            if (!value(&a->inner))
                return Usage();
            a->haveInner = true;
        } else if (opt == "--pub") {
            if (!value(&a->pub))
                return Usage();
            a->havePub = true;
        } else if (opt == "--field1") {
            if (!value(&a->field1))
                return Usage();
        } else if (opt == "--board") {
            if (i + 1 >= argc)
                return Usage();
            // The first word after --board is taken without asking more(), which decides only
            // about the words that follow it.
            do {
                a->boards.push_back(argv[++i]);
            } while (more());
        } else if (opt == "--member") {
            if (i + 1 >= argc)
                return Usage();
            do {
                MemberArg m;
                // ParseMember has printed its own message, so the status is 1 and the usage text
                // is not added.
                if (ParseMember(argv[++i], &m) != 0)
                    return 1;
                a->members.push_back(m);
            } while (more());
        } else if (opt == "--entry") {
            if (i + 1 >= argc)
                return Usage();
            do {
                EntryArg e;
                if (ParseEntry(argv[++i], &e) != 0)
                    return 1;
                a->entries.push_back(e);
            } while (more());
        } else if (opt == "--crc") {
            if (!value(&a->crcText))
                return Usage();
            a->haveCrc = true;
        } else if (opt == "--count") {
            unsigned long long n = 0;
            if (!value(&v))
                return Usage();
            // Any 32-bit count is accepted, whether or not it agrees with the table.
            if (!ParseNumber(v.c_str(), 0xFFFFFFFFull, &n)) {
                return Fail("bad --count '%s'", v.c_str());
            }
            a->count = static_cast<std::uint32_t>(n);
            a->haveCount = true;
        } else if (opt == "--head") {
            if (!value(&a->head))
                return Usage();
            a->haveHead = true;
        } else if (opt == "--sign") {
            if (!value(&a->signKey))
                return Usage();
        } else {
            std::fprintf(stderr, "mkpkg: unknown option '%s'\n", opt.c_str());
            return Usage();
        }
    }
    // --head supplies the whole head text, so --inner and --pub are required only without it.
    // Members and boards are not demanded: with neither, the table and the compatibility list stay
    // empty.
    if (a->out.empty() || (!a->haveHead && (!a->haveInner || !a->havePub))) {
        return Usage();
    }
    return 0;
}

// Writes the low byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void StoreLe32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// Copies a whole file to `out`, advancing the CRC. The bytes copied, or -1.
// One page-aligned copy buffer of kCopyBufSize bytes.
struct CopyBuffer {
    // May be null; Build checks it before the first copy. The destructor hands it to std::free, so
    // the allocation has to be one that free accepts.
    unsigned char* data = static_cast<unsigned char*>(plat::AllocIoBuffer(kCopyBufSize));
    std::size_t size() const { return kCopyBufSize; }
    CopyBuffer() = default;
    // The buffer has one owner: a copied object would free the same memory a second time.
    CopyBuffer(const CopyBuffer&) = delete;
    CopyBuffer& operator=(const CopyBuffer&) = delete;
    ~CopyBuffer() { std::free(data); }
};

// Appends at the current position of `out`. It prints its own message before returning -1, so the
// caller has only to close the output. `buf` is lent by the caller and reused for each member, and
// `crc` goes on from the value the previous member left.
long long CopyInto(int out, const char* path, CopyBuffer& buf, std::uint32_t* crc) {
    int in = plat::Open(path, plat::kRead);
    if (in < 0) {
        Fail("cannot open '%s'", path);
        return -1;
    }
    long long total = 0;
    for (;;) {
        long n = plat::Read(in, buf.data, buf.size());
        if (n < 0) {
            Fail("read error on '%s'", path);
            total = -1;
            break;
        }
        if (n == 0) {
            break;
        }
        if (plat::WriteAll(out, buf.data, static_cast<std::size_t>(n)) != n) {
            Fail("write error: %s", plat::ErrorText());
            total = -1;
            break;
        }
        *crc = UPDATE_CrcBlock(buf.data, static_cast<std::size_t>(n), *crc);
        total += n;
    }
    plat::Close(in);
    return total;
}

// Signs the package FILE in place with the Ed25519 key of a PEM file; an
// earlier signature is replaced. The head past its text is cleared, the field
// goes at the end of the text (see package/signature.h).
int Sign(const char* file, const char* keyPath) {
    // Works on the file itself: find where the head text ends, check the room, write the head
    // without a signature, digest the file, then write the head again with the new field.
    int fd = plat::Open(file, plat::kRead | plat::kWrite);
    if (fd < 0) {
        return Fail("cannot open '%s'", file);
    }
    unsigned char head[kHeadSize] = {};
    // The whole head must be there, and the file must reach the end of the four-byte member count.
    if (plat::ReadFull(fd, head, sizeof head) != static_cast<long long>(sizeof head) ||
        plat::FileSizeFd(fd) < static_cast<long long>(kCountOffset + 4)) {
        plat::Close(fd);
        return Fail("'%s' is too short for a package", file);
    }
    // An existing field, even a malformed one, marks the end of the text by its Start, so signing
    // twice replaces the field instead of adding another. Without one the text ends at the first
    // NUL, or at the end of the head if it has none.
    sig::Field old = sig::ParseField(head, sizeof head);
    std::size_t text = old.State != sig::FieldState::Unsigned
                           ? old.Start
                           : strnlen(reinterpret_cast<const char*>(head), sizeof head);
    // Fields are counted by their separators: "1.0$x$2.0$123" has three '$' and so four fields.
    int fields = 1;
    for (std::size_t i = 0; i < text; ++i) {
        fields += head[i] == '$' ? 1 : 0;
    }
    // With fewer fields the signature would land in an earlier position, where a reader expects
    // the version texts or the CRC.
    if (fields < sig::kFirstFieldIndex) {
        plat::Close(fd);
        std::fprintf(stderr,
                     "mkpkg: cannot sign '%s': its head has %d fields; the signature goes "
                     "after the fourth (the CRC)\n",
                     file, fields);
        return 1;
    }
    // The field, its '$' and the NUL that ends the head text.
    const std::size_t room = text + 1 + sig::kFieldLength + 1;
    if (room > kHeadSize) {
        plat::Close(fd);
        std::fprintf(stderr,
                     "mkpkg: cannot sign '%s': the head text is %zu characters, the signature "
                     "field needs %zu more and the head holds %zu\n",
                     file, text, room - text, kHeadSize);
        return 1;
    }
    // Removes the old signature and whatever followed the text. SIGC_Digest reads through the
    // descriptor, so this state has to be in the file, not just in memory, before the digest is
    // taken.
    std::memset(head + text, 0, sizeof head - text);
    unsigned char digest[sig::kDigestSize];
    unsigned char message[sig::kMessageSize];
    unsigned char signature[sig::kSignatureSize];
    unsigned char key[sig::kKeySize];
    char why[256] = "";
    bool written = plat::Seek(fd, 0) == 0 &&
                   plat::WriteAll(fd, head, sizeof head) == static_cast<long>(sizeof head);
    // The range from `text` to `room - 1` is the place of the '$' and the field, without the
    // closing NUL. VerifySignature passes the same range as field.Start and field.End; if the two
    // differed, the digests would not agree.
    if (!written || SIGC_Digest(fd, text, room - 1, digest) != 0) {
        plat::Close(fd);
        return Fail("I/O error on '%s'", file);
    }
    sig::MakeMessage(digest, message);
    // Fills `signature` and also `key`, and FormatField needs both to write the field.
    if (SIGC_Sign(keyPath, message, sizeof message, signature, key, why, sizeof why) != 0) {
        plat::Close(fd);
        return Fail("%s", why);
    }
    // Only the signature's own range changes between the digest and this second write of the head.
    head[text] = '$';
    sig::FormatField(key, signature, reinterpret_cast<char*>(head) + text + 1);
    bool ok = plat::Seek(fd, 0) == 0 &&
              plat::WriteAll(fd, head, sizeof head) == static_cast<long>(sizeof head);
    // Close comes first in the expression, so the descriptor is closed even after a failed write,
    // and an error reported by the close still counts.
    ok = plat::Close(fd) == 0 && ok;
    if (!ok) {
        return Fail("write error on '%s'", file);
    }
    return 0;
}

// The output is written front to back and then once more at the start: first the front with the
// member table, then the member data while the CRC runs along, and last the first 4096 bytes again
// with the head text, which can hold the CRC only once the data have been copied.
int Build(int argc, char** argv) {
    BuildArgs a;
    if (int rc = ParseBuild(argc, argv, &a); rc != 0) {
        return rc;
    }
    // Check everything before the output is touched.
    std::string compat;
    for (std::size_t i = 0; i < a.boards.size(); ++i) {
        // '$' separates the board types in the stored list, so "A1" and "B2" become "A1$B2"; a '$'
        // inside a type would be read back as two boards.
        if (a.boards[i].find('$') != std::string::npos) {
            return Fail("board type '%s' contains '$'", a.boards[i].c_str());
        }
        compat += (i ? "$" : "") + a.boards[i];
    }
    if (compat.size() > kMaxCompat) {
        return Fail("compatibility list longer than %s characters",
                    std::to_string(kMaxCompat).c_str());
    }
    PackageMember table[kMaxTableEntries] = {};
    bool used[kMaxTableEntries] = {};
    long long sizes[kMaxTableEntries] = {};  // of the member files, as copied
    // One more than the highest index in use. Indexes 0 and 3 give 4, and entries 1 and 2 stay
    // zero in the table; without members and entries it is 0.
    unsigned top = 0;
    for (const MemberArg& m : a.members) {
        top = std::max(top, m.index + 1);
    }
    for (const EntryArg& e : a.entries) {
        top = std::max(top, e.index + 1);
    }
    // A table of more than kTableSlots entries reaches past 4096: the member
    // data follow it.
    const std::size_t dataStart = std::max(kDataOffset, kTableOffset + top * kMemberSize);
    long long offset = static_cast<long long>(dataStart);
    // Data are laid out by index, not by their order on the command line: "2=b 0=a" puts a before
    // b. The copy loop further down walks this same vector, and must, or the data would not land
    // at the offsets computed here.
    std::vector<MemberArg> order(a.members);
    for (std::size_t i = 1; i < order.size(); ++i) {  // index order, stable
        for (std::size_t j = i; j > 0 && order[j - 1].index > order[j].index; --j) {
            std::swap(order[j - 1], order[j]);
        }
    }
    for (const MemberArg& m : order) {
        // Concerns --member only. An --entry may name an index that is already in use.
        if (used[m.index]) {
            return Fail("member index %s given twice", std::to_string(m.index).c_str());
        }
        used[m.index] = true;
        const char* name = BaseName(m.path);
        if (std::strlen(name) > kMaxName) {
            return Fail("member name '%s' longer than 127 characters", name);
        }
        long long size = plat::FileSize(m.path.c_str());
        if (size < 0) {
            return Fail("cannot read member file '%s'", m.path.c_str());
        }
        // Both the offset and the length must fit a signed 32-bit field. From offset 0x7FFFFFF0,
        // 15 more bytes end exactly at the limit and are accepted; 16 are refused.
        if (offset + size > kMaxData) {
            return Fail("member data of '%s' would end past 2 GiB", m.path.c_str());
        }
        // Kept for the comparison after the copy, as the file is opened again only then.
        sizes[m.index] = size;
        PackageMember& e = table[m.index];
        std::strcpy(e.FileName, name);
        e.FileLength = static_cast<std::int32_t>(size);
        e.FileOffset = static_cast<std::int32_t>(offset);
        e.FlashOffset = static_cast<std::int32_t>(m.flashOffset);
        offset += size;
    }
    // Runs after the members so that a hand-made entry wins at a shared index. The member's bytes
    // are still copied and still count for the CRC and the offsets. Of two entries for one index
    // the last one stays.
    for (const EntryArg& e : a.entries) {
        table[e.index] = e.entry;
    }
    // A count given with --count is stored as it is and does not change how many table entries are
    // written.
    std::uint32_t count = a.haveCount ? a.count : top;

    // Truncates an existing file, which is why bad arguments and unreadable members are turned
    // away before this line.
    int out = plat::Open(a.out.c_str(), plat::kWrite | plat::kCreate | plat::kTruncate, 0644);
    if (out < 0) {
        return Fail("cannot create '%s'", a.out.c_str());
    }
    CopyBuffer buf;
    if (buf.data == nullptr) {
        plat::Close(out);
        return Fail("out of memory");
    }
    // Covers everything before the member data. Head, compatibility list and count stay zero in
    // the first write and are filled in at the end.
    std::vector<unsigned char> front(dataStart, 0);
    for (unsigned i = 0; i < top; ++i) {
        unsigned char* p = front.data() + kTableOffset + i * kMemberSize;
        std::memcpy(p, table[i].FileName, sizeof table[i].FileName);
        // The three numbers follow the 128 bytes of the name, four bytes each. They are stored one
        // by one so that the file does not depend on the host's byte order.
        StoreLe32(p + 128, static_cast<std::uint32_t>(table[i].FileLength));
        StoreLe32(p + 132, static_cast<std::uint32_t>(table[i].FileOffset));
        StoreLe32(p + 136, static_cast<std::uint32_t>(table[i].FlashOffset));
    }
    // This write also moves the file position to `dataStart`, where CopyInto appends the first
    // member.
    if (plat::WriteAll(out, front.data(), front.size()) != static_cast<long>(front.size())) {
        plat::Close(out);
        return Fail("write error: %s", plat::ErrorText());
    }
    // The CRC covers everything from 4096 on: the end of a long table too.
    std::uint32_t crc =
        UPDATE_CrcBlock(front.data() + kDataOffset, front.size() - kDataOffset, 0xFFFFFFFFu);
    // The CRC has to run over the bytes in the order they have in the file, because Verify
    // computes it from the finished file.
    for (const MemberArg& m : order) {
        long long n = CopyInto(out, m.path.c_str(), buf, &crc);
        if (n < 0) {
            plat::Close(out);
            return 1;
        }
        // The table with the earlier size is already in the file, and the offsets of the members
        // behind this one were computed from it.
        if (n != sizes[m.index]) {
            plat::Close(out);
            return Fail("member file '%s' changed size while copied", m.path.c_str());
        }
    }

    // With inner "1.2", no field1 and pub "3.4" the text is "1.2$$3.4$" followed by the CRC in
    // decimal: the empty field keeps its separators, so the CRC stays the fourth. --crc replaces
    // the computed number, and --head replaces the whole text, CRC included.
    std::string head = a.haveHead ? a.head
                                  : a.inner + "$" + a.field1 + "$" + a.pub + "$" +
                                        (a.haveCrc ? a.crcText : std::to_string(crc));
    // Can be checked only here, since a composed head ends with the CRC and its number of digits
    // is not known earlier.
    if (head.size() > kMaxHead) {
        plat::Close(out);
        return Fail("head longer than %s characters", std::to_string(kMaxHead).c_str());
    }
    std::memcpy(front.data(), head.data(), head.size());
    std::memcpy(front.data() + kHeadSize, compat.data(), compat.size());
    StoreLe32(front.data() + kCountOffset, count);
    // Rewrites only the first kDataOffset bytes. A longer table's remainder was written before, is
    // part of the CRC and must not change any more.
    bool ok = plat::Seek(out, 0) == 0 &&
              plat::WriteAll(out, front.data(), kDataOffset) == static_cast<long>(kDataOffset);
    ok = plat::Close(out) == 0 && ok;
    if (!ok) {
        return Fail("write error on '%s'", a.out.c_str());
    }
    // Signing comes last because the digest is taken from the finished file. Sign opens the
    // package by name, so the output has to be written and closed by then.
    if (!a.signKey.empty() && Sign(a.out.c_str(), a.signKey.c_str()) != 0) {
        std::remove(a.out.c_str());  // no unsigned package where a signed one was asked for
        return 1;
    }
    return 0;
}

// The front 4096 bytes (zero-filled past the end of a short file).
int ReadFront(const char* file, std::vector<unsigned char>* front, int* fdOut) {
    // On success the open descriptor passes to the caller, who must close it; on failure it is
    // closed here or was not opened.
    int fd = plat::Open(file, plat::kRead);
    if (fd < 0) {
        return Fail("cannot open '%s'", file);
    }
    // The extra byte stays zero, so there is a NUL even behind a front that is full to its last
    // byte.
    front->assign(kDataOffset + 1, 0);
    std::size_t got = 0;
    // One read may deliver less than asked for, so it is repeated until the front is full or the
    // file ends.
    while (got < kDataOffset) {
        long n = plat::Read(fd, front->data() + got, kDataOffset - got);
        if (n < 0) {
            plat::Close(fd);
            return Fail("read error on '%s'", file);
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    // A file shorter than 4096 bytes is accepted as long as it reaches the end of the count field.
    if (got < kCountOffset + 4) {
        plat::Close(fd);
        return Fail("'%s' is too short for a package", file);
    }
    *fdOut = fd;
    return 0;
}

// The member table through the updater's own reader steps.
int ReadTable(int fd, const char* file, std::vector<PackageMember>* members) {
    std::uint32_t count = 0;
    if (PKG_ReadCount(fd, &count) != 0) {
        return Fail("cannot read the member count of '%s'", file);
    }
    // The count comes from the file and may be any 32-bit value. It is held against the file size
    // before the vector below is sized by it.
    if (!PKG_CountFits(count, plat::FileSizeFd(fd))) {
        std::fprintf(stderr, "mkpkg: member count %" PRIu32 " does not fit '%s'\n", count, file);
        return 1;
    }
    members->assign(count, PackageMember{});
    if (PKG_ReadEntries(fd, count, members->data()) != 0) {
        return Fail("cannot read the member table of '%s'", file);
    }
    return 0;
}

// What info was asked to plan. Without --board, Wanted stays false and the other values are not
// used.
struct PlanRequest {
    bool Wanted = false;
    std::uint32_t Board = 0;
    std::uint32_t Type = IMAGE_ALL | IMAGE_UPDATE;
    // The flags stand in the order yaffs2, jffs2, squashfs, other, as ParseInfo fills them, so the
    // default is jffs2.
    NandRoots Roots{false, true, false, false};
};

// The plans of the jobs of `request` on its board; 1 when one is refused.
int PrintPlan(const PlanRequest& request, const std::vector<PackageMember>& members,
              long long fileSize) {
    const BoardProfile* board = nullptr;
    if (UPDATE_SelectBoardKey(request.Board, &board) != 0) {
        std::fprintf(stderr, "mkpkg: no board %" PRIu32 "\n", request.Board);
        return 1;
    }
    // MemberTable takes a pointer to non-const entries, hence the cast. It borrows the vector's
    // storage, so `members` has to outlive the planning.
    MemberTable table{const_cast<PackageMember*>(members.data()),
                      static_cast<std::uint32_t>(members.size())};
    PlanLimits limits{};
    limits.FileSize = fileSize;
    limits.Roots = request.Roots;
    std::printf("plan: board %" PRIu32 " (%s), request 0x%03" PRIx32 "\n", request.Board,
                board->FlashKind == FLASH_KIND_NOR ? "NOR" : "NAND", request.Type);
    const JobList jobs = PLAN_SplitJobs(board, request.Type);
    // Jobs are planned and printed one after the other. The first refusal ends the run with status
    // 1, and the plans before it are already on the output.
    for (int i = 0; i < jobs.Count; ++i) {
        WritePlan plan;
        PlanRefusal refusal;
        std::printf("job %d %s type 0x%03" PRIx32 "\n", i, jobs.Names[i], jobs.Types[i]);
        if (PLAN_Build(board, &table, jobs.Types[i], limits, &plan, &refusal) != 0) {
            std::printf("refused: member %" PRIu32 " (%s): %s\n", refusal.MemberIndex,
                        refusal.MemberName, refusal.Reason);
            return 1;
        }
        if (plan.FirstStage) {
            std::printf("first stage: the package's updater carries out the writes\n");
        }
        std::fputs(PLAN_Describe(board, &table, plan).c_str(), stdout);
    }
    return 0;
}

// Prints what the front holds before it reads the member table, so a package with an unusable
// table still shows its head, signature and boards before the failure.
int Info(const char* file, const PlanRequest& planRequest) {
    std::vector<unsigned char> front;
    int fd = -1;
    if (ReadFront(file, &front, &fd) != 0) {
        return 1;
    }
    // One byte longer than the field, since a head that fills it completely has no NUL of its own.
    char head[kHeadSize + 1] = {};
    std::memcpy(head, front.data(), kHeadSize);
    std::printf("head: %s\n", head);
    PackageHead h;
    PKG_ParseHead(head, &h);
    std::printf("inner: %s\nfield1: %s\npub: %s\n", h.InnerVersion, h.Field1, h.PubVersion);
    // The CRC is the fourth field, so a head with three fields or fewer has none.
    if (h.FieldCount > 3) {
        std::printf("crc: %s (%" PRIu32 ")\n", h.CrcSum, PKG_CrcValue(h.CrcSum));
    } else {
        std::printf("crc: none\n");
    }
    sig::Field field = sig::ParseField(front.data(), kHeadSize);
    if (field.State == sig::FieldState::Present) {
        // Two hex digits for each byte of the key id, and the NUL.
        char id[2 * sig::kKeyIdSize + 1];
        sig::Hex(field.KeyId, sig::kKeyIdSize, id);
        std::printf("signature: ed25519, key %s\n", id);
    } else {
        std::printf("signature: %s\n",
                    field.State == sig::FieldState::Malformed ? "malformed" : "none");
    }
    char compat[kCompatSize + 1] = {};
    std::memcpy(compat, front.data() + kHeadSize, kCompatSize);
    // Cuts the list in place at each '$': "A1$B2" prints two lines. An empty list still prints one
    // line, with no name on it.
    for (char* e = compat;;) {
        char* sep = std::strchr(e, '$');
        if (sep != nullptr)
            *sep = '\0';
        std::printf("board: %s\n", e);
        if (sep == nullptr)
            break;
        e = sep + 1;
    }
    std::vector<PackageMember> members;
    int rc = ReadTable(fd, file, &members);
    // Taken while the descriptor is still open; the plan needs it after the close.
    const long long fileSize = plat::FileSizeFd(fd);
    plat::Close(fd);
    if (rc != 0) {
        return rc;
    }
    std::printf("count: %zu\n", members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        const PackageMember& m = members[i];
        std::printf(
            "member %zu name %s length %" PRId32 " offset %" PRId32 " flash 0x%08" PRIX32 "\n", i,
            m.FileName, m.FileLength, m.FileOffset, static_cast<std::uint32_t>(m.FlashOffset));
    }
    return planRequest.Wanted ? PrintPlan(planRequest, members, fileSize) : 0;
}

// info's options; false on a usage error.
bool ParseInfo(int argc, char** argv, PlanRequest* request, const char** file) {
    unsigned long long v = 0;
    int i = 0;
    // Reads option and value in pairs and leaves the last word for the file. "--board 5 pkg" has
    // three words: the pair moves `i` to 2, which is the last index, and "pkg" is the file. For
    // "--board 5" alone `i` ends past the last index and the check below refuses it.
    for (; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        // A value that is no number in range makes the condition false, and the chain then ends in
        // the final else as a usage error.
        if (opt == "--board" && ParseNumber(argv[i + 1], UINT32_MAX, &v)) {
            request->Wanted = true;
            request->Board = static_cast<std::uint32_t>(v);
        } else if (opt == "--type" && ParseNumber(argv[i + 1], 0xffff, &v)) {
            // Replaces the default as a whole: neither IMAGE_ALL nor IMAGE_UPDATE is added to the
            // given bits.
            request->Type = static_cast<std::uint32_t>(v);
        } else if (opt == "--root") {
            const std::string kind = argv[i + 1];
            // At most one comparison holds, so one flag is set; an unknown kind leaves the four of
            // them false and is refused just below. A repeated --root replaces the earlier one.
            request->Roots =
                NandRoots{kind == "yaffs2", kind == "jffs2", kind == "squashfs", kind == "other"};
            if (!request->Roots.yaffs2 && !request->Roots.jffs2 && !request->Roots.squashfs &&
                !request->Roots.other) {
                return false;
            }
        } else {
            return false;
        }
    }
    // --type and --root only with --board.
    if (i != argc - 1 || (!request->Wanted && argc != 1)) {
        return false;
    }
    *file = argv[i];
    return true;
}

// Checks the signature of FILE against the key of a PEM file; prints the outcome.
int VerifySignature(const char* file, const char* keyPath) {
    unsigned char key[sig::kKeySize];
    char why[256] = "";
    // The key is loaded first, so an unusable key file is reported before the package is opened.
    if (SIGC_LoadPublicKey(keyPath, key, why, sizeof why) != 0) {
        return Fail("%s", why);
    }
    int fd = plat::Open(file, plat::kRead);
    if (fd < 0) {
        return Fail("cannot open '%s'", file);
    }
    unsigned char head[kHeadSize] = {};
    long long got = plat::ReadFull(fd, head, sizeof head);
    // Only the bytes that were read are parsed; a failed read counts as length 0.
    sig::Field field = sig::ParseField(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    char id[2 * sig::kKeyIdSize + 1];
    char want[2 * sig::kKeyIdSize + 1];
    sig::Hex(field.KeyId, sig::kKeyIdSize, id);
    sig::Hex(key, sig::kKeyIdSize, want);
    // Starts as failure, and only a signature that verifies sets it to 0. The other branches just
    // print their reason.
    int result = 1;
    unsigned char digest[sig::kDigestSize];
    unsigned char message[sig::kMessageSize];
    if (field.State == sig::FieldState::Unsigned) {
        std::printf("signature: none\n");
    } else if (field.State == sig::FieldState::Malformed) {
        std::printf("signature: malformed\n");
    } else if (std::memcmp(field.KeyId, key, sig::kKeyIdSize) != 0) {
        // The key id is the beginning of the public key. Comparing it first tells a package signed
        // with another key from one whose signature is bad.
        std::printf("signature: made with key %s, not with key %s\n", id, want);
    } else if (SIGC_Digest(fd, field.Start, field.End, digest) != 0) {
        Fail("read error on '%s'", file);
    } else {
        // Has to build the message exactly as Sign does, from the digest alone.
        sig::MakeMessage(digest, message);
        bool good = SIGC_Verify(key, message, sizeof message, field.Signature);
        std::printf("signature: %s (key %s)\n", good ? "OK" : "BAD", id);
        result = good ? 0 : 1;
    }
    plat::Close(fd);
    return result;
}

// Writes IMAGE.sig, the detached signature of a bare image for single-image
// mode, made for the image name `name` (by default the file's own name).
int SignImage(const char* image, const char* keyPath, const char* name) {
    std::string base = image;
    // "out/uImage" gives "uImage"; a path without a slash is taken whole.
    base = base.substr(base.rfind('/') == std::string::npos ? 0 : base.rfind('/') + 1);
    const std::string signedName = name != nullptr ? name : base;
    int fd = plat::Open(image, plat::kRead);
    if (fd < 0) {
        return Fail("cannot open '%s'", image);
    }
    unsigned char digest[sig::kDigestSize];
    // The empty range 0 to 0 excludes nothing: a bare image has no signature field inside, so the
    // digest takes in the whole file.
    int rc = SIGC_Digest(fd, 0, 0, digest);
    plat::Close(fd);
    if (rc != 0) {
        return Fail("read error on '%s'", image);
    }
    unsigned char message[sig::kImageMessageMax];
    // The name goes into the message together with the digest, so the length varies and is passed
    // on instead of the size of the buffer. A length of 0 means that the name did not fit.
    std::size_t length = sig::MakeImageMessage(signedName.c_str(), digest, message);
    if (length == 0) {
        return Fail("image name '%s' is too long", signedName.c_str());
    }
    unsigned char signature[sig::kSignatureSize];
    unsigned char key[sig::kKeySize];
    char why[256] = "";
    if (SIGC_Sign(keyPath, message, length, signature, key, why, sizeof why) != 0) {
        return Fail("%s", why);
    }
    char field[sig::kFieldLength + 1];
    sig::FormatField(key, signature, field);
    const std::string out = std::string(image) + sig::kImageSignatureSuffix;
    std::FILE* f = std::fopen(out.c_str(), "w");
    // The text may still sit in the stdio buffer after fprintf, so a full disk can show up only in
    // the result of fclose.
    if (f == nullptr || std::fprintf(f, "%s\n", field) < 0 || std::fclose(f) != 0) {
        return Fail("cannot write '%s'", out.c_str());
    }
    std::printf("%s: signed as %s\n", out.c_str(), signedName.c_str());
    return 0;
}

// Compares the CRC text in the head with the one computed from the file and returns 0 only when
// they agree. It does not look at the signature; main combines the two results.
int Verify(const char* file) {
    std::vector<unsigned char> front;
    int fd = -1;
    if (ReadFront(file, &front, &fd) != 0) {
        return 1;
    }
    char head[kHeadSize + 1] = {};
    std::memcpy(head, front.data(), kHeadSize);
    PackageHead h;
    PKG_ParseHead(head, &h);
    std::uint32_t computed = 0;
    int rc = UPDATE_CountFileCrc(fd, &computed);
    plat::Close(fd);
    if (rc != 0) {
        return Fail("cannot compute the CRC of '%s'", file);
    }
    // The computed value is printed even though there is nothing to compare it with, and the
    // status is still 1.
    if (h.FieldCount < 4) {
        std::printf("head has no CRC field; data CRC %" PRIu32 "\n", computed);
        return 1;
    }
    std::uint32_t expected = PKG_CrcValue(h.CrcSum);
    bool match = expected == computed;
    std::printf("head CRC %" PRIu32 ", data CRC %" PRIu32 ": %s\n", expected, computed,
                match ? "OK" : "MISMATCH");
    return match ? 0 : 1;
}

int Extract(const char* file, const char* indexText, const char* outPath) {
    unsigned long long index = 0;
    if (!ParseNumber(indexText, 0xFFFFFFFFull, &index)) {
        return Fail("bad index '%s'", indexText);
    }
    std::vector<unsigned char> front;
    int fd = -1;
    // Serves here to open the file and to check its length; the entries come from ReadTable.
    if (ReadFront(file, &front, &fd) != 0) {
        return 1;
    }
    std::vector<PackageMember> members;
    int rc = ReadTable(fd, file, &members);
    // Can be closed already, because UPDATE_UnpackFile gets the package by name and not by
    // descriptor.
    plat::Close(fd);
    if (rc != 0) {
        return rc;
    }
    // The last valid index is one below the number of entries, so an empty table refuses index 0
    // too.
    if (index >= members.size()) {
        return Fail("index %s is beyond the member table", indexText);
    }
    const PackageMember& m = members[index];
    if (UPDATE_UnpackFile(file, m.FileOffset, m.FileLength, outPath) != 0) {
        return Fail("extracting member %s failed", indexText);
    }
    return 0;
}

}  // namespace

// Picks the command by its word and, except for build and info, by the exact number of arguments.
// What fits no branch falls through to the usage text. Build and ParseInfo get the arguments from
// the third word on, so their index 0 is the first word after the command.
int main(int argc, char** argv) {
    if (argc < 2) {
        return Usage();
    }
    std::string cmd = argv[1];
    if (cmd == "build") {
        return Build(argc - 2, argv + 2);
    }
    if (cmd == "info") {
        PlanRequest request;
        const char* file = nullptr;
        return ParseInfo(argc - 2, argv + 2, &request, &file) ? Info(file, request) : Usage();
    }
    if (cmd == "verify" && argc == 3) {
        // Only the key says whose package this is: without one the CRC can
        // be right and the package still anybody's.
        int crc = Verify(argv[2]);
        std::printf("signature: not checked (no --key given)\n");
        // A CRC failure keeps its status 1. A matching CRC gives 3 and not 0, so that a script
        // cannot take it for a checked signature.
        return crc != 0 ? crc : kNotChecked;
    }
    if (cmd == "verify" && argc == 5 && std::strcmp(argv[2], "--key") == 0) {
        int crc = Verify(argv[4]);
        // Runs even after a CRC failure, so both outcomes are printed. The status is 0 only when
        // both checks succeed.
        int signature = VerifySignature(argv[4], argv[3]);
        return crc != 0 ? crc : signature;
    }
    if (cmd == "sign" && argc == 5 && std::strcmp(argv[2], "--key") == 0) {
        return Sign(argv[4], argv[3]);
    }
    if (cmd == "sign-image" && (argc == 5 || argc == 7) && std::strcmp(argv[2], "--key") == 0 &&
        (argc == 5 || std::strcmp(argv[4], "--name") == 0)) {
        // The image is the last word in both forms: five words without --name, seven with it. A
        // null name lets SignImage use the file's own.
        return SignImage(argv[argc - 1], argv[3], argc == 7 ? argv[5] : nullptr);
    }
    if (cmd == "extract" && argc == 5) {
        return Extract(argv[2], argv[3], argv[4]);
    }
    return Usage();
}
