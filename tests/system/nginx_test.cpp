// Signed packages fetched from nginx over HTTP and HTTPS by the updater with
// signing keys built in, in check-only runs (download, signature, CRC).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "servers/nginx.h"
#include "system/package_fixture.h"
#include "system/sim.h"

namespace {

using namespace simtest;

class NginxFetch : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sim_.InstallUpdater(UPDATE_SIGNED_BINARY));

        served_ = TempDir("nvrngx");
        chmod(served_.c_str(), 0755);
        PackageRecipe recipe;
        recipe.members = {
            {3, RandomBytes(70000, 1)}, {4, RandomBytes(300000, 2)}, {5, RandomBytes(5000, 3)}};
        recipe.signKey = std::string(TEST_KEY_DIR) + "/b.pem";
        MakePackage(served_, recipe);
        chmod((served_ + "/Program.bin").c_str(), 0644);
        nginx_ = std::make_unique<testsrv::Nginx>(served_);
    }
    void TearDown() override {
        nginx_.reset();
        RemoveTree(served_);
    }
    // A check-only run of the package at `url`, trusting the test CA
    // through CURL_CA_BUNDLE.
    RunResult Check(const std::string& url) const {
        return sim_.Run({"-skyport", url, "-c", "all"},
                        {.env = {{"CURL_CA_BUNDLE", nginx_->CaFile()}}, .timeScale = 20});
    }
    // A check-only run that passed: the package as downloaded is signed by a
    // trusted key and has the right CRC.
    void ExpectChecked(const RunResult& r) const {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        std::string log = sim_.Log();
        EXPECT_TRUE(Contains(log, "signature: good, key ")) << log;
        EXPECT_TRUE(sim_.JournalOf("reboot").empty());
    }
    Sim sim_{{"--pub", "B1216P04", "--inner", "NVR-OLD-INNER", "--board-type", "HDX-N900-16:A1-Q"}};
    std::string served_;
    std::unique_ptr<testsrv::Nginx> nginx_;
};

TEST_F(NginxFetch, FullDownloadOverHttpAndHttps) {
    struct Case {
        const char* name;
        bool https;
    };
    for (const Case c : {Case{"http", false}, Case{"https", true}}) {
        SCOPED_TRACE(c.name);
        sim_.Write("/var/log/update.log", "");
        std::string url = c.https ? nginx_->Https("/packages/Program.bin")
                                  : nginx_->Http("/packages/Program.bin");
        RunResult r = Check(url);
        ExpectChecked(r);
        EXPECT_EQ(sim_.Read("/tmp/download_stat.log"), "Stat:0,DownladRate:100");
        EXPECT_EQ(nginx_->Requests().back(), "GET /packages/Program.bin - 200");
    }
}

// With libcurl's own bundle the test CA's server is not trusted.
TEST_F(NginxFetch, HttpsWithoutTheTestCaIsRefused) {
    RunResult r = sim_.Run({"-skyport", nginx_->Https("/packages/Program.bin"), "-c", "all"},
                           {.env = {{"CURL_CA_BUNDLE", ""}}, .timeScale = 20});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(Contains(r.out, "Fail to call curl_easy_perform, err:60")) << r.out;
    EXPECT_TRUE(nginx_->Requests().empty());
}

// nginx goes quiet after 200 kB; the low-speed abort ends the attempt and the
// next one asks nginx for the rest with a range.
TEST_F(NginxFetch, StalledDownloadResumesWithARange) {
    RunResult r = Check(nginx_->Http("/slow/Program.bin"));
    ExpectChecked(r);
    EXPECT_TRUE(Contains(r.out, "Http breakpoint transmission fails. err is 28/200\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "Http breakpoint transmission fails. err is 0/206\n")) << r.out;
    auto requests = nginx_->Requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests.front().substr(0, 26), "GET /slow/Program.bin - 20");
    EXPECT_EQ(requests.back().rfind("GET /slow/Program.bin bytes=", 0), 0u) << requests.back();
    EXPECT_EQ(requests.back().substr(requests.back().size() - 4), " 206");
}

TEST_F(NginxFetch, NotFoundPageIsTooSmall) {
    RunResult r = Check(nginx_->Http("/packages/no/such/Program.bin"));
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(Contains(r.out, "Http breakpoint transmission fails. err is 0/404\n")) << r.out;
    EXPECT_TRUE(Contains(r.out, "File too small, maybe no file on website.")) << r.out;
    EXPECT_FALSE(sim_.Exists("/tmp/Program.bin"));
    EXPECT_EQ(nginx_->Requests(),
              std::vector<std::string>{"GET /packages/no/such/Program.bin - 404"});
}

TEST_F(NginxFetch, RedirectIsFollowed) {
    RunResult r = Check(nginx_->Http("/current/Program.bin"));
    ExpectChecked(r);
    EXPECT_EQ(nginx_->Requests(), (std::vector<std::string>{"GET /current/Program.bin - 302",
                                                            "GET /packages/Program.bin - 200"}));
}

}  // namespace
