// Login, logout and PIN management: thin layers over the PIN policy. Login verifies a given
// PIN (or the cached one, or one asked through the dialog) and caches it; logout forgets it;
// set-PIN and unlock give the card a new PIN with the unblock key.
#include <cstring>
#include <vector>

#include "pin/pin_policy.h"
#include "platform/export_guard.h"
#include "platform/platform.h"
#include "quorvane.h"
#include "qv_config.h"
#include "transport/frame.h"

namespace {

constexpr std::size_t kPinLength = 6;
constexpr char kStoreName[] = "quorvane";

// A copy of a PIN text, wiped however the call ends.
struct PinCopy {
  std::vector<std::uint8_t> bytes;
  explicit PinCopy(const char* text) : bytes(std::strlen(text) + 1) {
    std::memcpy(bytes.data(), text, bytes.size());
  }
  PinCopy(const PinCopy&) = delete;
  PinCopy& operator=(const PinCopy&) = delete;
  ~PinCopy() { qv::SecureWipe(bytes.data(), bytes.size()); }
};

}  // namespace

extern "C" QV_API int32_t QV_CALL QVCA_Login(uint32_t selector, const char* pin) {
  return qv::GuardExport([&]() -> std::int32_t {
    qv::ExportFrame frame;
    if (std::int32_t r = frame.SelectStore()) return r;
    if (selector != 1) {
      frame.Finish();
      return ERR_CARD_COMMAND;
    }
    std::int32_t r;
    if (pin != nullptr) {
      // The descriptor's length counts the terminating zero, as the PIN's text is handed on.
      PinCopy copy(pin);
      const ByteBlob blob{static_cast<std::uint32_t>(copy.bytes.size()), copy.bytes.data()};
      r = qv::pin::VerifyUserPin(kStoreName, &blob, PIN_MODE_GIVEN);
    } else {
      r = qv::pin::VerifyUserPin(kStoreName, nullptr, PIN_MODE_PROMPT);
    }
    if (r == 0) return frame.Finish();
    // A refused PIN has closed the reader and keeps its code; a PIN never obtained is found
    // with the reader open and reaches the caller as ERR_READER_CLOSE.
    return frame.Step(r);
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_Logout(void) {
  QV_DisabelPVK(0);
  return 0;
}

extern "C" QV_API int32_t QV_CALL QVCA_SetPin(uint32_t selector, const char* newPin) {
  if (selector == 1 && newPin == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    qv::ExportFrame frame;
    if (std::int32_t r = frame.SelectStore()) return r;
    if (selector == 0) return frame.Finish();
    if (selector != 1 || strnlen(newPin, kPinLength + 1) != kPinLength) {
      frame.Finish();
      return ERR_CARD_COMMAND;
    }
    const std::int32_t r = qv::pin::SendPinReload(reinterpret_cast<const std::uint8_t*>(newPin));
    frame.Finish();
    return r == 0 ? 0 : ERR_CARD_COMMAND;
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_UnLock(uint32_t /*reserved1*/, uint32_t /*reserved2*/) {
  return qv::GuardExport([&]() -> std::int32_t {
    qv::ExportFrame frame;
    if (std::int32_t r = frame.SelectStore()) return r;
    const std::int32_t r = qv::pin::SendPinReload(qv::config::kDefaultUserPin);
    frame.Finish();
    return r == 0 ? 0 : ERR_CARD_COMMAND;
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_LockDevice(void) {
  return 0;
}
