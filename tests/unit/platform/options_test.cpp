// The option scanner restarts for every scan in one process, as the applets
// need after the updater's own parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/options.h"

namespace {

struct Scan {
    std::string seen;  // option characters and values, "g=5 ?v :l"
    std::vector<std::string> operands;
};

Scan ScanWords(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(words.size());
    Scan s;
    plat::OptReset();
    for (;;) {
        const char* value = nullptr;
        int c = plat::OptNext(argc, argv.data(), ":hg:l:o:", &value);
        if (c == -1)
            break;
        if (!s.seen.empty())
            s.seen += ' ';
        if (c == '?' || c == ':') {
            s.seen += static_cast<char>(c);
            s.seen += static_cast<char>(plat::OptFailed());
        } else {
            s.seen += static_cast<char>(c);
            if (value != nullptr)
                s.seen += std::string("=") + value;
        }
    }
    for (int i = plat::OptIndex(); i < argc; ++i)
        s.operands.push_back(argv[i]);
    return s;
}

TEST(OptionScanner, EachScanStartsAfresh) {
    struct Case {
        std::vector<std::string> argv;
        std::string seen;
        std::vector<std::string> operands;
    };
    const Case cases[] = {
        {{"flashcp", "-g", "0x10", "-l", "5", "src", "dev"}, "g=0x10 l=5", {"src", "dev"}},
        // a shorter vector right after a longer one: a stale index would skip it
        {{"flashcp", "-o", "8", "a", "b"}, "o=8", {"a", "b"}},
        {{"flashcp", "src", "dev", "-g", "1"}, "g=1", {"src", "dev"}},
        {{"flashcp", "-g1", "-hl", "2", "x"}, "g=1 h l=2", {"x"}},
        {{"flashcp", "-v", "-g"}, "?v :g", {}},
        {{"flashcp", "--", "-g", "x"}, "", {"-g", "x"}},
        {{"flashcp"}, "", {}},
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            Scan s = ScanWords(c.argv);
            EXPECT_EQ(s.seen, c.seen) << c.argv.size() << " round " << round;
            EXPECT_EQ(s.operands, c.operands) << c.seen << " round " << round;
        }
    }
}

}  // namespace
