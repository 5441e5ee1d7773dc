// A simulated recorder for in-process tests of the apply engine, the slave
// step, the single-image mode and the dispatch. The device root is fixed once
// per process, so one recorder serves every test of the process; Reset()
// brings it back to a clean state before each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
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
#include "support/clock.h"
#include "temp_dir.h"

namespace enginetest {

// The engine tests' process runs on the test clock: the pauses between a
// failed write and the next attempt take no real time.
[[maybe_unused]] inline const bool kFakeClock = (testkit::InstallFakeClock(), true);

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    chmod(path.c_str(), mode);
}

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

class Recorder {
  public:
    // The process's recorder, created on first use; empty when this process
    // fixed its device root elsewhere first.
    static const std::string& Root() {
        static std::string root = Create();
        return root;
    }

    static std::string Path(const std::string& p) { return Root() + p; }

    // Clean state: empty journal, log, queues and /tmp; the tools above in
    // place; board `key` selected; root file system named by `cmdline`.
    static void Reset(std::uint32_t key = 0,
                      const std::string& cmdline = "console=ttyAMA0 rootfstype=jffs2") {
        const std::string& r = Root();
        plat::LogClose();
        Sh("rm -rf " + Q(r + "/tmp") + " " + Q(r + "/var/sim/status") + " " +
           Q(r + "/var/runtime") + " " + Q(r + "/mnt") + " && mkdir -p " + Q(r + "/tmp") + " " +
           Q(r + "/var/sim/status") + " " + Q(r + "/var/runtime/log") + " " + Q(r + "/mnt"));
        WriteAll(r + "/var/log/devsim.journal", "");
        WriteAll(r + "/var/log/update.log", "");
        WriteAll(r + "/proc/cmdline", cmdline + "\n");
        for (const char* tool : {"/usr/sbin/nandwrite", "/usr/sbin/nandwrite_mboot",
                                 "/usr/sbin/ubiupdatevol", "/bin/busybox"}) {
            WriteAll(r + tool, kRecordingTool, 0755);
        }
        // A test may have swapped the daemon stopper for a recording tool.
        WriteAll(r + "/bin/killall", kPlainTool, 0755);
        WriteAll(r + "/bin/tftp", kFetchTool, 0755);
        WriteAll(r + "/bin/ftpget", kFetchTool, 0755);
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
    static void InstallBusybox() { WriteAll(Path("/tmp/busybox"), kRecordingTool, 0755); }

    static void Write(const std::string& recorderPath, const std::string& data) {
        WriteAll(Path(recorderPath), data);
    }

    static void Queue(const std::string& tool, const std::string& statuses) {
        WriteAll(Path("/var/sim/status/" + tool), statuses);
    }

    // Journal lines, fields joined by one blank ("progress N" lines included).
    static std::vector<std::string> Journal() {
        std::vector<std::string> out;
        std::istringstream in(ReadAll(Path("/var/log/devsim.journal")));
        for (std::string line; std::getline(in, line);) {
            for (char& c : line) {
                if (c == '\t') {
                    c = ' ';
                }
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
        std::vector<std::string> out;
        std::istringstream in(ReadAll(Path("/var/log/update.log")));
        for (std::string line; std::getline(in, line);) {
            auto close = line.find(']');
            out.push_back(close == std::string::npos ? line : line.substr(close + 1));
        }
        return out;
    }

    static bool Logged(const std::string& message) {
        for (const std::string& m : LogMessages()) {
            if (m == message) {
                return true;
            }
        }
        return false;
    }

    static std::string Progress() { return ReadAll(Path("/tmp/update_rate.log")); }

  private:
    static std::string Q(const std::string& s) { return plat::ShellQuote(s); }
    static void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

    static std::string Create() {
        if (const char* set = std::getenv("UPDATE_DEVICE_ROOT"); set != nullptr && *set != '\0') {
            std::string existing = plat::DeviceRoot();
            return access((existing + "/var/sim/standin.sh").c_str(), R_OK) == 0 ? existing : "";
        }
        static std::string root = testtmp::MakeDir("eng");
        if (root.empty()) {
            return "";
        }
        // Removed when the process that made it ends (not by a child of it
        // that exits).
        static const pid_t creator = getpid();
        std::atexit([] {
            if (getpid() == creator && !std::getenv("SIMTEST_KEEP")) {
                std::string rm = "rm -rf " + plat::ShellQuote(root);
                if (std::system(rm.c_str()) != 0) {
                    std::fprintf(stderr, "could not remove the test recorder %s\n", root.c_str());
                }
            }
        });
        std::string cmd = std::string(DEVSIM) + " create " + plat::ShellQuote(root) + " >/dev/null";
        if (std::system(cmd.c_str()) != 0) {
            return "";
        }
        setenv("UPDATE_DEVICE_ROOT", root.c_str(), 1);
        plat::InitDeviceRoot();
        return plat::DeviceRoot() == root ? root : "";
    }
};

// A package file with members at the given indexes; FileOffset and the data
// follow from the order. `Crc()` is the CRC-32/MPEG-2 of the data region.
class Package {
  public:
    struct Member {
        std::uint32_t Index;
        std::string Name;
        std::string Data;
        std::int32_t FlashOffset = 0;
    };

    // The data starts at 4096, or after the table when the table reaches
    // past it.
    Package(std::uint32_t count, const std::vector<Member>& members) : table_(count) {
        const std::size_t start = std::max(kDataOffset, kTableOffset + count * kMemberSize);
        std::string data;
        for (const Member& m : members) {
            if (m.Index >= count) {
                continue;  // outside the table: absent
            }
            PackageMember& e = table_[m.Index];
            std::snprintf(e.FileName, sizeof e.FileName, "%s", m.Name.c_str());
            e.FileLength = static_cast<std::int32_t>(m.Data.size());
            e.FileOffset = static_cast<std::int32_t>(start + data.size());
            e.FlashOffset = m.FlashOffset;
            data += m.Data;
        }
        bytes_.assign(start, '\0');
        bytes_ += data;
    }

    PackageMember& At(std::uint32_t index) { return table_.at(index); }
    MemberTable Table() { return {table_.data(), static_cast<std::uint32_t>(table_.size())}; }
    const std::string& Bytes() const { return bytes_; }
    void Save(const std::string& path) const { WriteAll(path, bytes_); }

    std::uint32_t Crc() const {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (std::size_t i = kDataOffset; i < bytes_.size(); ++i) {
            crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[i])) << 24;
            for (int b = 0; b < 8; ++b) {
                crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            }
        }
        return crc;
    }

  private:
    std::vector<PackageMember> table_;
    std::string bytes_;
};

// Board 0's member indexes.
inline constexpr std::uint32_t kIdxUboot = 0, kIdxConfig = 2, kIdxKernel = 3, kIdxProgram = 4,
                               kIdxWeb = 5, kIdxUpdater = 8, kIdxCustom = 10;

inline std::string Decimal(long long v) {
    return std::to_string(v);
}

}  // namespace enginetest
