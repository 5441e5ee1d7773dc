#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "platform/log.h"
#include "platform/paths.h"
#include "testkit.h"

namespace testkit {
namespace {

std::string g_root;

class ProcessRootEnvironment : public ::testing::Environment {
  public:
    ProcessRootEnvironment(const char* prefix, RootKind kind) : prefix_(prefix), kind_(kind) {}

    void SetUp() override {
        g_root = TempDir(prefix_);
        if (kind_ == RootKind::kRecorder) {
            std::string cmd =
                "python3 " + ShellWord(DEVSIM) + " create " + ShellWord(g_root) + " >/dev/null";
            int status = std::system(cmd.c_str());
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                throw std::runtime_error("devsim create failed");
            }
        } else {
            for (const char* dir : {"/var/log", "/proc", "/tmp"}) {
                std::filesystem::create_directories(g_root + dir);
            }
        }
        setenv("UPDATE_DEVICE_ROOT", g_root.c_str(), 1);
        plat::InitDeviceRoot();
        plat::LogOpen(plat::Dev(path::kUpdateLog));
    }

    void TearDown() override {
        plat::LogClose();
        if (!KeepTrees()) {
            RemoveTree(g_root);
        }
    }

  private:
    const char* prefix_;
    RootKind kind_;
};

}  // namespace

void InstallProcessRoot(const char* prefix, RootKind kind) {
    ::testing::AddGlobalTestEnvironment(new ProcessRootEnvironment(prefix, kind));
}

const std::string& ProcessRoot() {
    return g_root;
}

std::string ProcessPath(const std::string& recorderPath) {
    return g_root + recorderPath;
}

}  // namespace testkit
