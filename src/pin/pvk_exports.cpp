// The PVK switch: turn PIN reuse on with a verified PIN, off, ask whether it is on, and change
// the card's PIN while turning it on. Every read and change of the PIN policy state is made
// with CardLock held: the card exports hold it through their frame, the others take it here.
#include <cstring>

#include "pin/pin_policy.h"
#include "pin/pin_state.h"
#include "platform/export_guard.h"
#include "platform/secret.h"
#include "quorvane.h"
#include "qv_config.h"
#include "transport/frame.h"
#include "transport/primitives.h"

namespace {

using qv::pin::State;

// SETPIN asks for the current PIN (each one confirmed is verified on the card) and a new one;
// only a new PIN the card has taken becomes the cached one.
std::int32_t SetPinByDialog(qv::ExportFrame& frame) {
  qv::pin::PinPolicyState& st = State();
  qv::Secret<qv::dialog::PinField> newPin;
  const auto outcome = qv::pin::ShowSetPinDialog(newPin.get());
  if (outcome != qv::dialog::DialogOutcome::kOk) {
    // No new PIN was confirmed: nothing is sent, as for a cancelled GetPin.
    qv::pin::ForgetEnteredPin();
    return frame.Return(ERR_PIN);
  }
  qv::Secret<qv::dialog::PinField> current;
  std::memcpy(current.data(), st.enteredPin, qv::pin::kPinBytes);
  qv::pin::ForgetEnteredPin();
  if (std::int32_t r = frame.SelectStore()) return r;
  if (qv::PinChange(current.data(), newPin.data()) != 0) return frame.Return(ERR_CARD_COMMAND);
  st.pvkEnabled = 1;
  std::memcpy(st.cachedPin, newPin.data(), qv::pin::kPinBytes);
  return 0;
}

std::int32_t SetPinGiven(qv::ExportFrame& frame, const ByteBlob* currentPin,
                         const ByteBlob* newPin) {
  if (newPin == nullptr || !qv::pin::IsSixCharacterPin(newPin->data))
    return frame.Return(ERR_PARAM);
  if (currentPin != nullptr && !qv::pin::IsSixCharacterPin(currentPin->data)) {
    return frame.Return(ERR_PARAM);
  }
  // A store that could not be selected has closed the reader: nothing is sent towards it.
  if (frame.SelectStore() != 0) return frame.Return(ERR_CARD_COMMAND);
  const std::int32_t r = currentPin == nullptr ? qv::PinReload(qv::config::kUnlockKey, newPin->data)
                                               : qv::PinChange(currentPin->data, newPin->data);
  if (r != 0) return frame.Return(ERR_CARD_COMMAND);
  State().pvkEnabled = 1;
  return 0;
}

}  // namespace

extern "C" QV_API int32_t QV_CALL QV_EnablePVK(const char* storeName, const ByteBlob* pin,
                                               uint32_t mode) {
  if (storeName == nullptr) return ERR_PARAM;
  if (mode == PIN_MODE_GIVEN && pin != nullptr && pin->length >= qv::kPinLength &&
      pin->data == nullptr) {
    return ERR_PARAM;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    // The lock is taken before the frame opens the reader: a locked-out policy sends nothing.
    const qv::CardLockGuard lock(qv::CardLock());
    if (State().pinLocked != 0) return ERR_CARD_COMMAND;
    qv::pin::KeepStoreName(storeName);
    return qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
      // The verification's own result is the answer, whether or not the reader is still open.
      return f.Return(qv::pin::VerifyUserPin(State().pvkStoreName, pin, mode));
    });
  });
}

extern "C" QV_API int32_t QV_CALL QV_DisabelPVK(uint32_t /*reserved*/) {
  const qv::CardLockGuard lock(qv::CardLock());
  qv::pin::ForgetPinPolicy();
  return 0;
}

extern "C" QV_API int32_t QV_CALL QV_IsPVKEnabeled(uint32_t /*reserved*/) {
  const qv::CardLockGuard lock(qv::CardLock());
  return State().pvkEnabled != 0 ? 1 : 0;
}

extern "C" QV_API int32_t QV_CALL QV_SetPVKEnabelData(const char* storeName,
                                                      const ByteBlob* currentPin,
                                                      const ByteBlob* newPin, uint32_t mode) {
  if (storeName == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport(qv::FrameStart::kOpenOnly, [&](qv::ExportFrame& f) -> std::int32_t {
      qv::pin::KeepStoreName(storeName);
      switch (mode) {
        case PIN_MODE_PROMPT:
          return SetPinByDialog(f);
        case PIN_MODE_GIVEN:
          return SetPinGiven(f, currentPin, newPin);
        default:
          return f.Return(ERR_PARAM);
      }
    });
  });
}
