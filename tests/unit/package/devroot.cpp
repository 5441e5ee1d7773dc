/*
 * Keeps the recorder's files under a root directory of this process, installed during static
 * initialisation, and hands out scratch directories numbered by a shared counter so that two calls
 * never get the same one.
 */
#include "devroot.h"

#include <filesystem>

namespace pkgtest {
namespace {

int g_scratch = 0;

// The comma expression exists to run the installation as an initialiser; the stored true is not
// used.
[[maybe_unused]] const bool g_root_installed =
    (testkit::InstallProcessRoot("nvrp", testkit::RootKind::kEmpty), true);

}  // namespace

void WriteDev(const std::string& recorderPath, const std::string& content) {
    testkit::PutFile(testkit::ProcessPath(recorderPath), content);
}

void RemoveDev(const std::string& recorderPath) {
    std::filesystem::remove(testkit::ProcessPath(recorderPath));
}

std::string Scratch() {
    std::string dir = testkit::ProcessPath("/scratch/") + std::to_string(++g_scratch);
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace pkgtest
