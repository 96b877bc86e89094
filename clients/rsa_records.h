// The RSA key records the library takes and hands out through ByteBlob (QVCA_GenRsaKeyPair,
// QVCA_GetKeyPairDer and the card's public keys): a 32-bit bit count in host (little-endian)
// order, then big-endian numbers right-aligned in fixed fields, 256 bytes for n, e and d and
// 128 bytes for each CRT value. Clients read the numbers at these offsets.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::clients {

inline constexpr std::size_t kRsaNumberField = 256;  // n, e, d
inline constexpr std::size_t kRsaPrimeField = 128;   // p, q, dP, dQ, qInv

struct RsaPublicRecord {
  std::uint32_t bits;
  std::uint8_t modulus[kRsaNumberField];
  std::uint8_t exponent[kRsaNumberField];
};

struct RsaPrivateRecord {
  std::uint32_t bits;
  std::uint8_t modulus[kRsaNumberField];
  std::uint8_t publicExponent[kRsaNumberField];
  std::uint8_t privateExponent[kRsaNumberField];
  std::uint8_t prime1[kRsaPrimeField];       // p, the larger prime
  std::uint8_t prime2[kRsaPrimeField];       // q
  std::uint8_t exponent1[kRsaPrimeField];    // d mod (p-1)
  std::uint8_t exponent2[kRsaPrimeField];    // d mod (q-1)
  std::uint8_t coefficient[kRsaPrimeField];  // q^-1 mod p
};

inline constexpr std::size_t kRsaPublicRecordSize = sizeof(RsaPublicRecord);
inline constexpr std::size_t kRsaPrivateRecordSize = sizeof(RsaPrivateRecord);
static_assert(kRsaPublicRecordSize == 516 && kRsaPrivateRecordSize == 1412);

// Where each number of a record starts.
inline constexpr std::size_t kRsaModulusAt = offsetof(RsaPublicRecord, modulus);
inline constexpr std::size_t kRsaExponentAt = offsetof(RsaPublicRecord, exponent);
static_assert(kRsaModulusAt == offsetof(RsaPrivateRecord, modulus) &&
              kRsaExponentAt == offsetof(RsaPrivateRecord, publicExponent));

}  // namespace qv::clients
