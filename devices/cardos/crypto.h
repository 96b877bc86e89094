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

// A 1024-bit key's private key file (five tagged 66-byte records: q, dQ, p, dP, qInv, 64-byte
// values), modulus and public key file (6E 80 modulus 65 03 exponent), which is also the answer
// of 1024-bit generation. The 2048-bit sizes are RsaPrivateFileSize and RsaPublicFileSize of
// kRsa2048ModulusBytes (image.h).
inline constexpr std::size_t kRsaPrivateRecordSize = RsaPrivateFileSize(kRsa1024ModulusBytes);
inline constexpr std::size_t kRsaModulusSize = kRsa1024ModulusBytes;
inline constexpr std::size_t kRsaPublicAnswerSize = RsaPublicFileSize(kRsa1024ModulusBytes);
static_assert(kRsaPrivateRecordSize == 330 && kRsaPublicAnswerSize == 135);
static_assert(RsaPrivateFileSize(kRsa2048ModulusBytes) == 650 &&
              RsaPublicFileSize(kRsa2048ModulusBytes) == 265);

// Generates a pair with e = 65537 and a modulus of modulus_bytes (128 or 256): the private key
// file's content and the public key file's (6E 80 modulus 65 03 exponent, or 6E 82 01 00
// modulus 65 03 exponent), of the sizes of image.h.
bool GenerateRsaKey(std::size_t modulus_bytes, Bytes* private_record, Bytes* pub);

// Whether a private key file's content (330 or 650 bytes) holds a complete key: five records
// tagged with the length of its size.
bool RsaPrivateRecordPresent(std::span<const std::uint8_t> record);

// The size an UPDATE BINARY at offset 0 of an RSA key file sets: the file size of the key
// whose whole first header data begins with (private 71 40 or 71 80, public 6E 80 or
// 6E 82 01 00); 0 when data begins with none, and the file keeps its size.
std::size_t RsaKeyFileSizeFor(FileType type, std::span<const std::uint8_t> data);

// Private key files written in part. UPDATE BINARY of a private key file needs no
// authentication (keys are installed that way), so a write must not leave a key that still
// answers: one changed byte of a component and a private-key operation would tell whether it
// was the byte stored. A write that covers some but not all of the five component records
// (q, dQ, p, dP, qInv, 66 or 130 bytes each by the file's size: tag, length, value) makes the
// key unusable until every record has been covered whole by a write since; only then is
// nothing of the key from before left in it. NoteKeyFileWrite updates the file's write state
// (File::keyWrites) for a write of length bytes at offset; a write past the five records leaves
// it as it is.
void NoteKeyFileWrite(File& key_file, std::size_t offset, std::size_t length);
// Whether the key of a private key file may be used: no write pending.
inline bool KeyFileUsable(const File& key_file) {
  return key_file.keyWrites == 0;
}
// Names of the component records a write state lists, for qvcard dump ("q, p").
std::string KeyRecordNames(std::uint8_t records);

// The private-key transform of one block with the key of a private key file: in and out are
// as long as the modulus of the file's size (128 bytes for 330, 256 for 650). Answers 9000,
// 6A88 for every key that cannot be used (no complete key in the file, the components do not
// agree, or the result does not check against the public exponent: nothing is answered), 6A80
// (a usable key, the block not below its modulus) or 6F00 (also for a block of another length).
std::uint16_t RsaPrivateTransform(std::span<const std::uint8_t> record,
                                  std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// The same transform, keeping the last key that passed its checks (with its Montgomery
// contexts) for the next call: a key file whose content differs in any byte from the one kept
// is read and checked in full again. The result is checked on every call.
std::uint16_t RsaPrivateTransformKeyKept(std::span<const std::uint8_t> record,
                                         std::span<const std::uint8_t> in,
                                         std::span<std::uint8_t> out);

}  // namespace cardos
