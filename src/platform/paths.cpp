/*
 * Maps the recorder's fixed paths below a directory named by UPDATE_DEVICE_ROOT, and back again.
 * Each public function first passes through InitDeviceRoot, so the environment is read once and
 * g_root can then be read without a lock. Mapped strings collect in a map that g_cacheLock guards.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace plat {
namespace {

std::once_flag g_once;
std::string g_root;
std::mutex g_cacheLock;
std::map<std::string, std::string>& Cache() {
    // Never freed, so pointers that Dev handed out stay valid even while static objects are
    // destroyed at exit.
    static auto* cache = new std::map<std::string, std::string>();
    return *cache;
}

void ReadRoot() {
    const char* env = std::getenv("UPDATE_DEVICE_ROOT");
    if (env == nullptr || env[0] == '\0') {
        return;
    }
    g_root = env;
    // "/sim/" and "/sim" must give the same result: "/bin" becomes "/sim/bin" for both.
    while (g_root.size() > 1 && g_root.back() == '/') {
        g_root.pop_back();
    }
    std::string newPath =
        g_root + "/bin:" + g_root + "/sbin:" + g_root + "/usr/bin:" + g_root + "/usr/sbin";
    const char* old = std::getenv("PATH");
    if (old != nullptr && old[0] != '\0') {
        // Only prepend once, also across re-executions of the same process.
        if (std::strncmp(old, newPath.c_str(), newPath.size()) == 0) {
            return;
        }
        newPath += ":";
        newPath += old;
    }
    setenv("PATH", newPath.c_str(), 1);
}

}  // namespace

void InitDeviceRoot() {
    std::call_once(g_once, ReadRoot);
}

const char* DeviceRoot() {
    InitDeviceRoot();
    return g_root.c_str();
}

bool HasDeviceRoot() {
    InitDeviceRoot();
    return !g_root.empty();
}

const char* Dev(const char* p) {
    InitDeviceRoot();
    if (g_root.empty() || p == nullptr || p[0] != '/' || std::strcmp(p, path::kSelfExe) == 0) {
        return p;
    }
    std::lock_guard<std::mutex> lock(g_cacheLock);
    auto& cache = Cache();
    auto it = cache.find(p);
    if (it == cache.end()) {
        // Later insertions do not move a map's nodes, so the returned text keeps its address.
        it = cache.emplace(p, g_root + p).first;
    }
    return it->second.c_str();
}

const char* Undev(const char* p) {
    InitDeviceRoot();
    if (g_root.empty() || p == nullptr) {
        return p;
    }
    std::size_t n = g_root.size();
    // The slash check keeps the match to whole names: with root "/sim", "/sim/tmp" gives "/tmp",
    // but "/simple" comes back unchanged.
    if (std::strncmp(p, g_root.c_str(), n) == 0 && p[n] == '/') {
        return p + n;
    }
    return p;
}

}  // namespace plat
