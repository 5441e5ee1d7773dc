// Customization and language inside a real update run: the package's
// customization archive and the recorder's language settings end in the
// storage tools' calls, with the recorder's own identity kept.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

// Member numbers paired with their content in the package recipe. Update puts both in each
// package, so the customization travels beside the kernel that the run is asked for.
constexpr int kKernelMember = 3;
constexpr int kCustomMember = 10;

bool Contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
}

class CustomUpdate : public testing::Test {
  protected:
    // These two identity lines are the values that must survive: the archive in the first test
    // brings its own serial number and MAC address, and the stored text has to show these instead.
    CustomUpdate()
        : sim_({"--pub", "B1216P04", "--inner", "NVR-OLD-INNER", "--nvram-line",
                "DEVICE_SERIAL_NUMBER=SN-OF-THIS-RECORDER", "--nvram-line",
                "MAC_ADDRESS=00:11:22:33:44:55"}) {}

    // A zip of `files` (paths inside the archive), built on the host.
    std::string Zip(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string stage = TempDir("nvrz");
        for (const auto& [name, content] : files) {
            // The directory part is cut at the last slash, so "oem/res.zip" makes "oem". A name
            // needs a slash: without one rfind gives npos and the whole name becomes a directory
            // where the file should go.
            RunHost({"/bin/mkdir", "-p", stage + "/" + name.substr(0, name.rfind('/'))});
            WriteFile(stage + "/" + name, content);
        }
        // Zipping from inside the stage keeps the entry names relative, as in oem/res.zip. Entries
        // outside oem are left out of the archive.
        RunResult r = RunHost({"/bin/sh", "-c", "cd '" + stage + "' && zip -qr archive.zip oem"});
        EXPECT_EQ(0, r.status) << r.err;
        std::string zip = ReadFile(stage + "/archive.zip");
        RemoveTree(stage);
        return zip;
    }

    // Takes the archive as raw bytes and packs them unchecked, so a test can also pass text that
    // is no zip.
    RunResult Update(const std::string& custom) {
        std::string dir = sim_.Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", dir});
        PackageRecipe recipe;
        recipe.members = {{kKernelMember, RandomBytes(70000, 1)}, {kCustomMember, custom}};
        MakePackage(dir, recipe);
        return sim_.Run({"-local", dir, "uImage"}, {.timeScale = 40});
    }

    Sim sim_;
};

TEST_F(CustomUpdate, ArchiveAndLanguageAreStored) {
    sim_.Write("/var/devcap/devcap.xml",
               "<?xml version=\"1.0\"?><DevCap><ACustomCfg SupportLanguage=\"3\"/>"
               "<CurLanguage>1</CurLanguage></DevCap>\n");
    std::string zip = Zip({{"oem/manuinfo.txt",
                            "DEVICE_SERIAL_NUMBER:FACTORY\nMODEL:Y\n"
                            "MAC_ADDRESS:FF:FF:FF:FF:FF:FF\n"
                            "BOARD_SERIAL_NUMBER:KEPT\n"},
                           {"oem/cfginfo.txt", "@@\r\nOEM_NAME:X\r\n$$\r\n"},
                           {"oem/bootlogo_non.gz", "LOGO"},
                           {"oem/res.zip", "RES"}});
    RunResult r = Update(zip);
    EXPECT_EQ(0, r.status) << r.out;

    using Call = std::vector<std::string>;
    // The order counts: language settings first, then the identity, then the archive's own
    // cfginfo. CfgInfo.1 and CfgInfo.2 below are the inputs of the first and second CfgInfo call.
    EXPECT_EQ((std::vector<Call>{{"/bin/loadtools", "/tmp/cfginfo.txt", "CfgInfo"},
                                 {"/bin/loadtools", "/tmp/oem/manuinfoTmp.txt", "ManuInfo"},
                                 {"/bin/loadtools", "/tmp/oem/cfginfo.txt", "CfgInfo"}}),
              sim_.JournalOf("loadtools"));
    EXPECT_EQ((std::vector<Call>{{"/bin/flash_tool", "w", "/tmp/bootlogo_non.gz"},
                                 {"/bin/flash_tool", "w", "/tmp/res_compress.tar.gz"}}),
              sim_.JournalOf("flash_tool"));
    EXPECT_EQ("@@\r\nE_CONFIG_VER:1.00\r\nDEFAULT_LANGUAGE:EN\r\nSUPPORT_LANGUAGE:3\r\n$$\r\n",
              sim_.Read("/var/sim/loadtools/CfgInfo.1"));
    EXPECT_EQ("@@\r\nOEM_NAME:X\r\n$$\r\n", sim_.Read("/var/sim/loadtools/CfgInfo.2"));
    // Replaced lines use "=", as the fixture's nvram lines do, while MODEL and
    // BOARD_SERIAL_NUMBER, which the fixture does not set, pass through with ":".
    EXPECT_EQ(
        "DEVICE_SERIAL_NUMBER=SN-OF-THIS-RECORDER\nMODEL:Y\nMAC_ADDRESS=00:11:22:33:44:55\n"
        "BOARD_SERIAL_NUMBER:KEPT\n",
        sim_.Read("/var/sim/loadtools/ManuInfo.1"));
    EXPECT_EQ("LOGO", sim_.Read("/var/sim/flash_tool/bootlogo_non.gz"));
    EXPECT_FALSE(sim_.Exists("/tmp/cfginfo.txt"));
}

// The text begins with PK like a zip but has no archive structure, so unpacking fails; the run
// logs that and still exits with 0.
TEST_F(CustomUpdate, BrokenArchiveDoesNotStopTheUpdate) {
    RunResult r = Update("PK-but-not-really-a-zip");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(Contains(sim_.Log(), "tar file " + sim_.Path("/tmp/custom.zip") + " failed."));
    EXPECT_TRUE(Contains(sim_.Log(), "load custom failed."));
    EXPECT_TRUE(sim_.JournalOf("loadtools").empty());  // no capability file either
    EXPECT_TRUE(sim_.JournalOf("flash_tool").empty());
}

}  // namespace
