// Member table reader, package CRC over a file, extraction and CRC check.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "devroot.h"
#include "package/crc_paths.h"
#include "package/package.h"
#include "platform/sys.h"
#include "support/package.h"

namespace pkgtest {
namespace {

using testkit::PackageFront;
using testkit::RawEntry;

using testkit::RandomBytes;

// Handmade packages are written to scratch files and passed to the updater's table reader, CRC
// functions and extraction. The table tests let TableGuard own the result, the CRC tests compare
// with a separate bytewise calculation, and the extraction tests compare output files with the
// source data. Where messages matter, a Capture encloses the call and is stopped before its text
// is examined. The layout behind the numbers is a count at 2048, entries of 144 bytes from 2052,
// and data from 4096.
struct TableGuard {
    MemberTable t;
    // Frees the table even when a failed ASSERT leaves the test early.
    ~TableGuard() { UPDATE_FreeFileStruct(&t); }
};

// ---- member table ----

TEST(Reader, ReadsEntriesLittleEndian) {
    std::string file = Scratch() + "/p.bin";
    // The four bytes of 0x01020304 all differ, so a wrong byte order cannot go unnoticed. The
    // negative flash offset checks that the sign survives.
    WriteFile(file, PackageFront("h", "b", 3,
                                 {{"uImage.bin", 0x01020304, 4096, 0x7F000001},
                                  {},
                                  {"Program.bin", 17, 0x11223344, -5}}));
    Capture cap;
    TableGuard g{UPDATE_GetFileStruct(file.c_str())};
    cap.Stop();
    ASSERT_NE(g.t.Members, nullptr);
    ASSERT_EQ(g.t.Count, 3u);
    EXPECT_STREQ(g.t.Members[0].FileName, "uImage.bin");
    EXPECT_EQ(g.t.Members[0].FileLength, 0x01020304);
    EXPECT_EQ(g.t.Members[0].FileOffset, 4096);
    EXPECT_EQ(g.t.Members[0].FlashOffset, 0x7F000001);
    EXPECT_EQ(g.t.Members[1].FileLength, 0);
    EXPECT_EQ(g.t.Members[2].FileOffset, 0x11223344);
    EXPECT_EQ(g.t.Members[2].FlashOffset, -5);
    EXPECT_TRUE(cap.Logged("sub image count 3"));
    EXPECT_NE(cap.Console().find("sub image count 3\n"), std::string::npos);
    EXPECT_EQ(UPDATE_GetMember(&g.t, 2), &g.t.Members[2]);
    // Index 3 equals the count and is the first one outside the table, so the lookup returns null
    // instead of a pointer past the end.
    EXPECT_EQ(UPDATE_GetMember(&g.t, 3), nullptr);
}

TEST(Reader, NameWithoutTerminatorIsCut) {
    std::string file = Scratch() + "/p.bin";
    // The name fills all 128 bytes and leaves no room for a terminator. The reader gives up the
    // last character for one, and the length stored right behind the name must still read as 1.
    WriteFile(file, PackageFront("h", "b", 1, {{std::string(128, 'N'), 1, 4096, 0}}));
    TableGuard g{UPDATE_GetFileStruct(file.c_str())};
    ASSERT_NE(g.t.Members, nullptr);
    EXPECT_EQ(std::string(g.t.Members[0].FileName), std::string(127, 'N'));
    EXPECT_EQ(g.t.Members[0].FileLength, 1);
}

TEST(Reader, ShortTableReadsAsAbsentMembers) {
    // Count 5, but the file ends halfway through the third entry.
    std::string bytes =
        PackageFront("h", "b", 5, {{"a", 10, 4096, 1}, {"b", 20, 4106, 2}, {"c", 30, 4126, 3}});
    bytes.resize(2052 + 144 * 2 + 130);  // name and FileLength of entry 2 present
    std::string file = Scratch() + "/p.bin";
    WriteFile(file, bytes);
    TableGuard g{UPDATE_GetFileStruct(file.c_str())};
    ASSERT_NE(g.t.Members, nullptr);
    // The count stays as stored although the file is too short; a caller recognises the entries
    // that are not there by their zero length.
    ASSERT_EQ(g.t.Count, 5u);
    EXPECT_EQ(g.t.Members[1].FileLength, 20);
    // The file ends at 2470, which is 130 bytes into entry 2. Its 128-byte name is complete, while
    // FileOffset, at byte 132 of the entry, is gone and reads as 0.
    EXPECT_STREQ(g.t.Members[2].FileName, "c");
    EXPECT_EQ(g.t.Members[2].FileOffset, 0);  // cut off
    for (int i = 3; i < 5; ++i) {
        EXPECT_EQ(g.t.Members[i].FileLength, 0) << i;
        EXPECT_EQ(g.t.Members[i].FileOffset, 0) << i;
        EXPECT_EQ(g.t.Members[i].FileName[0], '\0') << i;
    }
}

TEST(Reader, LongTableReachesIntoData) {
    // 20 entries: the last six lie past 4096, in the data region.
    std::vector<RawEntry> entries(20);
    // Entry 19 starts at 2052 + 19 * 144 = 4788, so the reader has to follow the count and not
    // stop at 4096.
    entries[19] = {"late", 99, 5000, 0};
    std::string file = Scratch() + "/p.bin";
    WriteFile(file, PackageFront("h", "b", 20, entries));
    TableGuard g{UPDATE_GetFileStruct(file.c_str())};
    ASSERT_NE(g.t.Members, nullptr);
    ASSERT_EQ(g.t.Count, 20u);
    EXPECT_STREQ(g.t.Members[19].FileName, "late");
    EXPECT_EQ(g.t.Members[19].FileLength, 99);
}

// The message is a format with one %s, filled in with the path for each case, since the scratch
// path is known only at run time.
struct Refusal {
    const char* what;
    std::uint32_t count;
    std::size_t fileSize;  // 0: no file at all
    const char* message;   // %s is the path
};

TEST(Reader, Refusals) {
    // The two large counts lie on either side of the 32-bit limit: 29826162 * 144 = 4294967328
    // exceeds it by 32, while 29826161 * 144 = 4294967184 still fits and must be refused by
    // comparison with the file size. A file of 2050 bytes holds just half of the count.
    const Refusal cases[] = {
        {"count 0", 0, 4096, "Read image file failed. BinFile:%s"},
        {"no file", 1, 0, "Get patifition failed. BinFile:%s"},
        {"file ends inside the count", 1, 2050, "Read image file failed. BinFile:%s"},
        {"file ends before the count", 1, 100, "Read image file failed. BinFile:%s"},
        // count * 144 does not fit in 32 bits
        {"count 0xFFFFFFFF", 0xFFFFFFFFu, 4096,
         "Member count 4294967295 does not fit the package. BinFile:%s"},
        {"smallest overflowing count", 29826162u, 4096,
         "Member count 29826162 does not fit the package. BinFile:%s"},
        // fits in 32 bits, but a table of ~4 GiB cannot belong to a 4 KiB file
        {"largest count, small file", 29826161u, 4096,
         "Member count 29826161 does not fit the package. BinFile:%s"},
        {"15 entries in 2100 bytes", 15, 2100,
         "Member count 15 does not fit the package. BinFile:%s"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.what);
        std::string file = Scratch() + "/p.bin";
        if (c.fileSize > 0) {
            std::string bytes = PackageFront("h", "b", c.count, {});
            // Cuts the 4096 bytes down to the size wanted, which may fall before, inside or after
            // the count.
            bytes.resize(c.fileSize);
            WriteFile(file, bytes);
        }
        char msg[512];
        std::snprintf(msg, sizeof msg, c.message, file.c_str());
        Capture cap;
        MemberTable t = UPDATE_GetFileStruct(file.c_str());
        cap.Stop();
        EXPECT_EQ(t.Members, nullptr);
        // A refusal clears the count as well, so a loop over the table does nothing even if the
        // caller misses the null pointer.
        EXPECT_EQ(t.Count, 0u);
        EXPECT_TRUE(cap.Logged(msg)) << msg;
        EXPECT_NE(cap.Console().find(msg), std::string::npos);
    }
}

TEST(Reader, CountsThatMayEndEarly) {
    // Up to 14 entries any file may end early; more need the file to hold them.
    struct Case {
        std::uint32_t count;
        // Fourteen entries end at 4068, within the fixed front. Above that the file must be at
        // least as large as the table itself: 20 * 144 = 2880 bytes are enough for 20 entries,
        // although the table starts at 2052 and would run to 4932. The 15 entries refused above
        // need 2160 bytes and had 2100.
        std::size_t fileSize;
    } cases[] = {{14, 2052}, {14, 2056}, {1, 2052}, {20, 2052 + 144 * 20}, {20, 2880}};
    for (const Case& c : cases) {
        std::string bytes = PackageFront("h", "b", c.count, {});
        bytes.resize(c.fileSize);
        std::string file = Scratch() + "/p.bin";
        WriteFile(file, bytes);
        TableGuard g{UPDATE_GetFileStruct(file.c_str())};
        EXPECT_NE(g.t.Members, nullptr) << c.count << " in " << c.fileSize;
        EXPECT_EQ(g.t.Count, c.count);
    }
}

// ---- package CRC over the file ----

std::uint32_t FileCrc(const std::string& file) {
    int fd = plat::Open(file.c_str(), plat::kRead);
    EXPECT_GE(fd, 0);
    // An arbitrary start value shows that the function sets the result itself and does not
    // continue from what the caller passes.
    std::uint32_t crc = 0x12345678;
    EXPECT_EQ(UPDATE_CountFileCrc(fd, &crc), 0);
    plat::Close(fd);
    return crc;
}

TEST(FileCrc, EmptyDataRegion) {
    std::string file = Scratch() + "/p.bin";
    WriteFile(file, PackageFront("head$$B1$1", "b", 1, {{"x", 1, 4096, 0}}));
    // With no data the CRC keeps its start value, so no final inversion takes place. The entry's
    // length of 1 has no influence, because the calculation follows the file and not the table.
    EXPECT_EQ(FileCrc(file), 0xFFFFFFFFu);
}

TEST(FileCrc, CoversExactlyTheDataRegion) {
    // Data spanning several 256 KiB reads.
    std::string bytes = PackageFront("in$f$B1216P05$0", "NVR", 2, {{"a", 600000, 4096, 0}});
    bytes += RandomBytes(600000, 1);
    std::string file = Scratch() + "/p.bin";
    WriteFile(file, bytes);
    const std::uint32_t base = FileCrc(file);
    // The expected value comes from the simple bytewise routine, started with 0xFFFFFFFF at byte
    // 4096.
    EXPECT_EQ(base, crc::Bytewise(bytes.data() + 4096, bytes.size() - 4096, 0xFFFFFFFFu));
    // The offsets sit on both sides of each border: 4095 and 4096 around the start of the data,
    // and the last byte of the first 0x40000-byte read and the first byte of the second. The final
    // byte shows that the short last read is included.
    struct {
        std::size_t at;
        bool changes;
    } cases[] = {{0, false},
                 {255, false},
                 {300, false},
                 {2048, false},
                 {2100, false},
                 {4095, false},
                 {4096, true},
                 {4096 + 0x40000 - 1, true},
                 {4096 + 0x40000, true},
                 {bytes.size() - 1, true}};
    for (const auto& c : cases) {
        // Starts from the original bytes each time, so exactly one bit differs from the base.
        std::string changed = bytes;
        changed[c.at] = static_cast<char>(changed[c.at] ^ 0x01);
        WriteFile(file, changed);
        if (c.changes) {
            EXPECT_NE(FileCrc(file), base) << c.at;
        } else {
            EXPECT_EQ(FileCrc(file), base) << c.at;
        }
    }
}

TEST(FileCrc, CheckAgainstExpected) {
    std::string bytes = PackageFront("h", "b", 1, {{"a", 5000, 4096, 0}}) + RandomBytes(5000, 2);
    std::string file = Scratch() + "/p.bin";
    WriteFile(file, bytes);
    // The expected CRC is passed in directly; the head "h" of this package has no CRC field, and
    // the check does not look there.
    const std::uint32_t right = crc::Bytewise(bytes.data() + 4096, 5000, 0xFFFFFFFFu);
    {
        Capture cap;
        EXPECT_EQ(UPDATE_CheckFileCrc(right, file.c_str()), 0);
        cap.Stop();
        char msg[128];
        std::snprintf(msg, sizeof msg, "Read head crc: %u, count file crc: %u.", right, right);
        EXPECT_TRUE(cap.Logged(msg));
        // Both values go to the log only, and the console stays empty.
        EXPECT_EQ(cap.Console(), "");
    }
    {
        Capture cap;
        // Changing the lowest bit of the expected value is enough for a refusal, and the log shows
        // which value was expected and which was computed.
        EXPECT_EQ(UPDATE_CheckFileCrc(right ^ 1u, file.c_str()), -1);
        cap.Stop();
        char msg[128];
        std::snprintf(msg, sizeof msg, "Read head crc: %u, count file crc: %u.", right ^ 1u, right);
        EXPECT_TRUE(cap.Logged(msg));
    }
    {
        std::string missing = Scratch() + "/none.bin";
        Capture cap;
        EXPECT_EQ(UPDATE_CheckFileCrc(right, missing.c_str()), -1);
        cap.Stop();
        EXPECT_TRUE(cap.Logged("open file " + missing + " failed!"));
        EXPECT_EQ(cap.Console(), "");
    }
}

// ---- extraction ----

TEST(Unpack, CopiesMembers) {
    const std::string data = RandomBytes(700000, 9);
    const std::string bytes = PackageFront("h", "b", 1, {}) + data;
    std::string dir = Scratch();
    std::string file = dir + "/p.bin";
    WriteFile(file, bytes);
    struct Case {
        const char* what;
        std::int32_t offset;
        std::int32_t length;
        std::string want;
    } cases[] = {
        {"whole member over several reads", 4096, 700000, data},
        {"middle piece", 4096 + 12345, 300001, data.substr(12345, 300001)},
        {"data ends early", 4096 + 600000, 500000, data.substr(600000)},
        {"offset beyond the end", 5000000, 100, ""},
        {"length 0", 4096, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string out = dir + "/out.bin";
        WriteFile(out, std::string(800000, 'x'));  // longer than any result: truncated first
        EXPECT_EQ(UPDATE_UnpackFile(file.c_str(), c.offset, c.length, out.c_str()), 0);
        // Compares inside EXPECT_TRUE so that a failure prints the size and not hundreds of
        // thousands of random bytes.
        EXPECT_TRUE(ReadFile(out) == c.want) << "size " << ReadFile(out).size();
    }
}

TEST(Unpack, CreatesExecutableFile) {
    std::string dir = Scratch();
    std::string file = dir + "/p.bin";
    WriteFile(file, PackageFront("h", "b", 1, {}) + "#!/bin/sh\n");
    std::string out = dir + "/tool";
    // The permissions of a new file depend on the process's mask, so it is fixed for the call;
    // 0777 without 022 gives 0755.
    mode_t old = umask(022);
    int rc = UPDATE_UnpackFile(file.c_str(), 4096, 10, out.c_str());
    // Restored before the first ASSERT, which could otherwise leave the test with the changed mask
    // still in force.
    umask(old);
    ASSERT_EQ(rc, 0);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(Unpack, Failures) {
    std::string dir = Scratch();
    std::string file = dir + "/p.bin";
    WriteFile(file, PackageFront("h", "b", 1, {}) + "data");
    std::string missing = dir + "/none.bin";
    std::string badOut = dir + "/no/such/dir/out";
    // One row for each step that can fail: opening the package, seeking to a negative offset, and
    // creating the output in a directory that does not exist.
    struct Case {
        std::string package;
        std::int32_t offset;
        std::string out;
        std::string message;
    } cases[] = {
        {missing, 4096, dir + "/o1", "Get Binfile: " + missing + " failed"},
        {file, -1, dir + "/o2", "lseek image file failed. BinFile:" + file},
        {file, 4096, badOut, "open pszUnpackFileName file:" + badOut + ". fail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Capture cap;
        EXPECT_EQ(UPDATE_UnpackFile(c.package.c_str(), c.offset, 4, c.out.c_str()), -1);
        cap.Stop();
        EXPECT_TRUE(cap.Logged(c.message));
        EXPECT_NE(cap.Console().find(c.message), std::string::npos);
    }
    EXPECT_NE(access((dir + "/o1").c_str(), F_OK), 0);  // nothing created before the package opened
}

}  // namespace
}  // namespace pkgtest
