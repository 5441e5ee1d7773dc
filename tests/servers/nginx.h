// nginx on loopback, as a fleet serves packages: one process started with a
// configuration, logs and temporary paths of its own in a scratch directory,
// HTTP and HTTPS with a certificate from a test CA made for the occasion.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "servers/servers.h"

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

inline void Shell(const std::string& cmd) {
    if (std::system(cmd.c_str()) != 0) {
        throw std::runtime_error("failed: " + cmd);
    }
}

// The configuration the tests serve packages with; docs/fleet.md
// shows the same server block. `dir` holds logs, temporary files and TLS
// files; `root` the packages.
inline std::string NginxConfig(const std::string& dir, const std::string& root, int httpPort,
                               int httpsPort) {
    const std::string http = std::to_string(httpPort), https = std::to_string(httpsPort);
    return "master_process off;\n"
           "daemon off;\n"
           "pid " +
           dir +
           "/nginx.pid;\n"
           "error_log " +
           dir +
           "/error.log warn;\n"
           "events { worker_connections 64; }\n"
           "http {\n"
           "    log_format ranges '$request_method $uri $http_range $status';\n"
           "    access_log " +
           dir +
           "/access.log ranges;\n"
           "    client_body_temp_path " +
           dir +
           "/tmp/body;\n"
           "    proxy_temp_path " +
           dir +
           "/tmp/proxy;\n"
           "    fastcgi_temp_path " +
           dir +
           "/tmp/fastcgi;\n"
           "    uwsgi_temp_path " +
           dir +
           "/tmp/uwsgi;\n"
           "    scgi_temp_path " +
           dir +
           "/tmp/scgi;\n"
           "    default_type application/octet-stream;\n"
           "    server {\n"
           "        listen 127.0.0.1:" +
           http +
           ";\n"
           "        listen 127.0.0.1:" +
           https +
           " ssl;\n"
           "        ssl_certificate " +
           dir +
           "/server.crt;\n"
           "        ssl_certificate_key " +
           dir +
           "/server.key;\n"
           "        ssl_protocols TLSv1.2 TLSv1.3;\n"
           "        root " +
           root +
           ";\n"
           "        # Packages are immutable: ranges let an interrupted download resume.\n"
           "        location /packages/ {\n"
           "            alias " +
           root +
           "/;\n"
           "            max_ranges 1;\n"
           "        }\n"
           "        # A package that moved.\n"
           "        location = /current/Program.bin {\n"
           "            return 302 /packages/Program.bin;\n"
           "        }\n"
           "        # A link that goes quiet after 200 kB, as a cut-off connection does.\n"
           "        location /slow/ {\n"
           "            alias " +
           root +
           "/;\n"
           "            limit_rate_after 200k;\n"
           "            limit_rate 1;\n"
           "        }\n"
           "    }\n"
           "}\n";
}

class Nginx {
  public:
    explicit Nginx(const std::string& root) : root_(root) {
        char tmpl[] = "/tmp/nvrnginx.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = tmpl;
        Shell("mkdir -p '" + dir_ + "/tmp'");
        MakeCertificates();
        for (int tries = 0; tries < 5; ++tries) {
            httpPort_ = FreeTcpPort();
            httpsPort_ = FreeTcpPort();
            std::ofstream(dir_ + "/nginx.conf") << NginxConfig(dir_, root_, httpPort_, httpsPort_);
            child_.Start(
                {kNginx, "-p", dir_, "-e", dir_ + "/error.log", "-c", dir_ + "/nginx.conf"}, false);
            for (int i = 0; i < 100; ++i) {
                if (Accepts(httpPort_) && Accepts(httpsPort_)) {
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
        if (dir_.rfind("/tmp/nvrnginx.", 0) == 0) {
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
        std::ifstream f(dir_ + "/access.log");
        std::string line;
        while (std::getline(f, line)) {
            out.push_back(line);
        }
        return out;
    }

  private:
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
