// The PKCS #1 v1.5 encryption block the card's key exchange takes: type 2, for 1024-bit keys
// (and 2048-bit ones), with the library's own padding (unlike RsaEncryptPkcs1's, drawn from
// QV_GenRandom).
#pragma once

#include <cstdint>

namespace qv {

inline constexpr std::uint32_t kRsa1024BlockSize = 128;  // a 1024-bit RSA block
inline constexpr std::uint32_t kRsa2048BlockSize = 256;  // a 2048-bit RSA block

// The PKCS #1 v1.5 type 2 block of a fixed 128 bytes: 00 02, padding made of 16 random bytes
// repeated by position (a zero byte replaced by FF, at least eight bytes), 00, the message.
// *outputLength becomes 128 in every case. Returns 0 when the message is longer than 117
// bytes (nothing else written), 1 for a size query (null output), 1 with the block written.
std::int32_t BuildPkcs1Type2Block(const std::uint8_t* message, std::uint32_t messageLength,
                                  std::uint8_t* output, std::uint32_t* outputLength);

// The same block of blockSize bytes (128 or 256; another size returns 0 with nothing written):
// *outputLength becomes blockSize, a message longer than blockSize - 11 returns 0.
std::int32_t BuildPkcs1Type2BlockOfSize(const std::uint8_t* message, std::uint32_t messageLength,
                                        std::uint8_t* output, std::uint32_t* outputLength,
                                        std::uint32_t blockSize);

}  // namespace qv
