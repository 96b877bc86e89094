// How the programs this project ships (qvtool, the PKCS #11 module) obtain the user's PIN
// themselves, so that they can hand it to the library explicitly and the library never has to
// ask (and never falls back to its preset PIN when its own dialog cannot be shown).
//
// A PIN is asked for at the controlling terminal when the process has one, as ssh and sudo
// ask: the prompt is written to the terminal, echo is off while the line is typed, and the
// terminal's settings are restored on every way out, a signal included (the signal is then
// delivered as it would have been). Without a terminal the pinentry program named at build
// time (QV_PINENTRY) is asked over its Assuan pipe. qvtool's --pin-stdin reads a line of
// standard input instead (ReadPinLine).
//
// Whatever cannot give a PIN typed by the user is a refusal with a one-line cause: no
// terminal and no pinentry program, a pinentry that cannot show its dialog (an ERR answer,
// for example pinentry-curses without a terminal), one that exits, stops answering or is
// cancelled, an empty or over-long entry, end of input, an interrupt. The caller then sends
// nothing to the card. On Windows the console is asked (there is no pinentry); without a
// console the request is refused.
#pragma once

#include <cstddef>
#include <string>

namespace qv::clients {

// The card's user PIN has six characters, and the library presents only the first six of what
// it is given: a PIN of another length is never sent (a longer one would log in as its first
// six, a shorter one can never be right).
inline constexpr std::size_t kUserPinLength = 6;

// A PIN as typed: at most kCapacity bytes and a terminating zero, wiped when it goes.
class Pin {
 public:
  static constexpr std::size_t kCapacity = 63;

  Pin() = default;
  ~Pin() { Wipe(); }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  [[nodiscard]] const char* c_str() const { return text_; }
  [[nodiscard]] std::size_t size() const { return length_; }
  [[nodiscard]] bool empty() const { return length_ == 0; }
  void Wipe();

  // Appends one byte; false (and nothing kept) when the PIN is full.
  bool Append(char c);
  // Drops a final carriage return (a line typed with CR LF).
  void DropCarriageReturn();

 private:
  char text_[kCapacity + 1] = {};
  std::size_t length_ = 0;
};

enum class Reason {
  kObtained,
  kNoPinentry,      // no terminal (or console) and no pinentry program could be started
  kPinentryFailed,  // the pinentry program could not show its dialog, exited or stopped answering
  kCancelled,       // the user cancelled (Cancel in the dialog)
  kNotTyped,        // an empty entry, or the input ended before a line
  kTooLong,         // more than Pin::kCapacity characters
  kMismatch,        // the new PIN and its repetition differ
  kInterrupted,     // a signal arrived while the PIN was being typed
  kFailed,          // the terminal or input could not be read
};

struct Result {
  Reason reason = Reason::kObtained;
  std::string cause;  // one line without a line feed; empty when obtained

  [[nodiscard]] bool obtained() const { return reason == Reason::kObtained; }
};

struct Settings {
  // The controlling terminal; nullptr never asks at a terminal.
  const char* terminal = kControllingTerminal;
  // The pinentry program, found on PATH when it has no slash.
  const char* program = kBuiltPinentry;
  // Bounds on the pinentry's silence: for ordinary answers, and for a PIN (a person typing).
  // The PIN's bound holds at the terminal too.
  int commandTimeoutMs = 30 * 1000;
  int pinTimeoutMs = 10 * 60 * 1000;

  static const char* const kControllingTerminal;
  static const char* const kBuiltPinentry;
};

// The user PIN.
Result ObtainUserPin(Pin& pin, const Settings& settings = Settings());

// A PIN change: the current PIN, then the new one entered twice (the pinentry may confirm the
// repetition itself). Both are wiped unless the result is obtained.
Result ObtainPinChange(Pin& current, Pin& next, const Settings& settings = Settings());

// One line read from fd (qvtool's --pin-stdin) with read(2), byte by byte, so that no stdio
// buffer holds it and nothing after the line's end is taken from the input. The line ends at
// a line feed or at the end of input; a final carriage return is dropped; an empty line is a
// PIN of no characters (which the library refuses without sending it). A line that is too
// long is read to its end (so it is not taken for the next one) and refused. Refused too:
// the end of input before any byte, and a read error.
Result ReadPinLine(int fd, Pin& pin);

}  // namespace qv::clients
