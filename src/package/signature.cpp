// The package signature field and the check against the installed keys.
#include "package/signature.h"

#include <cstring>

#include "package/package.h"
#include "platform/log.h"
#include "platform/sealed.h"
#include "platform/sys.h"

namespace {
// Checks ed25519 signatures of packages and single images against the installed keys. A package
// carries its signature as the last '$' field of the head, an image in a separate file. Either way
// the field is parsed, its key id looked up, a digest taken, and a message of domain prefix and
// digest verified. UPDATE_CheckSignature does this on a file in one call; UPDATE_SignatureStart,
// UPDATE_SignatureAdd and UPDATE_SignatureEnd do it, in that order, on data arriving in pieces.
// All of them share g_keys, and while it is null they check nothing.
constexpr const char* kLogUnit = kUnitUpdate;

const SignatureKeys* g_keys = nullptr;

// Upper case is refused, so a byte has only one accepted spelling: 'f' gives 15, 'F' gives -1.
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
    // "3a" becomes 3 << 4 | 10 = 0x3A. On a bad digit the bytes before it are already in out, so a
    // false result leaves out partly filled.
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

namespace {

// A field text "ed25519:KKKKKKKK:SSSS..." of `length` bytes, tag already
// matched: Malformed, or Present with the key id and signature filled in.
void ParseFieldText(const unsigned char* field, std::size_t length, Field* f) {
    f->State = FieldState::Malformed;
    const unsigned char* id = field + kTagLength;
    const unsigned char* signature = id + 2 * kKeyIdSize + 1;
    // The length test has to stay first: it keeps the separator and digit reads inside the field.
    if (length != kFieldLength || id[2 * kKeyIdSize] != ':' || !Unhex(id, kKeyIdSize, f->KeyId) ||
        !Unhex(signature, kSignatureSize, f->Signature)) {
        return;
    }
    f->State = FieldState::Present;
}

}  // namespace

// Needs the head as read from the file. PKG_ParseHead turns each '$' into a NUL, after which no
// separator is found here and a signed head looks like one without a signature. Only the text
// before the first NUL, within kHeadSize bytes, is searched. A last field without the tag, such as
// 123 in "V1$a$V2$123", returns the default Field.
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
    // Start is the position of the '$' itself, so the range blanked for the digest covers the
    // separator as well as the field.
    f.Start = last;
    f.End = textEnd;
    ParseFieldText(field, fieldLength, &f);
    // The number of separators is also the zero-based index of the last field. A well-formed
    // signature that stands too early in the head is therefore still refused.
    if (separators < kFirstFieldIndex) {
        f.State = FieldState::Malformed;
    }
    return f;
}

// Drops one trailing newline, so a signature file may end in a line break; any further extra byte
// makes the length wrong.
Field ParseImageSignature(const unsigned char* text, std::size_t length) {
    Field f;
    if (length > 0 && text[length - 1] == '\n') {
        --length;
    }
    if (length >= kTagLength && std::memcmp(text, kFieldTag, kTagLength) == 0) {
        ParseFieldText(text, length, &f);
    }
    return f;
}

// Puts the domain, the name with its NUL and the digest one after the other and returns the total
// length. The name is covered by the signature, so a signature made for one image name does not
// verify under another. A name longer than kImageNameMax gives 0, which the caller must treat as
// failure.
std::size_t MakeImageMessage(const char* name, const unsigned char digest[kDigestSize],
                             unsigned char out[kImageMessageMax]) {
    std::size_t n = std::strlen(name);
    if (n > kImageNameMax) {
        return 0;
    }
    std::memcpy(out, kImageSignatureDomain, sizeof kImageSignatureDomain);
    std::memcpy(out + sizeof kImageSignatureDomain, name, n + 1);
    std::memcpy(out + sizeof kImageSignatureDomain + n + 1, digest, kDigestSize);
    return sizeof kImageSignatureDomain + n + 1 + kDigestSize;
}

// Needs room for 2n + 1 characters, because a NUL is written behind the digits.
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
    // Overwrites the NUL that the first Hex call left here, so it has to follow that call.
    out[kTagLength + 2 * kKeyIdSize] = ':';
    Hex(signature, kSignatureSize, out + kTagLength + 2 * kKeyIdSize + 1);
}

void MakeMessage(const unsigned char digest[kDigestSize], unsigned char out[kMessageSize]) {
    std::memcpy(out, kSignatureDomain, sizeof kSignatureDomain);
    std::memcpy(out + sizeof kSignatureDomain, digest, kDigestSize);
}

}  // namespace sig

namespace {

// Whether one of the installed keys has the field's key id; its hex in `id`.
bool Trusted(const sig::Field& field, char id[2 * sig::kKeyIdSize + 1]) {
    // Done before the search, so the id is filled in for the log line even when no key matches.
    sig::Hex(field.KeyId, sig::kKeyIdSize, id);
    for (std::size_t k = 0; k < g_keys->Count; ++k) {
        if (std::memcmp(g_keys->Keys[k], field.KeyId, sig::kKeyIdSize) == 0) {
            return true;
        }
    }
    LOG_REASON("signature: key %s is not trusted", id);
    return false;
}

// 0 when a key with the field's id signed `message`, else -4.
int Verified(const sig::Field& field, const unsigned char* message, std::size_t length,
             const char* id) {
    // The id is only the first bytes of a key and two keys may share it, so a failed verification
    // moves on to the next key instead of ending the search.
    for (std::size_t k = 0; k < g_keys->Count; ++k) {
        if (std::memcmp(g_keys->Keys[k], field.KeyId, sig::kKeyIdSize) == 0 &&
            g_keys->Verify(g_keys->Keys[k], message, length, field.Signature)) {
            LOG_FILE("signature: good, key %s", id);
            return 0;
        }
    }
    LOG_REASON("signature: does not match key %s", id);
    return -4;
}

}  // namespace

// Keeps the pointer, not a copy, so the record must outlive the checks. Null or an empty set turns
// checking off. Digest and Verify are called without a null test and must be set; HashAdd and
// HashEnd must be set whenever HashBegin is.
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
    if (!Trusted(field, id)) {
        plat::Close(fd);
        return -4;
    }
    unsigned char digest[sig::kDigestSize];
    // The digest cannot cover the signature's own bytes, so the field's range is passed along. For
    // one signature to pass both here and in the piecewise check, Digest has to count that range
    // as zeros, as UPDATE_SignatureAdd does.
    if (g_keys->Digest(fd, field.Start, field.End, digest) != 0) {
        LOG_REASON("signature: reading %s failed", pszBinFile);
        plat::Close(fd);
        return -4;
    }
    plat::Close(fd);
    unsigned char message[sig::kMessageSize];
    sig::MakeMessage(digest, message);
    return Verified(field, message, sizeof message, id);
}

// The caller keeps ownership of imageFd; only the signature file is opened and closed here.
int UPDATE_CheckImageSignature(int imageFd, const char* name, const char* sigPath) {
    if (g_keys == nullptr) {
        return 0;
    }
    long long size = 0;
    int fd = plat::OpenRegular(sigPath, &size);
    if (fd < 0) {
        LOG_REASON("signature: cannot open %s (%s)", sigPath, plat::ErrorText());
        return -4;
    }
    // Two bytes larger than the field: one for a final newline, one to reveal a file that is too
    // long. If the size and the bytes read differ, the full buffer size is passed on, which can
    // never equal kFieldLength, so the text is not accepted.
    unsigned char text[sig::kFieldLength + 2] = {};
    long long got = plat::ReadFull(fd, text, sizeof text);
    plat::Close(fd);
    sig::Field field = sig::ParseImageSignature(
        text, got > 0 && size == got ? static_cast<std::size_t>(got) : sizeof text);
    if (field.State != sig::FieldState::Present) {
        LOG_REASON("signature: %s holds no image signature", sigPath);
        return -4;
    }
    char id[2 * sig::kKeyIdSize + 1];
    if (!Trusted(field, id)) {
        return -4;
    }
    unsigned char digest[sig::kDigestSize];
    // The range is empty because an image holds no signature field of its own.
    if (g_keys->Digest(imageFd, 0, 0, digest) != 0) {
        LOG_REASON("signature: reading image %s failed", name);
        return -4;
    }
    unsigned char message[sig::kImageMessageMax];
    std::size_t length = sig::MakeImageMessage(name, digest, message);
    return length == 0 ? -4 : Verified(field, message, length, id);
}

// Failures are stored in Result, not returned; the caller learns of them from UPDATE_SignatureEnd.
// Once Hashing is set, UPDATE_SignatureEnd has to be called, as otherwise the open hash is not
// ended.
void UPDATE_SignatureStart(SignatureCheck* check, const unsigned char* head, std::size_t length,
                           const char* what) {
    *check = SignatureCheck{};
    if (g_keys == nullptr) {
        return;
    }
    check->Field = sig::ParseField(head, length);
    if (check->Field.State != sig::FieldState::Present) {
        LOG_REASON(check->Field.State == sig::FieldState::Unsigned
                       ? "signature: %s is not signed"
                       : "signature: malformed field in %s",
                   what);
        check->Result = -4;
        return;
    }
    if (!Trusted(check->Field, check->Id)) {
        check->Result = -4;
        return;
    }
    check->Hash = g_keys->HashBegin != nullptr ? g_keys->HashBegin() : nullptr;
    if (check->Hash == nullptr) {
        LOG_REASON("signature: no digest for %s", what);
        check->Result = -4;
        return;
    }
    check->Hashing = true;
}

// Pieces must arrive in file order and without gaps, because offset serves only to find the field
// and is not passed to the hash. The field is zeroed in the caller's buffer itself, so data that
// is still needed unchanged must be used before this call.
void UPDATE_SignatureAdd(SignatureCheck* check, unsigned char* data, std::size_t length,
                         unsigned long long offset) {
    if (!check->Hashing) {
        return;
    }
    const std::size_t start = check->Field.Start;
    const std::size_t end = check->Field.End;
    // Blank the part of the field [start, end) that lies in this piece.
    if (start < end && offset < end && offset + length > start) {
        // For a field at [60, 206), a piece of 100 bytes at offset 0 is zeroed from 60 to 100, and
        // a piece of 200 bytes at offset 100 from 0 to 106.
        std::size_t at = static_cast<std::size_t>(offset);
        std::size_t from = start > at ? start - at : 0;
        std::size_t to = end - at < length ? end - at : length;
        std::memset(data + from, 0, to - from);
    }
    if (!g_keys->HashAdd(check->Hash, data, length)) {
        // Ends the hash right away without taking a digest; clearing Hash and Hashing keeps later
        // calls from using it again.
        g_keys->HashEnd(check->Hash, nullptr);
        check->Hash = nullptr;
        check->Hashing = false;
        LOG_REASON("signature: digest failed");
        check->Result = -4;
    }
}

// Call it once, after the last piece. It ends the hash, so a second call after a good result finds
// Hashing false and returns -4. An earlier failure is returned as stored.
int UPDATE_SignatureEnd(SignatureCheck* check) {
    if (g_keys == nullptr || check->Result != 0) {
        return check->Result;
    }
    unsigned char digest[sig::kDigestSize];
    bool ok = check->Hashing && g_keys->HashEnd(check->Hash, digest);
    check->Hash = nullptr;
    check->Hashing = false;
    if (!ok) {
        LOG_REASON("signature: digest failed");
        check->Result = -4;
        return -4;
    }
    unsigned char message[sig::kMessageSize];
    sig::MakeMessage(digest, message);
    check->Result = Verified(check->Field, message, sizeof message, check->Id);
    return check->Result;
}
