// Signed packages on a simulated recorder whose updater has signing keys
// built in (update-signed: test keys a and b; key c is unknown to it).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

const std::string kKeyA = std::string(TEST_KEY_DIR) + "/a.pem";
const std::string kKeyB = std::string(TEST_KEY_DIR) + "/b.pem";
const std::string kKeyC = std::string(TEST_KEY_DIR) + "/c.pem";
constexpr const char kRefused[] = "update check signature failed.\n";

// Size and modification time of every flash partition: a write changes them.
std::map<std::string, std::string> FlashState(const Sim& sim) {
    std::map<std::string, std::string> state;
    std::string dir = sim.Path("/dev");
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) {
        return state;
    }
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        struct stat st {};
        if (name.rfind("mtd", 0) == 0 && stat((dir + "/" + name).c_str(), &st) == 0) {
            state[name] = std::to_string(st.st_size) + "@" + std::to_string(st.st_mtim.tv_sec) +
                          "." + std::to_string(st.st_mtim.tv_nsec);
        }
    }
    closedir(d);
    return state;
}

// Offset of the signature field's text (after "$") in a package, npos if none.
std::size_t FieldAt(const std::string& package) {
    std::size_t at = package.find("$ed25519:");
    return at == std::string::npos || at > 256 ? std::string::npos : at + 1;
}

class Signature : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.InstallUpdater(UPDATE_SIGNED_BINARY));
        pkgDir_ = sim_.Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", pkgDir_});
    }
    // The application, the package's own updater (by default the keyed one),
    // a custom archive.
    PackageRecipe Recipe(const std::string& key,
                         std::string updater = ReadFile(UPDATE_SIGNED_BINARY)) {
        PackageRecipe s;
        s.members = {{4, program_}, {8, updater}, {10, RandomBytes(5000, 7)}};
        s.signKey = key;
        return s;
    }
    std::string Make(const PackageRecipe& recipe) { return ReadFile(MakePackage(pkgDir_, recipe)); }
    void Put(const std::string& package) { WriteFile(pkgDir_ + "/Program.bin", package); }
    // Refused runs wait only for the reboot: they may run on a faster clock.
    RunResult Update(const std::vector<std::string>& words, int timeScale = 20) {
        std::vector<std::string> args = {"-local", pkgDir_};
        args.insert(args.end(), words.begin(), words.end());
        return sim_.Run(args, {.timeScale = timeScale});
    }
    std::string Flash(const std::string& dev, std::size_t length) {
        return FlashBytes(sim_, dev, length);
    }
    std::size_t SignatureLines() {
        std::size_t n = 0;
        for (const auto& m : LogMessages(sim_.Log()))
            n += m.rfind("signature: good, key ", 0) == 0 ? 1 : 0;
        return n;
    }

    Sim sim_{{"--pub", "B1216P04", "--board-type", "HDX-N900-16:A1-Q"}};
    std::string pkgDir_;
    std::string program_ = RandomBytes(300000, 31);
};

// A good signature: both stages check it, and the second stage writes.
TEST_F(Signature, SignedPackageIsCheckedByBothStages) {
    std::string package = Make(Recipe(kKeyB));
    ASSERT_NE(FieldAt(package), std::string::npos);
    RunResult r = Update({"program", "-w"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out, kRefused));
    EXPECT_EQ(SignatureLines(), 2u) << sim_.Log();
    std::string flash = Flash("/dev/mtd5", program_.size());
    EXPECT_TRUE(flash == program_);
}

// Every tampered, unsigned or foreign package is refused before anything is
// unpacked or written, whether the run hands over to the package's updater
// or writes itself, forced or not.
TEST_F(Signature, RefusedPackagesChangeNothing) {
    // Whatever the package's updater is, it must never be unpacked.
    const std::string updater = "#!/bin/sh\nexit 0\n";
    const std::string good = Make(Recipe(kKeyA, updater));
    const std::size_t field = FieldAt(good);
    ASSERT_NE(field, std::string::npos);
    const std::string idA = good.substr(field + 8, 8);
    const std::string byC = Make(Recipe(kKeyC, updater));
    const std::string unsignedPackage = Make(Recipe("", updater));
    ASSERT_EQ(FieldAt(unsignedPackage), std::string::npos);

    // An image signature (its own message text) made over the unsigned
    // package's bytes, put in the head as if it were the package's.
    auto imageSigned = [&] {
        const std::string file = pkgDir_ + "/as-image.bin";
        WriteFile(file, unsignedPackage);
        RunResult r =
            RunHost({MKPKG_BINARY, "sign-image", "--key", kKeyA, "--name", "uImage", file});
        EXPECT_EQ(r.status, 0) << r.err;
        std::string field = ReadFile(file + ".sig");
        field.pop_back();  // its line end
        std::string p = unsignedPackage;
        return p.replace(p.find('\0'), field.size() + 1, "$" + field);
    };
    auto flip = [](std::string p, std::size_t at) {
        p[at] = static_cast<char>(p[at] ^ 0x01);
        return p;
    };
    struct Case {
        const char* name;
        std::function<std::string()> package;
        const char* reason;  // the log's account
    };
    const Case cases[] = {
        {"head byte", [&] { return flip(good, 3); }, "signature: does not match key "},
        {"compatibility list byte", [&] { return flip(good, 256 + 900); },
         "signature: does not match key "},
        {"member table byte", [&] { return flip(good, 2052 + 4 * 144 + 20); },
         "signature: does not match key "},
        {"member data byte", [&] { return flip(good, 4096 + 1000); },
         "signature: does not match key "},
        // Another hex digit, so the field stays well-formed.
        {"signature digit",
         [&] {
             std::string p = good;
             p[field + 60] = p[field + 60] == '0' ? '1' : '0';
             return p;
         },
         "signature: does not match key "},
        {"signed with key c, claiming key a",
         [&] { return std::string(byC).replace(FieldAt(byC) + 8, 8, idA); },
         "signature: does not match key "},
        {"unknown key c", [&] { return byC; }, "signature: key "},
        {"an image signature", imageSigned, "signature: does not match key "},
        {"unsigned", [&] { return unsignedPackage; }, "is not signed"},
        {"truncated field",
         [&] { return std::string(good).replace(field + 100, 45, std::string(45, '\0')); },
         "signature: malformed field in "},
        {"non-hex digit", [&] { return std::string(good).replace(field + 30, 1, "g"); },
         "signature: malformed field in "},
        {"upper-case digits",
         [&] {
             std::string p = good;
             for (std::size_t i = field + 18; i < field + 145; ++i)
                 p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
             return p;
         },
         "signature: malformed field in "},
    };
    const std::vector<std::vector<std::string>> runs = {{"program", "-w"},
                                                        {"program", "-f", "-w", "-loop"}};
    const auto before = FlashState(sim_);
    for (const auto& c : cases) {
        for (const auto& words : runs) {
            SCOPED_TRACE(std::string(c.name) + " / " + words[1]);
            sim_.Write("/var/log/update.log", "");
            Put(c.package());
            RunResult r = Update(words, 60);
            EXPECT_EQ(r.status, 252) << r.out;
            EXPECT_TRUE(Contains(r.out, kRefused)) << r.out;
            EXPECT_FALSE(Contains(r.out, "update check crc failed.")) << r.out;
            EXPECT_TRUE(Contains(sim_.Log(), c.reason)) << sim_.Log();
            EXPECT_FALSE(sim_.Exists("/tmp/busybox"));
            EXPECT_FALSE(sim_.Exists("/tmp/custom.zip"));
            EXPECT_TRUE(sim_.JournalOf("/usr/sbin/nandwrite").empty());
            EXPECT_EQ(sim_.Read("/tmp/update_rate.log"), "101");
            EXPECT_EQ(FlashState(sim_), before);
        }
    }
}

// A package's keyed updater checks again even when the first stage has no
// keys: an unsigned package gets through the first stage only.
TEST_F(Signature, SecondStageRefusesWhatThePlainFirstStageAccepted) {
    if (UPDATE_BINARY_KEYED) {
        GTEST_SKIP() << "the build's updater has keys: no plain first stage";
    }
    ASSERT_TRUE(sim_.InstallUpdater(UPDATE_BINARY));
    Make(Recipe(""));
    const auto before = FlashState(sim_);
    RunResult r = Update({"program", "-w"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_TRUE(Contains(r.out, "Launch update cmd (")) << r.out;
    EXPECT_TRUE(Contains(r.out, kRefused)) << r.out;  // from the second stage
    EXPECT_TRUE(Contains(sim_.Log(), "is not signed")) << sim_.Log();
    EXPECT_FALSE(sim_.Exists("/tmp/custom.zip"));
    EXPECT_TRUE(sim_.JournalOf("/usr/sbin/nandwrite").empty());
    EXPECT_EQ(FlashState(sim_), before);
}

// Without libcrypto on the recorder the keyed updater cannot check, and so
// takes nothing: a well-signed package is refused like a bad one.
TEST_F(Signature, NoLibcryptoNoUpdate) {
    ASSERT_TRUE(sim_.InstallUpdater(UPDATE_SIGNED_WITHOUT_CRYPTO));
    Make(Recipe(kKeyA, "#!/bin/sh\nexit 0\n"));
    const auto before = FlashState(sim_);
    RunResult r = Update({"program", "-f", "-w", "-loop"}, 60);
    EXPECT_EQ(r.status, 252) << r.out;
    EXPECT_TRUE(Contains(r.out, kRefused)) << r.out;
    EXPECT_TRUE(Contains(sim_.Log(), "signature: cannot load libcrypto-absent.so.0")) << sim_.Log();
    EXPECT_FALSE(sim_.Exists("/tmp/custom.zip"));
    EXPECT_EQ(FlashState(sim_), before);
}

// UPDATE_NO_DOWNGRADE: an older package is refused before anything is
// unpacked or written, whatever -f or a test version ('T') says, also on the
// delegation path; equal and newer ones go in. The same updater without the
// setting takes the forced older package.
TEST_F(Signature, NoDowngradeBuildRefusesOlderPackages) {
    struct Case {
        const char* name;
        std::string binary;
        const char* pub;  // the recorder has B1216P04
        std::vector<std::string> words;
        int status;
    };
    const Case cases[] = {
        {"older, forced", UPDATE_SIGNED_NO_DOWNGRADE, "B1216P03", {"program", "-f", "-w"}, 254},
        {"older, a test version", UPDATE_SIGNED_NO_DOWNGRADE, "B1216P03T", {"program", "-w"}, 254},
        {"older, forced, delegated",
         UPDATE_SIGNED_NO_DOWNGRADE,
         "B1216P03",
         {"program", "-f", "-frobnicate"},
         254},
        {"other type, forced",
         UPDATE_SIGNED_NO_DOWNGRADE,
         "B1316P05",
         {"program", "-f", "-w"},
         254},
        {"equal, forced", UPDATE_SIGNED_NO_DOWNGRADE, "B1216P04", {"program", "-f", "-w"}, 0},
        {"newer test version", UPDATE_SIGNED_NO_DOWNGRADE, "B1216P05T", {"program", "-w"}, 0},
        {"older, forced, without the setting",
         UPDATE_SIGNED_BINARY,
         "B1216P03",
         {"program", "-f", "-w"},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sim sim({"--pub", "B1216P04", "--board-type", "HDX-N900-16:A1-Q"});
        ASSERT_TRUE(sim.InstallUpdater(c.binary));
        const std::string dir = sim.Path("/mnt/usb");
        RunHost({"/bin/mkdir", "-p", dir});
        PackageRecipe recipe =
            Recipe(kKeyA, "#!/bin/sh\necho ran > " + sim.Path("/tmp/ran") + "\n");
        if (c.status == 0 && c.words.back() == "-w") {
            recipe.members[1].data = ReadFile(c.binary);
        }
        recipe.pub = c.pub;
        MakePackage(dir, recipe);
        const auto before = FlashState(sim);
        std::vector<std::string> args = {"-local", dir};
        args.insert(args.end(), c.words.begin(), c.words.end());
        RunResult r = sim.Run(args, {.timeScale = 20});
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.status != 0) {
            EXPECT_TRUE(Contains(r.out, "this updater installs no older firmware.")) << r.out;
            EXPECT_FALSE(sim.Exists("/tmp/busybox"));
            EXPECT_FALSE(sim.Exists("/tmp/ran"));
            EXPECT_TRUE(sim.JournalOf("/usr/sbin/nandwrite").empty());
            EXPECT_EQ(FlashState(sim), before);
        } else {
            EXPECT_TRUE(FlashBytes(sim, "/dev/mtd5", program_.size()) == program_);
        }
    }
}

// Words the keyed updater does not know hand the run to the package's
// updater; an unsigned package's updater is never unpacked nor run.
TEST_F(Signature, DelegationNeedsASignature) {
    auto recipe = Recipe("");
    recipe.members[1].data = "#!/bin/sh\necho ran > " + sim_.Path("/tmp/delegated") + "\n";
    Make(recipe);
    RunResult r = Update({"program", "-frobnicate"});
    EXPECT_EQ(r.status, 252) << r.out;
    EXPECT_TRUE(Contains(r.out, kRefused)) << r.out;
    // A delegation opens no log: the reason goes to the console.
    EXPECT_TRUE(Contains(r.out, "signature: " + pkgDir_ + "/Program.bin is not signed\n")) << r.out;
    EXPECT_FALSE(sim_.Exists("/var/log/update.log"));
    EXPECT_FALSE(sim_.Exists("/tmp/busybox"));
    EXPECT_FALSE(sim_.Exists("/tmp/delegated"));

    recipe.signKey = kKeyA;
    Make(recipe);
    r = Update({"program", "-frobnicate"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(sim_.Read("/tmp/delegated"), "ran\n");
}

}  // namespace
