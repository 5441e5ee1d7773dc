/*
 * File, text and process helpers shared by the tests. Failed opens and chmod calls throw, except
 * in the readers and checks meant for paths that may be absent. RunProgram relies on ShellWord to
 * pass its arguments through the shell unchanged, and TempDir and RemoveTree go through testtmp.
 */
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "temp_dir.h"
#include "testkit.h"

namespace testkit {

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        throw std::runtime_error("cannot read " + path);
    }
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) {
        throw std::runtime_error("cannot write " + path);
    }
    f << content;
}

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFileIfAny(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void PutFile(const std::string& path, const std::string& content, mode_t mode) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, content);
    // The mode is set after writing because the umask limits the mode a new file gets, and an
    // existing file keeps its old one.
    if (chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot chmod " + path);
    }
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat doesn't follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", "",
// "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// Returns at least one field, even for empty text; unlike Lines(), a trailing separator adds an
// empty last field.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) {
            return out;
        }
        start = at + 1;
    }
}

// A linear congruential generator on wrapping unsigned arithmetic: the same seed gives the same
// bytes. The top byte is taken because the low bits of such a generator repeat after short
// periods.
std::string RandomBytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

std::string ShellWord(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        // A single quote can't appear inside single quotes, so the word is closed, an escaped
        // quote added and the word reopened: it's becomes 'it'\''s'.
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

ProgramResult RunProgram(const std::vector<std::string>& argv) {
    std::string cmd;
    for (const std::string& a : argv) {
        cmd += ShellWord(a) + " ";
    }
    cmd += "2>&1";
    // Status -1 stays when the shell can't be started; 128 stands for a program that didn't exit
    // normally.
    ProgramResult r{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        r.out.append(buf, n);
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    return r;
}

std::string TempDir(const char* prefix) {
    std::string dir = testtmp::MakeDir(prefix);
    if (dir.empty()) {
        throw std::runtime_error("mkdtemp failed");
    }
    return dir;
}

void RemoveTree(const std::string& path) {
    // Paths that testtmp doesn't count as its own are left alone, so a wrong argument can't delete
    // other trees.
    if (!testtmp::Inside(path)) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

bool KeepTrees() {
    return std::getenv("SIMTEST_KEEP") != nullptr;
}

}  // namespace testkit
