// The command line: the parser, the address check and the launch encoding.
// Input: argument words separated by NUL bytes (the program name first).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "flash/board_profile.h"
#include "front/request.h"

namespace {

bool Terminated(const char* buf, std::size_t size) {
    return strnlen(buf, size) < size;
}

// Four groups of one to three digits, separated by single dots.
bool DottedQuad(const std::string& text) {
    int groups = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        std::string group = text.substr(start, dot == std::string::npos ? dot : dot - start);
        if (group.empty() || group.size() > 3 ||
            group.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        ++groups;
        if (dot == std::string::npos) {
            return groups == 4;
        }
        start = dot + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return UPDATE_SelectBoard(&CurrentBoard) == 0 ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < size && words.size() < 64; ++i) {
        if (data[i] == 0) {
            words.emplace_back();
        } else {
            words.back() += static_cast<char>(data[i]);
        }
    }
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);

    UpdateRequest request;
    std::memset(&request, 0, sizeof request);
    char extra[kParaSize] = {};
    int r = UPDATE_ParseArgs(static_cast<int>(words.size()), argv.data(), &request, extra);
    if (r != 0 && r != -1) {
        std::abort();
    }
    // No field is ever longer than its buffer.
    if (!Terminated(request.remote, sizeof request.remote) ||
        !Terminated(request.user, sizeof request.user) ||
        !Terminated(request.password, sizeof request.password) ||
        !Terminated(request.path, sizeof request.path) ||
        !Terminated(request.cloud, sizeof request.cloud) || !Terminated(extra, sizeof extra)) {
        std::abort();
    }
    // Only the board's types, plus the first-stage mark, are ever requested.
    if ((request.UpdateType & ~(CurrentBoard->SupportedTypes | 0x040u)) != 0) {
        std::abort();
    }
    // Words the parser does not know make the request a delegation.
    if (extra[0] != '\0' && r != -1) {
        std::abort();
    }

    // The address check accepts exactly the dotted quads.
    bool accepted = FUNC_CheckIpAddr(request.remote) == 0;
    if (accepted != DottedQuad(request.remote)) {
        std::abort();
    }
    for (const std::string& w : words) {
        if ((FUNC_CheckIpAddr(w.c_str()) == 0) != DottedQuad(w)) {
            std::abort();
        }
    }

    // The launch encoding stays inside its buffer.
    char para[kParaSize] = {};
    UPDATE_EncodePara(&request, extra, para);
    if (!Terminated(para, sizeof para)) {
        std::abort();
    }
    return 0;
}
