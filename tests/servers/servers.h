// Real servers on loopback for the fetch tests: TFTP (in.tftpd), FTP
// (pyftpdlib), HTTP (http_server.py) and a UDP port that never answers.
// Each object starts its server on a free port and stops it when destroyed.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef SOURCE_DIR
#error "SOURCE_DIR must name the source tree"
#endif

namespace testsrv {

inline constexpr char kLoopback[] = "127.0.0.1";

// A child process in its own process group; stopped with SIGTERM, then
// SIGKILL.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    // Starts argv; with readFirstLine, waits up to 15 s for the first line
    // of its standard output and returns it.
    std::string Start(const std::vector<std::string>& argv, bool readFirstLine) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        std::vector<char*> args;
        std::vector<std::string> copy = argv;
        for (auto& a : copy) {
            args.push_back(a.data());
        }
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            execvp(args[0], args.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
        close(out[1]);
        std::string line;
        if (readFirstLine) {
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (line.find('\n') == std::string::npos) {
                pollfd p{out[0], POLLIN, 0};
                if (std::chrono::steady_clock::now() > deadline || poll(&p, 1, 200) < 0) {
                    break;
                }
                if (p.revents != 0) {
                    char buf[64];
                    ssize_t n = read(out[0], buf, sizeof buf);
                    if (n <= 0) {
                        break;
                    }
                    line.append(buf, static_cast<std::size_t>(n));
                }
            }
            if (line.find('\n') == std::string::npos) {
                close(out[0]);
                Stop();
                throw std::runtime_error("server did not start: " + argv[0]);
            }
            line.erase(line.find('\n'));
        }
        close(out[0]);
        return line;
    }

    void Stop() {
        if (pid_ <= 0) {
            return;
        }
        kill(-pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t Pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// A free UDP port on loopback (released again; a server binds it next).
inline int FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("no free UDP port");
    }
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// A UDP port that is bound but never answers.
class SilentUdp {
  public:
    SilentUdp() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            throw std::runtime_error("cannot bind UDP");
        }
        port_ = ntohs(a.sin_port);
    }
    ~SilentUdp() { close(fd_); }
    SilentUdp(const SilentUdp&) = delete;
    SilentUdp& operator=(const SilentUdp&) = delete;
    int Port() const { return port_; }
    // Datagrams received so far (requests that were ignored).
    int Drain() {
        int n = 0;
        char buf[2048];
        while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
            ++n;
        }
        return n;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// in.tftpd serving `root` (read-only) on 127.0.0.1.
class TftpServer {
  public:
    explicit TftpServer(const std::string& root) {
        for (int tries = 0; tries < 5; ++tries) {
            port_ = FreeUdpPort();
            child_.Start({"/usr/sbin/in.tftpd", "-L", "-a",
                          std::string(kLoopback) + ":" + std::to_string(port_), "-s", root},
                         false);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (waitpid(child_.Pid(), nullptr, WNOHANG) == 0) {
                return;  // still running: it has the port
            }
            child_.Stop();
        }
        throw std::runtime_error("in.tftpd did not start");
    }
    int Port() const { return port_; }

  private:
    Child child_;
    int port_ = 0;
};

// FTP server with one account reading `root`.
class FtpServer {
  public:
    FtpServer(const std::string& root, const std::string& user, const std::string& password) {
        std::string line =
            child_.Start({"/usr/bin/python3", SOURCE_DIR "/tests/servers/ftp_server.py", "--root",
                          root, "--user", user, "--password", password},
                         true);
        port_ = std::stoi(line);
    }
    int Port() const { return port_; }

  private:
    Child child_;
    int port_ = 0;
};

// The lines of a text file, without their line ends.
inline std::vector<std::string> FileLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream f(path);
    std::string line;
    while (std::getline(f, line)) {
        out.push_back(line);
    }
    return out;
}

// The HTTP test server (see http_server.py for its paths).
class HttpServer {
  public:
    // With a certificate and key file it serves HTTPS.
    HttpServer(const std::string& root, const std::string& requestLog,
               const std::string& tlsCert = "", const std::string& tlsKey = "")
        : log_(requestLog), scheme_(tlsCert.empty() ? "http" : "https") {
        std::vector<std::string> argv = {
            "/usr/bin/python3", SOURCE_DIR "/tests/servers/http_server.py", "--root", root, "--log",
            requestLog};
        if (!tlsCert.empty()) {
            argv.insert(argv.end(), {"--tls-cert", tlsCert, "--tls-key", tlsKey});
        }
        port_ = std::stoi(child_.Start(argv, true));
    }
    int Port() const { return port_; }
    std::string Url(const std::string& path) const {
        return scheme_ + "://" + std::string(kLoopback) + ":" + std::to_string(port_) + path;
    }
    // "METHOD PATH RANGE" per request so far.
    std::vector<std::string> Requests() const { return FileLines(log_); }

  private:
    Child child_;
    std::string log_;
    std::string scheme_;
    int port_ = 0;
};

// fault_relay.py in front of an HTTP server on loopback (see there for the
// plan words): connection N gets plan[N], later ones are relayed unchanged.
class FaultRelay {
  public:
    FaultRelay(int upstreamPort, const std::string& requestLog,
               const std::vector<std::string>& plan, const std::string& swapFrom = "",
               const std::string& swapTo = "", int bytesPerSecond = 0)
        : log_(requestLog) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         SOURCE_DIR "/tests/servers/fault_relay.py",
                                         "--upstream",
                                         std::to_string(upstreamPort),
                                         "--log",
                                         requestLog};
        if (!swapFrom.empty()) {
            argv.insert(argv.end(), {"--swap-from", swapFrom, "--swap-to", swapTo});
        }
        if (bytesPerSecond > 0) {
            argv.insert(argv.end(), {"--rate", std::to_string(bytesPerSecond)});
        }
        argv.push_back("--plan");
        argv.insert(argv.end(), plan.begin(), plan.end());
        port_ = std::stoi(child_.Start(argv, true));
    }
    std::string Url(const std::string& path) const {
        return "http://" + std::string(kLoopback) + ":" + std::to_string(port_) + path;
    }
    // "METHOD PATH RANGE IF-RANGE | USER-AGENT | WORD" per request so far.
    std::vector<std::string> Requests() const { return FileLines(log_); }

  private:
    Child child_;
    std::string log_;
    int port_ = 0;
};

}  // namespace testsrv
