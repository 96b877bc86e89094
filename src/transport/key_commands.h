// The card's RSA key commands: key-pair generation, the two private-key operations, and
// binary reads and writes that name their file by short identifier (P1 = 0x80 + SFI, the
// offset in P2) or by a 15-bit offset in the current file. Each is built by the APDU builder
// and answers the card's answer as a value that owns its bytes.
#pragma once

#include <cstdint>
#include <span>

#include "platform/secret.h"
#include "transport/apdu.h"

namespace qv {

// The short identifiers of the key store's four RSA key files, as P1 of READ and UPDATE
// BINARY: 0x81 and 0x83 for the public files 0001 and 0003, 0x82 and 0x84 for the private
// files 0002 and 0004.
inline constexpr std::uint8_t ShortFileP1(std::uint8_t keyNumber) {
  return static_cast<std::uint8_t>(0x80 | keyNumber);
}

// 80 CE 00 P2 00: the card generates a 1024-bit pair into private key file 00 P2 and
// answers its public key (6E 80 modulus 65 03 exponent). The status is not judged: the
// reader stays open.
CardAnswer GenerateKeyPair(std::uint8_t privateFile);

// 80 CE 01 P2 00: the card generates a 2048-bit pair (e = 65537) into private key file 00 P2
// and writes its public key file 00 (P2 - 1) itself, both in one change of the card; the
// answer carries no data. The status is not judged: the reader stays open.
CardAnswer GenerateKeyPair2048(std::uint8_t privateFile);

// 00 D6 P1 P2 Lc data (Transmit: a refusal closes the reader).
CardAnswer UpdateBinaryRaw(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data);

// 00 B0 P1 P2 Le (Transmit).
CardAnswer ReadBinaryRaw(std::uint8_t p1, std::uint8_t p2, std::uint8_t le);

// The private-key transform of one 128-byte block with private key file 00 02 (80 C8 ..., Le
// 00) or 00 04 (80 C2 ..., Le 80). Transmit; the caller wipes the answer once taken.
CardAnswer PrivateKeyTransform(std::uint8_t privateFile, std::span<const std::uint8_t, 128> block);

// What the card answered to the chained private-key transform of a 2048-bit block.
struct ChainedAnswer {
  std::int32_t result = 0;  // 0, or ERR_CARD_COMMAND with the reader closed
  // The whole 256-byte result (second part answered 61 80, GET RESPONSE the rest), or with
  // 80 C8 a result the card found type 2 padding in: the message alone (at most 245 bytes,
  // in one answer or two).
  bool whole = false;
  Secret<std::uint8_t[256]> bytes;
  std::size_t length = 0;  // the whole answer's length, 256 for a whole block
};

// The private-key transform of one 256-byte block with the 2048-bit key in private key file
// 00 02 (80 C8) or 00 04 (80 C2), by command chaining:
//   90 Cx 00 P2 80 | block[0..128)          -> 9000 (the card holds the first half)
//   80 Cx 00 P2 80 | block[128..256) | 00   -> 61 80 and the first 128 result bytes,
//                                              or (80 C8) 9000 and the unpadded message,
//                                              or 61 xx and its first 128 bytes
//   00 C0 00 00 xx                          -> the last xx bytes (128 of a whole block), 9000
// Any other answer is a refusal: the reader is closed and nothing of it is kept. The
// session's response buffer is wiped before this returns.
ChainedAnswer ChainedPrivateKeyTransform(std::uint8_t privateFile,
                                         std::span<const std::uint8_t, 256> block);

}  // namespace qv
