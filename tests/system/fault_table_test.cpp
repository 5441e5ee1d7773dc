// What a failing flash leaves behind: package updates of a kernel and an
// application on a NAND board and a NOR board whose partitions hold old
// content, with one fault each (from the simulated flash, or from a writer's
// exit status), then the exit status and the state of every partition: the
// new image complete, the old bytes, or neither (erased or partly written:
// the cases docs/failure-model.md lists as the window in which a power cut
// bricks).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "flash/board_profile.h"
#include "system/flash_fixture.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using flashtest::Dump;
using flashtest::Erased;
using flashtest::RandomBytes;
using simtest::Contains;
using simtest::RunResult;
using simtest::Sim;

constexpr std::uint32_t kOldBytes = 512 * 1024;  // old content at each partition's start
constexpr std::uint32_t kNorChunk = 8192;        // flashcp's copy chunk

enum class Left { kNew, kOld, kBroken };

const char* Name(Left l) {
    return l == Left::kNew ? "new image" : l == Left::kOld ? "old bytes" : "erased/partly written";
}

// One partition of the simulated recorder, from its /proc/mtd.
struct Partition {
    std::string dev;
    std::uint32_t size;
};

std::vector<Partition> Partitions(const Sim& sim) {
    std::vector<Partition> out;
    for (const std::string& line : simtest::Lines(sim.Read("/proc/mtd"))) {
        unsigned n = 0, size = 0, erase = 0;
        if (std::sscanf(line.c_str(), "mtd%u: %x %x", &n, &size, &erase) == 3) {
            out.push_back({"/dev/mtd" + std::to_string(n), size});
        }
    }
    return out;
}

// An image the job writes: its slot on the board and its partition.
struct Image {
    int slot;
    std::string data;
    std::uint32_t member = 0;      // member-table index (the board's slot)
    std::string dev;               // the slot's device
    std::uint32_t chipOffset = 0;  // NOR: where its partition starts in the chip
    std::uint32_t eraseSize = 0;
};

struct Board {
    std::uint32_t key;
    const BoardProfile* profile = nullptr;
    bool nor() const { return profile->FlashKind == FLASH_KIND_NOR; }
};

// What a case expects on one board.
struct Outcome {
    int status;
    Left kernel;
    Left web;
    std::vector<std::string> messages;  // on the console
};

// The fault of a case on one board; kernel and web are the job's images.
using Arrange =
    std::function<void(const Sim&, const Board&, const Image& kernel, const Image& web)>;

struct Case {
    const char* name;
    Arrange arrange;
    Outcome nand;
    Outcome nor;
    bool runAgain = false;                // a second run without the fault must finish the job
    std::vector<std::string> words = {};  // image words beside uImage and activex
};

// The configuration partition's device on the board.
std::string ConfigDev(const Board& b) {
    return b.profile->FlashLayout[SLOT_CONFIG].Device;
}

void Fault(const Sim& sim, const std::string& rules) {
    flashtest::Fault(sim, rules);
}

// Where the web content image's Nth flash operation is counted: on NAND its
// own partition; on NOR the whole chip, where the kernel's operations come
// first.
std::string WebOp(const Board& b, const Image& kernel, const Image& web, const char* op,
                  unsigned nth) {
    if (!b.nor()) {
        return std::string(op) + " " + web.dev + " " + std::to_string(nth) + "\n";
    }
    std::uint32_t before = 0;
    if (std::string(op).rfind("erase", 0) == 0) {
        before = (kernel.data.size() + kernel.eraseSize - 1) / kernel.eraseSize;
    } else {
        before = (kernel.data.size() + kNorChunk - 1) / kNorChunk;
    }
    return std::string(op) + " /dev/mtd0 " + std::to_string(before + nth) + "\n";
}

// The tool that writes an image, by the name of its status queue. On NAND
// the board's writer; on NOR the flash applets at /tmp/busybox, put there
// before the run as a stand-in that answers from the queue and, on 0, runs
// the real applet of the recorder's updater copy.
std::string Writer(const Sim& sim, const Board& b) {
    if (!b.nor()) {
        return "nandwrite";
    }
    sim.Write("/tmp/busybox",
              "#!/bin/sh\n"
              ". \"$UPDATE_DEVICE_ROOT/var/sim/standin.sh\"\n"
              "standin_call \"$0\" \"$@\"\n"
              "[ \"$STANDIN_STATUS\" = 0 ] || exit \"$STANDIN_STATUS\"\n"
              "exec \"$UPDATE_DEVICE_ROOT/tmp/memupdate\" \"$@\"\n");
    chmod(sim.Path("/tmp/busybox").c_str(), 0755);
    return "busybox";
}

std::string Hex(std::uint64_t v) {
    std::ostringstream s;
    s << "0x" << std::hex << v;
    return s.str();
}

// The image of `slot` on the board, from the updater's own tables.
Image Place(const Board& b, int slot, int role, std::string data) {
    Image i{slot, std::move(data)};
    i.member = b.profile->FlashLayout[slot].MemberIndex;
    i.dev = b.profile->FlashLayout[slot].Device;
    const PartitionEntry& e = b.profile->Partitions->Entries[role];
    i.chipOffset = e.Offset;
    i.eraseSize = e.EraseSize;
    return i;
}

std::string MakePackage(const std::string& dir, const Board& b, const std::vector<Image>& images) {
    simtest::PackageRecipe recipe;
    for (const Image& i : images) {
        recipe.members.push_back({static_cast<int>(i.member), i.data});
        if (b.nor()) {
            recipe.members.back().at = i.chipOffset;
        }
    }
    return simtest::MakePackage(dir, recipe);
}

// What a partition reads at its start when it holds the new image: the
// image, erased bytes to the end of what the writer erased (NAND: the whole
// partition; NOR: the erase blocks under the image), then old bytes.
std::string NewContent(const Board& b, const Image& i, const std::string& old) {
    std::string want = i.data;
    std::size_t erasedTo = old.size();
    if (b.nor()) {
        erasedTo = (i.data.size() + i.eraseSize - 1) / i.eraseSize * i.eraseSize;
    }
    want += Erased(std::min(erasedTo, old.size()) - i.data.size());
    return want + old.substr(want.size());
}

const std::vector<Case>& Cases() {
    // The web content is written after the kernel: a fault there shows the
    // kernel written completely beside it.
    static const std::vector<Case> cases = {
        {"erase fails once in mid-image",
         [](const Sim& sim, const Board& b, const Image& k, const Image& w) {
             Fault(sim, WebOp(b, k, w, "erase", 3));
         },
         // A failed erase is a failed attempt: the next one erases again.
         {0, Left::kNew, Left::kNew, {"Erase flash failed.\n", "NAND flash write failed[0].\n"}},
         {0, Left::kNew, Left::kNew, {"NOR flash write failed[0] error [1]\n"}}},
        {"erase tool killed once (kill -9)",
         [](const Sim& sim, const Board& b, const Image& k, const Image& w) {
             Fault(sim, WebOp(b, k, w, "erase-die", 1));
         },
         {0, Left::kNew, Left::kNew, {"Erase flash failed.\n", "NAND flash write failed[0].\n"}},
         {0, Left::kNew, Left::kNew, {"NOR flash write failed[0] error [-1]\n"}}},
        {"erase always fails",
         [](const Sim& sim, const Board& b, const Image&, const Image& w) {
             Fault(sim, "erase " + (b.nor() ? std::string("/dev/mtd0") : w.dev) + " *\n");
         },
         {1, Left::kNew, Left::kOld, {"Erase flash failed.\n"}},
         {255, Left::kOld, Left::kOld, {"NOR flash write final failed.\n"}}},
        {"write fails once",
         [](const Sim& sim, const Board& b, const Image& k, const Image& w) {
             Fault(sim, WebOp(b, k, w, "write", 2));
         },
         {0, Left::kNew, Left::kNew, {"NAND flash write failed[0].\n"}},
         {0, Left::kNew, Left::kNew, {"NOR flash write failed[0] error [1]\n"}}},
        {"write always fails",
         [](const Sim& sim, const Board& b, const Image&, const Image& w) {
             Fault(sim, "write " + (b.nor() ? std::string("/dev/mtd0") : w.dev) + " *\n");
         },
         {255, Left::kNew, Left::kBroken, {"NAND flash write final failed.\n"}},
         {255, Left::kBroken, Left::kOld, {"NOR flash write final failed.\n"}}},
        {"short write",
         [](const Sim& sim, const Board& b, const Image& k, const Image& w) {
             Fault(sim, WebOp(b, k, w, "write-short", 2));
         },
         {0, Left::kNew, Left::kNew, {"NAND flash write failed[0].\n"}},
         {0, Left::kNew, Left::kNew, {}}},
        {"read-back mismatch",
         [](const Sim& sim, const Board& b, const Image&, const Image& w) {
             const std::uint64_t at = (b.nor() ? w.chipOffset : 0) + 70000;
             Fault(sim,
                   "flip " + (b.nor() ? std::string("/dev/mtd0") : w.dev) + " " + Hex(at) + "\n");
         },
         {255, Left::kNew, Left::kBroken, {"NAND flash write final failed.\n"}},
         // The flash holds the right bytes; reading them back never agrees.
         {255, Left::kNew, Left::kNew, {"NOR flash write final failed.\n"}}},
        {"read fails once",
         [](const Sim& sim, const Board& b, const Image& k, const Image& w) {
             Fault(sim, WebOp(b, k, w, "read", 2));
         },
         {0, Left::kNew, Left::kNew, {"NAND flash write failed[0].\n"}},
         {0, Left::kNew, Left::kNew, {"NOR flash write failed[0] error [1]\n"}}},
        {"writer exits non-zero once",
         [](const Sim& sim, const Board& b, const Image&, const Image&) {
             sim.Write("/var/sim/status/" + Writer(sim, b), "0\n1\n");
         },
         {0, Left::kNew, Left::kNew, {"NAND flash write failed[0].\n"}},
         {0, Left::kNew, Left::kNew, {"NOR flash write failed[0] error [1]\n"}}},
        {"writer always exits non-zero",
         [](const Sim& sim, const Board& b, const Image&, const Image&) {
             sim.Write("/var/sim/status/" + Writer(sim, b), "0\n*1\n");
         },
         {255, Left::kNew, Left::kBroken, {"NAND flash write final failed.\n"}},
         {255, Left::kNew, Left::kOld, {"NOR flash write final failed.\n"}}},
        // The job goes on past a failed configuration erase, and fails.
        {"configuration erase always fails",
         [](const Sim& sim, const Board& b, const Image&, const Image&) {
             Fault(sim, "erase " + ConfigDev(b) + " *\n");
         },
         // The configuration job comes before the web content's, which the
         // failure leaves old.
         {1, Left::kNew, Left::kOld, {"update config failed, ulRet=1; the job goes on\n"}},
         {255, Left::kNew, Left::kOld, {"update config failed, ulRet=-1; the job goes on\n"}},
         false,
         {"config"}},
        {"updater killed in mid-write, then run again",
         [](const Sim& sim, const Board& b, const Image& k, const Image& w) {
             Fault(sim, WebOp(b, k, w, "write-kill", 3));
         },
         {137, Left::kNew, Left::kBroken, {}},
         {137, Left::kNew, Left::kBroken, {}},
         true},
    };
    return cases;
}

// Runs every case on the board of `key`, each on a fresh recorder.
void RunTable(std::uint32_t key) {
    int runs = 0, exitZeroWrong = 0;
    {
        Board b{key};
        ASSERT_EQ(UPDATE_SelectBoardKey(key, &b.profile), 0);
        for (const Case& c : Cases()) {
            SCOPED_TRACE(std::string(c.name) + " on board " + std::to_string(key));
            const Outcome& want = b.nor() ? c.nor : c.nand;
            Sim sim({"--board", std::to_string(key), "--pub", "B1216P04", "--inner", "NVR-OLD",
                     "--board-type", "HDX-N900-16:A1-Q"});
            const Image kernel =
                Place(b, SLOT_KERNEL, PART_KERNEL, RandomBytes(200 * 1024 + 1234, 31));
            const Image web =
                Place(b, SLOT_ACTIVEX, PART_ACTIVEX, RandomBytes(300 * 1024 + 77, 32));
            const std::string dir = sim.Path("/mnt/usb");
            simtest::RunHost({"/bin/mkdir", "-p", dir});
            MakePackage(dir, b, {kernel, web});

            // Old content at the start of every partition (on NOR the
            // partitions are windows into the chip, mtd0, which they cover).
            std::vector<std::pair<Partition, std::string>> before;
            for (const Partition& part : Partitions(sim)) {
                if (b.nor() && part.dev == "/dev/mtd0") {
                    continue;
                }
                std::string old = RandomBytes(std::min(part.size, kOldBytes), 100 + before.size());
                flashtest::Program(sim, part.dev, old);
                before.push_back({part, old});
            }
            c.arrange(sim, b, kernel, web);

            std::vector<std::string> args = {"-local", dir, "uImage", "activex", "-wait"};
            args.insert(args.end(), c.words.begin(), c.words.end());
            RunResult r = sim.Run(args, {.timeScale = 20});
            ++runs;
            EXPECT_EQ(r.status, want.status) << r.out << r.err;
            for (const std::string& m : want.messages) {
                EXPECT_TRUE(Contains(r.out, m)) << m << "\n" << r.out;
            }

            auto check = [&](int status, Left wantKernel, Left wantWeb) {
                bool wrong = false;
                for (const auto& [part, old] : before) {
                    const std::string now = Dump(sim, part.dev, 0, old.size());
                    const Image* image = part.dev == kernel.dev ? &kernel
                                         : part.dev == web.dev  ? &web
                                                                : nullptr;
                    Left left = now == old ? Left::kOld : Left::kBroken;
                    if (image != nullptr && now == NewContent(b, *image, old)) {
                        left = Left::kNew;
                    }
                    Left expected = image == &kernel ? wantKernel
                                    : image == &web  ? wantWeb
                                                     : Left::kOld;
                    EXPECT_EQ(std::string(Name(left)), Name(expected)) << part.dev;
                    wrong = wrong || (image != nullptr ? left != Left::kNew : left != Left::kOld);
                }
                if (status == 0 && wrong) {
                    ++exitZeroWrong;
                }
            };
            check(r.status, want.kernel, want.web);

            if (c.runAgain) {
                flashtest::Fault(sim, "");
                RunResult again = sim.Run(args, {.timeScale = 20});
                ++runs;
                EXPECT_EQ(again.status, 0) << again.out << again.err;
                check(again.status, Left::kNew, Left::kNew);
            }
        }
    }
    EXPECT_EQ(exitZeroWrong, 0);
    std::printf("fault table, board %u: %d runs, %d ended with exit 0 and wrong content\n", key,
                runs, exitZeroWrong);
}

TEST(FaultTable, NandBoard) {
    RunTable(0);
}

TEST(FaultTable, NorBoard) {
    RunTable(3);
}

}  // namespace
