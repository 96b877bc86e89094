// The two commands that give the card a new user PIN. Both are 21 bytes: header, Lc 10, then
// two 8-byte fields of which only the first six bytes carry PIN or key data.
#include <cstring>

#include "pin/pin_policy.h"
#include "pin/pin_state.h"
#include "qv_config.h"
#include "transport/apdu.h"

namespace qv::pin {
namespace {

constexpr std::size_t kFieldPinBytes = 6;

std::int32_t SendPinCommand(std::uint8_t ins, const std::uint8_t* first, std::size_t firstLength,
                            const std::uint8_t* newPin) {
  SecretBytes<16> data;
  std::memcpy(data.bytes, first, firstLength);
  std::memcpy(data.bytes + 8, newPin, kFieldPinBytes);
  Apdu apdu(0x80, ins, 0x00, 0x00);
  apdu.Data(data.bytes);
  return Transmit(apdu);
}

}  // namespace

std::int32_t SendPinReload(const std::uint8_t* newPin) {
  return SendPinCommand(0x2C, config::kUnlockKey, sizeof config::kUnlockKey, newPin);
}

std::int32_t SendPinChange(const std::uint8_t* currentPin, const std::uint8_t* newPin) {
  return SendPinCommand(0x24, currentPin, kFieldPinBytes, newPin);
}

}  // namespace qv::pin
