// A simulated recorder for in-process tests of the apply engine, the slave
// step, the single-image mode and the dispatch. The device root is fixed once
// per process, so one recorder (testkit's process root) serves every test of
// the process; Reset() brings it back to a clean state before each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fetch/status.h"
#include "flash/board_profile.h"
#include "flash/dispatch.h"
#include "flash/writer.h"
#include "front/update.h"
#include "package/package.h"
#include "platform/command.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "support/capture.h"
#include "support/clock.h"
#include "support/package.h"
#include "support/records.h"
#include "support/testkit.h"

namespace enginetest {

// The engine tests' process runs on the test clock: the pauses between a
// failed write and the next attempt take no real time.
[[maybe_unused]] inline const bool kFakeClock = (testkit::InstallFakeClock(), true);

// One simulated recorder for the process (devsim create), removed after the
// last test; a test that runs this program again shares it.
[[maybe_unused]] inline const bool kProcessRoot =
    (testkit::InstallProcessRoot("eng", testkit::RootKind::kRecorder), true);

// Whole files (support/testkit.h); a file that is not there reads empty.
using testkit::PutFile;
using testkit::ReadFileIfAny;

inline bool OnRamFs(const std::string& path) {
    struct statfs st;
    if (statfs(path.c_str(), &st) != 0) {
        return false;
    }
    auto type = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL;
    return type == 0x01021994UL || type == 0x858458F6UL;
}

// A tool that records its call and, on a line of its own, the progress file
// as it was when it ran; it answers with the status queued for its name.
inline constexpr char kRecordingTool[] =
    "#!/bin/sh\n"
    ". \"$UPDATE_DEVICE_ROOT/var/sim/standin.sh\"\n"
    "standin_call \"$0\" \"$@\"\n"
    "printf 'progress\\t%s\\n' \"$(cat \"$UPDATE_DEVICE_ROOT/tmp/update_rate.log\" "
    "2>/dev/null)\" >> \"$UPDATE_DEVICE_ROOT/var/log/devsim.journal\"\n"
    "exit \"$STANDIN_STATUS\"\n";

// A tool that only records its call and answers with its queued status.
inline constexpr char kPlainTool[] =
    "#!/bin/sh\n"
    ". \"$UPDATE_DEVICE_ROOT/var/sim/standin.sh\"\n"
    "standin_call \"$0\" \"$@\"\n"
    "exit \"$STANDIN_STATUS\"\n";

// A fetch client that records its call and, on success, writes the file
// named after -l (tftp) or as the local file word (ftpget) with the content of
// var/sim/served (the server's file).
inline constexpr char kFetchTool[] =
    "#!/bin/sh\n"
    ". \"$UPDATE_DEVICE_ROOT/var/sim/standin.sh\"\n"
    "standin_call \"$0\" \"$@\"\n"
    "printf 'progress\\t%s\\n' \"$(cat \"$UPDATE_DEVICE_ROOT/tmp/update_rate.log\" "
    "2>/dev/null)\" >> \"$UPDATE_DEVICE_ROOT/var/log/devsim.journal\"\n"
    "[ \"$STANDIN_STATUS\" = 0 ] || exit \"$STANDIN_STATUS\"\n"
    "case \"$(basename \"$0\")\" in\n"
    "  tftp) out=$5 ;;\n"
    "  *) out=$6 ;;\n"
    "esac\n"
    "cp \"$UPDATE_DEVICE_ROOT/var/sim/served\" \"$out\"\n";

// A test on the process's recorder: board 0 selected again and the log
// closed after it.
class RecorderTest : public ::testing::Test {
  protected:
    void TearDown() override {
        const BoardProfile* board = nullptr;
        UPDATE_SelectBoardKey(0, &board);
        CurrentBoard = board;
        plat::LogClose();
    }
};

class Recorder {
  public:
    // The process's recorder.
    static const std::string& Root() { return testkit::ProcessRoot(); }

    static std::string Path(const std::string& p) { return testkit::ProcessPath(p); }

    // Clean state: empty journal, log, queues and /tmp; the tools above in
    // place; board `key` selected; root file system named by `cmdline`.
    static void Reset(std::uint32_t key = 0,
                      const std::string& cmdline = "console=ttyAMA0 rootfstype=jffs2") {
        const std::string& r = Root();
        plat::LogClose();
        Sh("rm -rf " + Q(r + "/tmp") + " " + Q(r + "/var/sim/status") + " " +
           Q(r + "/var/runtime") + " " + Q(r + "/mnt") + " && mkdir -p " + Q(r + "/tmp") + " " +
           Q(r + "/var/sim/status") + " " + Q(r + "/var/runtime/log") + " " + Q(r + "/mnt"));
        PutFile(r + "/var/log/devsim.journal", "");
        PutFile(r + "/var/log/update.log", "");
        PutFile(r + "/proc/cmdline", cmdline + "\n");
        for (const char* tool : {"/usr/sbin/nandwrite", "/usr/sbin/nandwrite_mboot",
                                 "/usr/sbin/ubiupdatevol", "/bin/busybox"}) {
            PutFile(r + tool, kRecordingTool, 0755);
        }
        // A test may have swapped the daemon stopper for a recording tool.
        PutFile(r + "/bin/killall", kPlainTool, 0755);
        PutFile(r + "/bin/tftp", kFetchTool, 0755);
        PutFile(r + "/bin/ftpget", kFetchTool, 0755);
        InstallBusybox();
        const BoardProfile* board = nullptr;
        ASSERT_EQ(UPDATE_SelectBoardKey(key, &board), 0);
        CurrentBoard = board;
        UPDATE_ResetRunState();
        UPDATE_ForgetNandRoots();
        // The first stage launches the package's updater through the front end.
        UPDATE_InstallFrontEnd();
        DaemonsKilled = 0;
        ASSERT_EQ(plat::LogOpen(plat::Dev(path::kUpdateLog)), 0);
    }

    // The updater copy whose applets write flash, as a recording tool.
    static void InstallBusybox() { PutFile(Path("/tmp/busybox"), kRecordingTool, 0755); }

    static void Write(const std::string& recorderPath, const std::string& data) {
        PutFile(Path(recorderPath), data);
    }

    static void Queue(const std::string& tool, const std::string& statuses) {
        PutFile(Path("/var/sim/status/" + tool), statuses);
    }

    // Journal lines, fields joined by one blank ("progress N" lines included).
    static std::vector<std::string> Journal() {
        std::vector<std::string> out;
        for (const auto& fields :
             testkit::JournalLines(ReadFileIfAny(Path("/var/log/devsim.journal")))) {
            std::string line = fields[0];
            for (std::size_t i = 1; i < fields.size(); ++i) {
                line += " " + fields[i];
            }
            out.push_back(line);
        }
        return out;
    }

    // Journal lines of the flash tools, the mount and the fetch clients, each
    // flash tool followed by its progress line.
    static std::vector<std::string> FlashCalls() {
        std::vector<std::string> out;
        for (const std::string& l : Journal()) {
            if (l.rfind("/bin/killall", 0) != 0) {
                out.push_back(l);
            }
        }
        return out;
    }

    static int CountCalls(const std::string& prefix) {
        int n = 0;
        for (const std::string& l : Journal()) {
            n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    // Log messages without their "date time[unit line]" prefix.
    static std::vector<std::string> LogMessages() {
        return testkit::LogMessages(ReadFileIfAny(Path(path::kUpdateLog)));
    }

    static bool Logged(const std::string& message) {
        const auto messages = LogMessages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    static std::string Progress() { return ReadFileIfAny(Path("/tmp/update_rate.log")); }

  private:
    static std::string Q(const std::string& s) { return testkit::ShellWord(s); }
    static void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }
};

// Packages laid out in process (support/package.h).
using testkit::Package;

// Board 0's member indexes.
inline constexpr std::uint32_t kIdxUboot = 0, kIdxConfig = 2, kIdxKernel = 3, kIdxProgram = 4,
                               kIdxWeb = 5, kIdxUpdater = 8, kIdxCustom = 10;

inline std::string Decimal(long long v) {
    return std::to_string(v);
}

}  // namespace enginetest
