// The card's cryptography, computed with libcrypto: random bytes, the two-key triple-DES of
// external authentication, the 16-byte block cipher standing in for SSF33, and RSA.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "image.h"

namespace cardos {

bool RandomBytes(std::uint8_t* out, std::size_t n);

// Two-key triple-DES (EDE) encryption of one 8-byte block.
bool TdesEncrypt(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 8> in,
                 std::span<std::uint8_t, 8> out);

// The SSF33 stand-in: SM4 when libcrypto offers it, AES-128 otherwise, on one 16-byte block.
bool Ssf33Block(std::span<const std::uint8_t, 16> key, std::span<const std::uint8_t, 16> in,
                std::span<std::uint8_t, 16> out, bool encrypt);
const char* Ssf33CipherName();

// The private key file: five tagged 66-byte records (q, dQ, p, dP, qInv), 64-byte values.
inline constexpr std::size_t kRsaPrivateRecordSize = 330;
inline constexpr std::size_t kRsaModulusSize = 128;
inline constexpr std::size_t kRsaPublicAnswerSize = 135;  // 6E 80 modulus 65 03 exponent

// Generates a 1024-bit pair with e = 65537: the private key file content and the public
// answer (6E 80 modulus 65 03 exponent).
bool GenerateRsaKey(Bytes* private_record, std::array<std::uint8_t, kRsaPublicAnswerSize>* pub);

// Whether a private key file holds a complete key.
bool RsaPrivateRecordPresent(std::span<const std::uint8_t> record);

// Private key files written in part. UPDATE BINARY of a private key file needs no
// authentication (keys are installed that way), so a write must not leave a key that still
// answers: one changed byte of a component and a private-key operation would tell whether it
// was the byte stored. A write that covers some but not all of the five component records
// (q, dQ, p, dP, qInv, 66 bytes each: tag, length, value) makes the key unusable until every
// record has been covered whole by a write since; only then is nothing of the key from before
// left in it. NoteKeyFileWrite updates the file's write state (File::keyWrites) for a write
// of length bytes at offset; a write past the five records leaves it as it is.
void NoteKeyFileWrite(File& key_file, std::size_t offset, std::size_t length);
// Whether the key of a private key file may be used: no write pending.
inline bool KeyFileUsable(const File& key_file) {
  return key_file.keyWrites == 0;
}
// Names of the component records a write state lists, for qvcard dump ("q, p").
std::string KeyRecordNames(std::uint8_t records);

// The private-key transform of one 128-byte block with the key of a private key file.
// Answers 9000, 6A88 for every key that cannot be used (no complete key in the file, the
// components do not agree, or the result does not check against the public exponent: nothing
// is answered), 6A80 (a usable key, the block not below its modulus) or 6F00.
std::uint16_t RsaPrivateTransform(std::span<const std::uint8_t> record,
                                  std::span<const std::uint8_t, kRsaModulusSize> in,
                                  std::span<std::uint8_t, kRsaModulusSize> out);

// The same transform, keeping the last key that passed its checks (with its Montgomery
// contexts) for the next call: a key file whose content differs in any byte from the one kept
// is read and checked in full again. The result is checked on every call.
std::uint16_t RsaPrivateTransformKeyKept(std::span<const std::uint8_t> record,
                                         std::span<const std::uint8_t, kRsaModulusSize> in,
                                         std::span<std::uint8_t, kRsaModulusSize> out);

}  // namespace cardos
