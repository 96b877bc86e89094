// The card's status, read beside the library through the reader driver's six functions:
// whether a card answers, whether it holds the key store, and what its user PIN has left.
//
// The probe only reads. It opens the reader as the library does (USB1, then COM1, COM2),
// resets the card, selects the key store, asks the card about its PIN with a VERIFY that
// carries no PIN, and closes the reader again. It never sends a PIN and changes nothing on
// the card. The library answers an absent card and one without a key store alike, and it
// reports no try counter; qvtool info and the PKCS #11 module show both from here. Asked to,
// it also reads the container's two public key files in the same card session, so that a
// client that shows the card's keys needs no reader session of its own for them.
#pragma once

#include <cstddef>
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

// A public key file of the container (0001 the exchange pair's, 0003 the signature pair's) as
// the probe read it: the file the format creates and a generation or import writes, 6E 80,
// the 128-byte modulus, 65 03 and the 3-byte exponent, read with one READ BINARY of its 135
// bytes by short file identifier from the key store.
inline constexpr std::size_t kPublicKeyFileSize = 135;
struct PublicKeyFile {
  enum class State {
    kNotRead,  // not asked for, no answer, or a key this form does not hold: read it elsewhere
    kNoKey,    // the card has no key there: no such file, or a file without a whole key
    kKey,      // modulus and exponent hold the key (big-endian, as the file holds them)
  };
  State state = State::kNotRead;
  std::vector<std::uint8_t> modulus;
  std::vector<std::uint8_t> exponent;
};

enum class ProbeScope {
  kStatus,               // the answer to reset, the store and the PIN
  kStatusAndPublicKeys,  // and the container's public key files
};

struct CardStatus {
  std::string port;               // USB1, COM1 or COM2; empty when no reader opened
  std::vector<std::uint8_t> atr;  // the card's answer to reset
  bool cardAnswered = false;
  bool storeFound = false;  // the card has the key store DF
  std::string storeName;    // from the store's answer (may be empty)
  PinState pin = PinState::kUnknown;
  unsigned pinTriesLeft = 0;  // for kTriesLeft
  // With ProbeScope::kStatusAndPublicKeys and the store found: file 0001 (the exchange pair)
  // and file 0003 (the signature pair).
  PublicKeyFile exchangeKey, signatureKey;

  // The tries are below those the PIN is written with: a wrong PIN since the last right one.
  [[nodiscard]] bool PinCountLow() const {
    return pin == PinState::kTriesLeft && pinTriesLeft < kPinTries;
  }
};

// Reads the status of the card in the reader the library would open: one reader session,
// reset, SELECT of the store, VERIFY without a PIN, and with kStatusAndPublicKeys two READ
// BINARY commands.
CardStatus ProbeCard(ProbeScope scope = ProbeScope::kStatus);

}  // namespace qv::clients
