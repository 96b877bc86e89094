// The emulated card operating system: a persistent card image that answers command APDUs.
// The reader driver's emulator backend holds one Card while its reader is open.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace cardos {

struct Response {
  std::vector<std::uint8_t> data;  // response data without the status word
  std::uint16_t sw = 0x6F00;       // SW1 * 256 + SW2
};

struct BlankCardOptions {
  std::uint8_t transportKey[16] = {};  // key the blank card accepts for external authentication
  bool hasSsf33 = true;                // whether the card implements the SSF33 stand-in cipher
};

// A reader session's hold on an image, from the reader's open to its close: while one session
// holds it, no other session's command or reset reaches the card, as a PC/SC transaction keeps
// other applications out. Cards themselves take the image's lock for each command only (see
// Card::Open); a session holds this one around them. The lock is the open lock file's, so a
// process that dies holding it loses it with its files; two sessions of one process exclude
// each other as two processes do.
class SessionLock {
 public:
  // Waits at most `wait` (zero: not at all) while another session holds the image. nullptr and
  // a message in *error when the wait runs out ("in use by another program") or the lock file
  // cannot be used.
  static std::unique_ptr<SessionLock> Acquire(const std::string& path,
                                              std::chrono::milliseconds wait, std::string* error);
  virtual ~SessionLock() = default;
  // The image the lock is held on: the path given to Acquire with its symbolic links followed.
  [[nodiscard]] virtual const std::string& ImagePath() const = 0;
};

class Card {
 public:
  virtual ~Card() = default;

  // Opens the image at path (symbolic links followed once, here). The image's lock is taken
  // for each command and reset only, so any number of cards (in this process or others) can
  // be open on one image and take turns command by command; each command first reads again
  // an image another one changed. A missing file is created as a blank card with the given
  // options when create_if_missing is set. A corrupt or unknown image is refused: nullptr
  // and a message in *error; the file is never reset.
  static std::unique_ptr<Card> Open(const std::string& path, bool create_if_missing,
                                    const BlankCardOptions& blank, std::string* error);
  // The same on the image a session lock is held on, as that lock resolved its path (not
  // resolved again, so the card is on the very file the session holds even when a link
  // changed in between). The card takes its locks on the lock file the session holds open
  // rather than opening it again, so it must be closed before the session lock is given up.
  // One card at a time does so; another opened on the same session meanwhile opens a lock
  // file of its own.
  static std::unique_ptr<Card> Open(const SessionLock& session, bool create_if_missing,
                                    const BlankCardOptions& blank, std::string* error);

  // Card reset: clears the security state and answers the answer to reset. The security state
  // is this card's own (its reader session's); it also ends when another session used the card
  // or changed its image since this one's last command, as a reset by another host would end it.
  virtual std::vector<std::uint8_t> Reset() = 0;

  // Executes one command APDU. State changes are on disk before the answer is returned.
  virtual Response Transmit(std::span<const std::uint8_t> apdu) = 0;

  // The serial of the card as this card last read or wrote its image (the one its answer to
  // reset carries), told without a command or a look at the file.
  [[nodiscard]] virtual std::array<std::uint8_t, 8> Serial() = 0;
};

// The serial of the card whose image is at image_path: the eight bytes its answer to reset
// ends with and GET DATA 00 CA 01 00 answers. Reads and checks the image without opening a
// card or taking its lock, and never writes it. False with a message in *error for a missing,
// unreadable or corrupt image.
bool ReadCardSerial(const std::string& image_path, std::array<std::uint8_t, 8>* serial,
                    std::string* error);

}  // namespace cardos
