// The PVK switch: turn PIN reuse on with a verified PIN, off, ask whether it is on, and change
// the card's PIN while turning it on.
#include <cstring>

#include "pin/pin_policy.h"
#include "pin/pin_state.h"
#include "platform/export_guard.h"
#include "quorvane.h"
#include "transport/frame.h"

namespace {

using qv::pin::State;

constexpr std::size_t kPinLength = 6;

// Zero-terminated text of exactly six characters (reads at most seven bytes).
bool IsSixCharacterText(const std::uint8_t* data) {
  return data != nullptr &&
         strnlen(reinterpret_cast<const char*>(data), kPinLength + 1) == kPinLength;
}

std::int32_t SetPinByDialog(qv::ExportFrame& frame) {
  qv::pin::PinPolicyState& st = State();
  qv::pin::SecretBytes<qv::pin::kPinBytes> newPin;
  const auto outcome = qv::pin::ShowSetPinDialog(newPin.bytes);
  if (outcome != qv::dialog::DialogOutcome::kOk) {
    // No new PIN was confirmed: nothing is sent, as for a cancelled GetPin.
    qv::pin::ForgetEnteredPin();
    frame.Finish();
    return ERR_PIN;
  }
  qv::pin::SecretBytes<qv::pin::kPinBytes> current;
  std::memcpy(current.bytes, st.enteredPin, qv::pin::kPinBytes);
  qv::pin::ForgetEnteredPin();
  if (frame.SelectStore() != 0) return ERR_SELECT_STORE;
  if (qv::pin::SendPinChange(current.bytes, newPin.bytes) != 0) {
    frame.Finish();
    return ERR_CARD_COMMAND;
  }
  // The card has the new PIN: only now does it become the cached one.
  st.pvkEnabled = 1;
  std::memcpy(st.cachedPin, newPin.bytes, qv::pin::kPinBytes);
  frame.Finish();
  return 0;
}

std::int32_t SetPinGiven(qv::ExportFrame& frame, const ByteBlob* currentPin,
                         const ByteBlob* newPin) {
  if (newPin == nullptr || !IsSixCharacterText(newPin->data)) {
    frame.Finish();
    return ERR_PARAM;
  }
  if (currentPin != nullptr && !IsSixCharacterText(currentPin->data)) {
    frame.Finish();
    return ERR_PARAM;
  }
  // A store that could not be selected has closed the reader: nothing is sent towards it.
  if (frame.SelectStore() != 0) return ERR_CARD_COMMAND;
  const std::int32_t r = currentPin == nullptr
                             ? qv::pin::SendPinReload(newPin->data)
                             : qv::pin::SendPinChange(currentPin->data, newPin->data);
  frame.Finish();
  if (r != 0) return ERR_CARD_COMMAND;
  State().pvkEnabled = 1;
  return 0;
}

}  // namespace

extern "C" QV_API int32_t QV_CALL QV_EnablePVK(const char* storeName, const ByteBlob* pin,
                                               uint32_t mode) {
  if (storeName == nullptr) return ERR_PARAM;
  if (mode == PIN_MODE_GIVEN && pin != nullptr && pin->length >= kPinLength &&
      pin->data == nullptr) {
    return ERR_PARAM;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    qv::pin::PinPolicyState& st = State();
    if (st.pinLocked != 0) return ERR_CARD_COMMAND;
    qv::pin::KeepStoreName(storeName);
    qv::ExportFrame frame;
    if (frame.SelectStore() != 0) return ERR_SELECT_STORE;
    const std::int32_t r = qv::pin::VerifyUserPin(st.pvkStoreName, pin, mode);
    frame.Finish();
    return r;
  });
}

extern "C" QV_API int32_t QV_CALL QV_DisabelPVK(uint32_t /*reserved*/) {
  qv::pin::PinPolicyState& st = State();
  qv::pin::ForgetCachedPin();
  qv::pin::ForgetEnteredPin();
  st.pvkEnabled = 0;
  st.pinAvailable = 0;
  st.pinLocked = 0;
  return 0;
}

extern "C" QV_API int32_t QV_CALL QV_IsPVKEnabeled(uint32_t /*reserved*/) {
  return State().pvkEnabled != 0 ? 1 : 0;
}

extern "C" QV_API int32_t QV_CALL QV_SetPVKEnabelData(const char* storeName,
                                                      const ByteBlob* currentPin,
                                                      const ByteBlob* newPin, uint32_t mode) {
  if (storeName == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    qv::pin::KeepStoreName(storeName);
    qv::ExportFrame frame;
    switch (mode) {
      case PIN_MODE_PROMPT:
        return SetPinByDialog(frame);
      case PIN_MODE_GIVEN:
        return SetPinGiven(frame, currentPin, newPin);
      default:
        frame.Finish();
        return ERR_PARAM;
    }
  });
}
