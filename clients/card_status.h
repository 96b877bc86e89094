// The card's status, read beside the library through the reader driver's six functions:
// whether a card answers, whether it holds the key store, and what its user PIN has left.
//
// The probe only reads. It opens the reader as the library does (USB1, then COM1, COM2),
// resets the card, selects the key store, asks the card about its PIN with a VERIFY that
// carries no PIN, and closes the reader again. It never sends a PIN and changes nothing on
// the card. The library answers an absent card and one without a key store alike, and it
// reports no try counter; qvtool info and the PKCS #11 module show both from here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qv::clients {

// The key store as the library's format lays it out: DF 0001 right below the MF, selected
// from the MF after the reset. Its name is bytes 4 to 19 of the answer to that selection, up
// to the first zero byte: the name field the format wrote ("quorvane").
inline constexpr std::uint8_t kStoreDfId[2] = {0x00, 0x01};

// The tries the format writes the user PIN with: its key header ends in 0x99, a limit of nine
// and nine to start with; a PIN reload gives them all back and a right PIN restores them. The
// card reports only the tries left, so a PIN with fewer than these has been refused since its
// last right presentation.
inline constexpr unsigned kPinTries = 9;

enum class PinState {
  kUnknown,    // no store, no PIN in it, or an answer the probe does not know
  kTriesLeft,  // refusable: pinTriesLeft tries before it blocks
  kVerified,   // already verified in this card session (never after the probe's own reset)
  kBlocked,    // refused until a PIN reload with the unlock key
};

struct CardStatus {
  std::string port;               // USB1, COM1 or COM2; empty when no reader opened
  std::vector<std::uint8_t> atr;  // the card's answer to reset
  bool cardAnswered = false;
  bool storeFound = false;  // the card has the key store DF
  std::string storeName;    // from the store's answer (may be empty)
  PinState pin = PinState::kUnknown;
  unsigned pinTriesLeft = 0;  // for kTriesLeft

  // The tries are below those the PIN is written with: a wrong PIN since the last right one.
  [[nodiscard]] bool PinCountLow() const {
    return pin == PinState::kTriesLeft && pinTriesLeft < kPinTries;
  }
};

// Reads the status of the card in the reader the library would open.
CardStatus ProbeCard();

}  // namespace qv::clients
