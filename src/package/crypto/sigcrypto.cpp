// Signing and PEM keys with libcrypto, linked: for the signing tool and
// benchmarks. Updaters verify through sigverify.cpp, which loads libcrypto
// only when a package is checked.
#include "package/crypto/sigcrypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "platform/sys.h"

namespace {

// SIGC_LoadPublicKey and SIGC_Sign both open their PEM file through ReadPem, which hands back an
// Ed25519 key that the caller must free, and both take the raw public key from it with RawPublic.
// Failures inside libcrypto go through Why, which joins what was attempted, the path and the
// oldest queued library error into one line, then empties the queue so that a later failure does
// not show a stale reason.
void Why(char* why, std::size_t size, const char* what, const char* path) {
    if (why == nullptr || size == 0) {
        return;
    }
    unsigned long e = ERR_get_error();
    char reason[160] = "";
    if (e != 0) {
        ERR_error_string_n(e, reason, sizeof reason);
    }
    ERR_clear_error();
    std::snprintf(why, size, "%s '%s'%s%s", what, path, reason[0] ? ": " : "", reason);
}

// The key of a PEM file: a public key, or else a private key.
EVP_PKEY* ReadPem(const char* path, bool wantPrivate, char* why, std::size_t whySize) {
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        std::snprintf(why, whySize, "cannot open key file '%s': %s", path, plat::ErrorText());
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    if (!wantPrivate) {
        key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
        // The failed public key attempt has queued an error and moved the file position. Without
        // the clear, Why would report that error instead of the private key's, and without the
        // rewind the second parse would miss the start of the file.
        if (key == nullptr) {
            ERR_clear_error();
            std::rewind(f);
        }
    }
    if (key == nullptr) {
        // With no callback given, libcrypto's default one asks for the passphrase of an encrypted
        // key on the terminal.
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    }
    std::fclose(f);
    if (key == nullptr) {
        Why(why, whySize, wantPrivate ? "no private key in" : "no key in", path);
        return nullptr;
    }
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        EVP_PKEY_free(key);
        std::snprintf(why, whySize, "key in '%s' is not an Ed25519 key", path);
        return nullptr;
    }
    return key;
}

int RawPublic(EVP_PKEY* key, unsigned char out[sig::kKeySize]) {
    // `n` goes in as the room in `out` and comes back as the bytes written, so both the call and
    // the length are checked.
    std::size_t n = sig::kKeySize;
    return EVP_PKEY_get_raw_public_key(key, out, &n) == 1 && n == sig::kKeySize ? 0 : -1;
}

}  // namespace

int SIGC_LoadPublicKey(const char* pemPath, unsigned char key[sig::kKeySize], char* why,
                       std::size_t whySize) {
    EVP_PKEY* pkey = ReadPem(pemPath, false, why, whySize);
    if (pkey == nullptr) {
        return -1;
    }
    int r = RawPublic(pkey, key);
    EVP_PKEY_free(pkey);
    if (r != 0) {
        Why(why, whySize, "cannot read the public key of", pemPath);
    }
    return r;
}

int SIGC_Sign(const char* privatePemPath, const unsigned char* message, std::size_t length,
              unsigned char signature[sig::kSignatureSize], unsigned char key[sig::kKeySize],
              char* why, std::size_t whySize) {
    EVP_PKEY* pkey = ReadPem(privatePemPath, true, why, whySize);
    if (pkey == nullptr) {
        return -1;
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::size_t sigLen = sig::kSignatureSize;
    // The digest argument stays null because Ed25519 hashes the message itself, which also
    // requires the one-shot EVP_DigestSign. RawPublic runs last, so `signature` may already be
    // filled when the result is -1.
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              EVP_DigestSign(ctx, signature, &sigLen, message, length) == 1 &&
              sigLen == sig::kSignatureSize && RawPublic(pkey, key) == 0;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    if (!ok) {
        Why(why, whySize, "signing failed with", privatePemPath);
        return -1;
    }
    return 0;
}
