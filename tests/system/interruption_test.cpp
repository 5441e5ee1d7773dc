// A full two-stage update with a boot loader ("all u-boot": two jobs, each
// handed to the updater the package carries) on NAND board 0 and NOR board 3, interrupted:
//
// - Power cuts: the whole recorder killed right after one flash operation
//   (the simulated flash's "cut" rule), then the same update again. At every
//   cut one boot environment copy holds its data under a valid CRC, and the
//   rerun puts every image and both environment copies in place. CI cuts
//   after a spread sample of the operations and after every operation of
//   the environment refresh; POWER_CUT_EVERY=1 cuts after every operation
//   (scripts/power-cut-sweep).
// - Stop signals (SIGINT, SIGTERM, SIGHUP) to the process group, to the first
//   stage or to the second, in an erase or in a write: the image being
//   written is finished, the run stops before the next erase with a message
//   naming the signal, and every partition is old or new, never erased.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "flash/board_profile.h"
#include "system/flash_fixture.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using flashtest::Crc32;
using flashtest::Dump;
using flashtest::Le32;
using flashtest::RandomBytes;
using simtest::Contains;
using simtest::RunResult;
using simtest::Sim;

constexpr std::size_t kOldBytes = 0x40000;  // old firmware at each partition's start
constexpr std::size_t kEnvSmall = 0x20000;
constexpr std::size_t kEnvLarge = 0x80000;

bool ValidOver(const std::string& copy, std::size_t size) {
    return copy.size() >= size && copy.compare(0, 4, Le32(Crc32(copy, 4, size))) == 0;
}

enum class State { kOld, kNew, kBroken };

const char* Name(State s) {
    return s == State::kOld ? "old" : s == State::kNew ? "new" : "erased/partly written";
}

struct Target {
    int slot;
    std::string dev;
    std::uint32_t member;
    std::uint32_t chipOffset;
    std::uint32_t eraseSize;
    std::string image;
};

// One recorder with an old firmware and an update package for it.
class Rig {
  public:
    explicit Rig(std::uint32_t key) : key_(key) {
        EXPECT_EQ(UPDATE_SelectBoardKey(key, &board_), 0);
        nor_ = board_->FlashKind == FLASH_KIND_NOR;
        // Board 0 refreshes its boot environment (a device of the listed
        // kind with an old boot loader); board 3's copies are too small.
        env_ = key == 0;
        const struct {
            int slot, part;
            std::size_t size;
        } roles[] = {{SLOT_KERNEL, PART_KERNEL, 100001},
                     {SLOT_PROGRAM, PART_PROGRAM, 150000},
                     {SLOT_ACTIVEX, PART_ACTIVEX, 70000},
                     {SLOT_UBOOT, PART_UBOOT, 60000}};
        for (const auto& r : roles) {
            const PartitionEntry& e = board_->Partitions->Entries[r.part];
            targets_.push_back({r.slot, board_->FlashLayout[r.slot].Device,
                                board_->FlashLayout[r.slot].MemberIndex, e.Offset, e.EraseSize,
                                RandomBytes(r.size, 40 + r.slot)});
        }
        envData_ = RandomBytes(kEnvLarge, 61);
        bakData_ = RandomBytes(kEnvSmall, 62);
    }

    bool Nor() const { return nor_; }
    bool Env() const { return env_; }
    const std::vector<Target>& Targets() const { return targets_; }

    // A fresh recorder holding the old firmware and environment, and the
    // package in /mnt/usb.
    std::unique_ptr<Sim> Fresh() const {
        auto sim = std::make_unique<Sim>(
            std::vector<std::string>{"--board", std::to_string(key_), "--pub", "B1222P14",
                                     "--inner", env_ ? "QKTLM510P007D17" : "NVR-OLD", "--uboot-rev",
                                     "V157", "--board-type", "HDX-N900-16:A1-Q"});
        for (const Target& t : targets_) {
            flashtest::Program(*sim, t.dev, Old(t));
        }
        if (env_) {
            // The old environment: its CRC over the old boot loader's sizes.
            flashtest::Program(*sim, "/dev/mtd2",
                               Le32(Crc32(envData_, 4, kEnvLarge)) + envData_.substr(4));
            flashtest::Program(*sim, "/dev/mtd7",
                               Le32(Crc32(bakData_, 4, kEnvSmall)) + bakData_.substr(4));
        }
        const std::string dir = sim->Path("/mnt/usb");
        simtest::RunHost({"/bin/mkdir", "-p", dir});
        simtest::PackageRecipe recipe;
        recipe.inner = "NEW";
        recipe.pub = "B1222P15";
        for (const Target& t : targets_) {
            // The member files stay outside the package's directory.
            std::string file = sim->Path("/var/sim/member" + std::to_string(t.slot));
            simtest::WriteFile(file, t.image);
            recipe.members.push_back(
                {static_cast<int>(t.member), "", nor_ ? t.chipOffset : 0, file});
        }
        std::uint32_t at = 0;
        EXPECT_EQ(UPDATE_WebRelativeMember(board_, kUpdateMemberDelta, &at), 0);
        const std::string updater = key_ == UPDATE_BoardKey
                                        ? UPDATE_BINARY
                                        : BUILD_DIR "/boards/update-board" + std::to_string(key_);
        recipe.members.push_back({static_cast<int>(at), "", std::nullopt, updater});
        simtest::MakePackage(dir, recipe);
        return sim;
    }

    RunResult Update(const Sim& sim) const {
        return sim.Run({"-local", sim.Path("/mnt/usb"), "all", "u-boot", "-wait"},
                       {.stdinData = "y\n", .timeScale = 20});
    }

    std::string Old(const Target& t) const { return RandomBytes(kOldBytes, 100 + t.slot); }

    State StateOf(const Sim& sim, const Target& t) const {
        const std::string old = Old(t);
        const std::string now = Dump(sim, t.dev, 0, kOldBytes);
        if (now == old) {
            return State::kOld;
        }
        std::size_t erasedTo = kOldBytes;
        if (nor_) {
            erasedTo =
                std::min(kOldBytes, (t.image.size() + t.eraseSize - 1) / t.eraseSize * t.eraseSize);
        }
        std::string want = t.image + std::string(erasedTo - t.image.size(), '\xFF');
        want += old.substr(want.size());
        return now == want ? State::kNew : State::kBroken;
    }

    // Whether one environment copy holds its data (either copy's: a copy
    // that is restored takes the other's) under a valid CRC of either size.
    bool EnvHeld(const Sim& sim) const {
        for (const char* dev : {"/dev/mtd2", "/dev/mtd7"}) {
            const std::string copy = Dump(sim, dev);
            for (std::size_t size : {kEnvSmall, kEnvLarge}) {
                if (!ValidOver(copy, size)) {
                    continue;
                }
                for (const std::string* data : {&envData_, &bakData_}) {
                    if (data->size() >= size &&
                        copy.compare(4, size - 4, *data, 4, size - 4) == 0) {
                        return true;
                    }
                }
            }
        }
        return false;
    }

    // Both copies under the new size's CRC, each with its own data, or the
    // other copy's where a cut had left it without any.
    bool EnvRefreshed(const Sim& sim) const {
        for (const char* dev : {"/dev/mtd2", "/dev/mtd7"}) {
            const std::string copy = Dump(sim, dev);
            if (!ValidOver(copy, kEnvSmall) ||
                (copy.compare(4, kEnvSmall - 4, envData_, 4, kEnvSmall - 4) != 0 &&
                 copy.compare(4, kEnvSmall - 4, bakData_, 4, kEnvSmall - 4) != 0)) {
                return false;
            }
        }
        return true;
    }

  private:
    std::uint32_t key_;
    const BoardProfile* board_ = nullptr;
    bool nor_ = false;
    bool env_ = false;
    std::vector<Target> targets_;
    std::string envData_, bakData_;
};

// The erases and writes of a run, from the flash trace: their devices, in order.
std::vector<std::string> FlashOps(const Sim& sim) {
    std::vector<std::string> out;
    for (const std::string& line : flashtest::Trace(sim)) {
        if (line.rfind("erase ", 0) == 0 || line.rfind("write ", 0) == 0) {
            std::size_t at = line.find(' ') + 1;
            out.push_back(line.substr(at, line.find(' ', at) - at));
        }
    }
    return out;
}

class PowerCut : public testing::TestWithParam<std::uint32_t> {};

TEST_P(PowerCut, EveryCutLeavesAnEnvironmentAndTheRerunRestoresEverything) {
    const Rig rig(GetParam());
    std::vector<std::string> ops;
    {
        auto sim = rig.Fresh();
        flashtest::StartTrace(*sim);
        RunResult r = rig.Update(*sim);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        ops = FlashOps(*sim);
    }
    ASSERT_FALSE(ops.empty());
    // Every operation of the first environment refresh (the second stage
    // repeats the same refresh), and a spread sample of the rest; or every
    // operation of the run.
    std::vector<std::size_t> cuts;
    const bool every = std::getenv("POWER_CUT_EVERY") != nullptr;
    // POWER_CUT_SHARD=I/N: only the cuts whose number is I modulo N.
    unsigned shard = 0, shards = 1;
    if (const char* s = std::getenv("POWER_CUT_SHARD")) {
        ASSERT_EQ(std::sscanf(s, "%u/%u", &shard, &shards), 2) << s;
        ASSERT_LT(shard, shards);
    }
    constexpr std::size_t kSample = 8;
    std::size_t envOps = 0;
    for (std::size_t i = 0; i < ops.size(); ++i) {
        bool env = (ops[i] == "/dev/mtd2" || ops[i] == "/dev/mtd7") && envOps++ < 4;
        bool sampled = (i * kSample) % ops.size() < kSample;
        if ((every || env || sampled) && (i + 1) % shards == shard) {
            cuts.push_back(i + 1);
        }
    }
    int lost = 0, noEnv = 0, cutsTried = 0;
    for (std::size_t cut : cuts) {
        SCOPED_TRACE("cut after flash operation " + std::to_string(cut) + " of " +
                     std::to_string(ops.size()) + " (" + ops[cut - 1] + ")");
        auto sim = rig.Fresh();
        flashtest::Fault(*sim, "cut * " + std::to_string(cut) + "\n");
        RunResult r = rig.Update(*sim);
        ++cutsTried;
        EXPECT_EQ(r.status, 128 + SIGKILL) << r.out;
        if (rig.Env() && !rig.EnvHeld(*sim)) {
            ++noEnv;
            ADD_FAILURE() << "no environment copy holds its data under a valid CRC";
        }
        flashtest::Fault(*sim, "");
        RunResult again = rig.Update(*sim);
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        for (const Target& t : rig.Targets()) {
            State s = rig.StateOf(*sim, t);
            EXPECT_STREQ(Name(s), Name(State::kNew)) << t.dev;
            lost += s != State::kNew;
        }
        if (rig.Env()) {
            EXPECT_TRUE(rig.EnvRefreshed(*sim));
            lost += !rig.EnvRefreshed(*sim);
        }
    }
    std::printf(
        "power cuts, board %u: %zu flash operations, %d cuts tried, %d partitions lost "
        "after the rerun, %d moments with no valid environment copy\n",
        GetParam(), ops.size(), cutsTried, lost, noEnv);
}

INSTANTIATE_TEST_SUITE_P(Boards, PowerCut, testing::Values(0u, 3u),
                         [](const auto& info) { return "Board" + std::to_string(info.param); });

// One stop signal: its number, whom it goes to, and the flash operation of
// the kernel partition just before which it is sent.
struct SignalCase {
    int signal;
    const char* who;  // "group", "grandparent" (the first stage), "parent" (the second)
    const char* op;   // "erase" or "write"
};

class StopSignal : public testing::TestWithParam<std::uint32_t> {};

TEST_P(StopSignal, TheImageIsFinishedAndTheRunStopsBeforeTheNextErase) {
    const Rig rig(GetParam());
    // Each signal to each process and in each operation, on each board.
    const std::vector<SignalCase> cases = {
        {SIGINT, "group", "erase"},       {SIGTERM, "group", "write"},
        {SIGHUP, "grandparent", "erase"}, {SIGINT, "grandparent", "write"},
        {SIGTERM, "parent", "erase"},     {SIGHUP, "parent", "write"},
    };
    const char* names[] = {"", "SIGHUP", "SIGINT", "", "", "", "", "",
                           "", "",       "",       "", "", "", "", "SIGTERM"};
    const std::string kernelDev =
        rig.Nor() ? "/dev/mtd0"
                  : std::find_if(rig.Targets().begin(), rig.Targets().end(), [](const Target& t) {
                        return t.slot == SLOT_KERNEL;
                    })->dev;
    for (const SignalCase& c : cases) {
        SCOPED_TRACE(std::string(names[c.signal]) + " to the " + c.who + " in the " + c.op);
        auto sim = rig.Fresh();
        // The kernel is the job's first image: its first erase or write.
        flashtest::Fault(*sim, std::string("signal ") + c.op + " " + kernelDev + " 1 " +
                                   std::to_string(c.signal) + " " + c.who + "\n");
        RunResult r = rig.Update(*sim);
        EXPECT_EQ(r.status, 128 + c.signal) << r.out << r.err;
        // A signal to the first stage reaches the second one a moment
        // later, passed on: the image being written then may already be
        // a later one. Every partition is old or new all the same.
        const bool passedOn = std::string(c.who) == "grandparent";
        const std::string stop = std::string(names[c.signal]) +
                                 " received: the update stops before the next erase; left old: ";
        EXPECT_TRUE(Contains(r.out, passedOn ? stop : stop + "program activex.")) << r.out;
        EXPECT_FALSE(Contains(r.out, "Update success")) << r.out;
        for (const Target& t : rig.Targets()) {
            State s = rig.StateOf(*sim, t);
            if (passedOn && t.slot != SLOT_KERNEL && t.slot != SLOT_UBOOT) {
                EXPECT_NE(s, State::kBroken) << t.dev;
                continue;
            }
            EXPECT_STREQ(Name(s), Name(t.slot == SLOT_KERNEL ? State::kNew : State::kOld)) << t.dev;
        }
        if (rig.Env()) {
            EXPECT_TRUE(rig.EnvRefreshed(*sim));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, StopSignal, testing::Values(0u, 3u),
                         [](const auto& info) { return "Board" + std::to_string(info.param); });

// The boot loader question on a terminal: answered or not, the terminal is
// back in line mode with echo when the run ends; left unanswered, the run
// ends saying so, with nothing written.
TEST(BootLoaderQuestion, TerminalPutBackAndNoAnswerSaidSo) {
    const Rig rig(0);
    struct Case {
        const char* what;
        std::string typed;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"answered", "y\r", 0, "update uboot success!"},
        {"left unanswered", "", 251, "no answer to the boot loader question: nothing written."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = rig.Fresh();
        RunResult r = sim->Run({"-local", sim->Path("/mnt/usb"), "u-boot", "-loop", "-w"},
                               {.stdinData = c.typed,
                                .stdinIsTty = true,
                                .typeAfter = "please confirm (y/n):",
                                .timeScale = 100});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
        EXPECT_TRUE(r.ttyCooked);
        const Target& uboot = rig.Targets().back();
        EXPECT_STREQ(Name(rig.StateOf(*sim, uboot)),
                     Name(c.status == 0 ? State::kNew : State::kOld));
    }
}

}  // namespace
