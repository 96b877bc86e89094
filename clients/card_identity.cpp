#include "clients/card_identity.h"

#include "zrpcscdrv/zrpcscdrv.h"

namespace qv::clients {

CardIdentity ReadCardIdentity() {
  constexpr int kSwOk = 0x9000;
  CardIdentity card;
  unsigned char length = 0;
  std::array<unsigned char, 255> identity{};
  if (ICC_identity(card.serial.data(), &length, identity.data()) != kSwOk) return {};
  card.present = true;
  card.identity.assign(identity.begin(), identity.begin() + length);
  return card;
}

CardBinding::CardBinding(const CardIdentity& card) {
  if (!card.present || card.identity.empty() || card.identity.size() > 255) return;
  bound_ = ICC_bind_card(card.identity.data(), static_cast<unsigned char>(card.identity.size())) ==
           0x9000;
}

CardBinding::~CardBinding() {
  if (bound_) ICC_bind_card(nullptr, 0);
}

std::string SerialText(const CardIdentity& card) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t b : card.serial) {
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 15]);
  }
  return text;
}

}  // namespace qv::clients
