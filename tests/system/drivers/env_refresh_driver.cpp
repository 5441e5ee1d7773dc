// Runs the boot environment refresh on a simulated recorder (started with
// UPDATE_DEVICE_ROOT, and the simulated flash preloaded when it exists).
//
//   env_refresh_driver need INNER PUB      exit status: UPDATE_NeedUpdateEnv
//   env_refresh_driver refresh PUB         prints "result=N", exit 0 when N is 0
//   env_refresh_driver put DEV HOSTFILE    erases DEV and writes the file into it
//   env_refresh_driver get DEV HOSTFILE    copies the whole of DEV to the file
//
// INNER and PUB stand for the device InnerVersion and the image PubVersion
// that the update decision keeps for the run; DEV is a recorder path.
#include <cstdio>
#include <cstring>
#include <vector>

#include "package/decision.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/sys.h"

namespace {

void SetText(char* dst, const char* src) {
    std::memset(dst, 0, 128);
    std::strncpy(dst, src, 127);
}

long long DeviceSize(int fd) {
    plat::MtdInfo info;
    if (plat::MtdGetInfo(fd, &info) == 0) {
        return info.size;
    }
    return plat::FileSizeFd(fd);
}

int Put(const char* dev, const char* hostFile) {
    std::FILE* in = std::fopen(hostFile, "rb");
    if (in == nullptr) {
        return 1;
    }
    std::vector<unsigned char> data;
    unsigned char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        data.insert(data.end(), buf, buf + n);
    }
    std::fclose(in);
    int fd = plat::Open(plat::Dev(dev), plat::kRead | plat::kWrite);
    if (fd < 0) {
        return 1;
    }
    plat::MtdInfo info;
    bool mtd = plat::MtdGetInfo(fd, &info) == 0;
    int rc = 0;
    if (mtd && plat::MtdErase(fd, 0, info.size) != 0) {
        rc = 1;
    }
    if (rc == 0 && plat::WriteAll(fd, data.data(), data.size()) != static_cast<long>(data.size())) {
        rc = 1;
    }
    plat::Close(fd);
    return rc;
}

int Get(const char* dev, const char* hostFile) {
    int fd = plat::Open(plat::Dev(dev), plat::kRead);
    if (fd < 0) {
        return 1;
    }
    long long size = DeviceSize(fd);
    std::vector<unsigned char> data(size > 0 ? static_cast<std::size_t>(size) : 0);
    std::size_t done = 0;
    while (done < data.size()) {
        long r = plat::Read(fd, data.data() + done, data.size() - done);
        if (r <= 0) {
            break;
        }
        done += static_cast<std::size_t>(r);
    }
    plat::Close(fd);
    std::FILE* out = std::fopen(hostFile, "wb");
    if (out == nullptr) {
        return 1;
    }
    bool ok = std::fwrite(data.data(), 1, done, out) == done;
    return (std::fclose(out) == 0 && ok && done == data.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    plat::InitDeviceRoot();
    if (argc == 4 && std::strcmp(argv[1], "put") == 0) {
        return Put(argv[2], argv[3]);
    }
    if (argc == 4 && std::strcmp(argv[1], "get") == 0) {
        return Get(argv[2], argv[3]);
    }
    plat::LogOpen(plat::Dev(path::kUpdateLog));
    if (argc == 4 && std::strcmp(argv[1], "need") == 0) {
        SetText(DeviceInnerVersion, argv[2]);
        SetText(ImagePubVersion, argv[3]);
        int need = UPDATE_NeedUpdateEnv();
        plat::LogClose();
        return need;
    }
    if (argc == 3 && std::strcmp(argv[1], "refresh") == 0) {
        SetText(ImagePubVersion, argv[2]);
        int result = UPDATE_UpdateEnvCrc();
        std::printf("result=%d\n", result);
        std::fflush(stdout);
        plat::LogClose();
        return result == 0 ? 0 : 1;
    }
    std::fprintf(stderr,
                 "usage: env_refresh_driver need INNER PUB | refresh PUB | put|get DEV FILE\n");
    return 2;
}
