// The PIN policy state: one per loaded library, all zero at load, never written to the card
// or to disk. The cached PIN lets later PIN-guarded operations verify without asking the user
// while PIN reuse (PVK) is on. Reset and wiped at load, between tests and at unload. It
// belongs to the card it was built with: a card with another answer to reset in the reader
// (card_change.h) makes the library forget it as QV_DisabelPVK does, before the new card is
// sent anything, so no PIN of one card is presented to another.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/dialog.h"
#include "platform/platform.h"

namespace qv::pin {

inline constexpr std::size_t kPinBytes =
    dialog::kPinFieldSize;  // a PIN field: 7 characters and a zero
inline constexpr std::size_t kStoreNameBytes = 200;

struct PinPolicyState {
  std::int32_t pvkEnabled;    // the card accepted a PIN: mode 1 verifies without asking
  std::int32_t pinAvailable;  // cachedPin holds a PIN to try
  std::int32_t pinLocked;     // three refusals in mode 1: QV_EnablePVK refuses until disabled
  std::uint8_t cachedPin[kPinBytes];   // zero-terminated when shorter than 8 bytes
  std::uint8_t enteredPin[kPinBytes];  // the current PIN typed into the SETPIN dialog
  char pvkStoreName[kStoreNameBytes];  // at most 199 characters and a terminator
};

// The state; the caller holds CardLock.
PinPolicyState& State();

// Wipes cachedPin (the PIN is forgotten).
void ForgetCachedPin();
// Forgets everything of the card: both PINs wiped, pvkEnabled, pinAvailable and pinLocked 0
// (QV_DisabelPVK, QVCA_Logout and a card change). The store name stays.
void ForgetPinPolicy();
// Wipes enteredPin.
void ForgetEnteredPin();

// Copies a store name, cut to 199 characters, into pvkStoreName.
void KeepStoreName(const char* name);

}  // namespace qv::pin
