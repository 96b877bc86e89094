// Software RSA: the raw public-key operation, PKCS #1 v1.5 (block type 2) encryption and
// key-pair generation, over the fixed-layout key records other parts of the library store,
// pass and hand to applications. Private-key operations run on the card, not here.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "crypto/random.h"

namespace qv {

inline constexpr std::uint32_t RSA_MAX_MODULUS_BITS = 2048;
inline constexpr std::uint32_t RSA_MAX_MODULUS_LEN = (RSA_MAX_MODULUS_BITS + 7) / 8;  // 256
inline constexpr std::uint32_t RSA_MAX_PRIME_LEN = RSA_MAX_MODULUS_LEN / 2;           // 128
inline constexpr std::uint32_t RSA_MIN_GEN_BITS = 508;

// The records are plain bytes copied whole between buffers; numbers are big-endian and
// right-aligned in their fields, `bits` is a little-endian 32-bit count.
static_assert(std::endian::native == std::endian::little,
              "the key records' bit count is stored in host order");

struct RsaPublicKey {
  std::uint32_t bits;                          // modulus length in bits, at most 2048
  std::uint8_t modulus[RSA_MAX_MODULUS_LEN];   // n
  std::uint8_t exponent[RSA_MAX_MODULUS_LEN];  // e
};
static_assert(sizeof(RsaPublicKey) == 516);
static_assert(offsetof(RsaPublicKey, modulus) == 4 && offsetof(RsaPublicKey, exponent) == 260);

struct RsaPrivateKey {
  std::uint32_t bits;
  std::uint8_t modulus[RSA_MAX_MODULUS_LEN];          // n
  std::uint8_t publicExponent[RSA_MAX_MODULUS_LEN];   // e
  std::uint8_t privateExponent[RSA_MAX_MODULUS_LEN];  // d = e^-1 mod (p-1)(q-1)
  std::uint8_t prime1[RSA_MAX_PRIME_LEN];             // p, the larger prime
  std::uint8_t prime2[RSA_MAX_PRIME_LEN];             // q, the smaller prime
  std::uint8_t exponent1[RSA_MAX_PRIME_LEN];          // d mod (p-1)
  std::uint8_t exponent2[RSA_MAX_PRIME_LEN];          // d mod (q-1)
  std::uint8_t coefficient[RSA_MAX_PRIME_LEN];        // q^-1 mod p
};
static_assert(sizeof(RsaPrivateKey) == 1412);
static_assert(offsetof(RsaPrivateKey, privateExponent) == 516 &&
              offsetof(RsaPrivateKey, prime1) == 772 && offsetof(RsaPrivateKey, prime2) == 900 &&
              offsetof(RsaPrivateKey, exponent1) == 1028 &&
              offsetof(RsaPrivateKey, exponent2) == 1156 &&
              offsetof(RsaPrivateKey, coefficient) == 1284);

struct RsaKeyGenParams {
  std::uint32_t bits;  // requested modulus length
  std::int32_t useF4;  // non-zero: public exponent 65537; zero: 3
};
static_assert(sizeof(RsaKeyGenParams) == 8);

// output (the caller's buffer holds at least (bits + 7) / 8 bytes) = input^e mod n, written
// into exactly (bits + 7) / 8 bytes; *outputLength = that count. Only the input's low digits
// up to the modulus's digit length take part. Returns 0, or CRYPTO_ERR_DATA (output untouched)
// when the input is not below the modulus or the record's bits exceed 2048.
std::int32_t RsaRawPublic(std::uint8_t* output, std::uint32_t* outputLength,
                          const std::uint8_t* input, std::uint32_t inputLength,
                          const RsaPublicKey* key);

// PKCS #1 v1.5 block type 2: 00 02, non-zero random padding (at least 8 bytes) drawn from the
// seeded state, 00, the input; then the raw public operation. Returns 0, CRYPTO_ERR_LEN (nothing
// written) when input length + 11 exceeds the modulus length, CRYPTO_ERR_NEED_SEED from an
// unseeded state, or a result of RsaRawPublic.
std::int32_t RsaEncryptPkcs1(std::uint8_t* output, std::uint32_t* outputLength,
                             const std::uint8_t* input, std::uint32_t inputLength,
                             const RsaPublicKey* key, RandomState* random);

// A key pair of params->bits (508 to 2048) bits: primes with their two top bits set, p > q.
// Returns 0, CRYPTO_ERR_MODULUS_LEN, CRYPTO_ERR_NEED_SEED or CRYPTO_ERR_DATA; on failure
// both records are left as they were.
std::int32_t RsaGenerateKeyPair(RsaPublicKey* publicKey, RsaPrivateKey* privateKey,
                                const RsaKeyGenParams* params, RandomState* random);

}  // namespace qv
