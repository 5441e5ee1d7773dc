// The package tool against the updater's own reader and CRC check.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "devroot.h"
#include "package/package.h"

namespace pkgtest {
namespace {

// The tests run the built package tool as a separate process and read its output file back with
// the updater's own functions, so that writer and reader are held to one format. The fixture
// creates two member files in a scratch directory; Build packs them with fixed options plus
// whatever a test adds, and writes to the same path each time. A later Build thus replaces the
// package of an earlier one. Checks then go through the exit status, the printed text, the raw
// bytes, or the member table, which has to be freed after use.
const std::string kMkpkg = BUILD_DIR "/tools/mkpkg/mkpkg";
// verify without --key: the CRC is right, the signature was not checked.
constexpr int kCrcRightNotSigned = 3;

// Puts the tool's path in front of the arguments. Callers judge the exit status and look for
// messages in the captured output.
Result Mkpkg(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kMkpkg};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv);
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated. Only the low
// eight bits of each generator value are kept.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng());
    return s;
}

// Returns the CRC stored in the package head, not one computed from the data. It is usable only
// for a head with all four fields, the CRC being the last.
std::uint32_t HeadCrc(const std::string& file) {
    std::string front = ReadFile(file).substr(0, kHeadSize);
    // Ends the text even if the head fills its whole area. Parsing works on this copy, so the
    // package file is not affected.
    front.push_back('\0');
    PackageHead h;
    PKG_ParseHead(front.data(), &h);
    EXPECT_EQ(h.FieldCount, 4);
    return PKG_CrcValue(h.CrcSum);
}

class MkpkgTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = Scratch();
        kernel = RandomBytes(1000, 1);
        program = RandomBytes(600000, 2);  // more than two copy buffers
        WriteFile(dir + "/uImage.bin", kernel);
        WriteFile(dir + "/Program.bin", program);
        pkg = dir + "/pkg.bin";
    }
    // The extra options come after the fixed ones, so a further --member or --board adds to those
    // already given. The status is left to the caller, because several tests want the build to
    // fail.
    Result Build(std::vector<std::string> extra = {}) {
        // Lists of boards and members end at the next option, long or short.
        std::vector<std::string> args = {"build",
                                         "--inner",
                                         "IN-1",
                                         "--pub",
                                         "B1216P05",
                                         "--field1",
                                         "F",
                                         "--board",
                                         "NVR-A",
                                         "NVR-B",
                                         "-o",
                                         pkg,
                                         "--member",
                                         "0=" + dir + "/uImage.bin",
                                         "5=" + dir + "/Program.bin@0x40000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return Mkpkg(args);
    }
    std::string dir, kernel, program, pkg;
};

TEST_F(MkpkgTest, BuildsWhatTheUpdaterReads) {
    Result r = Build();
    ASSERT_EQ(r.status, 0) << r.out;
    std::string bytes = ReadFile(pkg);
    // Six entries end at 2052 + 6 * 144 = 2916, so the data can start at 4096. The total is 4096 +
    // 1000 + 600000 = 605096 bytes.
    ASSERT_EQ(bytes.size(), 4096 + kernel.size() + program.size());
    std::string head = bytes.substr(0, bytes.find('\0'));
    EXPECT_EQ(head.substr(0, 15), "IN-1$F$B1216P05");
    // The explicit length of 12 includes the zero byte after the 11 characters, which proves that
    // the list ends there.
    EXPECT_EQ(bytes.substr(256, 12), std::string("NVR-A$NVR-B\0", 12));

    MemberTable t = UPDATE_GetFileStruct(pkg.c_str());
    ASSERT_NE(t.Members, nullptr);
    // The count is the highest index plus one, not the number of members given. Indexes 1 to 4
    // become entries of length 0.
    EXPECT_EQ(t.Count, 6u);
    EXPECT_STREQ(t.Members[0].FileName, "uImage.bin");
    EXPECT_EQ(t.Members[0].FileLength, 1000);
    EXPECT_EQ(t.Members[0].FileOffset, 4096);
    EXPECT_EQ(t.Members[0].FlashOffset, 0);
    for (int i = 1; i < 5; ++i)
        EXPECT_EQ(t.Members[i].FileLength, 0) << i;
    EXPECT_STREQ(t.Members[5].FileName, "Program.bin");
    EXPECT_EQ(t.Members[5].FileLength, 600000);
    // Members follow each other without alignment: 4096 + 1000 = 5096.
    EXPECT_EQ(t.Members[5].FileOffset, 5096);
    EXPECT_EQ(t.Members[5].FlashOffset, 0x40000);
    std::string out = dir + "/x.bin";
    ASSERT_EQ(UPDATE_UnpackFile(pkg.c_str(), t.Members[5].FileOffset, t.Members[5].FileLength,
                                out.c_str()),
              0);
    EXPECT_TRUE(ReadFile(out) == program);
    UPDATE_FreeFileStruct(&t);

    EXPECT_EQ(Mkpkg({"extract", pkg, "0", out}).status, 0);
    EXPECT_TRUE(ReadFile(out) == kernel);
    // Index 6 is the first one outside the table of six.
    EXPECT_NE(Mkpkg({"extract", pkg, "6", out}).status, 0);

    // Both checkers agree: right, then one data byte flipped, then a head byte.
    EXPECT_EQ(Mkpkg({"verify", pkg}).status, kCrcRightNotSigned);
    EXPECT_EQ(UPDATE_CheckFileCrc(HeadCrc(pkg), pkg.c_str()), 0);
    std::string flipped = bytes;
    // Byte 304096 lies in the second member's data. A single changed bit always changes a CRC, so
    // the mismatch does not depend on the random content.
    flipped[4096 + 300000] ^= 0x20;
    WriteFile(pkg, flipped);
    Result v = Mkpkg({"verify", pkg});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("MISMATCH"), std::string::npos);
    // The head is unchanged, so its CRC is still that of the original data and the updater has to
    // refuse the file as well.
    EXPECT_EQ(UPDATE_CheckFileCrc(HeadCrc(pkg), pkg.c_str()), -1);
    std::string padded = bytes;
    padded[3000] ^= 0x20;  // padding between table and data: not covered
    WriteFile(pkg, padded);
    EXPECT_EQ(Mkpkg({"verify", pkg}).status, kCrcRightNotSigned);
    EXPECT_EQ(UPDATE_CheckFileCrc(HeadCrc(pkg), pkg.c_str()), 0);
}

// Fifteen entries and more reach past 4096: the data follow the table, and the
// CRC covers the table's end as it covers everything from 4096 on.
TEST_F(MkpkgTest, LongTablePushesTheDataBehindIt) {
    Result r = Build({"--member", "14=" + dir + "/uImage.bin@0x20000"});
    ASSERT_EQ(r.status, 0) << r.out;
    MemberTable t = UPDATE_GetFileStruct(pkg.c_str());
    ASSERT_NE(t.Members, nullptr);
    ASSERT_EQ(t.Count, 15u);
    // 2052 + 15 * 144 = 4212, which is 116 bytes past 4096. Fourteen entries would end at 4068 and
    // still fit.
    const std::uint32_t dataStart = 2052 + 15 * 144;
    EXPECT_EQ(t.Members[0].FileOffset, static_cast<std::int32_t>(dataStart));
    EXPECT_EQ(t.Members[5].FileOffset, static_cast<std::int32_t>(dataStart + 1000));
    EXPECT_EQ(t.Members[14].FileOffset, static_cast<std::int32_t>(dataStart + 1000 + 600000));
    EXPECT_EQ(t.Members[14].FlashOffset, 0x20000);
    UPDATE_FreeFileStruct(&t);
    std::string out = dir + "/x.bin";
    EXPECT_EQ(Mkpkg({"extract", pkg, "14", out}).status, 0);
    EXPECT_TRUE(ReadFile(out) == kernel);
    EXPECT_EQ(Mkpkg({"verify", pkg}).status, kCrcRightNotSigned);
    EXPECT_EQ(UPDATE_CheckFileCrc(HeadCrc(pkg), pkg.c_str()), 0);
    std::string bytes = ReadFile(pkg);
    // Entry 14 begins at 2052 + 14 * 144 = 4068, so byte 4104 is byte 36 of its 128-byte name
    // field. It follows the visible name, yet lies above 4096 and therefore counts for the CRC.
    bytes[4096 + 8] ^= 0x01;  // inside entry 14's name
    WriteFile(pkg, bytes);
    EXPECT_EQ(Mkpkg({"verify", pkg}).status, 1);
    EXPECT_EQ(UPDATE_CheckFileCrc(HeadCrc(pkg), pkg.c_str()), -1);
}

TEST_F(MkpkgTest, Info) {
    ASSERT_EQ(Build().status, 0);
    Result r = Mkpkg({"info", pkg});
    ASSERT_EQ(r.status, 0) << r.out;
    // Each line is searched for on its own, so their order is not checked. The count of 6 includes
    // the four empty entries.
    for (const char* line :
         {"inner: IN-1\n", "field1: F\n", "pub: B1216P05\n", "board: NVR-A\n", "board: NVR-B\n",
          "count: 6\n", "member 0 name uImage.bin length 1000 offset 4096 flash 0x00000000\n",
          "member 5 name Program.bin length 600000 offset 5096 flash 0x00040000\n"}) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "in\n" << r.out;
    }
}

// The plan a board would carry out for the package: on board 0 member 0 is
// the boot loader's and member 5 the web content's; on NOR board 3 member
// 5's flash offset lies outside the web content partition.
TEST_F(MkpkgTest, InfoPrintsTheBoardsPlan) {
    ASSERT_EQ(Build().status, 0);
    // Status 0 means that a plan was printed, 1 that the package or board was refused, and 2 that
    // the options were wrong, such as --type without --board. Rows without lines check the status
    // alone. In the NAND rows the write starts at 0x0 although member 5 has flash offset 0x40000,
    // and ends at its length: 600000 is 0x927c0. In the NOR row the offset counts: 0x40000 +
    // 600000 is 0xd27c0, and the range is reported with a rounded end of 0xe0000.
    const struct {
        std::vector<std::string> options;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {{"--board", "0"},
         0,
         {"plan: board 0 (NAND), request 0x0e3\n", "job 0 All.bin type 0x0e3\n",
          " 0 absent uImage.bin member 3; progress 60%\n", " 2 pass   TvConfig.bin progress 70%\n",
          " 3 write  Activex.bin member 5 (Program.bin) bytes 5096+600000 -> /dev/mtd6 offsets "
          "0x0..0x927c0 by nandwrite -p; progress 80%\n"}},
        {{"--board", "0", "--type", "0x004", "--root", "other"},
         0,
         {"job 0 Uboot.bin type 0x004\n",
          " 4 write  Uboot.bin member 0 (uImage.bin) bytes 4096+1000 -> /dev/mtd1 offsets "
          "0x0..0x3e8 by nandwrite_mboot; progress 85%\n"}},
        {{"--board", "3", "--type", "0x020"},
         1,
         {"refused: member 5 (Program.bin): flash range 0x40000..0xe0000 is outside partition "}},
        {{"--type", "4"}, 2, {}},
        {{"--board", "0", "--root", "zfs"}, 2, {}},
        {{"--board", "99"}, 1, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"info"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(pkg);
        Result r = Mkpkg(args);
        SCOPED_TRACE(r.out);
        EXPECT_EQ(r.status, c.status);
        for (const std::string& line : c.lines) {
            EXPECT_NE(r.out.find(line), std::string::npos) << line;
        }
    }
}

TEST_F(MkpkgTest, ForcedHeadFields) {
    // The forced value replaces the computed CRC in the head, so the tool's own check and the
    // updater's both have to fail on otherwise sound data.
    ASSERT_EQ(Build({"--crc", "12345"}).status, 0);
    EXPECT_EQ(HeadCrc(pkg), 12345u);
    EXPECT_EQ(Mkpkg({"verify", pkg}).status, 1);
    EXPECT_EQ(UPDATE_CheckFileCrc(HeadCrc(pkg), pkg.c_str()), -1);

    ASSERT_EQ(Build({"--count", "3"}).status, 0);
    MemberTable t = UPDATE_GetFileStruct(pkg.c_str());
    EXPECT_EQ(t.Count, 3u);  // member 5 lies outside the table now
    UPDATE_FreeFileStruct(&t);
    // The count is stored at 2048, below the range the CRC covers, so forcing it does not disturb
    // the check.
    EXPECT_EQ(Mkpkg({"verify", pkg}).status, kCrcRightNotSigned);

    ASSERT_EQ(Build({"--count", "0"}).status, 0);
    t = UPDATE_GetFileStruct(pkg.c_str());
    // A count of 0 is refused by the reader, which then returns no table.
    EXPECT_EQ(t.Members, nullptr);

    // The given head has three fields and so carries no CRC, which makes verify fail. The 20
    // compared bytes are its 19 characters and the zero byte.
    ASSERT_EQ(Build({"--head", "only$three$B1216P05"}).status, 0);
    EXPECT_EQ(ReadFile(pkg).substr(0, 20), std::string("only$three$B1216P05\0", 20));
    EXPECT_EQ(Mkpkg({"verify", pkg}).status, 1);
}

TEST_F(MkpkgTest, RawEntriesAreWrittenAsGiven) {
    // An entry replaces what --member put at its index (the data stays) and
    // may lengthen the table; any 32-bit value goes in, negative ones too.
    ASSERT_EQ(Build({"--entry", "5=odd,name,-7,0x10,0xffffffff", "9=far,4096,100,-65536"}).status,
              0);
    MemberTable t = UPDATE_GetFileStruct(pkg.c_str());
    ASSERT_NE(t.Members, nullptr);
    EXPECT_EQ(t.Count, 10u);
    EXPECT_STREQ(t.Members[5].FileName, "odd,name");
    EXPECT_EQ(t.Members[5].FileLength, -7);
    EXPECT_EQ(t.Members[5].FileOffset, 16);
    EXPECT_EQ(t.Members[5].FlashOffset, -1);
    EXPECT_STREQ(t.Members[9].FileName, "far");
    EXPECT_EQ(t.Members[9].FileLength, 4096);
    EXPECT_EQ(t.Members[9].FileOffset, 100);
    EXPECT_EQ(t.Members[9].FlashOffset, -65536);
    EXPECT_STREQ(t.Members[0].FileName, "uImage.bin");
    UPDATE_FreeFileStruct(&t);
    // Replacing entry 5 leaves its data in the file, and ten entries end at 3492, still below
    // 4096. Size and CRC therefore stay as they were.
    EXPECT_EQ(ReadFile(pkg).size(), 4096 + kernel.size() + program.size());
    EXPECT_EQ(Mkpkg({"verify", pkg}).status, kCrcRightNotSigned);

    // These rows are a missing number, a value of 2^32, an index that is too large, an index that
    // is no number, and a value one below the 32-bit minimum.
    for (const char* bad :
         {"5=x,1,2", "5=x,1,2,0x100000000", "99999=x,1,2,3", "x=a,1,2,3", "5=x,1,2,-2147483649"}) {
        SCOPED_TRACE(bad);
        Result r = Build({"--entry", bad});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("entry"), std::string::npos) << r.out;
    }
}

TEST_F(MkpkgTest, BadInput) {
    // A sparse file whose data would end past 2^31 - 1.
    std::string huge = dir + "/huge.bin";
    {
        FILE* f = fopen(huge.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Even if it started right at 4096, the data would end at 2^31, one byte too far. The file
        // is extended without writing, so it needs hardly any disk space.
        ASSERT_EQ(ftruncate(fileno(f), 0x7FFFFFFFLL - 4096 + 1), 0);
        fclose(f);
    }
    // One character more than fits into the 128-byte name field with its terminator. The file has
    // to exist, or the tool would complain about a missing member instead.
    std::string longName = dir + "/" + std::string(128, 'n');
    WriteFile(longName, "x");
    // The limits follow from the layout: the head has 256 bytes, and the list runs from 256 to the
    // count at 2048. Each needs a final zero byte, which leaves 255 and 1791 characters.
    const struct {
        std::vector<std::string> extra;
        const char* message;
    } cases[] = {
        {{"--member", "1=" + dir + "/missing.bin"}, "cannot read member file"},
        {{"--member", "64=" + dir + "/uImage.bin"}, "member index beyond the 64 table entries"},
        {{"--member", "0=" + dir + "/uImage.bin"}, "member index 0 given twice"},
        {{"--member", "x=" + dir + "/uImage.bin"}, "bad member index"},
        {{"--member", "1=" + longName}, "longer than 127 characters"},
        {{"--member", "1=" + huge}, "would end past 2 GiB"},
        {{"--board", "A$B"}, "contains '$'"},
        {{"--board", std::string(1800, 'b')}, "compatibility list longer than 1791"},
        {{"--field1", std::string(300, 'f')}, "head longer than 255"},
        {{"--count", "many"}, "bad --count"},
        {{"--bogus"}, "unknown option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case starts without a package from an earlier run; for a file that does not exist
        // the call simply fails.
        std::remove(pkg.c_str());
        Result r = Build(c.extra);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
    EXPECT_NE(Mkpkg({"info", dir + "/missing.bin"}).status, 0);
    EXPECT_NE(Mkpkg({"verify", dir + "/missing.bin"}).status, 0);
    EXPECT_EQ(Mkpkg({"frobnicate"}).status, 2);
}

}  // namespace
}  // namespace pkgtest
