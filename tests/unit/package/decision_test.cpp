// The update decision: board compatibility, version order, expected CRC.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devroot.h"
#include "package/decision.h"

namespace pkgtest {
namespace {

// Builds a fresh writable, terminated copy for each call, because the check takes a plain char
// pointer to the list.
int Compat(const std::string& list, const char* board) {
    std::vector<char> buf(list.begin(), list.end());
    buf.push_back('\0');
    return UPDATE_CheckBoardCompat(buf.data(), board);
}

// A boardAt of 0 leaves the board out entirely. Names(3, 2) gives "OTHER1$MYBOARD$OTHER3".
std::string Names(int n, int boardAt) {  // n names, the board type at 1-based position boardAt
    std::string s;
    for (int i = 1; i <= n; ++i) {
        s += (i > 1 ? "$" : "") +
             (i == boardAt ? std::string("MYBOARD") : "OTHER" + std::to_string(i));
    }
    return s;
}

TEST(BoardCompat, Matching) {
    const std::string b25 = "ABCDEFGHIJKLMNOPQRSTUVWXY";
    // Names must agree in full and in case, up to the 19 characters that count: neither "NVR" for
    // "NVR-A" nor the reverse matches. With b25, 19 shared characters are enough whatever follows,
    // while 18 are not.
    const struct {
        std::string list;
        std::string board;
        int rc;
    } cases[] = {
        {"NVR-A$NVR-B", "NVR-B", 0},
        {"NVR-A$NVR-B", "NVR-C", -1},
        {"NVR-A", "NVR", -1},
        {"NVR", "NVR-A", -1},
        {"nvr-a", "NVR-A", -1},
        // 19 characters count.
        {"X$" + b25.substr(0, 19), b25, 0},
        {b25.substr(0, 19) + "-anything", b25, 0},
        {b25.substr(0, 18), b25, -1},
        {b25.substr(0, 19), b25.substr(0, 19), 0},
        // Empty entries match only an empty board type.
        {"A$$B", "", 0},
        {"A$", "", 0},
        {"A$B", "", -1},
        {"A$$B", "A$", -1},
        {"Unknown", "Unknown", 0},
        {"NVR-A", "Unknown", -1},
        // Only the first 64 names are examined.
        {Names(64, 64), "MYBOARD", 0},
        {Names(65, 65), "MYBOARD", -1},
        {Names(70, 1), "MYBOARD", 0},
    };
    for (const auto& c : cases) {
        // The list is cut for the trace because the rows with 64 or more names would flood the
        // output.
        SCOPED_TRACE(c.list.substr(0, 60) + " / " + c.board);
        EXPECT_EQ(Compat(c.list, c.board.c_str()), c.rc);
    }
}

TEST(BoardCompat, Messages) {
    {
        Capture cap;
        // The 25-character entry appears in the log cut to 19, which shows the cut is made before
        // comparing. Each name is logged as it is examined.
        EXPECT_EQ(Compat("NVR-A$ABCDEFGHIJKLMNOPQRSTUVWXY", "ABCDEFGHIJKLMNOPQRS"), 0);
        cap.Stop();
        EXPECT_EQ(cap.Messages(),
                  (std::vector<std::string>{
                      "Get compatible board type: NVR-A, pszBoardType: ABCDEFGHIJKLMNOPQRS",
                      "Get compatible board type: ABCDEFGHIJKLMNOPQRS, pszBoardType: "
                      "ABCDEFGHIJKLMNOPQRS",
                      "Board Compatible"}));
        EXPECT_EQ(cap.Console(), "");
    }
    {
        Capture cap;
        EXPECT_EQ(Compat(Names(70, 0), "MYBOARD"), -1);
        cap.Stop();
        // Must stop the test on failure, since the lines below index the messages directly.
        ASSERT_EQ(cap.Messages().size(), 65u);  // 64 examined, then the refusal
        EXPECT_EQ(cap.Messages()[63], "Get compatible board type: OTHER64, pszBoardType: MYBOARD");
        EXPECT_EQ(cap.Messages()[64], "Board type is not compatible.");
        EXPECT_EQ(cap.Console(), "Board type is not compatible.\n");
    }
}

struct Device {
    bool hasVersion;
    std::string version;
    bool hasBoard;
    std::string board;
};

// Removes a file the case does not want, so nothing written for an earlier case can leak into this
// one.
void SetDevice(const Device& d) {
    if (d.hasVersion) {
        WriteDev("/.version", d.version);
    } else {
        RemoveDev("/.version");
    }
    if (d.hasBoard) {
        WriteDev("/proc/board_type", d.board + "\n");
    } else {
        RemoveDev("/proc/board_type");
    }
}

// Both strings are copied into writable buffers, so the same case data can be used again. crc is
// passed through untouched, which lets a test see whether the decision wrote to it.
int Decide(int force, const std::string& head, const std::string& compat, std::uint32_t* crc) {
    std::vector<char> h(head.begin(), head.end());
    h.push_back('\0');
    std::vector<char> c(compat.begin(), compat.end());
    c.push_back('\0');
    return UPDATE_CheckUpdateValid(force, h.data(), c.data(), crc);
}

const Device kDevice{true, "PUB:B1216P04\nINN:in-dev\nBUILD:2020-01-02 03:04:05\n", true, "NVR-A"};
constexpr char kNotNewer[] =
    "Local version bigger than or equal as update version, not need update!";

struct DecisionCase {
    const char* what;
    Device device;
    int force;
    std::string head;
    std::string compat;
    int rc;
    std::vector<std::string> logged;     // messages that must appear
    std::vector<std::string> console;    // texts that must appear on the console
    std::vector<std::string> notLogged;  // message prefixes that must not appear
};

TEST(Decision, Outcomes) {
    // These devices each lack one thing: the version file, the PUB line in it, or the board type
    // file.
    const Device noVersion{false, "", true, "NVR-A"};
    const Device noPub{true, "INN:in-dev\n", true, "NVR-A"};
    const Device noBoard{true, kDevice.version, false, ""};
    // The result is 0 to update, -2 when the version stands in the way and -3 when the board does.
    // A wrong board is refused before versions are compared, even with force. Force skips the
    // comparison but not the reading: a missing version file still gives -2, before the CRC field
    // or the board list is looked at. An unreadable board type counts as "Unknown" and so passes
    // when the list holds that name.
    const DecisionCase cases[] = {
        {"newer image",
         kDevice,
         0,
         "in-img$x$B1216P05$77",
         "NVR-Z$NVR-A",
         0,
         {"Board Compatible",
          "BoardType:NVR-A, \nLocal InnerVersion: in-dev, \nImage InnerVersion: in-img, \nLocal "
          "PubVersion: B1216P04, \nImage PubVersion: B1216P05"},
         {},
         {}},
        {"equal versions", kDevice, 0, "i$x$B1216P04$1", "NVR-A", -2, {kNotNewer}, {kNotNewer}, {}},
        {"older image", kDevice, 0, "i$x$B1216P03$1", "NVR-A", -2, {kNotNewer}, {kNotNewer}, {}},
        {"different type letters", kDevice, 0, "i$x$B1316P09$1", "NVR-A", -2, {kNotNewer}, {}, {}},
        {"older image, forced",
         kDevice,
         1,
         "i$x$B1216P03$1",
         "NVR-A",
         0,
         {"Board Compatible"},
         {},
         {"BoardType:", "Local version"}},
        {"wrong board, forced",
         kDevice,
         1,
         "i$x$B1216P09$1",
         "NVR-B",
         -3,
         {"Board type is not compatible."},
         {"Board type is not compatible."},
         {}},
        {"wrong board", kDevice, 0, "i$x$B1216P09$1", "NVR-B", -3, {}, {}, {"Local version"}},
        {"no version file, forced",
         noVersion,
         1,
         "i$x$B1216P09$1",
         "NVR-A",
         -2,
         {"get Currentversion failed!"},
         {"open version file error"},
         {"crcSum:", "Get compatible"}},
        {"no PUB line",
         noPub,
         0,
         "i$x$B1216P09$1",
         "NVR-A",
         -2,
         {"Invalid board version ", kNotNewer},
         {},
         {}},
        {"no PUB line, forced", noPub, 1, "i$x$B1216P09$1", "NVR-A", 0, {}, {}, {}},
        {"no PUB line, image ends in T",
         noPub,
         0,
         "i$x$B1216P09T$1",
         "NVR-A",
         0,
         {},
         {},
         {"Invalid"}},
        {"head without PubVersion",
         kDevice,
         0,
         "i$x",
         "NVR-A",
         -2,
         {"Invalid img version "},
         {},
         {}},
        {"unreadable board type matches Unknown",
         noBoard,
         0,
         "i$x$B1216P05$1",
         "A$Unknown",
         0,
         {"Get compatible board type: Unknown, pszBoardType: Unknown"},
         {},
         {}},
        {"unreadable board type", noBoard, 0, "i$x$B1216P05$1", "NVR-A", -3, {}, {}, {}},
    };
    for (const DecisionCase& c : cases) {
        SCOPED_TRACE(c.what);
        SetDevice(c.device);
        std::uint32_t crc = 0;
        // Capturing starts after the device files are in place and is stopped before the checks,
        // so what is examined comes from the decision alone.
        Capture cap;
        EXPECT_EQ(Decide(c.force, c.head, c.compat, &crc), c.rc);
        cap.Stop();
        for (const auto& m : c.logged)
            EXPECT_TRUE(cap.Logged(m)) << m;
        for (const auto& m : c.console)
            EXPECT_NE(cap.Console().find(m), std::string::npos) << m;
        for (const auto& m : c.notLogged)
            EXPECT_FALSE(cap.LoggedPrefix(m)) << m;
    }
}

TEST(Decision, FileOnlyMessagesStayOffTheConsole) {
    SetDevice(kDevice);
    std::uint32_t crc = 0;
    Capture cap;
    // The image is accepted because both versions have type 12000 and its value, 416050000, is
    // above the board's 416040000.
    EXPECT_EQ(Decide(0, "in-img$x$B1216P05$77", "NVR-A", &crc), 0);
    cap.Stop();
    EXPECT_TRUE(cap.Logged("crcSum:77, *puCrcNum:77"));
    // Only the version comparison line reaches the console.
    EXPECT_EQ(cap.Console(),
              "Image version B1216P05 (Type 12000, Value 416050000, C 0), Board version B1216P04 "
              "(Type 12000, Value 416040000, C 0)\n");
}

TEST(Decision, RunWideCopies) {
    SetDevice(kDevice);
    std::uint32_t crc = 0;
    // Must succeed before the globals are read, since they last for the whole process and could
    // still hold what another test left there.
    ASSERT_EQ(Decide(0, "in-img$x$B1216P05$7", "NVR-A", &crc), 0);
    EXPECT_STREQ(DevicePubVersion, "B1216P04");
    EXPECT_STREQ(DeviceInnerVersion, "in-dev");
    EXPECT_STREQ(ImagePubVersion, "B1216P05");
}

TEST(Decision, ExpectedCrcFromHead) {
    SetDevice(kDevice);
    // The number is read up to the first character that does not belong to it and reduced to 32
    // bits: 4294967297 becomes 1 and -1 becomes all ones. A minus sign takes one of the 16
    // characters, leaving 15 nines in the negative row. An empty or non-numeric field gives 0.
    const struct {
        std::string field;
        std::uint32_t crc;
    } cases[] = {
        {"4294967295", 0xFFFFFFFFu},
        {"12x", 12},
        {"0", 0},
        {"4294967296", 0},
        {"4294967297", 1},
        {"-1", 0xFFFFFFFFu},
        {" 42", 42},
        {"+7", 7},
        {"", 0},
        {"abc", 0},
        // Cut to 16 characters, so the 64-bit range is never left.
        {"99999999999999999999", 1874919423u},   // 9999999999999999
        {"-99999999999999999999", 1530494977u},  // -999999999999999
        {"12345678901234567", 1015724736u},      // cut to 16 digits: 1234567890123456
        {"5$6$7", 5},                            // further fields ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // The preset differs from the expected values, so a field that yields 0 can be told from
        // one that was never stored.
        std::uint32_t crc = 0xDEADBEEF;
        Capture cap;
        // Force keeps the version comparison out of the result, so the rows depend on the CRC
        // field alone.
        EXPECT_EQ(Decide(1, "i$x$B1216P05$" + c.field, "NVR-A", &crc), 0);
        cap.Stop();
        EXPECT_EQ(crc, c.crc);
        // Rebuilds the text the log should show: the part before the next separator, then at most
        // 16 characters. For "5$6$7" that is "5"; with no separator the whole field is kept before
        // the cut.
        std::string shown = c.field.substr(0, c.field.find('$')).substr(0, 16);
        EXPECT_TRUE(cap.Logged("crcSum:" + shown + ", *puCrcNum:" + std::to_string(c.crc)));
    }
    // Three fields: no CRC field, the preset value stays and nothing is logged.
    std::uint32_t crc = 0xDEADBEEF;
    Capture cap;
    EXPECT_EQ(Decide(1, "i$x$B1216P05", "NVR-A", &crc), 0);
    cap.Stop();
    EXPECT_EQ(crc, 0xDEADBEEFu);
    EXPECT_FALSE(cap.LoggedPrefix("crcSum:"));
}

}  // namespace
}  // namespace pkgtest
