// Hostile member tables and package paths on a NAND and a NOR recorder whose
// partitions hold an old firmware: a run either puts every new image in place
// or leaves the old bytes untouched, and never exits 0 with anything else on
// flash.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "flash/board_profile.h"
#include "package/package.h"
#include "system/flash_fixture.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;
using flashtest::Dump;
using flashtest::RandomBytes;

// The new images in cases that expect a write stay below this size (262144 bytes), because
// Classify dumps only this much of a partition and can't confirm an image that goes further.
constexpr std::size_t kOldBytes = 0x40000;  // old firmware at each partition's start

// Facts about one partition, taken from the compiled board profile, so that the hostile values
// below can be computed relative to real limits instead of being fixed per board.
struct Target {
    int slot;
    std::string device;
    std::uint32_t member;
    std::uint32_t chipOffset;  // the partition in the chip (NOR flash offsets)
    std::uint32_t size;
    std::uint32_t eraseSize;
};

// The boot loader and the images of an "all" job on the compiled board.
std::vector<Target> Targets(std::uint32_t key) {
    const BoardProfile* board = nullptr;
    EXPECT_EQ(UPDATE_SelectBoardKey(key, &board), 0);
    // FlashLayout is indexed by slot and the partition table by part, so each role carries both
    // indexes. The boot loader is listed although no scenario supplies an image for it: its
    // partition must therefore hold the old bytes after each run.
    const struct {
        int slot, part;
    } roles[] = {{SLOT_UBOOT, PART_UBOOT},
                 {SLOT_KERNEL, PART_KERNEL},
                 {SLOT_PROGRAM, PART_PROGRAM},
                 {SLOT_ACTIVEX, PART_ACTIVEX}};
    std::vector<Target> out;
    for (const auto& r : roles) {
        const PartitionEntry& e = board->Partitions->Entries[r.part];
        out.push_back({r.slot, board->FlashLayout[r.slot].Device,
                       board->FlashLayout[r.slot].MemberIndex, e.Offset, e.Size, e.EraseSize});
    }
    return out;
}

// Returns a reference into the caller's vector, which must outlive it. An absent slot throws,
// since a default target would let a case test the wrong partition.
const Target& Of(const std::vector<Target>& targets, int slot) {
    for (const Target& t : targets) {
        if (t.slot == slot) {
            return t;
        }
    }
    throw std::runtime_error("no slot");
}

// A package directory on the recorder and what goes into the package.
struct Scenario {
    // A path on the recorder. The test body maps it into the simulated root with sim.Path before
    // the host creates or writes it.
    std::string dir = "/mnt/usb";
    std::map<int, std::string> images;  // slot -> the new image
    std::vector<std::string> extra;     // more mkpkg options (--entry, --count)
    std::vector<std::string> words = {"all"};
    bool single = false;  // single-image mode: the kernel image as DIR/uImage
    // Runs after the package or image file has been written and before the updater starts, so it
    // can damage the finished file or change the simulated recorder.
    std::function<void(const Sim&)> arrange;
};

// One row of the table. The builder is called only when the row's turn comes in its shard, so the
// random images of rows in other shards are not generated.
struct Case {
    std::string what;
    std::function<Scenario(const std::vector<Target>&)> make;
    int status;
    std::string message;  // on the console; empty: none checked
    bool written;         // true: the images are in place; false: old bytes everywhere
};

// An empty string counts as erased, which lets an image that ends exactly on an erase block
// boundary pass.
bool IsErased(const std::string& s) {
    return s.find_first_not_of('\xff') == std::string::npos;
}

enum class State { kOld, kNew, kWrong };

// What a partition holds: the old firmware, the new image followed by erased
// bytes (NOR: up to its last erase block, the old bytes beyond), or neither.
State Classify(const Sim& sim, const Target& t, bool nor, const std::string& image) {
    // The seed is the slot number, the same one the test body uses to program the partition, so
    // the old firmware can be recomputed here instead of being kept. The two calls must keep the
    // same size and seed.
    const std::string old = RandomBytes(kOldBytes, static_cast<unsigned>(t.slot));
    std::string flash = Dump(sim, t.device, 0, kOldBytes);
    if (flash == old) {
        return State::kOld;
    }
    // A partition that is no longer old and has no image to hold is wrong at once. The size check
    // also keeps the subtraction below from wrapping; an image above kOldBytes can only be classed
    // as old or wrong, so such cases must expect a refusal.
    if (image.empty() || image.size() > kOldBytes || flash.compare(0, image.size(), image) != 0) {
        return State::kWrong;
    }
    std::size_t erasedEnd = kOldBytes;
    if (nor) {
        // Rounds the image size up to whole erase blocks. With 64 KiB blocks an image of 100001
        // bytes gives 131072: bytes 100001 to 131071 must be erased, and from 131072 on the old
        // firmware must remain.
        erasedEnd = (image.size() + t.eraseSize - 1) / t.eraseSize * t.eraseSize;
        erasedEnd = erasedEnd < kOldBytes ? erasedEnd : kOldBytes;
    }
    // On NAND erasedEnd is the full dump length, so the second comparison is between two empty
    // tails and holds; the first then requires erased bytes all the way from the image to the end
    // of the dump.
    bool ok = IsErased(flash.substr(image.size(), erasedEnd - image.size())) &&
              flash.compare(erasedEnd, std::string::npos, old, erasedEnd) == 0;
    return ok ? State::kNew : State::kWrong;
}

// Builds the value of an --entry option as member, length, data offset and flash offset. Member 3
// with -1, 4096 and 0 gives "3=hostile.img,-1,4096,0". The parameters are long long so that
// negative values and values at the 32-bit limits are written out unchanged.
std::string Entry(const Target& t, long long length, long long offset, long long flash) {
    return std::to_string(t.member) + "=hostile.img," + std::to_string(length) + "," +
           std::to_string(offset) + "," + std::to_string(flash);
}

// Cuts `bytes` off the end of the package in `dir`.
std::function<void(const Sim&)> Truncate(const std::string& dir, off_t bytes) {
    // The directory is captured by value because the closure is stored in the Scenario and runs
    // after the builder that made it has returned. A failed ASSERT leaves only this lambda, not
    // the test.
    return [dir, bytes](const Sim& sim) {
        const std::string pkg = sim.Path(dir) + "/Program.bin";
        struct stat st {};
        ASSERT_EQ(stat(pkg.c_str(), &st), 0);
        ASSERT_EQ(truncate(pkg.c_str(), st.st_size - bytes), 0);
    };
}

// What a corrupt package is refused with: its CRC, or its signature where the
// updater is built with signing keys.
constexpr const char* kCorruptMessage = sizeof TEST_DEFAULT_SIGN_KEY == 1
                                            ? "update check crc failed."
                                            : "update check signature failed.";

// The images of an "all" job; on NOR each at its partition's chip offset.
Scenario Good(const std::vector<Target>& t) {
    // The exact sizes matter to other rows: 100001 and 70000 are repeated in hostile entries, and
    // 100001 plus 150000 locates the web content's data in a NOR case. Change them together.
    Scenario s;
    s.images = {{SLOT_KERNEL, RandomBytes(100001, 21)},
                {SLOT_PROGRAM, RandomBytes(150000, 22)},
                {SLOT_ACTIVEX, RandomBytes(70000, 23)}};
    (void)t;
    // The flash offsets are not set here; the test body adds them when it builds the recipe, as it
    // knows whether the board is NOR.
    return s;
}

// The table runs in a few shards per board, so that the runs (each a few
// seconds, mostly spent waiting) overlap.
constexpr int kShards = 3;

// The parameters are the board key and the shard number.
class HostilePackage : public testing::TestWithParam<std::tuple<std::uint32_t, int>> {};

TEST_P(HostilePackage, RefusedWholeOrWrittenWhole) {
    const auto [key, shard] = GetParam();
    const std::vector<Target> targets = Targets(key);
    const bool nor = key == 3;
    // The case builders capture these references and `nor` by reference. That works because they
    // are called within this same test body, while the targets vector is alive and unchanged.
    const Target& kernel = Of(targets, SLOT_KERNEL);
    const Target& program = Of(targets, SLOT_PROGRAM);
    const Target& web = Of(targets, SLOT_ACTIVEX);
    // The largest signed 32-bit value, 2147483647, held in a wider type.
    const long long huge = 0x7fffffff;

    std::vector<Case> cases = {
        {"good package", Good, 0, "", true},
        {"negative length",
         [&](auto& t) {
             Scenario s = Good(t);
             s.extra = {"--entry", Entry(program, -4096, 4096, program.chipOffset)};
             return s;
         },
         255, "negative FileLength -4096", false},
        {"data in the head and table",
         [&](auto& t) {
             Scenario s = Good(t);
             s.extra = {"--entry", Entry(kernel, 100001, 2052, kernel.chipOffset)};
             return s;
         },
         255, "FileOffset 2052 is before the member data", false},
        {"data past the package end",
         [&](auto& t) {
             Scenario s = Good(t);
             // Claims 1048576 bytes, while the three images of Good together have only 320001.
             s.extra = {"--entry", Entry(web, 1 << 20, 4096, web.chipOffset)};
             return s;
         },
         255, "past the package end", false},
        {"offset plus length past 32 bits",
         [&](auto& t) {
             Scenario s = Good(t);
             // Each field alone fits a signed 32-bit integer, but the end is 2147483647 +
             // 2147483647 = 4294967294, which a signed 32-bit sum can't hold. The expected message
             // shows the full value.
             s.extra = {"--entry", Entry(kernel, huge, huge, kernel.chipOffset)};
             return s;
         },
         255, "data ends at 4294967294", false},
        {"table reaching into the data",
         [&](auto& t) {
             Scenario s = Good(t);
             // Three members are packed but the count says 20. The claimed table then ends at
             // 4932, beyond the offset 4096 that other rows use for valid member data.
             s.extra = {"--count", "20"};
             return s;
         },
         255, "before the member data at 4932", false},
        {"count past the file",
         [&](auto& t) {
             Scenario s = Good(t);
             s.extra = {"--count", "100000"};
             return s;
         },
         255, "does not fit the package", false},
        {"image larger than its partition",
         [&](auto& t) {
             Scenario s = Good(t);
             // Here the image itself is oversized and the entry is not overridden, so the refusal
             // must come from comparing a truthful length with the partition.
             s.images[SLOT_KERNEL] = RandomBytes(kernel.size + 0x10000, 24);
             return s;
         },
         255, nor ? "outside partition kernel" : "does not fit partition kernel", false},
        {"second job's member bad",
         [&](auto& t) {
             Scenario s = Good(t);
             // The first job is sound and only the second is bad. As old bytes are expected
             // everywhere, all jobs must be checked before the first one writes.
             s.words = {"uImage", "program"};
             s.extra = {"--entry", Entry(program, -1, 4096, program.chipOffset)};
             return s;
         },
         255, "negative FileLength -1", false},
        {"package updater in the head",
         [&](auto& t) {
             Scenario s = Good(t);
             // The updater's member is three past the web content's, as 8 is to 5 in the full
             // update tests. The run asks only for "all", yet a bad updater entry must stop it.
             s.extra = {"--entry", std::to_string(web.member + 3) + "=Update.bin,1000,0,0"};
             return s;
         },
         255, "FileOffset 0 is before the member data", false},
        {"long package directory with blanks",
         [&](auto& t) {
             Scenario s = Good(t);
             s.dir = "/mnt/usb/an update directory whose name is longer than sixty-three chars";
             return s;
         },
         0, "", true},
        {"single image from a long directory with blanks",
         [&](auto&) {
             Scenario s;
             s.dir = "/mnt/usb/an image directory whose name is longer than sixty-three chars";
             // Only the kernel has an image, so the program and web partitions are expected to
             // keep their old bytes although the run succeeds.
             s.images = {{SLOT_KERNEL, RandomBytes(100001, 25)}};
             s.words = {"-d", "uImage"};
             s.single = true;
             return s;
         },
         0, "", true},
        // A package cut short in transfer: refused by its CRC, in a normal
        // run as in a check-only one, before its member table is judged (the
        // last member's data now ends past the file).
        {"truncated package",
         [&](auto& t) {
             Scenario s = Good(t);
             // Truncate copies the directory at this point, so a case that changes s.dir has to do
             // so first.
             s.arrange = Truncate(s.dir, 1000);
             return s;
         },
         252, kCorruptMessage, false},
        {"truncated package, check only",
         [&](auto& t) {
             Scenario s = Good(t);
             s.words = {"-c", "all"};
             s.arrange = Truncate(s.dir, 1000);
             return s;
         },
         252, kCorruptMessage, false},
        {"single image larger than its partition",
         [&](auto&) {
             Scenario s;
             // One byte over, the smallest excess, pins the limit exactly. There is no member
             // table in this mode, so the size comes from the file alone.
             s.images = {{SLOT_KERNEL, RandomBytes(kernel.size + 1, 26)}};
             s.words = {"-d", "uImage"};
             s.single = true;
             return s;
         },
         255, "does not fit partition kernel", false},
    };
    // These rows depend on flash offsets in the entries, which the test body fills in only for
    // NOR; NAND members get 0.
    if (nor) {
        std::vector<Case> more = {
            {"kernel at flash offset 0: the boot loader",
             [&](auto& t) {
                 Scenario s = Good(t);
                 s.extra = {"--entry", Entry(kernel, 100001, 4096, 0)};
                 return s;
             },
             255, "outside partition kernel", false},
            {"kernel inside the program partition",
             [&](auto& t) {
                 Scenario s = Good(t);
                 s.extra = {"--entry", Entry(kernel, 100001, 4096, program.chipOffset)};
                 return s;
             },
             255, "outside partition kernel", false},
            {"kernel 64 KiB before its partition's end",
             [&](auto& t) {
                 Scenario s = Good(t);
                 // The start lies inside the partition but leaves only 65536 bytes for an image of
                 // 100001, so checking the start alone would let 34465 bytes run over the end.
                 s.extra = {"--entry",
                            Entry(kernel, 100001, 4096, kernel.chipOffset + kernel.size - 0x10000)};
                 return s;
             },
             255, "outside partition kernel", false},
            {"length 0x7fffffff",
             [&](auto& t) {
                 Scenario s = Good(t);
                 s.extra = {"--entry", Entry(kernel, huge, 4096, kernel.chipOffset)};
                 return s;
             },
             255, "past the package end", false},
            {"web content over the program image",
             [&](auto& t) {
                 Scenario s = Good(t);
                 // The data offset, 4096 + 100001 + 150000 = 254097, skips the kernel and program
                 // data, so the only thing wrong with this entry is its flash offset.
                 s.extra = {"--entry", Entry(web, 70000, 4096 + 100001 + 150000,
                                             program.chipOffset + 0x10000)};
                 return s;
             },
             255, "outside partition ActiveX", false},
            {"unaligned flash offset",
             [&](auto& t) {
                 Scenario s = Good(t);
                 // The image would still fit at this offset; only the alignment is bad.
                 s.extra = {"--entry", Entry(kernel, 100001, 4096, kernel.chipOffset + 512)};
                 return s;
             },
             255, "not aligned to the erase size", false},
        };
        cases.insert(cases.end(), more.begin(), more.end());
    } else {
        cases.push_back({"NAND writer missing",
                         [&](auto& t) {
                             Scenario s = Good(t);
                             // Without the writer the run could erase but not write, so it must
                             // find this out before it touches flash.
                             s.arrange = [](const Sim& sim) {
                                 std::remove(sim.Path("/usr/sbin/nandwrite").c_str());
                             };
                             return s;
                         },
                         255, "can not run: no partition touched.", false});
        // The writer skips bad blocks: a kernel that fits the partition but
        // not its good blocks is refused before the erase.
        cases.push_back(
            {"kernel larger than the good blocks",
             [&](auto& t) {
                 Scenario s = Good(t);
                 // The image is one erase block smaller than the partition, while two blocks are
                 // marked bad below. In a partition of 32 blocks it needs 31 and finds 30, so a
                 // check against the raw size would pass it.
                 s.images[SLOT_KERNEL] = RandomBytes(kernel.size - kernel.eraseSize, 27);
                 s.arrange = [&](const Sim& sim) {
                     const std::uint32_t last = kernel.size / kernel.eraseSize - 1;
                     // substr(5) drops "/dev/", so "/dev/mtd4" leads to "/dev/.mtd4.simflash".
                     std::string sidecar =
                         sim.Path("/dev/." + kernel.device.substr(5) + ".simflash");
                     // The line is appended to the existing text so that the simulated chip keeps
                     // its other settings.
                     WriteFile(sidecar, ReadFile(sidecar) + "bad " + std::to_string(last - 1) +
                                            "," + std::to_string(last) + "\n");
                 };
                 return s;
             },
             255, "does not fit the", false});
    }

    int ran = 0, wrongAfterSuccess = 0;
    // Shard 1 runs rows 1, 4, 7 and so on. The three shards together cover each row once: 21 rows
    // on NOR make 7 per shard, 17 on NAND make 6, 6 and 5.
    for (std::size_t i = static_cast<std::size_t>(shard); i < cases.size(); i += kShards) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        // A new recorder for each case, so flash contents, bad blocks and a removed writer don't
        // carry over to the next one.
        Sim sim({"--board", std::to_string(key), "--pub", "B1216P04", "--board-type",
                 "HDX-N900-16:A1-Q"});
        for (const Target& t : targets) {
            flashtest::Program(sim, t.device,
                               RandomBytes(kOldBytes, static_cast<unsigned>(t.slot)));
        }
        Scenario s = c.make(targets);
        RunHost({"/bin/mkdir", "-p", sim.Path(s.dir)});
        if (s.single) {
            WriteFile(sim.Path(s.dir) + "/uImage", s.images.at(SLOT_KERNEL));
            // Signing comes after the image is written, as it works on the finished file.
            SignImageLikeTheBuild(sim.Path(s.dir) + "/uImage");
        } else {
            PackageRecipe recipe;
            recipe.inner = "NEW";
            for (const auto& [slot, data] : s.images) {
                const Target& t = Of(targets, slot);
                // The member files stay outside the package's directory.
                std::string file = sim.Path("/var/sim/member" + std::to_string(slot));
                WriteFile(file, data);
                // The data field stays empty because the member is passed as a file path.
                recipe.members.push_back(
                    {static_cast<int>(t.member), "", nor ? t.chipOffset : 0, file});
            }
            recipe.extra = s.extra;
            MakePackage(sim.Path(s.dir), recipe);
        }
        // Must follow MakePackage: cutting the package needs the file in place.
        if (s.arrange) {
            s.arrange(sim);
        }
        std::vector<std::string> args = {"-local", sim.Path(s.dir)};
        args.insert(args.end(), s.words.begin(), s.words.end());
        RunResult r = sim.Run(args, {.timeScale = 20});
        ++ran;

        // EXPECT rather than ASSERT, so that the partitions are still examined when the exit
        // status is not the expected one.
        EXPECT_EQ(r.status, c.status) << r.out;
        if (!c.message.empty()) {
            EXPECT_TRUE(Contains(r.out, c.message)) << r.out;
        }
        bool wrong = false;
        for (const Target& t : targets) {
            // A slot without an image yields an empty string, which makes the old bytes the only
            // accepted state.
            auto it = s.images.find(t.slot);
            const std::string image = it != s.images.end() ? it->second : "";
            State state = Classify(sim, t, nor, image);
            EXPECT_NE(state, State::kWrong) << t.device;
            EXPECT_EQ(state, c.written && !image.empty() ? State::kNew : State::kOld) << t.device;
            // Wrong content counts in itself; old content counts only where the run reported
            // success for a slot that had an image.
            wrong = wrong || state == State::kWrong ||
                    (r.status == 0 && !image.empty() && state != State::kNew);
        }
        // Counts a run once, however many partitions are wrong. A failed run is left out here, but
        // the expectations above still report it.
        if (r.status == 0 && wrong) {
            ++wrongAfterSuccess;
        }
    }
    std::printf("board %u shard %d: %d hostile cases ran, %d ended with exit 0 and wrong content\n",
                key, shard, ran, wrongAfterSuccess);
    EXPECT_EQ(wrongAfterSuccess, 0);
}

// Two boards, NAND key 0 and NOR key 3, times three shards make six tests. The range must follow
// kShards, or some rows would never run.
INSTANTIATE_TEST_SUITE_P(Boards, HostilePackage,
                         testing::Combine(testing::Values(0u, 3u), testing::Range(0, kShards)),
                         [](const auto& info) {
                             // Gives names such as Board3Part1. They must be unique and, for
                             // GoogleTest, built from letters and digits.
                             return "Board" + std::to_string(std::get<0>(info.param)) + "Part" +
                                    std::to_string(std::get<1>(info.param));
                         });

}  // namespace
