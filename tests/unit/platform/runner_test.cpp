/*
 * Runs real child processes to pin down how commands are started, how their end is reported and
 * what reaches the log. Three runners are covered: one goes through the shell, one executes an
 * argument vector directly, and one splits a line into words before executing it. The quoting and
 * line building helpers are checked by letting a shell read their result back. Console text is
 * captured around the calls. The log handle is shared by the whole process, so a test that opens
 * it has to close it again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/command.h"
#include "platform/log.h"

namespace {

// A file that is empty or cannot be opened gives an empty string.
std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ShellRunner, PassesExitStatusAndMapsSignalsToMinusOne) {
    EXPECT_EQ(FUNC_System("exit 0"), 0);
    EXPECT_EQ(FUNC_System("exit 3"), 3);
    // 255 has to come back as 255, or it could not be told from the -1 for a signal below.
    EXPECT_EQ(FUNC_System("exit 255"), 255);
    // $$ is the shell's own process id, so the shell itself dies and leaves no exit status to pass
    // on.
    EXPECT_EQ(FUNC_System("kill -9 $$"), -1);
}

TEST(DirectRunner, RunsWithoutShellAndReportsExecFailureAsOne) {
    // The vector takes char pointers that are not const, hence arrays instead of string literals.
    char a0[] = "/bin/sh", a1[] = "-c", a2[] = "exit 4";
    char* argv[] = {a0, a1, a2, nullptr};
    EXPECT_EQ(FUNC_ExecArgv(argv), 4);
    testing::internal::CaptureStdout();
    char m0[] = "/nonexistent/tool";
    char* missing[] = {m0, nullptr};
    // A program that ends with status 1 gives the same result, so the message is what identifies a
    // failed execute.
    EXPECT_EQ(FUNC_ExecArgv(missing), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Failed to exe cmd No such file or directory"), std::string::npos) << out;
    // No PATH search: a bare name is not found.
    char b0[] = "true";
    char* bare[] = {b0, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecArgv(bare), 1);
    testing::internal::GetCapturedStdout();
}

TEST(DirectRunner, ReportsStopAndContinueAndKeepsWaiting) {
    char a0[] = "/bin/sh", a1[] = "-c";
    // The shell stops itself, and the background part, where $$ still names the main shell, wakes
    // it after 0.3 seconds. The second sleep keeps the shell alive long enough for the continue to
    // be noticed before the exit with 7.
    char a2[] = "(sleep 0.3; kill -CONT $$) & kill -STOP $$; sleep 0.3; exit 7";
    char* argv[] = {a0, a1, a2, nullptr};
    testing::internal::CaptureStdout();
    int r = FUNC_ExecArgv(argv);
    std::string out = testing::internal::GetCapturedStdout();
    // A stopped child has not ended: a runner that returned at the first report would not see the
    // 7.
    EXPECT_EQ(r, 7);
    EXPECT_TRUE(std::regex_search(
        out, std::regex("^[0-9]+ stopped by signal 19\n[0-9]+ continued by signal\n$")))
        << out;
}

TEST(DirectRunner, SignalledChildIsReportedAndYieldsMinusOne) {
    char a0[] = "/bin/sh", a1[] = "-c", a2[] = "kill -TERM $$";
    char* argv[] = {a0, a1, a2, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecArgv(argv), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(std::regex_search(out, std::regex("^[0-9]+ killed by signal 15\n$"))) << out;
}

// The count includes /bin/true itself, so Words(30, 2) is the program and 29 arguments of two
// letters.
std::string Words(int count, std::size_t wordLen) {
    std::string cmd = "/bin/true";
    for (int i = 1; i < count; ++i) {
        cmd += " " + std::string(wordLen, 'w');
    }
    return cmd;
}

TEST(SplitRunner, EnforcesLineWordCountAndWordLengthLimits) {
    struct Case {
        std::string command;
        int result;
        std::string message;
    };
    std::string len511 = "/bin/true";
    for (int i = 0; i < 7; ++i)
        len511 += " " + std::string(62, 'x');
    // The program name takes 9 characters and the seven arguments 63 each with their blank, 450 in
    // all. The 61 blanks added here bring the line to its limit without adding a word or exceeding
    // the word length.
    len511 += std::string(511 - len511.size(), ' ');
    ASSERT_EQ(len511.size(), 511u);
    // Each limit is tried on both sides: 511 and 512 characters, 30 and 31 words, 63 and 64
    // letters. The message counts words from 0, so the 31st word is reported as number 30.
    const Case cases[] = {
        {len511, 0, ""},
        {len511 + "x", -1, "Invalid argument: cmd len 512\n"},
        {Words(30, 2), 0, ""},
        {Words(31, 5), -1, "Invalid argument: arg num 30 arg len 5\n"},
        {"/bin/true " + std::string(63, 'a'), 0, ""},
        {"/bin/true " + std::string(64, 'a'), -1, "Invalid argument: arg num 1 arg len 64\n"},
        {" \t /bin/sh\t -c   exit\t", 0, ""},  // runs of blanks and tabs are one separator
        {"", 1, "Failed to exe cmd"},          // empty vector fails at the execute step
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        int r = FUNC_ExecCmd(c.command.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result) << c.command;
        // A case without a message demands silence, not just the right result.
        if (c.message.empty()) {
            EXPECT_EQ(out, "") << c.command;
        } else {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. The empty command needs it because its message goes on with an error text.
            EXPECT_EQ(out.rfind(c.message, 0), 0u) << c.command << " -> " << out;
        }
    }
}

TEST(SplitRunner, DoesNotInterpretQuotesOrShellSyntax) {
    // Quotes are ordinary characters and ';' starts no second command.
    std::string marker = testing::TempDir() + "split-runner-marker";
    // A marker left by an earlier run would look as if touch had been executed.
    std::remove(marker.c_str());
    std::string cmd = "/bin/echo 'a b';touch " + marker;
    testing::internal::CaptureStdout();
    EXPECT_EQ(FUNC_ExecCmd(cmd.c_str()), 0);
    std::string out = testing::internal::GetCapturedStdout();
    // The program gets three arguments, 'a and b';touch and the path, and echo joins them with
    // blanks. The path is a single word and so has to stay below 64 characters.
    EXPECT_EQ(out, "'a b';touch " + marker + "\n");
    EXPECT_NE(access(marker.c_str(), F_OK), 0);
}

TEST(ShellQuote, OneWordWhateverTheText) {
    const char* texts[] = {"plain",  "/x;touch /tmp/pwned", "it's", "$(id)", "`id`", "a b\tc", "",
                           "'\"'\"", "back\\slash"};
    for (const char* t : texts) {
        std::string cmd = "printf '%s' " + plat::ShellQuote(t);
        char buf[256];
        int n = plat::ReadCommandLine(cmd.c_str(), buf, sizeof buf);
        // Zero is a valid length here, since the empty text prints nothing.
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(buf), t);
    }
}

// Fixed paths go into command lines as they are; only a path the shell
// would split, expand or act on is quoted. Either way the shell must read
// back exactly the text.
TEST(ShellQuote, FixedPathsStayLiteralUnlessTheShellWouldActOnThem) {
    struct Case {
        const char* text;
        bool quoted;
    };
    const Case cases[] = {
        {"/tmp", false},
        {"/dev/mtd5", false},
        {"/var/log/update.log", false},
        {"/tmp/nvr-1_a+b,c:d@e/tmp/Program.bin", false},
        {"", true},
        {"/tmp/my rec/tmp", true},
        {"/tmp/a;b", true},
        {"/tmp/$HOME", true},
        {"/tmp/*", true},
        {"/tmp/a?b", true},
        {"/tmp/[ab]", true},
        {"~/tmp", true},
        {"/tmp/a'b", true},
        {"/tmp/a\"b", true},
        {"/tmp/a\\b", true},
        {"/tmp/a\tb", true},
        {"/tmp/a\nb", true},
        {"/tmp/a&b", true},
        {"/tmp/a|b", true},
        {"/tmp/a<b>c", true},
        {"/tmp/(a)", true},
        {"/tmp/{a,b}", true},
        {"/tmp/a=b", true},
        {"/tmp/#a", true},
        {"/tmp/`a`", true},
        {"/tmp/a!b", true},
        {"/tmp/a%b", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The decision and the effect are checked separately: first whether quoting is asked for,
        // then that the word in its chosen form survives the shell.
        EXPECT_EQ(plat::NeedsQuoting(c.text), c.quoted);
        std::string word = c.quoted ? plat::ShellQuote(c.text) : std::string(c.text);
        // One word, read back unchanged (the text may hold a line end).
        std::string cmd =
            "set -- " + word + "; [ $# = 1 ] && printf '%s' \"$1\" | od -An -tx1 | tr -d ' \\n'";
        // The expected digits come from the same tools, with the text always quoted.
        std::string expect =
            "printf '%s' " + plat::ShellQuote(c.text) + " | od -An -tx1 | tr -d ' \\n'";
        char got[256], want[256];
        ASSERT_GE(plat::ReadCommandLine(cmd.c_str(), got, sizeof got), 0);
        ASSERT_GE(plat::ReadCommandLine(expect.c_str(), want, sizeof want), 0);
        EXPECT_STREQ(got, want);
    }
}

TEST(KillDaemons, RunsAtMostOncePerProcess) {
    // The daemon stopper is found through PATH. Here PATH names only a
    // folder whose killall records its words, so no host process is ever
    // signalled.
    const std::string dir = testing::TempDir() + "killdaemons." + std::to_string(getpid());
    // The process id in the name keeps parallel runs apart. The call also fails if the folder
    // already exists, so no old record of calls is read.
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    const std::string calls = dir + "/calls";
    {
        // The block closes the stream before the script is run; a file still open for writing
        // cannot be executed on Linux.
        std::ofstream tool(dir + "/killall");
        // "$*" writes all words of one call on one line, so the number of lines is the number of
        // calls. echo is built into the shell and works with the reduced PATH.
        tool << "#!/bin/sh\necho \"$*\" >> '" << calls << "'\n";
    }
    ASSERT_EQ(chmod((dir + "/killall").c_str(), 0755), 0);
    const char* oldPath = std::getenv("PATH");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = oldPath != nullptr ? oldPath : "";
    ASSERT_EQ(setenv("PATH", dir.c_str(), 1), 0);

    // The first call sets the flag callers test; they skip the second call.
    DaemonsKilled = 0;
    FUNC_KillDaemons();
    const int flag = DaemonsKilled;
    // PATH is put back before any check, since other tests here start sleep, od and tr by bare
    // name.
    if (oldPath != nullptr) {
        setenv("PATH", saved.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
    EXPECT_EQ(flag, 1);
    // Both names go into a single call of killall.
    EXPECT_EQ(Slurp(calls), "daemon core\n");
    std::remove(calls.c_str());
    std::remove((dir + "/killall").c_str());
    rmdir(dir.c_str());
}

// Gives each test a log path of its own and closes the log afterwards, even when an ASSERT left
// the test early. Tests that close the log themselves cause a second LogClose here, so closing a
// closed log has to be harmless.
class LogFileTest : public testing::Test {
  protected:
    void SetUp() override {
        path_ = testing::TempDir() + "update-log-test." + std::to_string(getpid()) + ".log";
        std::remove(path_.c_str());
    }
    void TearDown() override {
        plat::LogClose();
        std::remove(path_.c_str());
    }
    std::string path_;
};

TEST_F(LogFileTest, NothingIsWrittenWhileClosedButTheConsoleStillGetsIt) {
    testing::internal::CaptureStdout();
    FUNC_LogPrint(kUnitUpdate, 10, "before open %d", 1);
    // This variant goes to the log alone, so the console text below must not contain it.
    FUNC_LogFile(kUnitUpdate, 11, "file only before open");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "before open 1\n");
    ASSERT_EQ(plat::LogOpen(path_.c_str()), 0);
    plat::LogClose();
    // Opening starts with an empty file: records made while the log was closed are dropped, not
    // kept for later.
    EXPECT_EQ(Slurp(path_), "");
}

TEST_F(LogFileTest, RecordFormatLineEndsAndUnits) {
    ASSERT_EQ(plat::LogOpen(path_.c_str()), 0);
    testing::internal::CaptureStdout();
    FUNC_LogPrint(kUnitUpdate, 42, "first %s", "message");
    // A text that already ends its line gets no second line end, on the console or in the log.
    FUNC_LogPrint(kUnitComm, 7, "second has its own\n");
    FUNC_LogFile(kUnitVerCmp, 1234, "\r\nstarts with a line end");
    // Only the console goes without the line end; the log record still gets one.
    FUNC_LogPrintNoEol(kUnitUpdate, 5, "no eol");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "first message\nsecond has its own\nno eol");
    plat::LogClose();
    std::string log = Slurp(path_);
    const std::string ts = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
    // The whole file has to match, so an extra or missing record fails too. The number after the
    // unit is the second argument of the call: unit update with 42 gives [update 42].
    std::regex expected("^" + ts + "\\[update 42\\]first message\n" + ts +
                        "\\[update_comm 7\\]second has its own\n" + ts +
                        "\\[ver_cmp 1234\\]\r\nstarts with a line end\n" + ts +
                        "\\[update 5\\]no eol\n$");
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(LogFileTest, OpenAppendsAndReopenClosesTheOldHandle) {
    ASSERT_EQ(plat::LogOpen(path_.c_str()), 0);
    FUNC_LogFile(kUnitUpdate, 1, "one");
    // Opened without closing first. The record "one" must still be there at the end, which a
    // truncating open would lose.
    ASSERT_EQ(plat::LogOpen(path_.c_str()), 0);
    FUNC_LogFile(kUnitUpdate, 2, "two");
    plat::LogClose();
    std::string log = Slurp(path_);
    EXPECT_NE(log.find("[update 1]one\n"), std::string::npos);
    EXPECT_NE(log.find("[update 2]two\n"), std::string::npos);
    EXPECT_EQ(plat::LogOpen("/nonexistent-dir/x.log"), -1);
    EXPECT_FALSE(plat::LogIsOpen());
}

// What the shell gets and what the log shows, side by side: each outside
// value and the secret reach the shell as one word, unexpanded; the shown
// text has the mask where the secret stands.
TEST(ShellLine, KeepsTextPathsValuesAndSecretsApart) {
    plat::ShellLine words;
    // The three kinds differ in quoting: Text goes in as it is, Value is quoted, and Path is
    // quoted only when the shell would act on it, so /tmp stays bare.
    words.Text(" ").Value("a b;$(id)").Text(" ").Path("/tmp").Text(" ");
    // The null value becomes '' and remains a word of its own instead of vanishing from the line.
    words.Secret("pw 'x", "******").Text(" ").Number(8192).Text(" ").Value(nullptr);
    plat::ShellLine line;
    // printf repeats its format for each argument, so every word ends with a bar and the word
    // boundaries can be read from the output. The null value shows as the last, empty item.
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
    // Filled with x so that the empty string expected after the refusal must have been written by
    // CopyTo.
    std::memset(buf, 'x', sizeof buf);
    // Size leaves out the closing NUL, so the 10 characters need 11 bytes and a buffer of 10 is
    // one short.
    EXPECT_FALSE(line.CopyTo(buf, 10));
    EXPECT_STREQ(buf, "");
    EXPECT_TRUE(line.CopyTo(buf, 11));
    EXPECT_STREQ(buf, "echo 'abc'");
    EXPECT_FALSE(line.CopyTo(buf, 0));
}

TEST(Argv, EachWordOneArgumentWithoutAShell) {
    plat::Argv argv;
    // After -c and its script, the word sh becomes $0, so "a b;c" is $1 and 42 is $2. Status 7 is
    // reached only if both arrive unchanged.
    argv << "/bin/sh"
         << "-c"
         << "[ \"$1\" = 'a b;c' ] && [ \"$2\" = 42 ] && exit 7"
         << "sh"
         << "a b;c" << 42u;
    // Text joins the words with plain blanks and adds no quotes: it serves for display and would
    // not give the same words back if a shell read it.
    EXPECT_EQ(argv.Text(),
              "/bin/sh -c [ \"$1\" = 'a b;c' ] && [ \"$2\" = 42 ] && exit 7 sh a b;c 42");
    EXPECT_EQ(argv.Run(), 7);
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
        // Waiting releases the mutex but keeps the lock of standard output. The time limit turns a
        // blocked child into a failed check instead of a test that hangs.
        timedOut = !cv.wait_for(l, std::chrono::seconds(10), [&] { return returned; });
        l.unlock();
        funlockfile(stdout);
    });
    {
        std::unique_lock<std::mutex> l(m);
        // The runner must not start before the other thread holds the lock, or the test could pass
        // without a conflict.
        cv.wait(l, [&] { return locked; });
    }
    char m0[] = "/nonexistent/tool";
    char* missing[] = {m0, nullptr};
    const int r = FUNC_ExecArgv(missing);
    {
        std::lock_guard<std::mutex> l(m);
        // Set under the mutex, so the change cannot fall between the other thread's test of the
        // flag and its wait.
        returned = true;
    }
    cv.notify_all();
    // Joined before the output is collected, because flushing standard output needs the lock that
    // thread held, and before timedOut is read.
    holder.join();

    const std::string out = testing::internal::GetCapturedStdout();
    plat::LogClose();
    const std::string record = Slurp(log);
    std::remove(log.c_str());
    EXPECT_FALSE(timedOut) << "the child waited for the lock of standard output";
    EXPECT_EQ(r, 1);
    // Exact comparison: the message has to appear once on the console and once in the log, even
    // though neither lock was taken.
    EXPECT_EQ(out, "Failed to exe cmd No such file or directory\n");
    EXPECT_TRUE(std::regex_match(
        record, std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\[update "
                           "[0-9]+\\]Failed to exe cmd No such file or directory\n")))
        << record;
}

}  // namespace
