// Runs MTD character-device operations on one device through the platform
// layer, for tests of the simulated flash.
//
//   flash_probe_driver DEV rw|ro OP...
//
// DEV is a recorder path. Each OP prints one line "OP -> RESULT ERRNO":
//   info            MEMGETINFO; RESULT is "type,flags,size,erasesize,writesize,oobsize"
//   chr             whether the file status says character device
//   erase:S:L       MEMERASE
//   write:OFF:N:B   writes N bytes of value B at OFF
//   read:OFF:N      reads N bytes at OFF; RESULT is the count and, for up to
//                   8 bytes, the bytes in hexadecimal
//   bad:OFF         MEMGETBADBLOCK
//   lock:S:L unlock:S:L
//   erased-only:V   the simulated flash's program-erased-only mode, on (1) or off (0)
// ERRNO is 0 after a success.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/sys.h"
#include "simflash/geometry.h"

namespace {

std::vector<unsigned long> Numbers(const char* op) {
    std::vector<unsigned long> out;
    const char* p = std::strchr(op, ':');
    while (p != nullptr) {
        out.push_back(std::strtoul(p + 1, nullptr, 0));
        p = std::strchr(p + 1, ':');
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    plat::InitDeviceRoot();
    bool ro = std::strcmp(argv[2], "ro") == 0;
    int fd = plat::Open(plat::Dev(argv[1]), ro ? plat::kRead : plat::kRead | plat::kWrite);
    if (fd < 0) {
        std::printf("open -> -1 %d\n", plat::LastError());
        return 1;
    }
    for (int i = 3; i < argc; ++i) {
        const char* op = argv[i];
        std::vector<unsigned long> n = Numbers(op);
        std::string result;
        plat::ClearError();
        long r = 0;
        if (std::strcmp(op, "info") == 0) {
            plat::MtdInfo info;
            r = plat::MtdGetInfo(fd, &info);
            char buf[128];
            std::snprintf(buf, sizeof buf, "%u,%#x,%#x,%#x,%#x,%u", info.type, info.flags,
                          info.size, info.erasesize, info.writesize, info.oobsize);
            result = r == 0 ? buf : std::to_string(r);
        } else if (std::strcmp(op, "chr") == 0) {
            r = plat::IsCharDevice(fd);
            result = std::to_string(r);
        } else if (std::strncmp(op, "erase:", 6) == 0 && n.size() == 2) {
            r = plat::MtdErase(fd, static_cast<std::uint32_t>(n[0]),
                               static_cast<std::uint32_t>(n[1]));
        } else if (std::strncmp(op, "unlock:", 7) == 0 && n.size() == 2) {
            r = plat::MtdUnlock(fd, static_cast<std::uint32_t>(n[0]),
                                static_cast<std::uint32_t>(n[1]));
        } else if (std::strncmp(op, "lock:", 5) == 0 && n.size() == 2) {
            std::uint32_t e[2] = {static_cast<std::uint32_t>(n[0]),
                                  static_cast<std::uint32_t>(n[1])};
            r = plat::Ioctl(fd, 0x40084d05UL, e);  // MEMLOCK
        } else if (std::strncmp(op, "erased-only:", 12) == 0 && n.size() == 1) {
            int on = static_cast<int>(n[0]);
            r = plat::Ioctl(fd, SF_IOC_PROGRAM_ERASED, &on);
        } else if (std::strncmp(op, "bad:", 4) == 0 && n.size() == 1) {
            r = plat::MtdGetBadBlock(fd, static_cast<long long>(n[0]));
        } else if (std::strncmp(op, "write:", 6) == 0 && n.size() == 3) {
            std::string data(n[1], static_cast<char>(n[2]));
            r = plat::Seek(fd, static_cast<long long>(n[0])) < 0
                    ? -1
                    : plat::Write(fd, data.data(), data.size());
        } else if (std::strncmp(op, "read:", 5) == 0 && n.size() == 2) {
            std::string data(n[1], '\0');
            r = plat::Seek(fd, static_cast<long long>(n[0])) < 0
                    ? -1
                    : plat::Read(fd, data.data(), data.size());
            result = std::to_string(r);
            if (r > 0 && r <= 8) {
                result += ":";
                for (long k = 0; k < r; ++k) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(data[k]));
                    result += hex;
                }
            }
        } else {
            std::printf("%s -> unknown\n", op);
            continue;
        }
        if (result.empty()) {
            result = std::to_string(r);
        }
        std::printf("%s -> %s %d\n", op, result.c_str(), r < 0 ? plat::LastError() : 0);
    }
    plat::Close(fd);
    return 0;
}
