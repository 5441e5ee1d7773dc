#include "platform/secret.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace plat {

void KeepMemoryPrivate() {
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void BlankArgument(char* argument) {
    if (argument != nullptr) {
        std::memset(argument, 0, std::strlen(argument));
    }
}

int ExecReplaceWithSecret(const char* path, char* const argv[], const char* secret) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return -1;
    }
    // A password is far shorter than the pipe's atomic write size: one write
    // puts all of it in the pipe, and the reader finds it there at once.
    std::size_t length = secret != nullptr ? strnlen(secret, PIPE_BUF) : 0;
    bool written = length == 0 || write(fds[1], secret, length) == static_cast<ssize_t>(length);
    close(fds[1]);
    char number[16];
    std::snprintf(number, sizeof number, "%d", fds[0]);
    int flags = fcntl(fds[0], F_GETFD);
    if (written && flags >= 0 && fcntl(fds[0], F_SETFD, flags & ~FD_CLOEXEC) == 0 &&
        setenv(kSecretFdVariable, number, 1) == 0) {
        execve(path, argv, environ);
    }
    int saved = errno;
    unsetenv(kSecretFdVariable);
    close(fds[0]);
    errno = saved;
    return -1;
}

bool TakeSecret(char* out, std::size_t size) {
    const char* text = std::getenv(kSecretFdVariable);
    if (text == nullptr) {
        return false;
    }
    char* end = nullptr;
    long fd = std::strtol(text, &end, 10);
    unsetenv(kSecretFdVariable);
    struct stat st {};
    // Standard input, output and error are never the handed pipe.
    if (end == text || *end != '\0' || fd <= STDERR_FILENO || fd > 1024 ||
        fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        return false;
    }
    int d = static_cast<int>(fd);
    // The writer wrote before it executed this image and closed its end:
    // whatever is not there now never comes, so never wait for it.
    fcntl(d, F_SETFD, FD_CLOEXEC);
    fcntl(d, F_SETFL, fcntl(d, F_GETFL) | O_NONBLOCK);
    char buf[PIPE_BUF];
    ssize_t n = read(d, buf, sizeof buf);
    close(d);
    if (n < 0) {
        return false;
    }
    std::size_t len = static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
    std::memcpy(out, buf, len);
    out[len] = '\0';
    std::memset(buf, 0, sizeof buf);
    return true;
}

std::string MaskUrl(std::string_view url) {
    constexpr std::size_t npos = std::string_view::npos;
    std::size_t start = url.find("://");
    start = start == npos ? 0 : start + 3;
    std::size_t first = url.find_first_of("?#");
    if (first != npos && first < start) {
        return std::string(url.substr(0, first + 1)) + "***";
    }
    std::size_t hostEnd = url.find_first_of("/?#", start);
    hostEnd = hostEnd == npos ? url.size() : hostEnd;
    std::size_t tail = url.find_first_of("?#", hostEnd);
    std::string_view authority = url.substr(start, hostEnd - start);
    std::size_t at = authority.rfind('@');
    std::string shown(url.substr(0, start));
    if (at != npos) {
        shown.append("***").append(authority.substr(at));
    } else {
        shown.append(authority);
    }
    shown.append(url.substr(hostEnd, tail == npos ? npos : tail - hostEnd));
    if (tail != npos) {
        shown.append(1, url[tail]).append("***");
    }
    return shown;
}

}  // namespace plat
