// The whole signature check of a package read piece by piece (the pass that
// copies it), against an independent computation. Input: one byte choosing
// the trusted keys' ids and the piece sizes, then the package bytes.
//
// The keys' primitives are stand-ins that record what they are given: the
// hash keeps every byte fed to it, the verification accepts a signature that
// spells the message's FNV-1a value. The target then checks, beyond not
// crashing, that the bytes hashed are the package with exactly the signature
// field (and the '$' before it) read as zero, found here by a plain scan of
// the head text; that the verdict is the one these bytes and the field's key
// id give; and that the piece sizes change nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "package/package.h"
#include "package/signature.h"

namespace {

std::string g_hashed;  // what the stand-in hash was fed

void* HashBegin() {
    g_hashed.clear();
    return &g_hashed;
}
bool HashAdd(void* hash, const void* data, std::size_t length) {
    static_cast<std::string*>(hash)->append(static_cast<const char*>(data), length);
    return true;
}
std::uint64_t Fnv(const void* data, std::size_t length, std::uint64_t h = 1469598103934665603ull) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < length; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}
bool HashEnd(void* hash, unsigned char out[sig::kDigestSize]) {
    if (out != nullptr) {
        const std::string& s = *static_cast<std::string*>(hash);
        std::memset(out, 0, sig::kDigestSize);
        std::uint64_t h = Fnv(s.data(), s.size());
        std::memcpy(out, &h, sizeof h);
    }
    return true;
}
// Accepts a signature whose first eight bytes are FNV-1a of key and message.
bool Verify(const unsigned char key[sig::kKeySize], const unsigned char* message,
            std::size_t length, const unsigned char signature[sig::kSignatureSize]) {
    std::uint64_t h = Fnv(message, length, Fnv(key, sig::kKeySize));
    return std::memcmp(signature, &h, sizeof h) == 0;
}
int NoDigest(int, std::size_t, std::size_t, unsigned char*) {
    return -1;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The field by a plain scan: the last '$' of the head text, at least the
// fifth field, tag, 8 hex digits, ':', 128 hex digits, and the text ends.
bool FindField(const std::vector<unsigned char>& pkg, std::size_t* start, std::size_t* end,
               unsigned char keyId[sig::kKeyIdSize], unsigned char signature[sig::kSignatureSize]) {
    std::size_t text = 0;
    while (text < pkg.size() && text < kHeadSize && pkg[text] != 0) {
        ++text;
    }
    std::size_t dollars = 0, last = 0;
    for (std::size_t i = 0; i < text; ++i) {
        if (pkg[i] == '$') {
            ++dollars;
            last = i;
        }
    }
    const std::string field(pkg.begin() + static_cast<long>(dollars ? last + 1 : text),
                            pkg.begin() + static_cast<long>(text));
    if (dollars < 4 || field.size() != 8 + 8 + 1 + 128 || field.compare(0, 8, "ed25519:") != 0 ||
        field[16] != ':') {
        return false;
    }
    for (std::size_t i = 0; i < 4 + 64; ++i) {
        std::size_t at = i < 4 ? 8 + 2 * i : 17 + 2 * (i - 4);
        int hi = HexValue(field[at]), lo = HexValue(field[at + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        (i < 4 ? keyId[i] : signature[i - 4]) = static_cast<unsigned char>(hi << 4 | lo);
    }
    *start = last;
    *end = text;
    return true;
}

// The check through the piece-by-piece interface, pieces of `step` bytes.
int Check(std::vector<unsigned char> pkg, std::size_t step, std::string* hashed) {
    SignatureCheck check;
    std::size_t head = pkg.size() < kHeadSize ? pkg.size() : kHeadSize;
    UPDATE_SignatureStart(&check, pkg.data(), head, "fuzz");
    for (std::size_t at = 0; at < pkg.size(); at += step) {
        std::size_t n = pkg.size() - at < step ? pkg.size() - at : step;
        UPDATE_SignatureAdd(&check, pkg.data() + at, n, at);
    }
    bool hashing = check.Hashing;
    int r = UPDATE_SignatureEnd(&check);
    *hashed = hashing ? g_hashed : std::string();
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const unsigned choice = data[0];
    std::vector<unsigned char> pkg(data + 1, data + size);
    // Two trusted keys; their ids may collide (key choice by id, then by
    // signature), the second may share the first's id.
    unsigned char keys[2][sig::kKeySize];
    for (int k = 0; k < 2; ++k) {
        for (std::size_t i = 0; i < sig::kKeySize; ++i) {
            keys[k][i] = static_cast<unsigned char>(i * 7 + k * 13 + 1);
        }
    }
    if (choice & 1) {
        std::memcpy(keys[1], keys[0], sig::kKeyIdSize);
    }
    const SignatureKeys trusted = {keys, 2, NoDigest, Verify, HashBegin, HashAdd, HashEnd};
    UPDATE_SetSignatureKeys(&trusted);

    std::string hashed;
    const std::size_t steps[] = {1, 7, 256, kCopyBufSize};
    const int verdict = Check(pkg, steps[(choice >> 1) & 3], &hashed);
    std::string again;
    if (Check(pkg, 4096, &again) != verdict || again != hashed) {
        std::abort();  // the piece sizes changed the check
    }

    // The independent computation.
    std::size_t start = 0, end = 0;
    unsigned char keyId[sig::kKeyIdSize], signature[sig::kSignatureSize];
    int expected = -4;
    if (FindField(pkg, &start, &end, keyId, signature)) {
        bool known = false;
        for (const auto& key : keys) {
            known = known || std::memcmp(key, keyId, sig::kKeyIdSize) == 0;
        }
        if (known) {
            std::string blanked(pkg.begin(), pkg.end());
            std::memset(blanked.data() + start, 0, end - start);
            if (hashed != blanked) {
                std::abort();  // other bytes than the signed ones were hashed
            }
            unsigned char digest[sig::kDigestSize] = {};
            std::uint64_t h = Fnv(blanked.data(), blanked.size());
            std::memcpy(digest, &h, sizeof h);
            unsigned char message[sig::kMessageSize];
            sig::MakeMessage(digest, message);
            for (const auto& key : keys) {
                if (std::memcmp(key, keyId, sig::kKeyIdSize) == 0 &&
                    Verify(key, message, sizeof message, signature)) {
                    expected = 0;
                }
            }
        }
    }
    if (verdict != expected) {
        std::abort();
    }
    UPDATE_SetSignatureKeys(nullptr);
    return 0;
}
