// Customization archive: unpacking, identity carry-over and the storage
// tools, run with the host's unzip/tar/grep and the recorder's stand-ins.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "custom/custom.h"
#include "platform/paths.h"
#include "recorder.h"

namespace {

using Files = std::map<std::string, std::string>;
using Call = std::vector<std::string>;

class CustomTest : public ::testing::Test {
  protected:
    void SetUp() override { rec::Reset(); }

    // Zips `files` (paths inside the archive) into the recorder path `archive`.
    static void MakeArchive(const Files& files, const std::string& archive = "/tmp/custom.zip") {
        // The staging directory lies outside what rec::Reset() clears, so it is emptied before use
        // and removed afterwards. An ASSERT that fails in here returns from MakeArchive() only;
        // the calling test goes on.
        std::string stage = rec::Path("/var/sim/stage");
        ASSERT_EQ(0, rec::Sh("rm -rf '" + stage + "' && mkdir -p '" + stage + "'"));
        for (const auto& [name, content] : files) {
            std::size_t slash = name.rfind('/');
            // "oem/res.zip" needs the directory "oem" first, while "readme.txt" has no slash and
            // goes straight into the stage. Names stand between plain single quotes here, so they
            // must not hold a quote themselves.
            if (slash != std::string::npos) {
                ASSERT_EQ(0, rec::Sh("mkdir -p '" + stage + "/" + name.substr(0, slash) + "'"));
            }
            rec::Write("/var/sim/stage/" + name, content);
        }
        // The cd makes the stored names relative, such as oem/res.zip, instead of carrying the
        // host's staging path. zip adds to an archive that already exists, so a second call for
        // the same path needs a Reset() in between.
        ASSERT_EQ(
            0, rec::Sh("cd '" + stage + "' && zip -qr " + rec::Quote(rec::Path(archive)) + " ."));
        rec::Sh("rm -rf '" + stage + "'");
    }

    // Returns a std::string so that the tests can join the device path to expected log text with
    // +.
    static std::string Dev(const char* p) { return plat::Dev(p); }

    // Whether a file of this name appeared in the working directory or
    // anywhere in the recorder.
    static bool Pwned(const std::string& name) {
        // find succeeds even when it matches nothing, so grep -q . turns "printed a line" into the
        // exit status. The name goes unquoted into the command and therefore has to be a plain
        // word.
        return rec::Sh("test -e " + name + " || find '" + rec::Root() + "' -name " + name +
                       " | grep -q .") == 0;
    }
};

// Keys end at a colon here and at an equals sign in the nvram, so the expected texts show which
// lines were replaced. MODEL and VENDOR_NAME are not identity keys and have to come through as
// they are.
const char kManuInfo[] =
    "DEVICE_SERIAL_NUMBER:FROM-ARCHIVE\n"
    "MODEL:Y\n"
    "MAC_ADDRESS:00:00:00:00:00:01\n"
    "MAC_ADDRESS2:00:00:00:00:00:02\n"
    "BOARD_SERIAL_NUMBER:BSN-ARCHIVE\n"
    "VENDOR_NAME:keep me\n";

TEST_F(CustomTest, FullArchiveReachesTheToolsWithTheRecordersIdentity) {
    rec::Write("/proc/nvram",
               "DEVICE_SERIAL_NUMBER=SN123456\n"
               "MAC_ADDRESS=aa:bb:cc:dd:ee:ff\n"
               "MAC_ADDRESS2=11:22:33:44:55:66\n"
               "BOARD_SERIAL_NUMBER=B998877\n");
    // The explicit length carries the string past the zero byte in fourth place, where
    // construction from a plain C string would stop.
    const std::string logo("\x1f\x8b\x08\x00logo\xff\x00bytes", 15);
    MakeArchive({{"oem/manuinfo.txt", kManuInfo},
                 {"oem/cfginfo.txt", "@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n"},
                 {"oem/bootlogo_non.gz", logo},
                 {"oem/res.zip", "resource archive"}});

    EXPECT_EQ(0, UPDATE_LoadCustom(Dev(path::kCustomZip).c_str()));

    // The journal gives recorder paths without the host's root, whereas the log messages checked
    // further down hold the full Dev() path. The comparison also fixes the order: manufacturing
    // data before configuration.
    EXPECT_EQ((std::vector<Call>{{"/bin/loadtools", "/tmp/oem/manuinfoTmp.txt", "ManuInfo"},
                                 {"/bin/loadtools", "/tmp/oem/cfginfo.txt", "CfgInfo"}}),
              rec::JournalOf("loadtools"));
    EXPECT_EQ((std::vector<Call>{{"/bin/flash_tool", "w", "/tmp/bootlogo_non.gz"},
                                 {"/bin/flash_tool", "w", "/tmp/res_compress.tar.gz"}}),
              rec::JournalOf("flash_tool"));
    // Identity lines come from the nvram (MAC_ADDRESS2 matches MAC_ADDRESS and
    // takes its first line); every other line is carried over unchanged.
    EXPECT_EQ(
        "DEVICE_SERIAL_NUMBER=SN123456\n"
        "MODEL:Y\n"
        "MAC_ADDRESS=aa:bb:cc:dd:ee:ff\n"
        "MAC_ADDRESS=aa:bb:cc:dd:ee:ff\n"
        "BOARD_SERIAL_NUMBER=B998877\n"
        "VENDOR_NAME:keep me\n",
        rec::Read("/var/sim/loadtools/ManuInfo.1"));
    // The identity lines are put into a second file, manuinfoTmp.txt; the unpacked original must
    // stay as it was.
    EXPECT_EQ(kManuInfo, rec::Read("/tmp/oem/manuinfo.txt"));
    // Stored copies are numbered per kind of data: this is the second loadtools call but the first
    // for CfgInfo, hence ".1". The CR LF line ends must survive.
    EXPECT_EQ("@@\r\nE_CONFIG_VER:1.00\r\n$$\r\n", rec::Read("/var/sim/loadtools/CfgInfo.1"));
    EXPECT_EQ(logo, rec::Read("/var/sim/flash_tool/bootlogo_non.gz"));
    EXPECT_FALSE(rec::Exists("/tmp/oem/bootlogo_non.gz"));  // moved out before it is written
    // The resource archive is packed into a gzip'd tar holding res.zip.
    EXPECT_EQ(0, rec::Sh("tar tzf '" + rec::Path("/var/sim/flash_tool/res_compress.tar.gz") +
                         "' | grep -qx res.zip"));
    EXPECT_TRUE(rec::Logged("UPDATE_LoadManuInfo file : " + Dev(path::kOemManuInfo) + "."));
    EXPECT_TRUE(rec::Logged("loadtools '" + Dev(path::kOemManuInfoTmp) + "' ManuInfo"));
    EXPECT_TRUE(rec::Logged("flash_tool w '" + Dev("/tmp/") + "res_compress.tar.gz'"));
}

TEST_F(CustomTest, IdentityLinesFollowTheNvram) {
    // `nvram` and `source` are the two inputs of one run. `expected` is compared twice, with the
    // adapted file and with the copy that loadtools received.
    struct Case {
        const char* name;
        std::string nvram;
        std::string source;
        std::string expected;
    };
    const std::string longLine = "NOTE:" + std::string(700, 'x') + "\n";
    // A source line is replaced by a whole nvram line when its text before the colon begins with
    // an identity key. In the prefix case both MAC_ADDRESS2 and MAC_ADDRESSES begin with
    // MAC_ADDRESS, and the first nvram line that begins with it is "MAC_ADDRESS2=second", so both
    // lines become that one. MAC_ADDR is shorter than the key and stays. A replaced last line
    // gains the nvram line's line end, while an unreplaced "TRAILER" stays without one.
    const Case cases[] = {
        {"both keys listed", "DEVICE_SERIAL_NUMBER=SN1\nMAC_ADDRESS=m1\n",
         "DEVICE_SERIAL_NUMBER:X\nMODEL:Y\nMAC_ADDRESS:Z\n",
         "DEVICE_SERIAL_NUMBER=SN1\nMODEL:Y\nMAC_ADDRESS=m1\n"},
        {"key absent from nvram stays", "MAC_ADDRESS=m1\n",
         "DEVICE_SERIAL_NUMBER:X\nBOARD_SERIAL_NUMBER:B\nMAC_ADDRESS:Z\n",
         "DEVICE_SERIAL_NUMBER:X\nBOARD_SERIAL_NUMBER:B\nMAC_ADDRESS=m1\n"},
        {"empty nvram changes nothing", "", "DEVICE_SERIAL_NUMBER:X\nMAC_ADDRESS:Z\n",
         "DEVICE_SERIAL_NUMBER:X\nMAC_ADDRESS:Z\n"},
        {"prefix match on the key, first nvram line wins",
         "MAC_ADDRESS2=second\nMAC_ADDRESS=first\n", "MAC_ADDRESS2:Z\nMAC_ADDRESSES:W\n",
         "MAC_ADDRESS2=second\nMAC_ADDRESS2=second\n"},
        {"key only in the value or after a colon", "DEVICE_SERIAL_NUMBER=SN1\nMAC_ADDRESS=m1\n",
         "MODEL:MAC_ADDRESS\n:DEVICE_SERIAL_NUMBER\nMAC_ADDR:short\n",
         "MODEL:MAC_ADDRESS\n:DEVICE_SERIAL_NUMBER\nMAC_ADDR:short\n"},
        {"line without colon is its own key", "BOARD_SERIAL_NUMBER=B1\n",
         "BOARD_SERIAL_NUMBER\nTRAILER", "BOARD_SERIAL_NUMBER=B1\nTRAILER"},
        {"last line without line end is replaced with the nvram line", "DEVICE_SERIAL_NUMBER=SN1\n",
         "MODEL:Y\nDEVICE_SERIAL_NUMBER:X", "MODEL:Y\nDEVICE_SERIAL_NUMBER=SN1\n"},
        {"long lines are copied whole", "MAC_ADDRESS=m1\n", longLine + "MAC_ADDRESS:Z\n",
         longLine + "MAC_ADDRESS=m1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset() blanks /proc/nvram and drops the stored copies, so it has to come before the
        // inputs are written, and each case finds its copy as ManuInfo.1 again.
        rec::Reset();
        rec::Write("/proc/nvram", c.nvram);
        ASSERT_EQ(0, rec::Sh("mkdir -p '" + rec::Path("/tmp/oem") + "'"));
        rec::Write("/tmp/oem/manuinfo.txt", c.source);
        EXPECT_EQ(0, UPDATE_LoadManuInfo(Dev(path::kOemManuInfo).c_str()));
        EXPECT_EQ(c.expected, rec::Read("/tmp/oem/manuinfoTmp.txt"));
        EXPECT_EQ(c.expected, rec::Read("/var/sim/loadtools/ManuInfo.1"));
    }
}

TEST_F(CustomTest, NotAZipReturnsTheUnzipStatus) {
    rec::Write("/tmp/custom.zip", "this is not a zip archive\n");
    // The status of unzip comes back unchanged, and the two empty journals below show that no
    // storing step ran after it.
    int ret = UPDATE_LoadCustom(Dev(path::kCustomZip).c_str());
    EXPECT_EQ(9, ret);  // unzip: not a zip file
    EXPECT_TRUE(rec::Logged("tar file " + Dev(path::kCustomZip) + " failed."));
    EXPECT_TRUE(rec::JournalOf("loadtools").empty());
    EXPECT_TRUE(rec::JournalOf("flash_tool").empty());
}

TEST_F(CustomTest, MissingPiecesRunNoTool) {
    // The first archive unpacks without an oem directory at all; the second has the directory but
    // none of the four files that are looked for in it.
    const Files archives[] = {{{"readme.txt", "beside the oem directory\n"}},
                              {{"oem/readme.txt", "nothing to store\n"}}};
    for (const Files& files : archives) {
        rec::Reset();
        MakeArchive(files);
        EXPECT_EQ(0, UPDATE_LoadCustom(Dev(path::kCustomZip).c_str()));
        EXPECT_TRUE(rec::JournalOf("loadtools").empty());
        EXPECT_TRUE(rec::JournalOf("flash_tool").empty());
        // An absent file counts as success, so it must not be logged like a tool that failed.
        EXPECT_FALSE(rec::Logged("UPDATE_LoadManuInfo failed."));
    }
    // Each piece on its own: a missing file is success without a tool run.
    rec::Reset();
    EXPECT_EQ(0, UPDATE_LoadManuInfo(Dev(path::kOemManuInfo).c_str()));
    EXPECT_EQ(0, UPDATE_LoadCfgInfo(Dev(path::kOemCfgInfo).c_str()));
    EXPECT_EQ(0, UPDATE_LoadLogoFile("bootlogo_non.gz"));
    EXPECT_EQ(0, UPDATE_LoadResFile("res.zip"));
    EXPECT_TRUE(rec::JournalOf("loadtools").empty());
    EXPECT_TRUE(rec::JournalOf("flash_tool").empty());
}

TEST_F(CustomTest, AFailingPieceIsLoggedAndTheRestStillStored) {
    struct Case {
        const char* tool;
        std::vector<int> statuses;
        std::vector<std::string> messages;
    };
    // Statuses are used up in call order. loadtools runs for manuinfo and then cfginfo, flash_tool
    // for the logo and then the resource archive, so {0, 3} lets the logo pass and fails res.zip
    // with 3. The resource step's failure is logged under the name UPDATE_LoadLogoFile as well,
    // which is why both flash_tool rows expect that name.
    const Case cases[] = {
        {"flash_tool", {1, 0}, {"UPDATE_LoadLogoFile bootlogo_non.gz failed."}},
        {"flash_tool", {0, 3}, {"UPDATE_LoadLogoFile res.zip failed."}},
        {"loadtools", {2, 0}, {"UPDATE_LoadManuInfo failed."}},
        {"loadtools", {0, 4}, {"UPDATE_LoadCfgInfo failed."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.messages[0]);
        rec::Reset();
        MakeArchive({{"oem/manuinfo.txt", "MODEL:Y\n"},
                     {"oem/cfginfo.txt", "@@\r\n$$\r\n"},
                     {"oem/bootlogo_non.gz", "logo"},
                     {"oem/res.zip", "res"}});
        rec::QueueStatus(c.tool, c.statuses);
        // The result stays 0 although one piece failed; the log message is what tells of the
        // failure.
        EXPECT_EQ(0, UPDATE_LoadCustom(Dev(path::kCustomZip).c_str()));
        EXPECT_EQ(2u, rec::JournalOf("loadtools").size());
        EXPECT_EQ(2u, rec::JournalOf("flash_tool").size());
        EXPECT_TRUE(rec::Exists("/var/sim/flash_tool/res_compress.tar.gz"));
        for (const auto& m : c.messages) {
            EXPECT_TRUE(rec::Logged(m)) << m;
        }
    }
}

TEST_F(CustomTest, StoringToolStatusIsEachPiecesResult) {
    ASSERT_EQ(0, rec::Sh("mkdir -p '" + rec::Path("/tmp/oem") + "'"));
    rec::Write("/tmp/oem/manuinfo.txt", "MODEL:Y\n");
    rec::Write("/tmp/oem/cfginfo.txt", "x\n");
    rec::Write("/tmp/oem/bootlogo_non.gz", "logo");
    rec::Write("/tmp/oem/res.zip", "res");
    // The calls below must keep this order, since each takes the next status of its tool's queue:
    // 5 then 6 from loadtools, 7 then 8 from flash_tool.
    rec::QueueStatus("loadtools", {5, 6});
    rec::QueueStatus("flash_tool", {7, 8});
    EXPECT_EQ(5, UPDATE_LoadManuInfo(Dev(path::kOemManuInfo).c_str()));
    EXPECT_EQ(6, UPDATE_LoadCfgInfo(Dev(path::kOemCfgInfo).c_str()));
    EXPECT_EQ(7, UPDATE_LoadLogoFile("bootlogo_non.gz"));
    EXPECT_EQ(8, UPDATE_LoadResFile("res.zip"));
}

TEST_F(CustomTest, AdaptFailuresAreReportedOnFileAndConsole) {
    ASSERT_EQ(0, rec::Sh("mkdir -p '" + rec::Path("/tmp/oem") + "'"));
    rec::Write("/tmp/oem/manuinfo.txt", "MODEL:Y\n");
    const std::string missing = Dev("/tmp/oem/none.txt");
    // Nothing creates no-such-dir, so the source can be read but the target cannot be opened.
    const std::string badTarget = Dev("/tmp/no-such-dir/out.txt");

    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, UPDATE_AdaptManuInfo(missing.c_str(), Dev(path::kOemManuInfoTmp).c_str()));
    EXPECT_EQ(-1, UPDATE_AdaptManuInfo(Dev(path::kOemManuInfo).c_str(), badTarget.c_str()));
    // Fetching the text ends the capture, so failures of the checks below are printed as usual.
    // The console text carries a line feed that the log message lacks.
    std::string console = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(rec::Logged("Read MaunInfoFile: " + missing + " failed"));
    EXPECT_TRUE(rec::Logged("Write MaunInfoFile: " + badTarget + " failed"));
    EXPECT_NE(std::string::npos, console.find("Read MaunInfoFile: " + missing + " failed\n"));
    EXPECT_NE(std::string::npos, console.find("Write MaunInfoFile: " + badTarget + " failed\n"));
}

TEST_F(CustomTest, AdaptFailureStopsTheManufacturingPiece) {
    // The adapted copy always goes to /tmp/oem; without that directory it
    // cannot be created and nothing is stored.
    rec::Write("/var/sim/manuinfo.txt", "MODEL:Y\n");
    // The source lies outside /tmp/oem, so it can be read although that directory is missing.
    const std::string source = Dev("/var/sim/manuinfo.txt");
    EXPECT_EQ(-1, UPDATE_LoadManuInfo(source.c_str()));
    EXPECT_TRUE(rec::Logged("UPDATE_AdaptManuInfo file failed: " + source + "."));
    EXPECT_TRUE(rec::JournalOf("loadtools").empty());
}

TEST_F(CustomTest, OutsideNamesStayOneShellWord) {
    // An archive path with blanks, quotes and a command separator is one
    // word for unzip and runs nothing else.
    const std::string odd = "/tmp/odd name';touch pwned;'.zip";
    MakeArchive({{"oem/cfginfo.txt", "cfg\n"}}, odd);
    EXPECT_EQ(0, UPDATE_LoadCustom(Dev(odd.c_str()).c_str()));
    EXPECT_EQ((std::vector<Call>{{"/bin/loadtools", "/tmp/oem/cfginfo.txt", "CfgInfo"}}),
              rec::JournalOf("loadtools"));
    EXPECT_FALSE(Pwned("pwned"));

    // File names given to the logo and resource steps likewise.
    rec::Reset();
    // Unlike the archive name, this one tries command substitution, which the shell would also
    // carry out inside double quotes.
    const char name[] = "logo $(touch pwned2) ;x";
    ASSERT_EQ(0, rec::Sh("mkdir -p '" + rec::Path("/tmp/oem") + "'"));
    rec::Write(std::string("/tmp/oem/") + name, "logo");
    EXPECT_EQ(0, UPDATE_LoadLogoFile(name));
    EXPECT_EQ((std::vector<Call>{{"/bin/flash_tool", "w", std::string("/tmp/") + name}}),
              rec::JournalOf("flash_tool"));
    // The logo step moved the file out of /tmp/oem, so it is written again for the resource step.
    rec::Write(std::string("/tmp/oem/") + name, "res");
    EXPECT_EQ(0, UPDATE_LoadResFile(name));
    // -F compares the name as plain text and -x demands the whole line. The name holds no single
    // quote, so it can stand between quotes as it is.
    EXPECT_EQ(0, rec::Sh("tar tzf '" + rec::Path("/var/sim/flash_tool/res_compress.tar.gz") +
                         "' | grep -qxF '" + name + "'"));
    EXPECT_FALSE(Pwned("pwned2"));
}

}  // namespace
