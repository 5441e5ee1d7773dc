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

// Set beside UPDATE_DEVICE_ROOT for the programs a test process starts: the
// root they take over.
constexpr char kParentRootVar[] = "TESTKIT_PARENT_ROOT";

// The root a test process that started this one made, if any.
std::string ParentRoot() {
    const char* parent = std::getenv(kParentRootVar);
    const char* root = std::getenv("UPDATE_DEVICE_ROOT");
    if (parent == nullptr || root == nullptr || *parent == '\0' || std::string(parent) != root) {
        return "";
    }
    return parent;
}

// Points the process (and the programs it starts) at `root` and opens the
// run log there; false when the log cannot be opened.
bool UseRoot(const std::string& root) {
    g_root = root;
    setenv("UPDATE_DEVICE_ROOT", g_root.c_str(), 1);
    setenv(kParentRootVar, g_root.c_str(), 1);
    plat::InitDeviceRoot();
    return plat::LogOpen(plat::Dev(path::kUpdateLog)) == 0;
}

class ProcessRootEnvironment : public ::testing::Environment {
  public:
    ProcessRootEnvironment(const char* prefix, RootKind kind) : prefix_(prefix), kind_(kind) {}

    void SetUp() override {
        if (std::string parent = ParentRoot(); !parent.empty()) {
            adopted_ = true;
            UseRoot(parent);
            return;
        }
        std::string root = TempDir(prefix_);
        if (kind_ == RootKind::kRecorder) {
            std::string cmd =
                "python3 " + ShellWord(DEVSIM) + " create " + ShellWord(root) + " >/dev/null";
            int status = std::system(cmd.c_str());
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                throw std::runtime_error("devsim create failed");
            }
        } else {
            for (const char* dir : {"/var/log", "/proc", "/tmp"}) {
                std::filesystem::create_directories(root + dir);
            }
        }
        UseRoot(root);
    }

    void TearDown() override {
        plat::LogClose();
        if (!adopted_ && !KeepTrees()) {
            RemoveTree(g_root);
        }
    }

  private:
    const char* prefix_;
    RootKind kind_;
    bool adopted_ = false;
};

}  // namespace

void InstallProcessRoot(const char* prefix, RootKind kind) {
    ::testing::AddGlobalTestEnvironment(new ProcessRootEnvironment(prefix, kind));
}

bool AdoptParentRoot() {
    std::string parent = ParentRoot();
    if (parent.empty()) {
        return false;
    }
    return UseRoot(parent);
}

const std::string& ProcessRoot() {
    return g_root;
}

std::string ProcessPath(const std::string& recorderPath) {
    return g_root + recorderPath;
}

}  // namespace testkit
