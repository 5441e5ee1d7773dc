// Package signatures.
//
// A signed package carries one more '$' field at the end of its head text:
//
//     ed25519:KKKKKKKK:SSSS...SSSS
//
// KKKKKKKK is the key id (the first four bytes of the signer's Ed25519 public
// key, lower-case hex) and SSSS... the 64-byte signature (128 lower-case hex
// digits). The field comes after the fourth head field, so a reader that
// keeps four fields never sees it.
//
// The signed bytes are the whole package file with the field and the '$' in
// front of it read as zero bytes: the package as it was before it was signed.
// They are hashed with SHA-256 in 256 KiB blocks, and the Ed25519 message is
// kSignatureDomain (with its terminating NUL) followed by the 32-byte digest.
//
// This unit holds the format and the check; the cryptography is given by the
// executable through SignatureKeys (an updater without keys needs none).
#pragma once

#include <cstddef>
#include <cstdint>

namespace sig {

inline constexpr char kFieldTag[] = "ed25519:";
inline constexpr std::size_t kTagLength = sizeof kFieldTag - 1;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::size_t kKeyIdSize = 4;
// Tag, key id in hex, ':', signature in hex.
inline constexpr std::size_t kFieldLength = kTagLength + 2 * kKeyIdSize + 1 + 2 * kSignatureSize;
// The signature is at least the fifth field (index 4).
inline constexpr int kFirstFieldIndex = 4;
inline constexpr char kSignatureDomain[] = "nvr-update package signature v1";
inline constexpr std::size_t kMessageSize = sizeof kSignatureDomain + kDigestSize;

// A bare image for single-image mode is signed apart from it: IMAGE.sig beside
// it holds the field text (kFieldLength characters, then at most a line end).
// The signed message is kImageSignatureDomain with its NUL, the image's name
// in the single-image table ("uImage", "program.img", ...) with its NUL, and
// the SHA-256 digest of every byte of the image. Its own text keeps a package
// signature from passing as an image signature and the other way round; the
// name keeps an image signed for one partition out of another.
inline constexpr char kImageSignatureDomain[] = "nvr-update image signature v1";
inline constexpr char kImageSignatureSuffix[] = ".sig";
inline constexpr std::size_t kImageNameMax = 63;
inline constexpr std::size_t kImageMessageMax =
    sizeof kImageSignatureDomain + kImageNameMax + 1 + kDigestSize;

enum class FieldState {
    Unsigned,   // the last head field is not a signature field
    Malformed,  // it is tagged as one but is not of the form above
    Present,
};

struct Field {
    FieldState State = FieldState::Unsigned;
    // Head bytes [Start, End) are the '$' and the field; zero in the signed bytes.
    std::size_t Start = 0;
    std::size_t End = 0;
    unsigned char KeyId[kKeyIdSize] = {};
    unsigned char Signature[kSignatureSize] = {};
};

// Finds the signature field in the first `length` bytes of a head (at most
// 256 are looked at; the head text ends at the first NUL).
Field ParseField(const unsigned char* head, std::size_t length);

// The field of a detached image signature: the first `length` bytes of an
// IMAGE.sig file (the field text, then nothing but one optional line end).
Field ParseImageSignature(const unsigned char* text, std::size_t length);

// The message signed for an image `name` (at most kImageNameMax characters)
// with this digest; its length, 0 when the name is too long.
std::size_t MakeImageMessage(const char* name, const unsigned char digest[kDigestSize],
                             unsigned char out[kImageMessageMax]);

// The field text (kFieldLength characters and a NUL) for a signature made
// with the key `publicKey`.
void FormatField(const unsigned char publicKey[kKeySize],
                 const unsigned char signature[kSignatureSize], char out[kFieldLength + 1]);

// The Ed25519 message for a digest of the signed bytes.
void MakeMessage(const unsigned char digest[kDigestSize], unsigned char out[kMessageSize]);

// Lower-case hex of `n` bytes into `out` (2n characters and a NUL).
void Hex(const unsigned char* bytes, std::size_t n, char* out);

}  // namespace sig

// The keys an updater trusts and the primitives that check a package with them.
struct SignatureKeys {
    const unsigned char (*Keys)[sig::kKeySize];
    std::size_t Count;
    // SHA-256 of the file at `fd` from its start, head bytes [start, end) read
    // as zero; 0, or -1 on a read error.
    int (*Digest)(int fd, std::size_t start, std::size_t end, unsigned char out[sig::kDigestSize]);
    // Whether `signature` is a valid Ed25519 signature of `message` by `key`.
    bool (*Verify)(const unsigned char key[sig::kKeySize], const unsigned char* message,
                   std::size_t length, const unsigned char signature[sig::kSignatureSize]);
    // The same SHA-256 over bytes handed in piece by piece, for a reader that
    // computes it in the pass that also copies the package: a new hash
    // (nullptr on failure), more bytes (false on failure), and the digest,
    // which also releases the hash (false on failure; nullptr only releases).
    void* (*HashBegin)();
    bool (*HashAdd)(void* hash, const void* data, std::size_t length);
    bool (*HashEnd)(void* hash, unsigned char out[sig::kDigestSize]);
};

// The signature check of a package read once from its start, piece by piece
// (the pass that copies it): Start with the first bytes (the head), Add
// each piece in order, End for the result.
struct SignatureCheck {
    void* Hash = nullptr;
    sig::Field Field;
    int Result = 0;  // -4 once refused
    bool Hashing = false;
    char Id[2 * sig::kKeyIdSize + 1] = {};
};
// Finds the field in the head and begins the digest when keys are installed.
void UPDATE_SignatureStart(SignatureCheck* check, const unsigned char* head, std::size_t length,
                           const char* what);
// Adds the bytes at `offset`; blanks the field's bytes in `data` first.
void UPDATE_SignatureAdd(SignatureCheck* check, unsigned char* data, std::size_t length,
                         unsigned long long offset);
// 0 when no keys are installed or the bytes are signed by one of them; -4
// otherwise (the reason logged). Releases the digest.
int UPDATE_SignatureEnd(SignatureCheck* check);

// The keys built into this executable, or nullptr (defined per executable).
const SignatureKeys* UPDATE_BuiltInKeys();
// Installs the keys the checks use (before any thread starts); nullptr: none.
void UPDATE_SetSignatureKeys(const SignatureKeys* keys);
// Whether packages must be signed.
bool UPDATE_SignatureRequired();
// 0 when no keys are installed or `imageFd` (read from its start) holds an
// image `name` signed by one of them, its signature read from `sigPath`; -4
// otherwise (the reason is logged; the caller reports the refusal).
int UPDATE_CheckImageSignature(int imageFd, const char* name, const char* sigPath);
// 0 when no keys are installed or the package at `pszBinFile` is signed by
// one of them; -4 otherwise (the reason goes to the log file; the caller
// reports the refusal).
int UPDATE_CheckSignature(const char* pszBinFile);
