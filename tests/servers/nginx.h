// nginx on loopback, as a fleet serves packages: one process started with a
// configuration, logs and temporary paths of its own in a scratch directory,
// HTTP and HTTPS with a certificate from a test CA made for the occasion.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "servers/servers.h"
#include "temp_dir.h"

namespace testsrv {

inline constexpr char kNginx[] = "/usr/sbin/nginx";

// A free TCP port on loopback (released again; the server binds it next).
inline int FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        throw std::runtime_error("no free TCP port");
    }
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline bool Accepts(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// Whether process `pid` holds the socket that listens on loopback TCP
// `port`. A port FreeTcpPort handed out may be taken by another test's
// server before nginx binds it: that one accepts connections too, and nginx
// then exits.
inline bool Holds(pid_t pid, int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::vector<std::string> inodes;
    std::getline(tcp, line);  // the header
    while (std::getline(tcp, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode;
        const std::size_t colon = local.find(':');
        if (state == "0A" && colon != std::string::npos &&
            std::stoi(local.substr(colon + 1), nullptr, 16) == port) {
            inodes.push_back("socket:[" + inode + "]");
        }
    }
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& fd : std::filesystem::directory_iterator(fds, ec)) {
        const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
        if (!ec && std::find(inodes.begin(), inodes.end(), target) != inodes.end()) {
            return true;
        }
    }
    return false;
}

inline void Shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        throw std::runtime_error("failed: " + cmd);
    }
}

// tests/servers/nginx.conf (the configuration docs/fleet.md shows) with its
// placeholders filled in: `dir` holds logs, temporary files and TLS files;
// `root` the packages.
inline std::string NginxConfig(const std::string& dir, const std::string& root, int httpPort,
                               int httpsPort) {
    std::ifstream f(SOURCE_DIR "/tests/servers/nginx.conf");
    std::stringstream text;
    text << f.rdbuf();
    std::string conf = text.str();
    if (conf.empty()) {
        throw std::runtime_error("cannot read tests/servers/nginx.conf");
    }
    const std::pair<std::string, std::string> fills[] = {
        {"@DIR@", dir},
        {"@ROOT@", root},
        {"@HTTP_PORT@", std::to_string(httpPort)},
        {"@HTTPS_PORT@", std::to_string(httpsPort)}};
    for (const auto& [key, value] : fills) {
        for (std::size_t at = conf.find(key); at != std::string::npos;
             at = conf.find(key, at + value.size())) {
            conf.replace(at, key.size(), value);
        }
    }
    return conf;
}

class Nginx {
  public:
    explicit Nginx(const std::string& root) : root_(root) {
        dir_ = testtmp::MakeDir("nvrnginx.");
        if (dir_.empty()) {
            throw std::runtime_error("mkdtemp failed");
        }
        Shell("mkdir -p '" + dir_ + "/tmp'");
        MakeCertificates();
        for (int tries = 0; tries < 5; ++tries) {
            httpPort_ = FreeTcpPort();
            httpsPort_ = FreeTcpPort();
            std::ofstream(dir_ + "/nginx.conf") << NginxConfig(dir_, root_, httpPort_, httpsPort_);
            Launch();
            for (int i = 0; i < 100; ++i) {
                if (Listening()) {
                    return;
                }
                if (waitpid(child_.Pid(), nullptr, WNOHANG) != 0) {
                    break;  // exited: most likely a port was taken meanwhile
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            child_.Stop();
        }
        throw std::runtime_error("nginx did not start; see " + dir_ + "/error.log");
    }
    ~Nginx() {
        child_.Stop();
        if (testtmp::Inside(dir_)) {
            std::system(("rm -rf '" + dir_ + "'").c_str());
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string Http(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    }
    std::string Https(const std::string& path) const {
        return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
    }
    // The test CA that signed the server's certificate.
    std::string CaFile() const { return dir_ + "/ca.crt"; }
    // "METHOD URI RANGE STATUS" per request so far (RANGE "-" when none).
    std::vector<std::string> Requests() const {
        std::vector<std::string> out;
        for (const auto& r : Log()) {
            out.push_back(r.method + " " + r.uri + " " + r.range + " " + r.status);
        }
        return out;
    }
    // The access log's lines, field by field.
    struct Request {
        std::string client, method, uri, range, ifRange, status;
        long long bytes = 0;
        std::string userAgent;
    };
    std::vector<Request> Log() const {
        std::vector<Request> out;
        std::ifstream f(dir_ + "/access.log");
        std::string line;
        while (std::getline(f, line)) {
            // CLIENT METHOD URI RANGE "IF-RANGE" STATUS BYTES SECONDS END "USER-AGENT"
            std::vector<std::string> parts;
            std::size_t from = 0;
            for (std::size_t q; (q = line.find('"', from)) != std::string::npos; from = q + 1) {
                parts.push_back(line.substr(from, q - from));
            }
            if (parts.size() < 4) {
                continue;
            }
            Request r;
            std::istringstream(parts[0]) >> r.client >> r.method >> r.uri >> r.range;
            r.ifRange = parts[1];
            std::istringstream(parts[2]) >> r.status >> r.bytes;
            r.userAgent = parts[3];
            out.push_back(r);
        }
        return out;
    }
    // Stops nginx and starts it again on the same ports (a restart in the
    // middle of a rollout); connections in flight are cut.
    void Restart() {
        child_.Stop();
        Launch();
        for (int i = 0; i < 200; ++i) {
            if (Listening()) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("nginx did not come back; see " + dir_ + "/error.log");
    }
    int HttpPort() const { return httpPort_; }
    std::string AccessLog() const { return dir_ + "/access.log"; }

  private:
    // nginx itself answers on both ports.
    bool Listening() const {
        return Accepts(httpPort_) && Accepts(httpsPort_) && Holds(child_.Pid(), httpPort_) &&
               Holds(child_.Pid(), httpsPort_);
    }
    void Launch() {
        child_.Start({kNginx, "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"},
                     false);
    }
    void MakeCertificates() {
        const std::string d = "'" + dir_ + "'";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
        Shell("cd " + d + " && openssl req -x509" + ec +
              "-days 2 -subj /CN=nvr-update-test-ca -keyout ca.key -out ca.crt 2>/dev/null" +
              " && openssl req" + ec +
              "-subj /CN=127.0.0.1 -keyout server.key -out server.csr 2>/dev/null" +
              " && printf 'subjectAltName=IP:127.0.0.1\\n' > server.ext" +
              " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -set_serial 2" +
              " -days 2 -extfile server.ext -out server.crt 2>/dev/null");
    }

    std::string root_;
    std::string dir_;
    Child child_;
    int httpPort_ = 0;
    int httpsPort_ = 0;
};

}  // namespace testsrv
