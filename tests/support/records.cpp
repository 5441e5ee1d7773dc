/*
 * Parses the text that tools and the code under test leave behind: tab-separated journals and the
 * run log. IsRecordStart decides where a log record begins; LogMessages works line by line, while
 * LogRecords joins continuation lines to their record.
 */
#include "records.h"

#include <utility>

#include "testkit.h"

namespace testkit {

std::vector<std::vector<std::string>> JournalLines(const std::string& journal) {
    std::vector<std::vector<std::string>> out;
    for (const auto& line : Lines(journal)) {
        out.push_back(Split(line, '\t'));
    }
    return out;
}

std::vector<std::vector<std::string>> JournalOf(const std::string& journal,
                                                const std::string& tool) {
    std::vector<std::vector<std::string>> out;
    for (auto& words : JournalLines(journal)) {
        const std::string& t = words[0];
        // Matches the full first word or its last path component. Without a slash, rfind gives
        // npos, and adding 1 wraps to 0, so the whole word is compared.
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

bool IsRecordStart(const std::string& line) {
    static const char kShape[] = "dddd-dd-dd dd:dd:dd[";
    // sizeof counts the terminating zero, so a line needs at least one character after the 20 of
    // the shape.
    if (line.size() < sizeof kShape) {
        return false;
    }
    for (std::size_t i = 0; i + 1 < sizeof kShape; ++i) {
        bool digit = line[i] >= '0' && line[i] <= '9';
        if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) {
            return false;
        }
    }
    return line.find(']') != std::string::npos;
}

std::vector<std::string> LogMessages(const std::string& log) {
    std::vector<std::string> out;
    for (const auto& line : Lines(log)) {
        out.push_back(IsRecordStart(line) ? line.substr(line.find(']') + 1) : line);
    }
    return out;
}

std::vector<LogRecord> LogRecords(const std::string& log) {
    std::vector<LogRecord> out;
    for (const auto& line : Lines(log)) {
        if (IsRecordStart(line)) {
            std::size_t close = line.find(']');
            // The tag starts after those 20 characters: "2001-02-03 04:05:06[upd 12]done" gives
            // tag "upd 12", unit "upd" and message "done".
            std::string tag = line.substr(20, close - 20);
            out.push_back({tag.substr(0, tag.find(' ')), line.substr(close + 1)});
        } else if (!out.empty()) {
            // Lines before the first record have nothing to join and are dropped, whereas
            // LogMessages keeps them.
            out.back().message += "\n" + line;
        }
    }
    return out;
}

std::vector<std::string> RecordMessages(const std::string& log) {
    std::vector<std::string> out;
    for (auto& r : LogRecords(log)) {
        out.push_back(std::move(r.message));
    }
    return out;
}

}  // namespace testkit
