// Language settings taken from the device capability file into the
// configuration information that loadtools stores.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "custom/custom.h"
#include "platform/paths.h"
#include "recorder.h"

namespace {

class LanguageTest : public ::testing::Test {
  protected:
    void SetUp() override { rec::Reset(); }

    // Ends every line with CR LF, the last one included, as the stored file has it.
    static std::string Cfg(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) {
            out += l + "\r\n";
        }
        return out;
    }

    // Both arguments go into the document as raw XML. A case can therefore leave an element out by
    // passing another one, or nest it deeper.
    static std::string DevCap(const std::string& custom, const std::string& cur) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DevCap>\n  <Base>\n    " + custom +
               "\n  </Base>\n  <Ui>\n    " + cur + "\n  </Ui>\n</DevCap>\n";
    }
};

TEST_F(LanguageTest, StoredConfigurationFollowsTheCapabilityFile) {
    struct Case {
        const char* name;
        // SupportLanguage is a bit mask: language n is supported when bit n is set. Mask 3 has
        // bits 0 and 1, so language 1 passes and 2 is refused. Bits end at 31, so 32 is refused
        // even with all of them set. Without a mask, or with one that has no leading digits, the
        // check is left out.
        std::string custom;               // the ACustomCfg element, or anything else
        // The number is cut to its low 8 bits: 257 becomes 1 and is stored as EN, and 511 becomes
        // 255, which counts as no language. Blanks around the number are accepted; a word such as
        // "english" is logged and leaves the mask to be stored alone.
        std::string cur;                  // the CurLanguage element, or anything else
        std::vector<std::string> stored;  // lines of the stored file; empty: nothing stored
        // Each of these must be in the log, but further messages are not objected to; an empty
        // list checks nothing.
        std::vector<std::string> messages;
    };
    const std::vector<std::string> none;
    // The mask is read as decimal and stored as hexadecimal: 255 gives ff and "12abc" gives c. The
    // log shows it signed, so 2147483649, stored as 80000001, is logged as -2147483647. A language
    // beyond the name table, such as 40, gets no DEFAULT_LANGUAGE line, while slot 31 has an empty
    // name and keeps the line with nothing after the colon.
    const Case cases[] = {
        {"current in mask",
         "<ACustomCfg SupportLanguage=\"3\"/>",
         "<CurLanguage>1</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:3", "$$"},
         {"Get xml language default:1, support:3."}},
        {"current not in mask",
         "<ACustomCfg SupportLanguage=\"3\"/>",
         "<CurLanguage>2</CurLanguage>",
         none,
         {"Default language(2) is not in support language(3)."}},
        {"full mask, language 0",
         "<ACustomCfg SupportLanguage=\"255\"/>",
         "<CurLanguage>0</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:ZH", "SUPPORT_LANGUAGE:ff", "$$"},
         {}},
        {"slot 25 repeats DU",
         "<Other/>",
         "<CurLanguage>25</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:DU", "$$"},
         {"A custom node is NULL."}},
        {"slot 26",
         "<ACustomCfg/>",
         "<CurLanguage>26</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:HU", "$$"},
         {}},
        {"slot 30",
         "<ACustomCfg/>",
         "<CurLanguage>30</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:UK", "$$"},
         {}},
        {"slot 31 is empty",
         "<ACustomCfg/>",
         "<CurLanguage>31</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:", "$$"},
         {}},
        {"40 without mask",
         "<ACustomCfg/>",
         "<CurLanguage>40</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "$$"},
         {"Get xml language default:40, support:0."}},
        {"32 is never in a mask",
         "<ACustomCfg SupportLanguage=\"4294967295\"/>",
         "<CurLanguage>32</CurLanguage>",
         none,
         {"Default language(32) is not in support language(4294967295)."}},
        {"not a number",
         "<ACustomCfg SupportLanguage=\"5\"/>",
         "<CurLanguage>english</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "SUPPORT_LANGUAGE:5", "$$"},
         {"Failed to change current language(english)."}},
        {"neither element",
         "<Other/>",
         "<Another/>",
         none,
         {"A custom node is NULL.", "Current language node is NULL.",
          "Default and support language are inexistence."}},
        {"low 8 bits of a large number",
         "<ACustomCfg SupportLanguage=\"2\"/>",
         "<CurLanguage>257</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:EN", "SUPPORT_LANGUAGE:2", "$$"},
         {}},
        {"511 reads as no language",
         "<ACustomCfg SupportLanguage=\"4\"/>",
         "<CurLanguage>511</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "SUPPORT_LANGUAGE:4", "$$"},
         {}},
        {"text around the number",
         "<ACustomCfg SupportLanguage=\"12abc\"/>",
         "<CurLanguage>\n      3\n    </CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:JA", "SUPPORT_LANGUAGE:c", "$$"},
         {}},
        {"mask without digits is no mask",
         "<ACustomCfg SupportLanguage=\"x7\"/>",
         "<CurLanguage>7</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:RU", "$$"},
         {}},
        {"empty element leaves no language",
         "<ACustomCfg SupportLanguage=\"0\"/>",
         "<CurLanguage></CurLanguage>",
         none,
         {"Default and support language are inexistence."}},
        {"mask shown signed",
         "<ACustomCfg SupportLanguage=\"2147483649\"/>",
         "<CurLanguage>0</CurLanguage>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:ZH", "SUPPORT_LANGUAGE:80000001", "$$"},
         {"Get xml language default:0, support:-2147483647."}},
        {"nested deeper",
         "<A><B><ACustomCfg SupportLanguage=\"1\"/></B></A>",
         "<C><CurLanguage>0</CurLanguage></C>",
         {"@@", "E_CONFIG_VER:1.00", "DEFAULT_LANGUAGE:ZH", "SUPPORT_LANGUAGE:1", "$$"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec::Reset();
        rec::Write("/var/devcap/devcap.xml", DevCap(c.custom, c.cur));
        UPDATE_LoadLanguage();
        auto calls = rec::JournalOf("loadtools");
        if (c.stored.empty()) {
            EXPECT_TRUE(calls.empty());
        } else {
            // An ASSERT, because calls[0] is read next and must exist.
            ASSERT_EQ(1u, calls.size());
            EXPECT_EQ((std::vector<std::string>{"/bin/loadtools", "/tmp/cfginfo.txt", "CfgInfo"}),
                      calls[0]);
            EXPECT_EQ(Cfg(c.stored), rec::Read("/var/sim/loadtools/CfgInfo.1"));
        }
        for (const auto& m : c.messages) {
            EXPECT_TRUE(rec::Logged(m)) << m;
        }
        // The working file has to be gone in both branches, whether it was stored or nothing was
        // written.
        EXPECT_FALSE(rec::Exists("/tmp/cfginfo.txt"));
    }
}

TEST_F(LanguageTest, UnusableCapabilityFileStoresNothing) {
    const std::string file = plat::Dev(path::kDevCap);
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        std::string message;
    };
    const Case cases[] = {
        {"no file", nullptr, file + " inexistence"},
        {"not XML", "<DevCap><CurLanguage>1</Wrong></DevCap>", "XmlNode is NULL."},
        // The library stops at the attribute without a value, with elements
        // already read: they must be freed all the same.
        {"attribute without value",
         "<x ml?version=\"1.0\"?>\n<Dev/><CurLanguage>@</CurLanguage><+DevCap>\n",
         "XmlNode is NULL."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rec::Reset();
        // Reset() has deleted the capability file, so leaving out the write is what makes the "no
        // file" case.
        if (c.content != nullptr) {
            rec::Write("/var/devcap/devcap.xml", c.content);
        }
        testing::internal::CaptureStdout();
        UPDATE_LoadLanguage();
        std::string console = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(rec::Logged(c.message));
        // The same message has to reach the console as well as the log, there with a line feed.
        EXPECT_NE(std::string::npos, console.find(c.message + "\n"));
        EXPECT_TRUE(rec::JournalOf("loadtools").empty());
        EXPECT_FALSE(rec::Exists("/tmp/cfginfo.txt"));
    }
}

TEST_F(LanguageTest, RefusedSettingsLeaveTheOutputsAlone) {
    rec::Write("/var/devcap/devcap.xml",
               DevCap("<ACustomCfg SupportLanguage=\"3\"/>", "<CurLanguage>2</CurLanguage>"));
    // Start values that the file cannot produce show whether the outputs were written. Mask 3
    // lacks bit 2, so language 2 is refused with -1 and both values stay. Mask 6 is binary 110 and
    // has bit 2, so the second call returns 0 and fills both.
    std::uint32_t mask = 0xdeadbeef;
    std::uint8_t cur = 77;
    EXPECT_EQ(-1, UPDATE_GetXmlLanguage(&mask, &cur));
    EXPECT_EQ(0xdeadbeefu, mask);
    EXPECT_EQ(77, cur);

    rec::Write("/var/devcap/devcap.xml",
               DevCap("<ACustomCfg SupportLanguage=\"6\"/>", "<CurLanguage>2</CurLanguage>"));
    EXPECT_EQ(0, UPDATE_GetXmlLanguage(&mask, &cur));
    EXPECT_EQ(6u, mask);
    EXPECT_EQ(2, cur);
}

TEST_F(LanguageTest, FailedStoreIsLoggedAndTheFileRemoved) {
    rec::Write("/var/devcap/devcap.xml",
               DevCap("<ACustomCfg SupportLanguage=\"3\"/>", "<CurLanguage>1</CurLanguage>"));
    // One status is enough, as the step calls loadtools once and does not try again. The 4 comes
    // back at the end of the log message.
    rec::QueueStatus("loadtools", {4});
    UPDATE_LoadLanguage();
    EXPECT_EQ(1u, rec::JournalOf("loadtools").size());
    EXPECT_TRUE(rec::Logged("Failed to load " + std::string(plat::Dev(path::kCfgInfo)) + ", 4."));
    EXPECT_FALSE(rec::Exists("/tmp/cfginfo.txt"));
}

}  // namespace
