// RSA arithmetic the module does in software with libcrypto: key values from the library's
// records, the raw public and private transforms, PKCS #1 v1.5 blocks and the digests.
#pragma once

#include <openssl/evp.h>

#include <functional>

#include "cryptoki.h"

namespace qvp11 {

using Bytes = std::vector<std::uint8_t>;

// Overwrites the bytes with zeros in a way the optimiser keeps, then empties the vector.
void Wipe(Bytes* bytes);

// A vector of secret bytes, wiped when it goes.
struct SecretBytes {
  Bytes bytes;
  SecretBytes() = default;
  explicit SecretBytes(Bytes b) : bytes(std::move(b)) {}
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& other) noexcept : bytes(std::move(other.bytes)) { other.bytes.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      Wipe(&bytes);
      bytes = std::move(other.bytes);
      other.bytes.clear();
    }
    return *this;
  }
  ~SecretBytes() { Wipe(&bytes); }
};

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// Leading zero bytes removed (at least one byte kept).
Bytes StripZeros(const std::uint8_t* data, std::size_t length);

// A public key from big-endian modulus and exponent; nullptr when libcrypto refuses them.
Pkey PublicKeyFromValues(const Bytes& modulus, const Bytes& exponent);

// The key pair held by the library's 1412-byte private key record (bit count, then n, e, d,
// p, q, dP, dQ, qInv, big-endian and right-aligned in their fields). The record's numbers
// pass through libcrypto's big numbers only; nullptr for a record that does not hold a key.
Pkey PrivateKeyFromRecord(const std::uint8_t* record, std::size_t length, Bytes* modulus,
                          Bytes* exponent);

// A key from big-endian values under libcrypto's names (OSSL_PKEY_PARAM_RSA_*), a key pair
// when secret; nullptr when libcrypto refuses them.
Pkey KeyFromValues(const std::vector<std::pair<const char*, Bytes>>& values, bool secret);
// The key's value of that name, big-endian; empty when the key has none.
Bytes KeyValue(EVP_PKEY* key, const char* name);

// The public key held by the library's 516-byte public key record.
bool ValuesFromPublicRecord(const std::uint8_t* record, std::size_t length, Bytes* modulus,
                            Bytes* exponent);

// x^e mod n and x^d mod n on a block of exactly the modulus size that is below the modulus.
// CKR_OK, CKR_DATA_INVALID (the block is not below the modulus) or CKR_FUNCTION_FAILED.
CK_RV RawPublic(EVP_PKEY* key, const Bytes& block, Bytes* out);
CK_RV RawPrivate(EVP_PKEY* key, const Bytes& block, Bytes* out);

// block^d mod n through transform, a private operation done elsewhere that answers some inputs
// otherwise than raw (the card's exchange key strips a result that carries PKCS #1 type 2
// padding, and the library then wraps the message in fresh padding). Each try hides the block
// behind a fresh random r (transform sees block * r^e mod n); a result that begins 00 02 may
// have been rewrapped and is not taken, the next try has another r; a taken result is
// unblinded and checked (x^e = block) before it is given out. CKR_OK, the transform's own
// code, or CKR_DEVICE_ERROR when no try gave the block's own result.
CK_RV BlindedPrivate(const Bytes& modulus, const Bytes& exponent, const Bytes& block,
                     const std::function<CK_RV(const Bytes& in, Bytes* out)>& transform,
                     Bytes* out);

// The digest of a message for MD5, SHA-1 (both through QV_Digest), SHA-256, SHA-384 and
// SHA-512 (libcrypto). False for another mechanism.
bool Digest(CK_MECHANISM_TYPE digest, const std::uint8_t* data, std::size_t length, Bytes* out);
std::size_t DigestLength(CK_MECHANISM_TYPE digest);

// The digest mechanism of a hash-and-sign mechanism, 0 for CKM_RSA_PKCS and CKM_RSA_X_509.
CK_MECHANISM_TYPE DigestOf(CK_MECHANISM_TYPE sign);

// The DER DigestInfo of a digest made with `digest`.
Bytes DigestInfo(CK_MECHANISM_TYPE digest, const Bytes& hash);

// 00 01 FF..FF 00 data, k bytes; false when data is longer than k - 11.
bool Pkcs1Type1(const Bytes& data, std::size_t k, Bytes* block);
// 00 02 nonzero random bytes 00 data, k bytes; false when data is longer than k - 11 or the
// random source failed.
bool Pkcs1Type2(const Bytes& data, std::size_t k, Bytes* block);
// The message of a type 2 block; false when the block does not carry valid type 2 padding.
bool Pkcs1Type2Unpad(const Bytes& block, Bytes* message);

// Bytes from the library's random generator (QV_GenRandom, at most 16 per call).
bool RandomBytes(std::uint8_t* out, std::size_t length);

}  // namespace qvp11
