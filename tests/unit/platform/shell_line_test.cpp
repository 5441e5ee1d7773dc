#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/command.h"
#include "platform/log.h"

namespace {

// What the shell gets and what the log shows, side by side: each outside
// value and the secret reach the shell as one word, unexpanded; the shown
// text has the mask where the secret stands.
TEST(ShellLine, KeepsTextPathsValuesAndSecretsApart) {
    plat::ShellLine words;
    words.Text(" ").Value("a b;$(id)").Text(" ").Path("/tmp").Text(" ");
    words.Secret("pw 'x", "******").Text(" ").Number(8192).Text(" ").Value(nullptr);
    plat::ShellLine line;
    line.Text("printf '%s|'").Append(words);
    EXPECT_EQ(line.Shown(), "printf '%s|' 'a b;$(id)' /tmp '******' 8192 ''");
    char out[128];
    ASSERT_GT(line.ReadFirstLine(out, sizeof out), 0);
    EXPECT_STREQ(out, "a b;$(id)|/tmp|pw 'x|8192||");
    EXPECT_EQ(plat::ShellLine().Text("exit 3").Run(), 3);
}

// A line that would be cut is refused whole, never copied in part.
TEST(ShellLine, RefusesALineThatWouldBeCut) {
    plat::ShellLine line;
    line.Text("echo ").Value("abc");  // echo 'abc': 10 characters
    ASSERT_EQ(line.Size(), 10u);
    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_FALSE(line.CopyTo(buf, 10));
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(line.CopyTo(buf, 11));
    EXPECT_STREQ(buf, "echo 'abc'");
    EXPECT_FALSE(line.CopyTo(buf, 0));
}

TEST(Argv, EachWordOneArgumentWithoutAShell) {
    plat::Argv argv;
    argv << "/bin/sh"
         << "-c"
         << "[ \"$1\" = 'a b;c' ] && [ \"$2\" = 42 ] && exit 7"
         << "sh"
         << "a b;c" << 42u;
    EXPECT_EQ(argv.Text(),
              "/bin/sh -c [ \"$1\" = 'a b;c' ] && [ \"$2\" = 42 ] && exit 7 sh a b;c 42");
    EXPECT_EQ(argv.Run(), 7);
}

std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The child of the direct runner shares the parent's memory until it
// executes: its report of a failed execute must take no lock of stdio or of
// the log. Here another thread holds the lock of standard output until the
// runner has returned (or ten seconds have passed).
TEST(DirectRunner, FailedExecIsReportedWithoutTakingTheLocksOfStdio) {
    const std::string log = testing::TempDir() + "exec-report." + std::to_string(getpid()) + ".log";
    std::remove(log.c_str());
    ASSERT_EQ(plat::LogOpen(log.c_str()), 0);
    testing::internal::CaptureStdout();

    std::mutex m;
    std::condition_variable cv;
    bool locked = false, returned = false, timedOut = false;
    std::thread holder([&] {
        flockfile(stdout);
        std::unique_lock<std::mutex> l(m);
        locked = true;
        cv.notify_all();
        timedOut = !cv.wait_for(l, std::chrono::seconds(10), [&] { return returned; });
        l.unlock();
        funlockfile(stdout);
    });
    {
        std::unique_lock<std::mutex> l(m);
        cv.wait(l, [&] { return locked; });
    }
    char m0[] = "/nonexistent/tool";
    char* missing[] = {m0, nullptr};
    const int r = FUNC_ExecArgv(missing);
    {
        std::lock_guard<std::mutex> l(m);
        returned = true;
    }
    cv.notify_all();
    holder.join();

    const std::string out = testing::internal::GetCapturedStdout();
    plat::LogClose();
    const std::string record = Slurp(log);
    std::remove(log.c_str());
    EXPECT_FALSE(timedOut) << "the child waited for the lock of standard output";
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");
    EXPECT_TRUE(std::regex_match(
        record, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\[update "
                           "[0-9]+\\]Failed to exe cmd No such file or directory\n")))
        << record;
}

}  // namespace
