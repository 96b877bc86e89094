// Which card is in the reader, as the reader driver tells it beside the library (ICC_identity):
// read without a card command, so the module can ask before every call that reaches the card.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::clients {

struct CardIdentity {
  bool present = false;                  // false: no card the driver can tell
  std::array<std::uint8_t, 8> serial{};  // the card's serial (zrpcscdrv.h)
  std::vector<std::uint8_t> identity;    // equal while one card stays in the reader

  bool operator==(const CardIdentity&) const = default;
};

CardIdentity ReadCardIdentity();

// While it lives, the driver opens no reader and answers no reset but for this card
// (ICC_bind_card): what a call hands the library for the card it looked at, a PIN above all,
// never reaches another one put in meanwhile. A card not present binds nothing.
class CardBinding {
 public:
  explicit CardBinding(const CardIdentity& card);
  ~CardBinding();
  CardBinding(const CardBinding&) = delete;
  CardBinding& operator=(const CardBinding&) = delete;

 private:
  bool bound_ = false;
};

// The serial as CK_TOKEN_INFO.serialNumber shows it: 16 upper-case hex digits.
std::string SerialText(const CardIdentity& card);

}  // namespace qv::clients
