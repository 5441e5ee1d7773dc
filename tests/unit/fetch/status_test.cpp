// Download status file, progress file, blending and the watched run state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "fetch/http.h"
#include "fetch/status.h"
#include "fetch_root.h"

namespace {

using fetchtest::Exists;
using fetchtest::Messages;
using fetchtest::P;
using fetchtest::ReadFile;
using fetchtest::WriteFile;

// Stands for a file that does not exist, so the helpers can tell it from an empty file, which
// reads as "". In the case tables it means that the file is not created before the call.
constexpr char kNoFile[] = "<absent>";

// The tests set the global DownloadStat, call the update functions and then compare the files, the
// watched run state and the logged messages. Paths go through P, so file access lands under the
// test's own root.
class StatusTest : public fetchtest::RecorderTest {
  protected:
    // Filling Url is what switches blending on: with an empty Url the status file is ignored and
    // reports go out unchanged. An over-long URL is cut to the field and still terminated.
    static void SetUrl(const char* url) {
        std::snprintf(DownloadStat.Url, sizeof DownloadStat.Url, "%s", url);
    }
    static std::string Stat() {
        return Exists(P(path::kDownloadStat)) ? ReadFile(P(path::kDownloadStat)) : kNoFile;
    }
    static std::string Rate() {
        return Exists(P(path::kUpdateRate)) ? ReadFile(P(path::kUpdateRate)) : kNoFile;
    }
    // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
    // If stat fails, the zeroed struct gives 0 after the failure is recorded.
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    // The umask can only be read by replacing it, so it is set to 0 and put back at once. It
    // belongs to the whole process, so no other thread should be creating files meanwhile.
    static unsigned Umask() {
        mode_t old = umask(0);
        umask(old);
        return old;
    }
};

struct ProgressCase {
    const char* name;
    bool downloading;      // Url set
    const char* statFile;  // content, or kNoFile
    std::uint32_t report;
    const char* rateFile;   // expected progress file
    std::int32_t errCode;   // expected ErrCode
    std::int32_t progress;  // expected Progress (starts at 7)
    bool statRemains;       // status file still there afterwards
    const char* logged;     // expected failure message, or ""
};

// With a Url and a usable status file the shown value is (report + rate) / 2, rounded down: (60 +
// 100) / 2 = 80 and (100 + 99) / 2 = 99. States 2 and 4 and a missing file turn the report into
// the failure value 101, which sets ErrCode to -1 and leaves Progress at 7.
const ProgressCase kProgressCases[] = {
    {"plain", false, kNoFile, 60, "60", 0, 60, false, ""},
    {"plain status file ignored", false, "Stat:4,DownladRate:0", 60, "60", 0, 60, true, ""},
    {"after full download", true, "Stat:0,DownladRate:100", 60, "80", 0, 80, true, ""},
    {"download set up", true, "Stat:1,DownladRate:0", 40, "20", 0, 20, true, ""},
    {"rounded down", true, "Stat:0,DownladRate:99", 100, "99", 0, 99, true, ""},
    {"foreign text parses as zero", true, "hello world", 60, "30", 0, 30, true, ""},
    {"status file gone", true, kNoFile, 50, "101", -1, 7, false, "Download failed err is[4]"},
    {"too small", true, "Stat:2,DownladRate:100", 20, "101", -1, 7, false,
     "Download failed err is[2]"},
    {"failed", true, "Stat:4,DownladRate:37", 0, "101", -1, 7, false, "Download failed err is[4]"},
    {"failure value not blended", true, "Stat:0,DownladRate:57", 101, "101", -1, 7, true, ""},
    {"failure value plain", false, kNoFile, 101, "101", -1, 7, false, ""},
};

TEST_F(StatusTest, ProgressReportsBlendWithTheDownload) {
    for (const auto& c : kProgressCases) {
        SCOPED_TRACE(c.name);
        // Run again for each row, because a row relies on an empty Url, no leftover files and no
        // messages from the row before.
        SetUp();
        // The odd start value 7 shows whether a failure left Progress alone.
        UPDATE_SetWatchState(0, 7, 0);
        if (c.downloading) {
            SetUrl("http://127.0.0.1:1/Program.bin");
        }
        if (std::strcmp(c.statFile, kNoFile) != 0) {
            WriteFile(P(path::kDownloadStat), c.statFile);
        }
        WriteFile(P(path::kStagedPackage), "package");
        UPDATE_SetProgress(c.report);
        EXPECT_EQ(Rate(), c.rateFile);
        WatchStateRec w = UPDATE_GetWatchState();
        EXPECT_EQ(w.ErrCode, c.errCode);
        EXPECT_EQ(w.Progress, c.progress);
        // A progress report does not end the run, not even the failure value 101.
        EXPECT_EQ(w.Done, 0);
        EXPECT_EQ(Exists(P(path::kDownloadStat)), c.statRemains);
        bool failed = c.logged[0] != '\0';
        // A failed download takes the partial package with it.
        EXPECT_EQ(Exists(P(path::kStagedPackage)), !failed);
        std::vector<std::string> expected;
        if (failed) {
            expected.push_back(c.logged);
        }
        EXPECT_EQ(Messages(), expected);
    }
}

// With the download rate at 100 each report r is shown as (r + 100) / 2 rounded down, so 65 gives
// 82 and 99 gives 99. Only a report of 100 reaches 100.
TEST_F(StatusTest, WorkedSeriesAfterACompleteDownload) {
    SetUrl("https://127.0.0.1/Program.bin");
    WriteFile(P(path::kDownloadStat), "Stat:0,DownladRate:100");
    const std::pair<std::uint32_t, const char*> series[] = {
        {20, "60"}, {60, "80"}, {65, "82"}, {70, "85"}, {80, "90"},
        {85, "92"}, {90, "95"}, {95, "97"}, {99, "99"}, {100, "100"},
    };
    for (const auto& [report, shown] : series) {
        UPDATE_SetProgress(report);
        EXPECT_EQ(Rate(), shown) << report;
    }
    EXPECT_EQ(UPDATE_GetWatchState().Progress, 100);
    // Out of order: the file holds the last report.
    UPDATE_SetProgress(20);
    EXPECT_EQ(Rate(), "60");
}

TEST_F(StatusTest, InitWritesTheFirstRecordOverLongerContentWithoutProgress) {
    // This text is two characters longer than the first record. Without truncation its tail would
    // stay behind and the file would end in "DownladRate:000".
    WriteFile(P(path::kDownloadStat), "Stat:0,DownladRate:100");
    DownloadStat.TotalSize = 5;
    DownloadStat.NowSize = 3;
    DownloadStat.Stat = 0;
    DownloadStat.DownladRate = 60;
    SetUrl("http://x/");
    std::snprintf(DownloadStat.LocalFile, sizeof DownloadStat.LocalFile, "/tmp/x");
    ASSERT_EQ(UPDATE_InitDownloadStat(&DownloadStat), 0);
    EXPECT_EQ(Stat(), "Stat:1,DownladRate:0");
    EXPECT_EQ(DownloadStat.TotalSize, 0);
    EXPECT_EQ(DownloadStat.NowSize, 0);
    EXPECT_EQ(DownloadStat.Stat, 1u);
    EXPECT_EQ(DownloadStat.DownladRate, 0u);
    EXPECT_STREQ(DownloadStat.Url, "");
    EXPECT_STREQ(DownloadStat.LocalFile, "");
    // Init writes the status file only; a progress report here would have created this file.
    EXPECT_EQ(Rate(), kNoFile);
}

TEST_F(StatusTest, FilesAreCreatedWithTheirModes) {
    ASSERT_EQ(UPDATE_InitDownloadStat(&DownloadStat), 0);
    UPDATE_SetProgress(5);
    // The mode given at creation is narrowed by the umask: with 022 the status file gets 0755 and
    // the progress file 0644.
    EXPECT_EQ(Mode(P(path::kDownloadStat)), 0777u & ~Umask());
    EXPECT_EQ(Mode(P(path::kUpdateRate)), 0644u & ~Umask());
}

TEST_F(StatusTest, WriteRecordsStateAndRateThenReportsProgressZero) {
    // The old value differs from the expected "0", so the check below proves that the write itself
    // reported progress.
    WriteFile(P(path::kUpdateRate), "100");
    DownloadStat.Stat = 0;
    DownloadStat.DownladRate = 7;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:7");
    EXPECT_EQ(Rate(), "0");  // no download URL: not blended

    SetUrl("http://127.0.0.1/Program.bin");
    DownloadStat.DownladRate = 57;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:57");
    // The write reports progress 0, which now blends with the rate just recorded: (0 + 57) / 2 =
    // 28.
    EXPECT_EQ(Rate(), "28");
    EXPECT_EQ(UPDATE_GetWatchState().Progress, 28);
}

TEST_F(StatusTest, UnwritableStatusFileFailsWithoutProgress) {
    // A directory in the file's place makes opening for writing fail even for root, which
    // permission bits would not do.
    ASSERT_EQ(mkdir(P(path::kDownloadStat).c_str(), 0755), 0);
    EXPECT_EQ(UPDATE_InitDownloadStat(&DownloadStat), -1);
    EXPECT_EQ(UPDATE_WriteDownloadStat(), -1);
    EXPECT_EQ(Messages(), (std::vector<std::string>{"failed to open", "failed to open"}));
    EXPECT_EQ(Rate(), kNoFile);
}

TEST_F(StatusTest, WriterWaitsForTheFileLock) {
    WriteFile(P(path::kDownloadStat), "Stat:1,DownladRate:0");
    // flock ties the lock to this open file description, so the writer's own open of the same file
    // conflicts with it although both are in one process. A read-only descriptor is enough for an
    // exclusive lock.
    int fd = open(P(path::kDownloadStat).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    DownloadStat.Stat = 0;
    DownloadStat.DownladRate = 42;
    std::atomic<bool> finished{false};
    std::thread writer([&] {
        UPDATE_WriteDownloadStat();
        finished = true;
    });
    // Gives the writer time to open the file and reach the lock. Until the join only EXPECT is
    // used, since an ASSERT would return and destroy a running std::thread, which ends the
    // process.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load());
    EXPECT_EQ(Stat(), "Stat:1,DownladRate:0");  // neither emptied nor rewritten yet
    // The unlock has to come before the join, or both threads would wait for each other for good.
    flock(fd, LOCK_UN);
    writer.join();
    close(fd);
    EXPECT_EQ(Stat(), "Stat:0,DownladRate:42");
}

TEST_F(StatusTest, ReadParsesWhatIsThere) {
    struct Case {
        const char* content;
        std::uint32_t state, rate;
    };
    // A missing file reads as state 4 with rate 0, but an empty one as state 0. A key that is not
    // found counts as 0, as the rate does for "Stat:7".
    const Case cases[] = {
        {kNoFile, 4, 0}, {"Stat:3,DownladRate:12", 3, 12}, {"Stat:7", 7, 0},
        {"", 0, 0},      {"Stat:0,DownloadRate:50", 0, 0},  // the key is spelled DownladRate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        std::remove(P(path::kDownloadStat).c_str());
        if (std::strcmp(c.content, kNoFile) != 0) {
            WriteFile(P(path::kDownloadStat), c.content);
        }
        // Neither 99 is an expected result, so the checks also prove that both outputs are written
        // in every case. The rate comes first in the call, the other way round from the file's
        // text.
        std::uint32_t rate = 99, state = 99;
        UPDATE_ReadDownloadStat(&rate, &state);
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(rate, c.rate);
    }
}

// The run state in memory does not depend on the file: the open failure is logged and Progress
// still becomes 65.
TEST_F(StatusTest, UnopenableProgressFileStillUpdatesTheRunState) {
    ASSERT_EQ(mkdir(P(path::kUpdateRate).c_str(), 0755), 0);
    UPDATE_SetProgress(65);
    EXPECT_EQ(UPDATE_GetWatchState().Progress, 65);
    EXPECT_EQ(Messages(),
              (std::vector<std::string>{"failed to open " + P(path::kUpdateRate) + " fd -1 "}));
}

TEST_F(StatusTest, WatchStateKeepsProgressOnceFailed) {
    UPDATE_SetWatchState(0, 40, 0);
    // A call with a nonzero code stores the code only: Progress stays 40 instead of 99 and Done
    // stays 0 despite the 1.
    UPDATE_SetWatchState(-3, 99, 1);
    WatchStateRec w = UPDATE_GetWatchState();
    EXPECT_EQ(w.ErrCode, -3);
    EXPECT_EQ(w.Progress, 40);
    EXPECT_EQ(w.Done, 0);
    // A call with code 0 stores progress and done but does not clear the earlier error. In this
    // sequence only the reset below does that.
    UPDATE_SetWatchState(0, 0, 1);
    w = UPDATE_GetWatchState();
    EXPECT_EQ(w.ErrCode, -3);
    EXPECT_EQ(w.Progress, 0);
    EXPECT_EQ(w.Done, 1);
    UPDATE_ResetRunState();
    w = UPDATE_GetWatchState();
    EXPECT_EQ(w.ErrCode, 0);
    EXPECT_EQ(w.Progress, 0);
    EXPECT_EQ(w.Done, 0);
}

TEST_F(StatusTest, ProgressCallbackSetsRateAndWritesTheRecord) {
    struct Case {
        double total, now;
        std::uint32_t rate;
    };
    // The rate is now * 100 / total rounded down, so 1 of 3 gives 33. A total of 0 gives rate 0
    // whatever has arrived, as in the second case.
    const Case cases[] = {{0, 0, 0}, {0, 500, 0}, {200, 50, 25}, {3, 1, 33}, {3, 3, 100}};
    SetUrl("http://127.0.0.1/Program.bin");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.now);
        // Set to 1 before each call so that the check for 0 shows the callback changed it.
        DownloadStat.Stat = 1;
        EXPECT_EQ(UPDATE_HttpProgress(nullptr, c.total, c.now, 0, 0), 0);
        EXPECT_EQ(DownloadStat.Stat, 0u);
        EXPECT_EQ(DownloadStat.DownladRate, c.rate);
        EXPECT_EQ(DownloadStat.TotalSize, c.total);
        EXPECT_EQ(DownloadStat.NowSize, c.now);
        EXPECT_EQ(Stat(), "Stat:0,DownladRate:" + std::to_string(c.rate));
        // The record is written with a progress report of 0, so half the rate is shown: 33 gives
        // 16.
        EXPECT_EQ(Rate(), std::to_string(c.rate / 2));
    }
}

}  // namespace
