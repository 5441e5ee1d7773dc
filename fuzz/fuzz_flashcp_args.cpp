// flashcp's command line through the standard option scanner, which keeps
// state between scans and reorders its argument vector.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/applets.h"

namespace {

struct Argv {
    std::vector<std::string> words;
    std::vector<char*> ptrs;
    explicit Argv(const std::vector<std::string>& w) : words(w) {
        for (std::string& s : words) {
            ptrs.push_back(s.data());
        }
        ptrs.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words.size()); }
    bool Holds(const char* p) const {
        for (const std::string& s : words) {
            if (p == s.data()) {
                return true;
            }
        }
        return false;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words{"flashcp"};
    std::string cur;
    for (std::size_t i = 0; i < size && words.size() < 32; ++i) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    if (!cur.empty() && words.size() < 32) {
        words.push_back(cur);
    }

    Argv a(words);
    Argv b(words);
    FlashcpArgs first;
    FlashcpArgs second;
    int r1 = FlashcpParseArgs(a.argc(), a.ptrs.data(), &first);
    int r2 = FlashcpParseArgs(b.argc(), b.ptrs.data(), &second);
    // Every scan starts afresh: the same words parse the same way.
    if (r1 != r2 || (r1 != 0 && r1 != -1)) {
        std::abort();
    }
    if (r1 != 0) {
        return 0;
    }
    if (first.FileOffset != second.FileOffset || first.Length != second.Length ||
        first.FlashOffset != second.FlashOffset || std::strcmp(first.Source, second.Source) != 0 ||
        std::strcmp(first.Device, second.Device) != 0) {
        std::abort();
    }
    // The operands are two of the given words, never the applet name.
    if (!a.Holds(first.Source) || !a.Holds(first.Device) || first.Source == first.Device ||
        first.Source == a.words[0].data()) {
        std::abort();
    }
    // Without the option letters no value can be set.
    bool anyOption = false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i].size() > 1 && words[i][0] == '-') {
            anyOption = true;
        }
    }
    if (!anyOption && (first.FileOffset != 0 || first.Length != 0 || first.FlashOffset != 0)) {
        std::abort();
    }
    return 0;
}
