// The secrets of a run: URLs as they may be logged, and a process whose
// memory nobody else may dump.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/secret.h"

namespace {

TEST(Secret, UrlsAreLoggedWithoutCredentialsOrQuery) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://u:p@host/a/Program.bin?token=t", "https://***@host/a/Program.bin?***"},
        {"http://user@10.0.0.1:8080/Program.bin", "http://***@10.0.0.1:8080/Program.bin"},
        {"http://host/Program.bin#frag", "http://host/Program.bin#***"},
        {"http://a:b@c@host?x=1", "http://***@host?***"},  // the last '@' ends the user info
        {"http://host/path@x/Program.bin", "http://host/path@x/Program.bin"},  // '@' in the path
        {"http://host/Program.bin", "http://host/Program.bin"},
        {"host/Program.bin?k=v", "host/Program.bin?***"},
        {"u:p@host", "***@host"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plat::MaskUrl(c.url), c.shown) << c.url;
    }
}

TEST(Secret, KeptPrivateMeansNoCoreAndNoDump) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        plat::KeepMemoryPrivate();
        struct rlimit core {};
        bool ok = getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 &&
                  prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
