// Keys entering and leaving the library: CryptoAPI public and private key blobs, session key
// blobs, and the card writes that install an RSA key pair in the container.
#pragma once

#include <cstdint>

#include "quorvane.h"

namespace qv::keys {

inline constexpr std::uint32_t kPublicKeyBlobSize = 148;  // header, 1024-bit modulus
inline constexpr std::uint32_t kSessionBlobHeader = 12;
inline constexpr std::size_t kCrtComponentSize = 64;
inline constexpr std::size_t kCrtComponentSize2048 = 128;

// Installs a 1024-bit private key (big-endian: 128-byte modulus, 64-byte p, q, dP, dQ, qInv)
// in the key-file pair whose private file has the short identifier privateP1 (0x82: files
// 0001/0002, 0x84: 0003/0004), and its public key with the exponent 65537. Runs in an open
// session with the key store selected. Returns 0, or ERR_CARD_COMMAND when the card refused a
// write (the reader is then closed).
//
// Order of the seven writes, so that every prefix leaves the old pair, the new pair, or a
// private key the card refuses to use (its components disagree, and the card checks them
// before every operation):
//   q, the public modulus, the public exponent, dQ, p, dP, qInv.
// The first write breaks the old private key before the public key file changes; the last
// one completes the new private key after the public key file is whole.
std::int32_t WriteCardRsaKey(std::uint8_t privateP1, const std::uint8_t* modulus,
                             const void* unused, const std::uint8_t* p, const std::uint8_t* q,
                             const std::uint8_t* dP, const std::uint8_t* dQ,
                             const std::uint8_t* qInv);

// Installs a 2048-bit private key (big-endian: 256-byte modulus, 128-byte p, q, dP, dQ, qInv)
// in the same way: the private key file becomes 650 bytes (five 130-byte records), the public
// key file 265 (6E 82 01 00, the modulus, 65 03 01 00 01). Same results.
//
// Order of the nine writes, so that from the first write to the last the public key file is
// refused by every reader, whatever it held before (a 1024-bit or 2048-bit key, or the remains
// of an install that was cut off), and the private key is the old one, one the card refuses
// (its records disagree, or not all of the new size are written), or the new one:
//   1. public file at 0: 6E 80 and 130 zero bytes. The 1024-bit header sets the file to 135
//      bytes, zeroing the rest; the exponent tag at 130 is gone in every case: unreadable.
//   2. private records q (71 80 sets the file to 650 bytes: the old key is unusable from
//      here on), dQ, p, dP, qInv: the new private key is whole, its public key unreadable.
//   3. public file at 0: 6E 82 01 00 and the modulus's first 128 bytes. The file was 135
//      bytes, so it becomes 265 with all else zero: no exponent tag at 260, still unreadable.
//   4. the modulus's last 128 bytes at 132, then 65 03 01 00 01 at 260: the public key is
//      whole with the last write, and the pair is the new one.
// Private-key operations meanwhile: a 128-byte block with an old 1024-bit key works until
// step 2 (the old pair, its public key unreadable) and is refused after it; a 256-byte block
// reads the public file first and is refused until step 4 is done.
std::int32_t WriteCardRsaKey2048(std::uint8_t privateP1, const std::uint8_t* modulus,
                                 const std::uint8_t* p, const std::uint8_t* q,
                                 const std::uint8_t* dP, const std::uint8_t* dQ,
                                 const std::uint8_t* qInv);

// PKCS #1 v1.5 encryption of key bytes under a software public key handle's record. A null
// output sets *outputLength to the modulus size (a size query). Returns 1 for success or a
// completed size query, 0 for failure (no record or key, a key too long for the modulus, a
// record over 2048 bits, no random seed).
std::int32_t WrapWithPublicKey(const ByteBlob* handle, std::uint8_t* output,
                               std::uint32_t* outputLength, const std::uint8_t* key,
                               std::uint32_t keyLength);

}  // namespace qv::keys
