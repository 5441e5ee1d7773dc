#include "records.h"

#include "testkit.h"

namespace testkit {

std::vector<std::vector<std::string>> JournalLines(const std::string& journal) {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : Lines(journal)) {
        std::vector<std::string> words;
        std::size_t start = 0;
        for (;;) {
            std::size_t tab = line.find('\t', start);
            words.push_back(
                line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos) {
                break;
            }
            start = tab + 1;
        }
        out.push_back(words);
    }
    return out;
}

std::vector<std::vector<std::string>> JournalOf(const std::string& journal,
                                                const std::string& tool) {
    std::vector<std::vector<std::string>> out;
    for (auto& words : JournalLines(journal)) {
        const std::string& t = words[0];
        if (t == tool || t.substr(t.rfind('/') + 1) == tool) {
            out.push_back(words);
        }
    }
    return out;
}

std::string StatusQueue(const std::vector<int>& statuses) {
    std::string text;
    for (int s : statuses) {
        text += std::to_string(s) + "\n";
    }
    return text;
}

std::vector<std::string> LogMessages(const std::string& log) {
    std::vector<std::string> out;
    for (const auto& line : Lines(log)) {
        std::size_t close = line.find(']');
        if (line.size() > 20 && line[4] == '-' && line[10] == ' ' && line[19] == '[' &&
            close != std::string::npos) {
            out.push_back(line.substr(close + 1));
        } else {
            out.push_back(line);
        }
    }
    return out;
}

}  // namespace testkit
