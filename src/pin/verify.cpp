// VerifyUserPin: the one routine through which every PIN-guarded path verifies the user PIN.
#include <cstring>

#include "pin/pin_policy.h"
#include "pin/pin_state.h"
#include "platform/secret.h"
#include "transport/primitives.h"

namespace qv::pin {
namespace {

constexpr int kAttempts = 3;

// Three refusals (or a PIN that would only be refused again): nothing is left to try.
std::int32_t LockOut(PinPolicyState& st) {
  st.pinLocked = 1;
  st.pinAvailable = 0;
  ForgetCachedPin();
  return ERR_PIN;
}

std::int32_t VerifyPrompted() {
  PinPolicyState& st = State();
  Secret<std::uint8_t[kPinLength]> refused;  // the PIN the card refused last in this call
  bool anyRefused = false;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    bool typed = false;
    if (st.pvkEnabled == 0) typed = ShowGetPinDialog() == dialog::DialogOutcome::kOk;
    if (st.pinAvailable == 0) return ERR_PIN;
    // Nothing new was entered and the PIN is the one just refused: presenting it again would
    // only use up the card's retry counter.
    if (anyRefused && !typed && std::memcmp(st.cachedPin, refused.data(), kPinLength) == 0) {
      return LockOut(st);
    }
    // A refused VERIFY has closed the reader: open it again and select the store for the retry.
    // Another card found there has made the library forget the PIN (card_change.h): nothing of
    // it is presented to that card.
    if (anyRefused && (ReopenStore() != 0 || st.pinAvailable == 0)) return ERR_PIN;
    if (CheckPin(st.cachedPin) == 0) {
      st.pvkEnabled = 1;
      return 0;
    }
    std::memcpy(refused.data(), st.cachedPin, kPinLength);
    anyRefused = true;
  }
  return LockOut(st);
}

std::int32_t VerifyGiven(const ByteBlob* pin) {
  if (pin == nullptr || pin->length < kPinLength) return ERR_PIN;
  if (pin->data == nullptr) return ERR_PARAM;
  if (CheckPin(pin->data) != 0) return ERR_PIN;
  PinPolicyState& st = State();
  st.pvkEnabled = 1;
  st.pinAvailable = 1;
  ForgetCachedPin();
  std::memcpy(st.cachedPin, pin->data, pin->length < kPinBytes ? pin->length : kPinBytes);
  return 0;
}

}  // namespace

bool IsSixCharacterPin(const void* text) {
  return text != nullptr && strnlen(static_cast<const char*>(text), kPinLength + 1) == kPinLength;
}

std::int32_t VerifyUserPin(const char* /*storeName*/, const ByteBlob* pin, std::uint32_t mode) {
  switch (mode) {
    case PIN_MODE_PROMPT:
      return VerifyPrompted();
    case PIN_MODE_GIVEN:
      return VerifyGiven(pin);
    default:
      return ERR_PIN;
  }
}

}  // namespace qv::pin
