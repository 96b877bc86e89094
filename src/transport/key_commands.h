// The card's RSA key commands: key-pair generation, the two private-key operations, and
// binary reads and writes that name their file by short identifier (P1 = 0x80 + SFI, the
// offset in P2) or by a 15-bit offset in the current file. Each is built by the APDU builder
// and answers the card's answer as a value that owns its bytes.
#pragma once

#include <cstdint>
#include <span>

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

// 00 D6 P1 P2 Lc data (Transmit: a refusal closes the reader).
CardAnswer UpdateBinaryRaw(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data);

// 00 B0 P1 P2 Le (Transmit).
CardAnswer ReadBinaryRaw(std::uint8_t p1, std::uint8_t p2, std::uint8_t le);

// The private-key transform of one 128-byte block with private key file 00 02 (80 C8 ..., Le
// 00) or 00 04 (80 C2 ..., Le 80). Transmit; the caller wipes the answer once taken.
CardAnswer PrivateKeyTransform(std::uint8_t privateFile, std::span<const std::uint8_t, 128> block);

}  // namespace qv
