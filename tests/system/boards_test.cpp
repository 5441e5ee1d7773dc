// Every board end to end: the board's own updater on a simulated recorder of
// that board, for a full update, each image word alone, single-image mode, a
// check-only run and the images a board cannot take. What each run must write
// is derived from the board profile and partition map the updater compiles
// (read here through UPDATE_SelectBoardKey), never from a copy of them.
//
// Every target starts with old content; after a run each target either holds
// its image followed by erased bytes, is erased (configuration), or still
// holds its old content byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flash/board_profile.h"
#include "package/package.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

constexpr std::size_t kOldLength = 8192;  // old content at the start of every target

// The image words of the command line and the slot each one writes.
struct Word {
    const char* Text;
    std::uint32_t Bit;
    int Slot;
    const char* Report;      // result line word; nullptr: never reported
    const char* SingleName;  // file of the single-image mode; nullptr: none
};
constexpr Word kWords[] = {
    {"uImage", 0x001, SLOT_KERNEL, "uImage", "uImage"},
    {"program", 0x002, SLOT_PROGRAM, "program", "program.img"},
    {"u-boot", 0x004, SLOT_UBOOT, "uboot", "u-boot.bin"},
    {"config", 0x008, SLOT_CONFIG, "config", nullptr},
    {"activex", 0x020, SLOT_ACTIVEX, "activex", "activex.img"},
    {"slaveuboot", 0x100, SLOT_SLAVE_UBOOT, "slave_uboot", "u-boot_slave.bin"},
    {"slavekernel", 0x200, SLOT_SLAVE_KERNEL, "slave_kernel", "uImage_slave"},
    {"slaveprogram", 0x400, SLOT_SLAVE_PROGRAM, "slave_program", "program_slave.img"},
    {"tvconfig", 0x800, SLOT_TVCONFIG, nullptr, nullptr},
};
constexpr std::uint32_t kAllSet = 0x0A3;

// The slave step: a slave image follows its own bit or its main image's bit,
// where the map has the slave partition.
struct SlaveRow {
    std::uint32_t Bits;
    int Slot;
};
constexpr SlaveRow kSlaveRows[] = {
    {0x001 | 0x200, SLOT_SLAVE_KERNEL},
    {0x002 | 0x400, SLOT_SLAVE_PROGRAM},
    {0x004 | 0x100, SLOT_SLAVE_UBOOT},
};

std::string Dump(const Sim& sim, const std::string& dev, std::size_t length) {
    RunResult r = RunHost({BUILD_DIR "/sim/simflash-mk", "--dump", sim.Path(dev), "--length",
                           std::to_string(length)});
    EXPECT_EQ(r.status, 0) << dev << ": " << r.err;
    return r.out;
}

std::size_t FirstDifference(const std::string& a, const std::string& b) {
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return m.first == a.end() && m.second == b.end()
               ? std::string::npos
               : static_cast<std::size_t>(m.first - a.begin());
}

// Whether the console shows a result line "update ... success!".
bool ReportsSuccess(const std::string& out) {
    for (const std::string& line : Lines(out)) {
        if (line.rfind("update ", 0) == 0 && line.size() > 9 &&
            line.compare(line.size() - 9, 9, " success!") == 0) {
            return true;
        }
    }
    return false;
}

// One board as its compiled profile and map describe it, on a fresh recorder.
class Board {
  public:
    explicit Board(std::uint32_t key) : key_(key) {
        EXPECT_EQ(UPDATE_SelectBoardKey(key, &profile_), 0);
    }

    const BoardProfile& Profile() const { return *profile_; }
    std::uint32_t Key() const { return key_; }
    bool Nor() const { return profile_->FlashKind == FLASH_KIND_NOR; }
    bool Accepts(std::uint32_t bit) const { return (profile_->SupportedTypes & bit) != 0; }
    const PartitionEntry& Part(int role) const { return profile_->Partitions->Entries[role]; }
    const char* Device(int slot) const { return profile_->FlashLayout[slot].Device; }
    std::uint32_t Member(int slot) const { return profile_->FlashLayout[slot].MemberIndex; }
    bool HasSlavePartition(int slot) const { return Part(UPDATE_SlotPartition(slot)).Size != 0; }

    // Whether a package member can reach the slot's partition: the map has
    // the partition (on NOR every chip position is a FlashOffset, unsigned
    // 32 bits, board 5's application at 2 GiB among them).
    bool Placeable(int slot) const {
        int role = UPDATE_SlotPartition(slot);
        return Device(slot) != nullptr && role >= 0 && Part(role).Size != 0;
    }

    std::string Updater() const {
        if (key_ == UPDATE_BoardKey) {
            return UPDATE_BINARY;
        }
        return BUILD_DIR "/boards/update-board" + std::to_string(key_);
    }

  private:
    std::uint32_t key_;
    const BoardProfile* profile_ = nullptr;
};

// What a target holds after a run.
struct Expect {
    enum Kind { kOld, kErased, kImage } What = kOld;
    std::string Image;
};

class BoardMatrix : public testing::TestWithParam<std::uint32_t> {
  protected:
    void SetUp() override {
        board_ = std::make_unique<Board>(GetParam());
        ASSERT_FALSE(HasFailure());
    }

    // A fresh recorder of the board, every target filled with old content.
    void Fresh() {
        sim_ = std::make_unique<Sim>(
            std::vector<std::string>{"--board", std::to_string(board_->Key()), "--pub", "B1216P04",
                                     "--inner", "NVR-OLD", "--board-type", "HDX-N900-16:A1-Q"});
        pkgDir_ = sim_->Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", pkgDir_});
        old_.clear();
        std::set<std::string> seen;
        for (int slot = 0; slot < kSlotCount; ++slot) {
            const char* dev = board_->Device(slot);
            if (dev == nullptr || !seen.insert(dev).second || !sim_->Exists(dev)) {
                continue;
            }
            std::string old = RandomBytes(kOldLength, 100 + static_cast<unsigned>(slot));
            std::string file = sim_->Path("/tmp/old");
            WriteFile(file, old);
            RunResult r =
                RunHost({BUILD_DIR "/sim/simflash-mk", "--program", sim_->Path(dev), file});
            ASSERT_EQ(r.status, 0) << dev << ": " << r.err;
            old_[dev] = old;
        }
        RunHost({"/bin/rm", "-f", sim_->Path("/tmp/old")});
        ASSERT_FALSE(old_.empty());
    }

    static std::string Image(int slot) {
        return RandomBytes(3000 + 97 * static_cast<std::size_t>(slot),
                           static_cast<unsigned>(slot) + 1);
    }

    // A package with the image of every slot in `slots` (NOR: at its
    // partition's chip position), when `updater` the board's updater, and
    // the members `extra` (mkpkg's INDEX=PATH).
    void Package(const std::set<int>& slots, bool updater,
                 const std::vector<std::string>& extra = {}) {
        PackageRecipe recipe;
        recipe.inner = "NVR-NEW";
        for (const std::string& member : extra) {
            recipe.extra.insert(recipe.extra.end(), {"--member", member});
        }
        std::map<std::uint32_t, int> used;
        for (int slot : slots) {
            std::uint32_t index = board_->Member(slot);
            ASSERT_EQ(used.count(index), 0u) << "slots " << used[index] << " and " << slot;
            used[index] = slot;
            recipe.members.push_back({static_cast<int>(index),
                                      slot == SLOT_CONFIG ? std::string("CONFIG") : Image(slot)});
            int role = UPDATE_SlotPartition(slot);
            if (board_->Nor() && role >= 0) {
                recipe.members.back().at = board_->Part(role).Offset;
            }
        }
        std::uint32_t at = 0;
        if (updater && UPDATE_WebRelativeMember(&board_->Profile(), kUpdateMemberDelta, &at) == 0) {
            ASSERT_EQ(used.count(at), 0u);
            recipe.members.push_back({static_cast<int>(at), "", std::nullopt, board_->Updater()});
        }
        MakePackage(pkgDir_, recipe);
    }

    // Every slot whose member can be placed, for the board's packages.
    std::set<int> PlaceableSlots() const {
        std::set<int> slots;
        for (const Word& w : kWords) {
            if (board_->Placeable(w.Slot)) {
                slots.insert(w.Slot);
            }
        }
        return slots;
    }

    // What each target holds after a successful run of a request whose
    // image bits are `bits`, from a package with the images of `slots`.
    // A configuration partition that is a disk partition cannot be erased:
    // a job that erases it writes its other images and then fails.
    bool ConfigUnerasable(std::uint32_t bits) const {
        const char* dev = board_->Device(SLOT_CONFIG);
        return (bits & 0x008) != 0 && dev != nullptr && std::string(dev).rfind("/dev/mtd", 0) != 0;
    }

    std::map<std::string, Expect> Written(std::uint32_t bits, const std::set<int>& slots) const {
        std::map<std::string, Expect> out;
        auto write = [&](int slot) {
            if (slots.count(slot) != 0 && board_->Device(slot) != nullptr) {
                out[board_->Device(slot)] = {Expect::kImage, Image(slot)};
            }
        };
        for (const Word& w : kWords) {
            if ((bits & w.Bit) == 0 || w.Slot == SLOT_CONFIG || w.Slot >= SLOT_SLAVE_UBOOT) {
                continue;
            }
            write(w.Slot);
        }
        if ((bits & 0x008) != 0 && board_->Device(SLOT_CONFIG) != nullptr) {
            // Only an MTD device can be erased; a disk partition keeps its bytes.
            bool mtd = std::string(board_->Device(SLOT_CONFIG)).rfind("/dev/mtd", 0) == 0;
            out[board_->Device(SLOT_CONFIG)] = {mtd ? Expect::kErased : Expect::kOld, ""};
        }
        for (const SlaveRow& row : kSlaveRows) {
            if ((bits & row.Bits) != 0 && board_->HasSlavePartition(row.Slot)) {
                write(row.Slot);
            }
        }
        if ((bits & 0x800) != 0) {
            write(SLOT_TVCONFIG);
        }
        return out;
    }

    // Checks every target against `written`; the others hold their old bytes.
    void ExpectTargets(const std::map<std::string, Expect>& written, const std::string& what) {
        for (const auto& [dev, old] : old_) {
            auto it = written.find(dev);
            Expect e = it == written.end() ? Expect{} : it->second;
            std::size_t length = std::max(kOldLength, e.Image.size() + 512);
            std::string now = Dump(*sim_, dev, length);
            ASSERT_EQ(now.size(), length) << what << ": " << dev;
            std::string want;
            const char* state = "its old content";
            switch (e.What) {
                case Expect::kOld:
                    want = old + now.substr(kOldLength);  // past the old content: anything
                    break;
                case Expect::kErased:
                    want = std::string(length, '\xff');
                    state = "erased";
                    break;
                case Expect::kImage:
                    want = e.Image + std::string(length - e.Image.size(), '\xff');
                    state = "its image and erased bytes";
                    break;
            }
            EXPECT_EQ(FirstDifference(now, want), std::string::npos)
                << what << ": " << dev << " does not hold " << state << "; first wrong byte at "
                << FirstDifference(now, want)
                << (now.compare(0, kOldLength, old) == 0 ? " (it holds its old content)" : "");
        }
    }

    RunResult Run(const std::vector<std::string>& words, const std::string& input = "") {
        std::vector<std::string> args = {"-local", pkgDir_};
        args.insert(args.end(), words.begin(), words.end());
        return sim_->Run(args, {.stdinData = input, .timeScale = 20});
    }

    std::unique_ptr<Board> board_;
    std::unique_ptr<Sim> sim_;
    std::string pkgDir_;
    std::map<std::string, std::string> old_;  // target -> old content
};

// The updater built for the board is the board's: its usage text lists the
// slave words exactly where the board accepts them.
TEST_P(BoardMatrix, UsageNamesTheSlaveWordsTheBoardAccepts) {
    Fresh();
    RunResult r = sim_->Run({"-h"});
    for (const Word& w : kWords) {
        if (w.Slot < SLOT_SLAVE_UBOOT || w.Slot > SLOT_SLAVE_PROGRAM) {
            continue;
        }
        std::string line = std::string("        ") + w.Text;
        EXPECT_EQ(Contains(r.out, line), board_->Accepts(w.Bit)) << w.Text << "\n" << r.out;
    }
    EXPECT_TRUE(Contains(r.out, "        uImage          update uImage  of device\n")) << r.out;
}

// The recorder lists each target under the name and size of its partition:
// the kernel's numbering of the board's partitions matches the devices the
// profile names (board 6's TV configuration is mtd9).
TEST_P(BoardMatrix, EachTargetIsItsPartition) {
    Fresh();
    std::map<std::string, std::pair<std::string, std::uint32_t>> listed;  // dev -> name, size
    for (const std::string& line : Lines(sim_->Read("/proc/mtd"))) {
        char dev[16] = {}, name[32] = {};
        unsigned size = 0, erase = 0;
        if (std::sscanf(line.c_str(), "%15[^:]: %x %x \"%31[^\"]\"", dev, &size, &erase, name) ==
            4) {
            listed[std::string("/dev/") + dev] = {name, size};
        }
    }
    ASSERT_FALSE(listed.empty());
    for (int slot = 0; slot < kSlotCount; ++slot) {
        int role = UPDATE_SlotPartition(slot);
        const char* dev = board_->Device(slot);
        if (role < 0 || dev == nullptr || board_->Part(role).Size == 0) {
            continue;
        }
        SCOPED_TRACE(dev);
        EXPECT_TRUE(sim_->Exists(dev));
        if (std::string(dev).rfind("/dev/mtd", 0) != 0) {
            continue;  // a disk partition: not an MTD device
        }
        const PartitionEntry& e = board_->Part(role);
        ASSERT_EQ(listed.count(dev), 1u);
        EXPECT_EQ(listed[dev].first, std::string(e.Name, strnlen(e.Name, sizeof e.Name)));
        EXPECT_EQ(listed[dev].second, e.Size);
    }
}

// "all" and every other word the board accepts, from a package that brings
// the board's updater: the first stage hands the writes to it.
TEST_P(BoardMatrix, FullUpdateWritesEveryImageTheBoardTakes) {
    Fresh();
    std::set<int> slots = PlaceableSlots();
    Package(slots, true);
    std::vector<std::string> words = {"all"};
    std::uint32_t bits = kAllSet & board_->Profile().SupportedTypes;
    for (const Word& w : kWords) {
        if (board_->Accepts(w.Bit) && (w.Bit & kAllSet) == 0) {
            words.push_back(w.Text);
            bits |= w.Bit;
        }
    }
    RunResult r = Run(words, "y\n");
    const bool configFails = ConfigUnerasable(bits);
    EXPECT_EQ(r.status, configFails ? 255 : 0) << r.out << r.err;
    EXPECT_EQ(Contains(r.out, "Update success. System reboot now..."), !configFails) << r.out;
    EXPECT_EQ(Contains(r.out, "Update failed. System reboot soon..."), configFails) << r.out;
    std::uint32_t web = 0;
    bool twoStage = UPDATE_WebRelativeMember(&board_->Profile(), kUpdateMemberDelta, &web) == 0;
    EXPECT_EQ(Contains(r.out, "Launch update cmd ("), twoStage) << r.out;
    if (twoStage && !configFails) {
        EXPECT_TRUE(Contains(r.out, "update all success!\n")) << r.out;  // the second stage's
    }
    EXPECT_FALSE(Contains(r.out, "Exec format error")) << r.out;
    ExpectTargets(Written(bits, slots), "full update");
}

// Each word alone, in a launched run (its own result lines): the word's
// image and the slave images that follow it, nothing else. The words the
// board does not accept select nothing: the usage text, no write.
TEST_P(BoardMatrix, EachWordAloneWritesItsImagesOnly) {
    std::set<int> slots = PlaceableSlots();
    const std::uint32_t supported = board_->Profile().SupportedTypes;
    for (const Word& w : kWords) {
        if (!board_->Accepts(w.Bit) || (w.Slot != SLOT_CONFIG && !board_->Placeable(w.Slot))) {
            continue;  // below, and in ImagesTheBoardCannotTakeAreRefused
        }
        SCOPED_TRACE(w.Text);
        Fresh();
        Package(slots, false);
        RunResult r = Run({w.Text, "-loop", "-w"}, "y\n");
        if (ConfigUnerasable(w.Bit)) {
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_TRUE(Contains(r.out, "update config failed, ulRet=-1; the job goes on"))
                << r.out;
            ExpectTargets(Written(w.Bit, slots), w.Text);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        if (w.Report != nullptr) {
            std::string line = ((supported ^ w.Bit) & kAllSet) == 0
                                   ? std::string("update all success!\n")
                                   : std::string("update ") + w.Report + " success!\n";
            EXPECT_TRUE(Contains(r.out, line)) << r.out;
        }
        ExpectTargets(Written(w.Bit, slots), w.Text);
    }
    {
        // "all": the board's all set as one job, the update record, one line.
        SCOPED_TRACE("all");
        Fresh();
        Package(slots, false);
        RunResult r = Run({"all", "-loop", "-w"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Contains(r.out, "update all success!\n")) << r.out;
        EXPECT_TRUE(sim_->Exists("/var/runtime/log/update_record.log"));
        ExpectTargets(Written(kAllSet & supported, slots), "all");
    }
    Fresh();
    Package(slots, false);
    for (const Word& w : kWords) {
        if (board_->Accepts(w.Bit)) {
            continue;
        }
        SCOPED_TRACE(w.Text);
        RunResult r = Run({w.Text, "-loop", "-w"});
        EXPECT_TRUE(Contains(r.out, "Usage: update PROTOCOL")) << r.out;
        EXPECT_FALSE(Contains(r.out, "Begin write flash")) << r.out;
    }
    ExpectTargets({}, "words the board does not accept");
}

// A member the board has no place for (no partition in its map) is refused
// before anything is erased.
TEST_P(BoardMatrix, ImagesTheBoardCannotTakeAreRefused) {
    int cases = 0;
    for (const Word& w : kWords) {
        if (!board_->Accepts(w.Bit) || w.Slot == SLOT_CONFIG || board_->Placeable(w.Slot) ||
            board_->Device(w.Slot) == nullptr) {
            continue;
        }
        SCOPED_TRACE(w.Text);
        ++cases;
        Fresh();
        std::set<int> slots = PlaceableSlots();
        slots.insert(w.Slot);
        Package(slots, false);
        RunResult r = Run({w.Text, "-loop", "-w"}, "y\n");
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "refused")) << r.out;
        EXPECT_TRUE(Contains(r.out, "Update failed. System reboot soon...")) << r.out;
        EXPECT_FALSE(ReportsSuccess(r.out)) << r.out;
        ExpectTargets({}, w.Text);
    }
    if (cases == 0) {
        GTEST_SKIP() << "board " << board_->Key() << " takes every image it accepts";
    }
}

// The customization archive, the member 5 entries after the web content
// slot's, is stored on every board: board 1's too, whose web content slot
// has no device.
TEST_P(BoardMatrix, CustomizationArchiveIsStored) {
    Fresh();
    std::uint32_t at = 0;
    ASSERT_EQ(UPDATE_WebRelativeMember(&board_->Profile(), kCustomMemberDelta, &at), 0);
    const std::string zip = pkgDir_ + "/custom.zip";
    RunResult made = RunHost({"/usr/bin/python3", "-c",
                              "import sys, zipfile\n"
                              "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                              "    z.writestr('oem/bootlogo_non.gz', 'LOGO')\n",
                              zip});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::set<int> slots = {SLOT_KERNEL};
    Package(slots, false, {std::to_string(at) + "=" + zip});
    RunResult r = Run({"uImage", "-loop", "-w"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(sim_->Read("/var/sim/flash_tool/bootlogo_non.gz"), "LOGO") << sim_->Log();
    ExpectTargets(Written(IMAGE_UIMAGE, slots), "customization");
}

// A board without a web content slot has no updater member: words this
// updater does not know cannot be handed to one, whatever sits at the
// index where other boards keep it (board 1: its kernel).
TEST_P(BoardMatrix, WithoutWebContentNothingIsDelegated) {
    std::uint32_t at = 0;
    if (UPDATE_WebRelativeMember(&board_->Profile(), kUpdateMemberDelta, &at) == 0) {
        GTEST_SKIP() << "board " << board_->Key() << " has its updater at member " << at;
    }
    Fresh();
    Package(PlaceableSlots(), false);
    RunResult r = Run({"program", "-web"});
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(Contains(r.out, "RelocateUpdate failed.\n")) << r.out;
    EXPECT_FALSE(sim_->Exists("/tmp/busybox"));
    EXPECT_EQ(sim_->Read("/tmp/update_rate.log"), "101");
    ExpectTargets({}, "delegation");
}

// Single-image mode writes a bare kernel image onto the kernel slot's device
// with the system's flash applets; a target that is no MTD device (a disk
// partition) is refused with the partition untouched.
TEST_P(BoardMatrix, SingleImageModeWritesTheKernelDevice) {
    Fresh();
    WriteFile(pkgDir_ + "/uImage", Image(SLOT_KERNEL));
    SignImageLikeTheBuild(pkgDir_ + "/uImage");
    RunResult r = sim_->Run({"-d", "-local", pkgDir_, "uImage", "-w"}, {.timeScale = 20});
    std::string dev = board_->Device(SLOT_KERNEL);
    if (dev.rfind("/dev/mtd", 0) == 0) {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        ExpectTargets({{dev, {Expect::kImage, Image(SLOT_KERNEL)}}}, "single image");
    } else {
        EXPECT_NE(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "update uImage failed.")) << r.out;
        ExpectTargets({}, "single image");
    }
}

// A check-only run reads and checks the package and writes nothing.
TEST_P(BoardMatrix, CheckOnlyWritesNothing) {
    Fresh();
    Package(PlaceableSlots(), false);
    RunResult r = Run({"-c", "all"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out, "Begin write flash")) << r.out;
    ExpectTargets({}, "check only");
}

INSTANTIATE_TEST_SUITE_P(AllBoards, BoardMatrix, testing::Range<std::uint32_t>(0, 9),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             return "Board" + std::to_string(info.param);
                         });

}  // namespace
