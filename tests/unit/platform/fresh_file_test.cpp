/*
 * Checks that creating a fresh file at a fixed name replaces whatever entry stood there instead of
 * opening it. One test plants a different kind of entry in each round, creates the file and then
 * compares inode, mode, flags and contents, with a victim file as the witness for links. The other
 * covers names where creation has to fail. All paths are inside a temporary tree held by the
 * fixture.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/sys.h"
#include "support/testkit.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

void Put(const std::string& path, const std::string& text) {
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the caller goes on.
    std::ofstream(path) << text;
}

class FreshFile : public testing::Test {
  protected:
    std::string At(const char* name) const { return dir_.Path() + "/" + name; }
    testkit::TempTree dir_{"fresh"};
};

// Each thing an unprivileged user may leave at a fixed name: the new file is
// a fresh, empty inode of its own, and what stood there is not written.
TEST_F(FreshFile, NeverWritesThroughWhatStoodAtTheName) {
    Put(At("victim"), "precious");
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*plant)(const std::string& name, const std::string& victim);
    };
    const Case cases[] = {
        {"nothing", [](const std::string&, const std::string&) {}},
        {"symbolic link",
         [](const std::string& n, const std::string& v) {
             ASSERT_EQ(symlink(v.c_str(), n.c_str()), 0);
         }},
        {"dangling symbolic link",
         [](const std::string& n, const std::string& v) {
             // The target does not exist: opening through the link would create victim.new, which
             // is looked for below.
             ASSERT_EQ(symlink((v + ".new").c_str(), n.c_str()), 0);
         }},
        {"hard link", [](const std::string& n,
                         const std::string& v) { ASSERT_EQ(link(v.c_str(), n.c_str()), 0); }},
        {"file of someone else, mode 0666",
         [](const std::string& n, const std::string&) {
             Put(n, "planted");
             // The umask may have narrowed the mode at creation, so it is set explicitly.
             ASSERT_EQ(chmod(n.c_str(), 0666), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string name = At("fixed.log");
        c.plant(name, At("victim"));
        struct stat before {};
        // Held open, so that the old entry's inode cannot be reused.
        int old = open(name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        bool had = old >= 0 && fstat(old, &before) == 0;
        int fd = plat::CreateFreshFile(name.c_str(), 0600);
        ASSERT_GE(fd, 0) << plat::ErrorText();
        ASSERT_EQ(write(fd, "new", 3), 3);
        struct stat now {};
        ASSERT_EQ(fstat(fd, &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
        // Writing to the planted hard link would show a count of 2.
        EXPECT_EQ(now.st_nlink, 1u);
        EXPECT_EQ(now.st_mode & 0777, 0600u);
        if (had) {
            EXPECT_NE(now.st_ino, before.st_ino);
        }
        EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_WRONLY);
        close(fd);
        if (old >= 0)
            close(old);
        EXPECT_EQ(Slurp(name), "new");
        EXPECT_EQ(Slurp(At("victim")), "precious");
        EXPECT_FALSE(plat::Exists(At("victim.new").c_str()));
        // Frees the name for the next case, as symlink and link fail where an entry exists.
        unlink(name.c_str());
    }
}

TEST_F(FreshFile, FailsOnANameItCannotRemove) {
    std::string name = At("sub");
    ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
    // A directory cannot be unlinked like a file; the call must fail and leave it in place.
    EXPECT_EQ(plat::CreateFreshFile(name.c_str(), 0600), -1);
    struct stat st {};
    ASSERT_EQ(lstat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(plat::CreateFreshFile(At("missing/dir/file").c_str(), 0600), -1);
    EXPECT_EQ(plat::LastError(), ENOENT);
}

}  // namespace
