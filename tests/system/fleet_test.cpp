// Whole -skyport updates from nginx through the faults a fleet meets (the
// fault relay between them), and a rollout to twenty recorders at once
// through resets and a restart of nginx. Each case checks the bytes on
// flash, the requests the servers saw and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "servers/nginx.h"
#include "servers/servers.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

const std::vector<std::string> kRecorder = {"--pub",         "B1216P04",     "--inner",
                                            "NVR-OLD-INNER", "--board-type", "HDX-N900-16:A1-Q"};
// The configured version text without its "v".
std::string VersionNumber() {
    std::string v = CONFIGURED_VERSION_TEXT;
    return !v.empty() && (v[0] == 'v' || v[0] == 'V') ? v.substr(1) : v;
}
const std::string kUserAgent =
    "nvr-update/" + VersionNumber() + " (HDX-N900-16:A1-Q; NVR-OLD-INNER)";
constexpr const char* kUrlPath = "/packages/Program.bin";

struct Image {
    int member;
    const char* device;
    std::string data;
};

// A package of three images; `seed` tells two packages apart, `grow` makes
// the kernel longer.
std::vector<Image> Images(unsigned seed, std::size_t grow = 0) {
    return {{3, "/dev/mtd4", RandomBytes(300001 + grow, seed)},
            {4, "/dev/mtd5", RandomBytes(250000, seed + 1)},
            {5, "/dev/mtd6", RandomBytes(65536, seed + 2)}};
}

std::string Package(const std::string& dir, const std::vector<Image>& images,
                    const std::string& pub = "B1216P05") {
    RunHost({"/bin/mkdir", "-p", dir});
    chmod(dir.c_str(), 0755);
    PackageRecipe recipe;
    recipe.pub = pub;
    for (const auto& i : images) {
        recipe.members.push_back({i.member, i.data});
    }
    std::string path = MakePackage(dir, recipe);
    chmod(path.c_str(), 0644);
    return path;
}

// Each image's partition, as long as the image.
std::vector<std::string> Partitions(const Sim& sim, const std::vector<Image>& images) {
    std::vector<std::string> out;
    for (const auto& i : images) {
        out.push_back(FlashBytes(sim, i.device, i.data.size()));
    }
    return out;
}

bool Holds(const Sim& sim, const std::vector<Image>& images) {
    auto parts = Partitions(sim, images);
    for (std::size_t k = 0; k < images.size(); ++k) {
        if (parts[k] != images[k].data) {
            return false;
        }
    }
    return true;
}

// `program`, another updater, runs from the recorder's /usr/bin/update as the
// updater does on a recorder (a path in the build tree may not fit the
// buffer its own path is read into).
RunResult UpdateFrom(const Sim& sim, const std::string& url, const std::string& program = "") {
    if (!program.empty() && !sim.InstallUpdater(program)) {
        ADD_FAILURE() << "cannot install " << program;
        return {};
    }
    return sim.Run({"-skyport", url, "all"}, {.timeScale = 20, .timeoutSeconds = 240});
}

// The statuses nginx logged for the package, in order.
std::vector<std::string> Statuses(const testsrv::Nginx& nginx) {
    std::vector<std::string> out;
    for (const auto& r : nginx.Log()) {
        out.push_back(r.status);
    }
    return out;
}

// The updater's pauses (seconds asked) in the order they were made.
std::vector<double> Pauses(const Sim& sim) {
    std::vector<double> out;
    for (const auto& w : sim.Journal()) {
        if (w.size() == 4 && w[0] == "/tmp/memupdate" && w[1] == "nanosleep" && w[3] == "thread") {
            out.push_back(std::stod(w[2]));
        }
    }
    return out;
}

class FaultRelayUpdate : public testing::Test {
  protected:
    void SetUp() override {
        served_ = TempDir("nvrflt");
        Package(served_, v1_);
        next_ = TempDir("nvrflt2");
        Package(next_, v2_, "B1216P06");
        nginx_ = std::make_unique<testsrv::Nginx>(served_);
    }
    void TearDown() override {
        nginx_.reset();
        RunHost({"/bin/rm", "-f", served_ + ".relay", served_ + ".access"});
        RemoveTree(served_);
        RemoveTree(next_);
    }

    std::vector<Image> v1_ = Images(21);
    // Of another size: nginx's validator is the file's time and size, and a
    // test replaces the package within the second it was made.
    std::vector<Image> v2_ = Images(41, 4096);
    std::string served_;
    std::string next_;
    std::unique_ptr<testsrv::Nginx> nginx_;
};

TEST_F(FaultRelayUpdate, EveryFaultEndsWithTheRightImagesOrNothingWritten) {
    enum Expect { kV1, kV2, kUnchanged };
    struct Case {
        const char* what;
        std::vector<std::string> plan;
        const char* path;
        int status;
        Expect flash;
        // what nginx answered, request by request
        std::vector<std::string> statuses;
        // which of the updater's requests carried a range
        std::vector<bool> ranged;
        const char* logged;
        bool fastRetry = false;  // the updater with the tests' short budget
    };
    const Case cases[] = {
        {"reset after 150000 bytes",
         {"reset:150000"},
         kUrlPath,
         0,
         kV1,
         {"200", "206"},
         {false, true},
         "Http download retried in "},
        {"early close after 150000 bytes",
         {"close:150000"},
         kUrlPath,
         0,
         kV1,
         {"200", "206"},
         {false, true},
         "Http breakpoint transmission fails. err is 18/200"},
        {"silence after 150000 bytes",
         {"silence:150000"},
         kUrlPath,
         0,
         kV1,
         {"200", "206"},
         {false, true},
         "Http breakpoint transmission fails. err is 28/200"},
        {"503 twice, Retry-After 3",
         {"busy:3", "busy:3"},
         kUrlPath,
         0,
         kV1,
         {"200"},
         {false, false, false},
         "Http breakpoint transmission fails. err is 0/503"},
        {"package replaced after a reset",
         {"reset:150000", "swap"},
         kUrlPath,
         0,
         kV2,
         {"200", "200"},
         {false, true},
         "Http resume answered with the whole file: starting again from byte 0."},
        {"ranges ignored after a reset",
         {"reset:150000", "norange"},
         kUrlPath,
         0,
         kV1,
         {"200", "200"},
         {false, true},
         "Http resume answered with the whole file: starting again from byte 0."},
        {"404 fails at once",
         {},
         "/packages/none/Program.bin",
         2,
         kUnchanged,
         {"404"},
         {false},
         "Http server answered 404: not retried."},
        {"503 on every attempt",
         std::vector<std::string>(TEST_HTTP_ATTEMPTS + 2, "busy:0"),
         kUrlPath,
         4,
         kUnchanged,
         {},
         std::vector<bool>(TEST_HTTP_ATTEMPTS, false),
         "Fail to call curl_easy_perform, err:22",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(kRecorder);
        sim.Write("/var/sim/sleeps", "");
        const auto before = Partitions(sim, v1_);
        Package(served_, v1_);  // a case before may have replaced it
        RunHost({"/bin/sh", "-c", "cp -f '" + next_ + "/Program.bin' '" + served_ + "/next.bin'"});
        const std::string relayLog = served_ + ".relay";
        RunHost({"/bin/rm", "-f", relayLog});
        RunHost({"/bin/sh", "-c", ": > '" + nginx_->AccessLog() + "'"});
        std::vector<std::string> relayed;
        RunResult r;
        {
            testsrv::FaultRelay relay(nginx_->HttpPort(), relayLog, c.plan, served_ + "/next.bin",
                                      served_ + "/Program.bin");
            r = UpdateFrom(sim, relay.Url(c.path), c.fastRetry ? UPDATE_FAST_RETRY : "");
            relayed = relay.Requests();
        }
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_TRUE(Contains(r.out, c.logged)) << r.out;
        if (c.flash == kUnchanged) {
            EXPECT_EQ(Partitions(sim, v1_), before);
            EXPECT_FALSE(sim.Exists("/tmp/Program.bin"));
            EXPECT_FALSE(sim.Exists("/tmp/Program.bin.part"));
        } else {
            EXPECT_TRUE(Holds(sim, c.flash == kV1 ? v1_ : v2_));
        }
        EXPECT_EQ(Statuses(*nginx_), c.statuses);
        ASSERT_EQ(relayed.size(), c.ranged.size()) << testing::PrintToString(relayed);
        for (std::size_t k = 0; k < relayed.size(); ++k) {
            // "GET PATH RANGE IF-RANGE | USER-AGENT | WORD"
            EXPECT_EQ(relayed[k].rfind(
                          std::string("GET ") + c.path + (c.ranged[k] ? " bytes=" : " - -"), 0),
                      0u)
                << relayed[k];
            EXPECT_TRUE(Contains(relayed[k], " | " + kUserAgent + " | ")) << relayed[k];
        }
        if (c.ranged.size() > 1 && c.ranged[1]) {
            // The resume names the first answer's validator.
            EXPECT_TRUE(Contains(relayed[1], "\"")) << relayed[1];
        }
        if (std::string(c.plan.empty() ? "" : c.plan[0]) == "busy:3") {
            auto pauses = Pauses(sim);
            int honoured = 0;
            for (double p : pauses) {
                honoured += p >= 3.0 ? 1 : 0;
            }
            EXPECT_EQ(honoured, 2) << testing::PrintToString(pauses);
        }
    }
}

// A check-only run leaves its package for the next run of the same URL; an
// update pointed at another URL fetches and installs that one.
TEST_F(FaultRelayUpdate, StagedPackageServesOnlyItsOwnUrl) {
    RunHost({"/bin/mkdir", "-p", served_ + "/v6"});
    RunHost({"/bin/cp", next_ + "/Program.bin", served_ + "/v6/Program.bin"});
    struct Case {
        const char* what;
        const char* updatePath;
        bool newImages;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {"same URL", kUrlPath, false, {"GET /packages/Program.bin - 200"}},
        {"another URL",
         "/packages/v6/Program.bin",
         true,
         {"GET /packages/Program.bin - 200", "GET /packages/v6/Program.bin - 200"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Sim sim(kRecorder);
        RunHost({"/bin/sh", "-c", ": > '" + nginx_->AccessLog() + "'"});
        RunResult check =
            sim.Run({"-skyport", nginx_->Http(kUrlPath), "-c", "all"}, {.timeScale = 20});
        ASSERT_EQ(check.status, 0) << check.out;
        ASSERT_TRUE(sim.Exists("/tmp/Program.bin"));
        RunResult r = UpdateFrom(sim, nginx_->Http(c.updatePath));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Holds(sim, c.newImages ? v2_ : v1_));
        EXPECT_EQ(nginx_->Requests(), c.requests);
    }
}

// A rollout: twenty recorders at once from one nginx over a slow link, the
// first connections reset part-way, and nginx restarted while downloads are
// in flight. Every recorder ends with the package's images.
TEST(Fleet, TwentyRecordersThroughResetsAndARestartEndExact) {
    constexpr int kRecorders = 20;
    const std::string served = TempDir("nvrfleet");
    const auto images = Images(61);
    Package(served, images);
    testsrv::Nginx nginx(served);
    std::vector<std::string> plan;
    for (int k = 0; k < kRecorders / 2; ++k) {
        plan.push_back("reset:" + std::to_string(20000 + 37000 * k));
    }
    const std::string relayLog = served + ".relay";
    testsrv::FaultRelay relay(nginx.HttpPort(), relayLog, plan, "", "", 1 << 20);

    std::vector<std::unique_ptr<Sim>> sims;
    for (int k = 0; k < kRecorders; ++k) {
        sims.push_back(std::make_unique<Sim>(kRecorder));
    }
    // Each recorder runs its own installed updater, with the product's retry
    // budget: a restart takes nginx away for longer than the tests' short
    // budget lasts at this time scale, and a fleet meets it with the real one.
    std::vector<RunResult> results(kRecorders);
    std::vector<std::thread> runs;
    for (int k = 0; k < kRecorders; ++k) {
        runs.emplace_back([&, k] {
            results[k] = sims[k]->Run({"-skyport", relay.Url(kUrlPath), "all"},
                                      {.timeScale = 20, .timeoutSeconds = 240});
        });
    }
    // The restart once a third of the fleet has started downloading.
    bool restarted = false;
    for (int i = 0; i < 2000 && !restarted; ++i) {
        if (nginx.Log().size() >= kRecorders / 3 || relay.Requests().size() >= kRecorders / 2) {
            nginx.Restart();
            restarted = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& t : runs) {
        t.join();
    }
    EXPECT_TRUE(restarted);
    for (int k = 0; k < kRecorders; ++k) {
        SCOPED_TRACE("recorder " + std::to_string(k));
        EXPECT_EQ(results[k].status, 0) << results[k].out;
        EXPECT_TRUE(Holds(*sims[k], images));
    }
    // The cuts were resumed with ranges, and every range nginx logged was
    // answered with the rest of the file: nothing was fetched again from
    // its start. (A stop of nginx logs no line for the requests it cuts.)
    int ranged = 0;
    for (const auto& line : relay.Requests()) {
        ranged += Contains(line, " bytes=") ? 1 : 0;
    }
    EXPECT_GT(ranged, 0);
    for (const auto& r : nginx.Log()) {
        if (r.range != "-") {
            EXPECT_EQ(r.status, "206") << r.range;
        }
    }
    RemoveTree(served);
    RunHost({"/bin/rm", "-f", relayLog});
}

}  // namespace
