// Version texts: parsing into keys and the comparison rules.
#include <gtest/gtest.h>

#include "devroot.h"
#include "package/version.h"

namespace pkgtest {
namespace {

struct ParseCase {
    const char* text;
    int valid;
    const char* type;
    const char* value;
    int c;
};

TEST(VersionParse, Table) {
    const ParseCase cases[] = {
        {"B1216P05", 1, "12000", "416050000", 0},
        {"B1215P01", 1, "12000", "415010000", 0},
        {"B1216P01C00101", 1, "12001", "416010001", 1},
        {"B1216C00101", 1, "12001", "416000001", 1},     // C right after the base
        {"B1216L01C00101", 1, "12001", "416000101", 0},  // C after L: indicator 0
        {"B1216P01L02", 1, "12000", "416010200", 0},
        {"B1216P01L02C34567", 1, "12345", "416010267", 0},
        {"B1216", 1, "12000", "416000000", 0},
        {"R1216P05", 1, "12000", "416050000", 0},
        {"E0102", 1, "01000", "502000000", 0},
        {"F0102", 1, "01000", "502000000", 0},
        {"D9999", 1, "99000", "099000000", 0},
        {"A9999", 1, "99000", "199000000", 0},
        {"T9999", 1, "99000", "299000000", 0},
        {"C9999", 1, "99000", "399000000", 0},
        {"Bxy.-P!?", 1, "xy000", "4.-!?0000", 0},         // characters are not checked
        {"B1216C00101junk", 1, "12001", "416000001", 1},  // nothing after C is examined
        // Ending inside a segment copies NUL characters.
        {"B1216P0", 1, "12000", "4160", 0},
        {"B12", 1, "12000", "4", 0},
        // Invalid texts keep what was filled before the fault.
        {"", 0, "00000", "000000000", 0},
        {"V1216P05", 0, "00000", "000000000", 0},
        {"b1216P05", 0, "00000", "000000000", 0},
        {"B1216X01", 0, "12000", "416000000", 0},
        {"B1216P01X", 0, "12000", "416010000", 0},
        {"B1216P01P02", 0, "12000", "416010000", 0},
        {"B1216L01P02", 0, "12000", "416000100", 0},
        {"B1216L01L02", 0, "12000", "416000100", 0},
        {"B1216P01L02X", 0, "12000", "416010200", 0},
    };
    for (const ParseCase& c : cases) {
        char value[10];
        char type[6];
        int ind = -1;
        EXPECT_EQ(VER_Parse(c.text, value, type, &ind), c.valid) << c.text;
        EXPECT_STREQ(type, c.type) << c.text;
        EXPECT_STREQ(value, c.value) << c.text;
        EXPECT_EQ(ind, c.c) << c.text;
    }
}

TEST(VersionParse, LongTextIsReadWithinItsBuffer) {
    std::string text = "B1216P01" + std::string(500, 'x');
    char value[10];
    char type[6];
    int ind = 0;
    EXPECT_EQ(VER_Parse(text.c_str(), value, type, &ind), 0);
}

struct CompareCase {
    const char* image;
    const char* device;
    int result;
};

TEST(VersionCompare, Table) {
    const CompareCase cases[] = {
        {"B1216P05", "B1216P04", 1},
        {"B1216P04", "B1216P05", -1},
        {"B1216P05", "B1216P05", 0},
        // Device below 41600: C segment ignored.
        {"B1215P01C00101", "B1215P01", 0},
        {"B1215P02C00101", "B1215P01", 1},
        // Device with C indicator 1, image without: short lengths.
        {"B1216P02", "B1216P01C00101", 1},
        {"B1216P01", "B1216P01C00101", 0},
        // Both indicators 1: everything compared.
        {"B1216P01C00102", "B1216P01C00101", 1},
        {"B1216P01C00101", "B1216P01C00102", -1},
        {"B1216P01C00201", "B1216P01C00101", -1},  // type differs in the full length
        // Device at exactly 41600 uses the full lengths: the image's C type counts.
        {"B1216C00101", "B1216", -1},
        {"B1216P00C00101", "B1216P00", -1},
        // Image C indicator 1 against a device without: full lengths.
        {"B1216P05C00101", "B1216P04", -1},
        // Different type characters.
        {"B1316P05", "B1216P04", -1},
        {"B1216P05", "B1316P04", -1},
        // Class letters that share a digit.
        {"R1216P05", "B1216P05", 0},
        {"E1216P05", "F1216P05", 0},
        {"E1216P05", "B1216P05", 1},
        // Character codes compare unsigned.
        {"B12\xC9"
         "6P05",
         "B1296P05", 1},
        // A trailing T wins without parsing.
        {"B1216P01T", "B1216P09", 1},
        {"garbageT", "B1216P09", 1},
        {"B1216P09", "whateverT", 1},
        {"", "B1216P09", 0},
        {"B1216P09", "", 0},
        {"V1216P05", "B1216P04", 0},
        {"B1216P05", "V1216P04", 0},
        {"B1216X05", "B1216P04", 0},
    };
    for (const CompareCase& c : cases) {
        EXPECT_EQ(VER_Compare(c.image, c.device), c.result) << c.image << " vs " << c.device;
    }
    EXPECT_EQ(VER_Compare(nullptr, "B1216P04"), -1);
    EXPECT_EQ(VER_Compare("B1216P04", nullptr), -1);
}

// The order the downgrade rule uses: the T designation does not win.
TEST(VersionOrder, TestDesignationDoesNotWin) {
    const CompareCase cases[] = {
        {"B1216P01T", "B1216P09", -1},
        {"B1216P09T", "B1216P01", 1},
        {"B1216P09", "B1216P09T", 0},
        {"B1216P05", "B1216P04", 1},
        {"B1316P05", "B1216P04", -1},  // other type characters
        {"garbageT", "B1216P09", kVersionUnordered},
        {"B1216P09", "", kVersionUnordered},
        {"B1216P01TT", "B1216P09", kVersionUnordered},  // one T only
    };
    for (const CompareCase& c : cases) {
        EXPECT_EQ(VER_Order(c.image, c.device), c.result) << c.image << " vs " << c.device;
    }
    EXPECT_EQ(VER_Order(nullptr, "B1216P04"), kVersionUnordered);
}

TEST(VersionCompare, Messages) {
    {
        Capture cap;
        EXPECT_EQ(VER_Compare("B1216P05", "B1216P04"), 1);
        cap.Stop();
        const std::string line =
            "Image version B1216P05 (Type 12000, Value 416050000, C 0), Board version B1216P04 "
            "(Type 12000, Value 416040000, C 0)";
        ASSERT_EQ(cap.Messages().size(), 1u);
        EXPECT_EQ(cap.Messages()[0], line);
        EXPECT_EQ(cap.Units()[0], "ver_cmp");
        EXPECT_EQ(cap.Console(), line + "\n");
    }
    {
        Capture cap;
        EXPECT_EQ(VER_Compare("V1", "B1216P04"), 0);
        cap.Stop();
        EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Invalid img version V1"});
        EXPECT_EQ(cap.Console(), "Invalid img version V1\n");
    }
    {
        Capture cap;
        EXPECT_EQ(VER_Compare("B1216P05", ""), 0);
        cap.Stop();
        EXPECT_EQ(cap.Messages(), std::vector<std::string>{"Invalid board version "});
    }
    {
        Capture cap;
        EXPECT_EQ(VER_Compare("V1T", "V2"), 1);
        cap.Stop();
        EXPECT_TRUE(cap.Messages().empty());
        EXPECT_EQ(cap.Console(), "");
    }
}

TEST(VersionKeys, Lengths) {
    EXPECT_EQ(VER_CompareKeys("12001", "12000", "4", "4", 2, 7), 0);
    EXPECT_EQ(VER_CompareKeys("12001", "12000", "4", "4", 5, 9), -1);
    EXPECT_EQ(VER_CompareKeys("12000", "12000", "416010002", "416010001", 5, 7), 0);
    EXPECT_EQ(VER_CompareKeys("12000", "12000", "416010002", "416010001", 5, 9), 1);
    EXPECT_EQ(VER_CompareKeys("12000", "12000", "4160", "416010001", 5, 9), -1);  // NUL ends
}

}  // namespace
}  // namespace pkgtest
