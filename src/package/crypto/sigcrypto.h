// The cryptography of package signatures (OpenSSL's libcrypto): SHA-256 of
// the signed bytes and Ed25519 verification (sigverify.cpp: libcrypto loaded
// at the first check, so an updater with keys maps it only while it checks a
// package), Ed25519 signing and PEM keys (sigcrypto.cpp: linked, for the
// signing tool). Only signing tools and updaters with built-in keys use it.
#pragma once

#include <cstddef>

#include "package/signature.h"

// SHA-256 of the file at `fd` from its start in 256 KiB blocks, head bytes
// [start, end) taken as zero. 0, or -1 on a seek or read error or when
// libcrypto cannot be loaded (logged).
int SIGC_Digest(int fd, std::size_t start, std::size_t end, unsigned char out[sig::kDigestSize]);
// A SHA-256 fed piece by piece (SignatureKeys::HashBegin and the others).
void* SIGC_HashBegin();
bool SIGC_HashAdd(void* hash, const void* data, std::size_t length);
bool SIGC_HashEnd(void* hash, unsigned char out[sig::kDigestSize]);
// False also when libcrypto cannot be loaded.
bool SIGC_Verify(const unsigned char key[sig::kKeySize], const unsigned char* message,
                 std::size_t length, const unsigned char signature[sig::kSignatureSize]);
// The Ed25519 public key of a PEM file holding a public or a private key;
// 0, or -1 with a reason in `why` (cut to `whySize`).
int SIGC_LoadPublicKey(const char* pemPath, unsigned char key[sig::kKeySize], char* why,
                       std::size_t whySize);
// Signs `message` with the Ed25519 private key of a PEM file and gives its
// public key; 0, or -1 with a reason in `why`.
int SIGC_Sign(const char* privatePemPath, const unsigned char* message, std::size_t length,
              unsigned char signature[sig::kSignatureSize], unsigned char key[sig::kKeySize],
              char* why, std::size_t whySize);
