// The one routine through which every PIN-guarded operation verifies the user PIN, and the
// dialog flows that feed the PIN policy state. The PIN policy state is read and changed only
// with CardLock held (the card exports' frame holds it; the exports without a card take it).
#pragma once

#include <cstdint>

#include "platform/dialog.h"
#include "quorvane.h"

namespace qv::pin {

// Zero-terminated text of exactly six characters, the form a new PIN takes (reads at most
// seven bytes).
bool IsSixCharacterPin(const void* text);

// Verifies the user PIN on the open session with the key store selected.
// PIN_MODE_PROMPT: the cached PIN while PVK is on, otherwise the PIN asked through the GetPin
// dialog; up to three attempts, reopening the session and reselecting the store before each
// retry (another card found there has made the library forget the PIN: the attempts end).
// PIN_MODE_GIVEN: the descriptor's first six bytes, once. Returns 0 or ERR_PIN (also ERR_PARAM for
// a descriptor without data). After a card refusal the reader is closed; otherwise it is still
// open. The store name selects nothing.
std::int32_t VerifyUserPin(const char* storeName, const ByteBlob* pin, std::uint32_t mode);

// GetPin: presets DefaultUserPin with pinAvailable 1, then shows the dialog. OK puts the typed
// text into cachedPin; Cancel clears pinAvailable (and forgets the preset); any other ending
// leaves the preset to be tried.
dialog::DialogOutcome ShowGetPinDialog();

// SETPIN: each current PIN confirmed goes into enteredPin and is verified once on the card
// (the result is not examined here: a refusal leaves the reader closed, which the caller's
// store selection then finds). On OK the new PIN is in newPin; the caller commits it to
// cachedPin only when the card has taken it.
dialog::DialogOutcome ShowSetPinDialog(dialog::PinField& newPin);

}  // namespace qv::pin
