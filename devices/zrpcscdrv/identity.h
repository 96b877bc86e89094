// The identity of the card in the reader the driver would open, told without opening the
// reader, resetting the card or sending it a command: for clients beside the library (the
// PKCS #11 module) that must notice a card that was changed between two of their calls.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zrpcscdrv {

inline constexpr std::size_t kSerialSize = 8;
inline constexpr std::size_t kMaxIdentity = 255;

struct CardIdentity {
  // The card's serial: the emulated card's own; for a PC/SC card the one its answer to reset
  // carries when it answers as the emulated card does, else the first eight bytes of SHA-256
  // over its answer to reset (cards of one model without a serial there share it).
  std::array<std::uint8_t, kSerialSize> serial{};
  // Equal for two looks at one card that stayed in the reader; different for another card,
  // and (PC/SC) for the same card taken out and put back. At most kMaxIdentity bytes.
  std::vector<std::uint8_t> identity;
};

// The card as the settings choose it now (the emulated card's image, or the PC/SC reader the
// driver would connect to). false with a cause in *error when no card can be told there: no
// reader on any port, no card in it, an image that is missing or cannot be read, a PC/SC
// service that does not answer.
bool ReadCardIdentity(CardIdentity* out, std::string* error);

// The identity bytes of the emulated card with this serial.
std::vector<std::uint8_t> EmulatedCardIdentity(const std::array<std::uint8_t, kSerialSize>& serial);

// The body of ICC_identity (zrpcscdrv.h).
int Identify(unsigned char* serial, unsigned char* length, unsigned char* identity);

// The body of ICC_reader_name (zrpcscdrv.h).
int NameReader(char* name, unsigned char* length);

}  // namespace zrpcscdrv
