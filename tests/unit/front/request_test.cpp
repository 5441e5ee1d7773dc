/*
 * Checks how command-line words become an UpdateRequest and how a request is turned back into
 * words, along with the address check, the usage text and the file locations. The parse tests go
 * through one helper that builds an argument vector and returns the result, the request and the
 * unrecognised words together. The image mask and the usage text depend on the global
 * CurrentBoard, so tests that change it must have it selected again afterwards. Expected image
 * sets are written as bit masks, and console text is compared after capturing stdout.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/board_profile.h"
#include "front/request.h"
#include "package/package.h"
#include "platform/paths.h"

namespace {

struct Parsed {
    int result;
    UpdateRequest request;
    std::string extra;
};

class ParseTest : public testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(UPDATE_SelectBoard(&CurrentBoard), 0); }
    // Selecting the board again matters because a test may leave CurrentBoard pointing at a
    // profile on its own stack, which is gone once the test body returns.
    void TearDown() override { UPDATE_SelectBoard(&CurrentBoard); }

    // The words are taken by value because argv needs writable characters. "update" goes in front
    // as argv[0], so argc is one more than the number of words a test lists.
    static Parsed Parse(std::vector<std::string> words) {
        words.insert(words.begin(), "update");
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        Parsed p{};
        // Zeroed so that it reads as an empty string when no word is left over.
        char extra[kParaSize] = {};
        p.result = UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), &p.request, extra);
        p.extra = extra;
        return p;
    }
};

TEST_F(ParseTest, DefaultsAndTheUpdateBit) {
    Parsed p = Parse({"-tftp", "1.2.3.4", "program"});
    ASSERT_EQ(p.result, 0);
    // The mask is the program bit 0x002 together with the Update bit 0x040, which comes from the
    // transfer option and not from the image word.
    EXPECT_EQ(p.request.UpdateType, 0x042);
    EXPECT_EQ(p.request.TransType, 0);
    EXPECT_EQ(p.request.RebootFlag, 1);
    EXPECT_EQ(p.request.InfoMode, 30);
    EXPECT_STREQ(p.request.remote, "1.2.3.4");
    EXPECT_STREQ(p.request.user, "admin");
    EXPECT_STREQ(p.request.password, CONFIGURED_FTP_PASSWORD);  // the build setting
}

TEST_F(ParseTest, ArgumentCountOfTheFirstOption) {
    struct Case {
        std::vector<std::string> words;
        int result;
    };
    // The limits apply to argc, which includes "update": -tftp passes with 4 to 10 and -ftp is
    // refused at 3 and 15 but passes at 14. -local needs 3, -skyport 4, and -fix exactly 3.
    // Repeated flags are accepted, which lets the rows reach the upper limits.
    const Case cases[] = {
        {{"-tftp", "1.2.3.4"}, -1},
        {{"-tftp", "1.2.3.4", "program"}, 0},
        {{"-tftp", "1.2.3.4", "program", "-f", "-w", "-c", "-r", "-f", "-w"}, 0},         // argc 10
        {{"-tftp", "1.2.3.4", "program", "-f", "-w", "-c", "-r", "-f", "-w", "-f"}, -1},  // argc 11
        {{"-ftp", "1.2.3.4"}, -1},
        {{"-ftp", "1.2.3.4", "all", "-u", "a", "-p", "b", "-f", "-w", "-c", "-r", "-f", "-w"}, 0},
        {{"-ftp", "1.2.3.4", "all", "-u", "a", "-p", "b", "-f", "-w", "-c", "-r", "-f", "-w", "-c"},
         -1},
        {{"-local"}, -1},
        {{"-local", "/mnt"}, 0},
        {{"-skyport", "http://x"}, -1},
        {{"-skyport", "http://x", "all"}, 0},
        {{"-fix"}, -1},
        {{"-fix", "1"}, 0},
        {{"-fix", "1", "0"}, -1},
        {{"-web"}, -1},
        {{"-web", "x"}, -1},  // count passes, but -web itself is not a recognised word
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Parse(c.words).result, c.result) << testing::PrintToString(c.words);
    }
}

TEST_F(ParseTest, InformationWordsAndLaterWordsOverrideEarlierOnes) {
    Parsed v = Parse({"-v"});
    EXPECT_EQ(v.result, 0);
    // An information word clears the whole mask, so what follows it starts again from zero; that
    // is why "-v program" ends as 0x002.
    EXPECT_EQ(v.request.UpdateType, 0);
    EXPECT_EQ(v.request.InfoMode, 20);
    Parsed vp = Parse({"-v", "program"});
    EXPECT_EQ(vp.request.UpdateType, 0x002);  // marked: no Update bit, but an image again
    EXPECT_EQ(Parse({"-i"}).request.InfoMode, 0);
    EXPECT_EQ(Parse({"-h"}).request.InfoMode, 30);
    EXPECT_EQ(Parse({"-loop", "program"}).request.UpdateType, 0x002);
    EXPECT_EQ(Parse({"-c"}).request.UpdateType, 0x040);
    // -local sets the reboot flag back to 1, so -w takes effect after it and is undone when it
    // comes before.
    EXPECT_EQ(Parse({"-local", "/a", "-w"}).request.RebootFlag, 0);
    EXPECT_EQ(Parse({"-w", "-local", "/a"}).request.RebootFlag, 1);
    Parsed fix = Parse({"-fix", "1"});
    EXPECT_EQ(fix.request.FixFlag, 1);
    EXPECT_EQ(fix.request.FixValue, 1);
}

TEST_F(ParseTest, ImageWordsAreMaskedByTheBoard) {
    // "all" stands for 0x0A3, which leaves out the 0x004 and 0x008 bits; u-boot.bin and config.img
    // have to be named to set those.
    EXPECT_EQ(Parse({"-local", "/a", "all"}).request.UpdateType, 0x0A3 | 0x040);
    EXPECT_EQ(Parse({"-local", "/a", "u-boot.bin", "config.img", "activex"}).request.UpdateType,
              0x004 | 0x008 | 0x020 | 0x040);
    // Board 0 carries no slave board and no TV configuration.
    EXPECT_EQ(Parse({"-local", "/a", "slavekernel", "tvconfig"}).request.UpdateType, 0x040);
    BoardProfile noKernel = *CurrentBoard;
    // 0xfe clears bit 0x001, the uImage bit. An image the board does not support is masked out
    // without an error, so parsing still returns 0 and just the Update bit remains.
    noKernel.SupportedTypes = 0xfe;
    CurrentBoard = &noKernel;
    Parsed p = Parse({"-local", "/a", "uImage"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.request.UpdateType, 0x040);
}

TEST_F(ParseTest, UnrecognisedWordsAreCollectedForDelegation) {
    // An unrecognised word gives -1, yet the words around it are still parsed. The request is
    // therefore complete enough to be encoded again, with the extra words appended, for another
    // updater.
    Parsed p = Parse({"-tftp", "1.2.3.4", "program", "-force", "-web"});
    EXPECT_EQ(p.result, -1);
    EXPECT_EQ(p.extra, "-web ");
    EXPECT_EQ(p.request.ForceFlag, 1);
    char buf[kParaSize] = {};
    UPDATE_EncodePara(&p.request, p.extra.c_str(), buf);
    EXPECT_STREQ(buf, "program -f -web ");
    // Words that no longer fit in 511 characters are dropped.
    std::string big(300, 'x');
    // The first long word and its space take 301 characters. The second would bring that to 602
    // and is dropped, while the shorter -zz after it still fits, ending at 305.
    Parsed q = Parse({"-local", "/a", big, big, "-zz"});
    EXPECT_EQ(q.result, -1);
    EXPECT_EQ(q.extra, big + " -zz ");
}

TEST_F(ParseTest, ValuesAreCutToTheirFields) {
    Parsed p =
        Parse({"-ftp", "1.2.3.4", "all", "-u", std::string(40, 'u'), "-p", std::string(40, 'p')});
    // The fields keep 31 characters and a terminator, so 40 are cut without parsing failing.
    EXPECT_EQ(std::string(p.request.user), std::string(31, 'u'));
    EXPECT_EQ(std::string(p.request.password), std::string(31, 'p'));
    Parsed last = Parse({"-local", "/a", "all", "-u"});  // value-taking word last: empty value
    EXPECT_STREQ(last.request.user, "");
    Parsed path = Parse({"-local", std::string(600, 'd')});
    EXPECT_EQ(std::strlen(path.request.path), 511u);
}

TEST(Encode, EngineAndDelegationForms) {
    struct Case {
        std::uint32_t mask;
        int noDefault;
        const char* expected;
    };
    // A mask with one named bit gives that name, and exactly 0x0A3 gives "all". Other masks, such
    // as 0x003 or 0x080, fall back to "all" when noDefault is 0 and yield an empty string for
    // 0x003 and 0x010 when it is 1.
    const Case cases[] = {
        {0x001, 0, "uImage "},      {0x002, 1, "program "},
        {0x004, 0, "uboot "},       {0x008, 0, "config "},
        {0x020, 0, "activex "},     {0x100, 0, "slaveuboot "},
        {0x200, 0, "slavekernel "}, {0x400, 0, "slaveprogram "},
        {0x0A3, 0, "all "},         {0x0A3, 1, "all "},
        {0x003, 0, "all "},         {0x003, 1, ""},
        {0x000, 0, "all "},         {0x010, 1, ""},
        {0x080, 0, "all "},         {0x800, 0, "tvconfig "},
        {0x800, 1, "tvconfig "},
    };
    for (const auto& c : cases) {
        char buf[kParaSize] = {};
        UPDATE_EncodeType(c.mask, c.noDefault, buf);
        EXPECT_STREQ(buf, c.expected) << std::hex << c.mask << " " << c.noDefault;
    }
    // The type word ends with a space and the flags begin with one, hence the double space. The
    // Update bit is removed first because it names no image; 0x047 then leaves 0x007, which has no
    // single name and becomes "all".
    char engine[kParaSize] = {};
    UPDATE_EncodeType(0x042 & ~0x040u, 0, engine);
    UPDATE_EncodeFlags(0, 0, engine);
    EXPECT_STREQ(engine, "program  -w");
    char forced[kParaSize] = {};
    UPDATE_EncodeType(0x047 & ~0x040u, 0, forced);
    UPDATE_EncodeFlags(1, 0, forced);
    EXPECT_STREQ(forced, "all  -f -w");

    // The delegation form takes the mask with its Update bit still set and puts one space after
    // each word.
    UpdateRequest r{};
    r.UpdateType = 0x042;
    r.RebootFlag = 0;
    char del[kParaSize] = {};
    UPDATE_EncodePara(&r, "", del);
    EXPECT_STREQ(del, "program -w ");
}

TEST(IpAddress, DottedQuadsOnly) {
    struct Case {
        const char* text;
        int result;
        const char* message;
    };
    const Case cases[] = {
        {"192.168.1.10", 0, ""},
        {"999.1.1.1", 0, ""},
        {"192.168.1", -1, "ip address  error(i)\n"},
        {"192..1.1", -1, "ip address  error(j)\n"},
        {"1234.1.1.1", -1, "ip address  error(j)\n"},
        {"1.1.1.1234", -1, "ip address  error(i)\n"},
        {"1.1.1.1.", -1, "ip address  error(i)\n"},
        {"10.0.0.1a", -1, ""},
        {"host.example", -1, ""},
        {"::1", -1, ""},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        int r = FUNC_CheckIpAddr(c.text);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << c.text;
        EXPECT_EQ(out, c.message) << c.text;
    }
}

TEST(CheckRemote, LocalAndCloudNeedNoAddress) {
    UpdateRequest r{};
    r.TransType = kTransLocal;
    EXPECT_EQ(UPDATE_CheckRemote(&r), 0);
    r.TransType = kTransCloud;
    EXPECT_EQ(UPDATE_CheckRemote(&r), 0);
    r.TransType = kTransTftp;
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(&r), -1);
    std::string usage = testing::internal::GetCapturedStdout();
    // rfind with position 0 can match just at the start, so this tests that the output begins with
    // the version and heading.
    EXPECT_EQ(usage.rfind("Update " UPDATE_VERSION_TEXT "\nupdate software of device.\n\n", 0), 0u);
    std::strcpy(r.remote, "1.2.3");
    testing::internal::CaptureStdout();
    EXPECT_EQ(UPDATE_CheckRemote(&r), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ip address  error(i)\ninvalid remote address: 1.2.3\n");
}

TEST(BinPath, DerivedLocations) {
    struct Case {
        std::uint16_t trans;
        std::uint16_t pathFlag;
        const char* path;
        const char* remote;
        const char* bin;
    };
    // Local and cloud images are used where they lie, so both results agree. The other transports
    // fetch from the joined path but store under /tmp: "dir" gives dir/Program.bin and
    // /tmp/Program.bin.
    const Case cases[] = {
        {kTransLocal, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/mnt/usb/Program.bin"},
        {kTransTftp, 1, "/mnt/usb", "/mnt/usb/Program.bin", "/tmp/Program.bin"},
        {kTransFtp, 1, "dir", "dir/Program.bin", "/tmp/Program.bin"},
        {kTransTftpAlt, 1, "d", "d/Program.bin", "/tmp/Program.bin"},
        {kTransCloud, 1, "/mnt", "/mnt/Program.bin", "/mnt/Program.bin"},
        {kTransTftp, 0, "", "Program.bin", "/tmp/Program.bin"},
        {kTransCloud, 0, "", "/tmp/Program.bin", "/tmp/Program.bin"},
    };
    for (const auto& c : cases) {
        UpdateRequest r{};
        r.TransType = c.trans;
        r.PathFlag = c.pathFlag;
        std::strcpy(r.path, c.path);
        char remote[kPathBufSize], bin[kPathBufSize];
        UPDATE_GetBinPath(&r, remote, bin);
        EXPECT_STREQ(remote, c.remote);
        EXPECT_STREQ(bin, c.bin);
    }
}

TEST(Usage, SlaveLinesFollowTheBoard) {
    ASSERT_EQ(UPDATE_SelectBoard(&CurrentBoard), 0);
    testing::internal::CaptureStdout();
    UPDATE_Usage();
    std::string board0 = testing::internal::GetCapturedStdout();
    EXPECT_EQ(board0.find("slave"), std::string::npos);
    EXPECT_NE(
        board0.find("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n"
                    "Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n"
                    "PROTOCOL:\n        -tftp           load remote file with tftp protocol\n"),
        std::string::npos);
    const std::string tail =
        "        -path     path of files in tftp or ftp server\n        -help     print help\n";
    // Stops the test before the subtraction below, which is unsigned and would wrap if the text
    // were shorter than the tail.
    ASSERT_GT(board0.size(), tail.size());
    EXPECT_EQ(board0.substr(board0.size() - tail.size()), tail);
    const BoardProfile* slave = nullptr;
    ASSERT_EQ(UPDATE_SelectBoardKey(3, &slave), 0);
    CurrentBoard = slave;
    testing::internal::CaptureStdout();
    UPDATE_Usage();
    std::string board3 = testing::internal::GetCapturedStdout();
    EXPECT_NE(board3.find("        activex         update activex and logo of device\n"
                          "        slaveuboot      update slave uboot of device\n"
                          "        slavekernel     update slave kernel of device\n"
                          "        slaveprogram    update slave program of device\nOPTION:\n"),
              std::string::npos);
    // This test has no fixture, so it must select the board itself; otherwise later tests would
    // run with the slave board's profile.
    UPDATE_SelectBoard(&CurrentBoard);
}

}  // namespace
