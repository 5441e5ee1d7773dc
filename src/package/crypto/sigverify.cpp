// SHA-256 and Ed25519 verification for the signature check, with libcrypto
// loaded on first use (UPDATE_CRYPTO_LIBRARY): an updater with keys maps it
// only in a run that checks a package, never in an applet call.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "package/crypto/sigcrypto.h"
#include "package/package.h"
#include "platform/log.h"
#include "platform/sys.h"

namespace {
// Each function first asks Crypto() for a table of libcrypto entry points, which the first call
// fills, and fails when it gets nullptr. SIGC_Digest hashes a whole file in one call, while
// SIGC_HashBegin, SIGC_HashAdd and SIGC_HashEnd pass an EVP_MD_CTX along as an opaque handle that
// the last of them frees. SIGC_Verify checks an Ed25519 signature over a message in memory and
// gives false for a bad signature and a library failure alike.
constexpr const char* kLogUnit = kUnitUpdate;

// The libcrypto entry points the check uses.
struct CryptoApi {
    // decltype takes each signature from the OpenSSL headers without evaluating the name, so calls
    // are type-checked while the program needs no link to libcrypto.
    decltype(&EVP_MD_CTX_new) MdCtxNew;
    decltype(&EVP_MD_CTX_free) MdCtxFree;
    decltype(&EVP_sha256) Sha256;
    decltype(&EVP_DigestInit_ex) DigestInit;
    decltype(&EVP_DigestUpdate) DigestUpdate;
    decltype(&EVP_DigestFinal_ex) DigestFinal;
    decltype(&EVP_PKEY_new_raw_public_key) PkeyNewRawPublic;
    decltype(&EVP_PKEY_free) PkeyFree;
    decltype(&EVP_DigestVerifyInit) DigestVerifyInit;
    decltype(&EVP_DigestVerify) DigestVerify;
    decltype(&ERR_clear_error) ClearError;
};

// Loads libcrypto once; nullptr (after logging why) when it cannot be used.
const CryptoApi* Crypto() {
    static CryptoApi api;
    static int state = 0;  // 0 not tried, 1 loaded, -1 failed
    if (state == 0) {
        // Failure is recorded before the attempt, so a failed load is neither repeated nor logged
        // again; later calls just get nullptr.
        state = -1;
        // Each row pairs a symbol name with the member that receives its address. A new CryptoApi
        // member needs a row here too, or it stays null and the first call through it crashes.
        const plat::LibrarySlot slots[] = {
            {"EVP_MD_CTX_new", reinterpret_cast<void**>(&api.MdCtxNew)},
            {"EVP_MD_CTX_free", reinterpret_cast<void**>(&api.MdCtxFree)},
            {"EVP_sha256", reinterpret_cast<void**>(&api.Sha256)},
            {"EVP_DigestInit_ex", reinterpret_cast<void**>(&api.DigestInit)},
            {"EVP_DigestUpdate", reinterpret_cast<void**>(&api.DigestUpdate)},
            {"EVP_DigestFinal_ex", reinterpret_cast<void**>(&api.DigestFinal)},
            {"EVP_PKEY_new_raw_public_key", reinterpret_cast<void**>(&api.PkeyNewRawPublic)},
            {"EVP_PKEY_free", reinterpret_cast<void**>(&api.PkeyFree)},
            {"EVP_DigestVerifyInit", reinterpret_cast<void**>(&api.DigestVerifyInit)},
            {"EVP_DigestVerify", reinterpret_cast<void**>(&api.DigestVerify)},
            {"ERR_clear_error", reinterpret_cast<void**>(&api.ClearError)},
        };
        if (!plat::LoadLibrarySymbols(UPDATE_CRYPTO_LIBRARY, slots,
                                      sizeof slots / sizeof slots[0])) {
            LOG_REASON("signature: cannot load %s: %s", UPDATE_CRYPTO_LIBRARY,
                       plat::LibraryError());
            return nullptr;
        }
        state = 1;
    }
    return state == 1 ? &api : nullptr;
}

}  // namespace

int SIGC_Digest(int fd, std::size_t start, std::size_t end, unsigned char out[sig::kDigestSize]) {
    const CryptoApi* c = Crypto();
    if (c == nullptr || plat::Seek(fd, 0) != 0) {
        return -1;
    }
    auto* buf = static_cast<unsigned char*>(plat::AllocIoBuffer(kCopyBufSize));
    EVP_MD_CTX* ctx = c->MdCtxNew();
    // Only a clean end of file turns this into 0, so leaving the loop after a failed DigestUpdate
    // still returns -1.
    int result = -1;
    if (buf != nullptr && ctx != nullptr && c->DigestInit(ctx, c->Sha256(), nullptr) == 1) {
        unsigned long long offset = 0;
        for (;;) {
            long n = plat::Read(fd, buf, kCopyBufSize);
            if (n <= 0) {
                result = n == 0 ? 0 : -1;
                break;
            }
            std::size_t got = static_cast<std::size_t>(n);
            // Blank the part of [start, end) that lies in this block.
            if (start < end && offset < end && offset + got > start) {
                // The cast loses nothing, since `offset` is below `end` here. With start 250, end
                // 300 and a 256-byte block at offset 256, `from` is 0 and `to` is 44, which blanks
                // file bytes 256 to 299; the block before it blanked 250 to 255.
                std::size_t at = static_cast<std::size_t>(offset);
                std::size_t from = start > at ? start - at : 0;
                std::size_t to = end - at < got ? end - at : got;
                std::memset(buf + from, 0, to - from);
            }
            if (c->DigestUpdate(ctx, buf, got) != 1) {
                break;
            }
            offset += got;
        }
        unsigned int len = 0;
        // The digest is finished only after the whole file was read, so a read error leaves `out`
        // untouched.
        if (result == 0 && (c->DigestFinal(ctx, out, &len) != 1 || len != sig::kDigestSize)) {
            result = -1;
        }
    }
    // Both frees accept null, so this one exit also serves a failed allocation.
    c->MdCtxFree(ctx);
    std::free(buf);
    return result;
}

void* SIGC_HashBegin() {
    const CryptoApi* c = Crypto();
    if (c == nullptr) {
        return nullptr;
    }
    EVP_MD_CTX* ctx = c->MdCtxNew();
    // A context that could not be initialised is freed here, which leaves null as the only failure
    // value a caller has to test.
    if (ctx != nullptr && c->DigestInit(ctx, c->Sha256(), nullptr) != 1) {
        c->MdCtxFree(ctx);
        ctx = nullptr;
    }
    return ctx;
}

bool SIGC_HashAdd(void* hash, const void* data, std::size_t length) {
    const CryptoApi* c = Crypto();
    // A null handle gives false, so the result of a failed SIGC_HashBegin can be passed on
    // unchecked.
    return c != nullptr && hash != nullptr &&
           c->DigestUpdate(static_cast<EVP_MD_CTX*>(hash), data, length) == 1;
}

bool SIGC_HashEnd(void* hash, unsigned char out[sig::kDigestSize]) {
    const CryptoApi* c = Crypto();
    if (c == nullptr || hash == nullptr) {
        return false;
    }
    auto* ctx = static_cast<EVP_MD_CTX*>(hash);
    unsigned int len = 0;
    // A null `out` skips the final step but still reaches the free below, which lets a caller drop
    // an unfinished hash. The handle must not be used after this call, whatever it returns.
    bool ok = out != nullptr && c->DigestFinal(ctx, out, &len) == 1 && len == sig::kDigestSize;
    c->MdCtxFree(ctx);
    return ok;
}

bool SIGC_Verify(const unsigned char key[sig::kKeySize], const unsigned char* message,
                 std::size_t length, const unsigned char signature[sig::kSignatureSize]) {
    const CryptoApi* c = Crypto();
    if (c == nullptr) {
        return false;
    }
    EVP_PKEY* pkey = c->PkeyNewRawPublic(EVP_PKEY_ED25519, nullptr, key, sig::kKeySize);
    if (pkey == nullptr) {
        c->ClearError();
        return false;
    }
    EVP_MD_CTX* ctx = c->MdCtxNew();
    // EVP_DigestVerify gives 0 for a wrong signature and may give a negative value for other
    // errors, so only a comparison with 1 accepts; a plain truth test would take a negative result
    // as success.
    bool ok = ctx != nullptr && c->DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
              c->DigestVerify(ctx, signature, sig::kSignatureSize, message, length) == 1;
    c->MdCtxFree(ctx);
    c->PkeyFree(pkey);
    // A rejected signature can leave entries in the thread's error queue, and these would
    // otherwise surface in a later, unrelated libcrypto call.
    c->ClearError();
    return ok;
}
