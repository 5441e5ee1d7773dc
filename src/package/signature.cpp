// The package signature field and the check against the installed keys.
#include "package/signature.h"

#include <cstring>

#include "package/package.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace {
constexpr const char* kLogUnit = kUnitUpdate;

const SignatureKeys* g_keys = nullptr;

int HexDigit(unsigned char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Exactly 2n lower-case hex digits into n bytes.
bool Unhex(const unsigned char* text, std::size_t n, unsigned char* out) {
    for (std::size_t i = 0; i < n; ++i) {
        int hi = HexDigit(text[2 * i]);
        int lo = HexDigit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return false;
        }
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

namespace sig {

Field ParseField(const unsigned char* head, std::size_t length) {
    Field f;
    if (head == nullptr || length == 0) {
        return f;
    }
    if (length > kHeadSize) {
        length = kHeadSize;
    }
    const void* nul = std::memchr(head, '\0', length);
    std::size_t textEnd =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(nul) - head)
                       : length;
    std::size_t last = textEnd;
    int separators = 0;
    for (std::size_t i = 0; i < textEnd; ++i) {
        if (head[i] == '$') {
            last = i;
            ++separators;
        }
    }
    if (separators == 0) {
        return f;
    }
    const unsigned char* field = head + last + 1;
    std::size_t fieldLength = textEnd - last - 1;
    if (fieldLength < kTagLength || std::memcmp(field, kFieldTag, kTagLength) != 0) {
        return f;
    }
    f.State = FieldState::Malformed;
    f.Start = last;
    f.End = textEnd;
    const unsigned char* id = field + kTagLength;
    const unsigned char* signature = id + 2 * kKeyIdSize + 1;
    if (separators < kFirstFieldIndex || fieldLength != kFieldLength || id[2 * kKeyIdSize] != ':' ||
        !Unhex(id, kKeyIdSize, f.KeyId) || !Unhex(signature, kSignatureSize, f.Signature)) {
        return f;
    }
    f.State = FieldState::Present;
    return f;
}

void Hex(const unsigned char* bytes, std::size_t n, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * n] = '\0';
}

void FormatField(const unsigned char publicKey[kKeySize],
                 const unsigned char signature[kSignatureSize], char out[kFieldLength + 1]) {
    std::memcpy(out, kFieldTag, kTagLength);
    Hex(publicKey, kKeyIdSize, out + kTagLength);
    out[kTagLength + 2 * kKeyIdSize] = ':';
    Hex(signature, kSignatureSize, out + kTagLength + 2 * kKeyIdSize + 1);
}

void MakeMessage(const unsigned char digest[kDigestSize], unsigned char out[kMessageSize]) {
    std::memcpy(out, kSignatureDomain, sizeof kSignatureDomain);
    std::memcpy(out + sizeof kSignatureDomain, digest, kDigestSize);
}

}  // namespace sig

void UPDATE_SetSignatureKeys(const SignatureKeys* keys) {
    g_keys = keys != nullptr && keys->Count > 0 ? keys : nullptr;
}

bool UPDATE_SignatureRequired() {
    return g_keys != nullptr;
}

int UPDATE_CheckSignature(const char* pszBinFile) {
    if (g_keys == nullptr) {
        return 0;
    }
    int fd = plat::Open(pszBinFile, plat::kRead);
    if (fd < 0) {
        LOG_REASON("signature: cannot open %s (%s)", pszBinFile, plat::ErrorText());
        return -4;
    }
    unsigned char head[kHeadSize] = {};
    long long got = plat::ReadFull(fd, head, sizeof head);
    sig::Field field = sig::ParseField(head, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (field.State != sig::FieldState::Present) {
        LOG_REASON(field.State == sig::FieldState::Unsigned ? "signature: %s is not signed"
                                                            : "signature: malformed field in %s",
                   pszBinFile);
        plat::Close(fd);
        return -4;
    }
    char id[2 * sig::kKeyIdSize + 1];
    sig::Hex(field.KeyId, sig::kKeyIdSize, id);
    bool known = false;
    for (std::size_t k = 0; k < g_keys->Count && !known; ++k) {
        known = std::memcmp(g_keys->Keys[k], field.KeyId, sig::kKeyIdSize) == 0;
    }
    if (!known) {
        LOG_REASON("signature: key %s is not trusted", id);
        plat::Close(fd);
        return -4;
    }
    unsigned char digest[sig::kDigestSize];
    if (g_keys->Digest(fd, field.Start, field.End, digest) != 0) {
        LOG_REASON("signature: reading %s failed", pszBinFile);
        plat::Close(fd);
        return -4;
    }
    plat::Close(fd);
    unsigned char message[sig::kMessageSize];
    sig::MakeMessage(digest, message);
    for (std::size_t k = 0; k < g_keys->Count; ++k) {
        if (std::memcmp(g_keys->Keys[k], field.KeyId, sig::kKeyIdSize) == 0 &&
            g_keys->Verify(g_keys->Keys[k], message, sizeof message, field.Signature)) {
            LOG_FILE("signature: good, key %s", id);
            return 0;
        }
    }
    LOG_REASON("signature: does not match key %s", id);
    return -4;
}
