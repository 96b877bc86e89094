// Triple-DES (encrypt-decrypt-encrypt with two or three keys) in ECB, CBC, 64-bit CFB and
// 64-bit OFB, over libcrypto's single-DES key set-up and block transform. Every routine works
// in place on caller buffers, allocates nothing and keeps no global state.
#pragma once

#include <openssl/des.h>

#include <cstdint>

#include "quorvane.h"  // TDES_ERR_KEY, TDES_ERR_LENGTH

namespace qv {

// The key schedule of one 8-byte key part, as libcrypto builds it.
using DesSchedule = DES_key_schedule;

// The three schedules of a triple-DES key in the order K1, K2, K3. Holds key material: the
// owner wipes it after use.
struct TdesKeySet {
  DesSchedule k1;
  DesSchedule k2;
  DesSchedule k3;
};

// Sets odd parity in each of the 8 bytes, in place.
void DesFixParity(std::uint8_t keyPart[8]);

// Builds the schedule of one key part: 0; -1 when a byte has even parity; -2 for one of the
// four weak or twelve semi-weak keys. On -1 or -2 the schedule must not be used.
int DesBuildSchedule(const std::uint8_t keyPart[8], DesSchedule* schedule);

// Builds the three schedules of a 16- or 24-byte key string (K3 = K1 unless the key is 24
// bytes long), correcting the parity bits of the caller's key bytes on the way. 0, or
// TDES_ERR_KEY for a weak or semi-weak key part, a key shorter than 16 bytes or a null
// argument; after a refusal the key set is incomplete and must be discarded.
std::int32_t TdesPrepareKey(std::uint8_t* key, std::int32_t keyLength, TdesKeySet* keys);

// One 8-byte block, input and output may be the same. encrypt != 0: E_C(D_B(E_A(in)));
// encrypt == 0: D_C(E_B(D_A(in))). Encryption passes (K1, K2, K3) with 1, decryption
// (K3, K2, K1) with 0.
void TdesBlock(const std::uint8_t in[8], std::uint8_t out[8], const DesSchedule* a,
               const DesSchedule* b, const DesSchedule* c, int encrypt);

// ECB and CBC take a length that is a multiple of 8 (otherwise TDES_ERR_LENGTH and nothing
// changes). CBC updates the 8-byte chaining value so a following call continues the chain.
std::int32_t TdesEcbEncrypt(const TdesKeySet& keys, std::uint8_t* buffer, std::int32_t length);
std::int32_t TdesEcbDecrypt(const TdesKeySet& keys, std::uint8_t* buffer, std::int32_t length);
std::int32_t TdesCbcEncrypt(const TdesKeySet& keys, std::uint8_t chain[8], std::uint8_t* buffer,
                            std::int32_t length);
std::int32_t TdesCbcDecrypt(const TdesKeySet& keys, std::uint8_t chain[8], std::uint8_t* buffer,
                            std::int32_t length);

// CFB-64 and OFB-64 take any length. `position` counts the bytes of the keystream block held
// in the chaining value that are already used (0 and 8 both mean none is left); 0 to 7 is
// stored on return. A position outside 0 to 8, a negative length or a null pointer with a
// non-zero length returns TDES_ERR_LENGTH and changes nothing.
std::int32_t TdesCfbEncrypt(const TdesKeySet& keys, std::uint8_t chain[8], std::int32_t* position,
                            std::uint8_t* buffer, std::int32_t length);
std::int32_t TdesCfbDecrypt(const TdesKeySet& keys, std::uint8_t chain[8], std::int32_t* position,
                            std::uint8_t* buffer, std::int32_t length);
std::int32_t TdesOfb(const TdesKeySet& keys, std::uint8_t chain[8], std::int32_t* position,
                     std::uint8_t* buffer, std::int32_t length);

}  // namespace qv
