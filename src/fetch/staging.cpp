// The staged package's source record: written when a fetch completes, read
// before the next one decides whether the staged file may be used again.
#include "fetch/staging.h"

#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

constexpr unsigned kRecordMode = 0600;
constexpr std::size_t kRecordMax = 2048;

// UPDATE_StagedFrom rebuilds the first three lines and compares them byte for byte, so field
// names, order and line breaks must change in both places together.
std::string RecordText(const StagedSource& s) {
    return "transport=" + s.Transport + "\nsource=" + s.Source +
           "\nsize=" + std::to_string(s.Size) + "\nvalidator=" + s.Validator + "\n";
}

// Each record field ends at a line break, so a value containing one would run into the next field.
bool OneLine(const std::string& text) {
    return text.find('\n') == std::string::npos && text.find('\r') == std::string::npos;
}

// The record's text, "" when it is missing, foreign or too long.
std::string ReadRecord() {
    const char* name = plat::Dev(path::kStagedRecord);
    long long size = 0;
    // The upper bound is exclusive: 2047 bytes is the longest record accepted, one less than the
    // buffer below.
    if (!plat::IsOwnPrivateFile(name, &size) || size <= 0 ||
        size >= static_cast<long long>(kRecordMax)) {
        return "";
    }
    int fd = plat::Open(name, plat::kRead);
    if (fd < 0) {
        return "";
    }
    char buf[kRecordMax];
    long long n = plat::ReadFull(fd, buf, sizeof buf);
    plat::Close(fd);
    // That spare byte exposes a file that grew after the size check: n then exceeds size. A
    // shorter read or an error differs from size too, and gives "".
    return n == size ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

void Remove(const char* recorderPath) {
    const char* name = plat::Dev(recorderPath);
    // A file that is already gone counts as removed; other failures are logged and not reported to
    // the caller.
    if (plat::RemoveFile(name) != 0 && plat::LastError() != 2 /* ENOENT */) {
        LOG_PRINT("cannot remove %s: %s\n", name, plat::ErrorText());
    }
}

}  // namespace

StagedSource UPDATE_ClientSource(const char* transport, const char* remote,
                                 const char* szRemoteFile) {
    StagedSource s;
    s.Transport = transport;
    // A null part counts as empty but the space stays, so "host" with a null name gives "host ".
    // Size keeps its default of -1 for the caller to fill in.
    s.Source = std::string(remote == nullptr ? "" : remote) + " " +
               (szRemoteFile == nullptr ? "" : szRemoteFile);
    return s;
}

void UPDATE_ClearStaging() {
    Remove(path::kStagedPackage);
    Remove(path::kStagedPartial);
    Remove(path::kStagedRecord);
}

bool UPDATE_StagedFrom(const char* transport, const std::string& source) {
    long long size = 0;
    // The size is taken from the package on disk, so a package whose length has changed no longer
    // matches its record.
    if (!plat::IsOwnPrivateFile(plat::Dev(path::kStagedPackage), &size) || !OneLine(source)) {
        return false;
    }
    const std::string record = ReadRecord();
    const std::string head = std::string("transport=") + transport + "\nsource=" + source +
                             "\nsize=" + std::to_string(size) + "\nvalidator=";
    // The strict comparison guarantees at least one byte after the head, which back() and the
    // length minus 1 rely on. With an empty validator that byte is the final newline, and the
    // record still matches.
    return record.size() > head.size() && record.compare(0, head.size(), head) == 0 &&
           record.back() == '\n' &&
           OneLine(record.substr(head.size(), record.size() - head.size() - 1));
}

int UPDATE_WriteStagedRecord(const StagedSource& source) {
    if (!OneLine(source.Transport) || !OneLine(source.Source) || !OneLine(source.Validator)) {
        // Not recorded: the package is used by this run and never again.
        return 0;
    }
    const std::string text = RecordText(source);
    int fd = plat::CreateFreshFile(plat::Dev(path::kStagedRecord), kRecordMode);
    if (fd < 0) {
        LOG_PRINT("cannot create %s: %s\n", plat::Dev(path::kStagedRecord), plat::ErrorText());
        return -1;
    }
    bool ok = plat::WriteAll(fd, text.data(), text.size()) == static_cast<long>(text.size());
    // Close stands first so that it runs even after a failed write; its own failure also rejects
    // the record.
    ok = plat::Close(fd) == 0 && ok;
    if (!ok) {
        LOG_PRINT("cannot write %s: %s\n", plat::Dev(path::kStagedRecord), plat::ErrorText());
        Remove(path::kStagedRecord);
        return -1;
    }
    return 0;
}

int UPDATE_CommitStaged(const StagedSource& source) {
    // The record goes first: if the run stops before the rename, a record without a package is
    // refused by UPDATE_StagedFrom.
    if (UPDATE_WriteStagedRecord(source) != 0) {
        UPDATE_ClearStaging();
        return -1;
    }
    if (plat::Rename(plat::Dev(path::kStagedPartial), plat::Dev(path::kStagedPackage)) != 0) {
        LOG_PRINT("cannot rename %s: %s\n", plat::Dev(path::kStagedPartial), plat::ErrorText());
        UPDATE_ClearStaging();
        return -1;
    }
    return 0;
}
