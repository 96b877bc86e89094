// The pieces of PIN acquisition (pin_source.cpp puts them together): the terminal (or the
// Windows console), the pinentry program, and the line reader both the terminal and standard
// input use.
#pragma once

#include <csignal>

#include "pin_source.h"

namespace qv::clients::detail {

inline constexpr const char* kTitle = "quorvane";
inline constexpr const char* kUserPinDescription = "Enter the user PIN of your quorvane token.";
inline constexpr const char* kCurrentPinDescription =
    "Changing the user PIN of your quorvane token. Enter the current PIN.";
inline constexpr const char* kNewPinDescription = "Enter the new user PIN of your quorvane token.";
inline constexpr const char* kRepeatDescription = "Enter the new user PIN again.";
inline constexpr const char* kEmptyPinError = "The PIN must not be empty.";
inline constexpr const char* kMismatchError = "The two new PINs differ.";

Result Refused(Reason reason, std::string cause);
Result TooLong();
Result Mismatch();

enum class Line {
  kRead,         // a line (possibly empty) is in the PIN
  kEnd,          // the input ended before any byte
  kTooLong,      // longer than the PIN holds; read to its end
  kInterrupted,  // *interrupt became non-zero
  kTimedOut,     // nothing complete within the bound
  kFailed,       // a read error (errno tells)
};

// One line from fd into pin, byte by byte. A bound below zero waits for ever (and is the only
// choice on Windows); interrupt, when given, is looked at whenever a read is interrupted.
Line ReadLineFrom(int fd, Pin& pin, const volatile std::sig_atomic_t* interrupt, int timeoutMs);

// The prompts of one request at the terminal, which stays open between them.
class TerminalEntry {
 public:
  TerminalEntry() = default;
  ~TerminalEntry();
  TerminalEntry(const TerminalEntry&) = delete;
  TerminalEntry& operator=(const TerminalEntry&) = delete;

  // False when the process has no such terminal: then the pinentry is asked instead.
  bool Open(const char* path);
  // Shows prompt and reads a line with echo off.
  Result Ask(const char* prompt, Pin& pin, int timeoutMs);

 private:
#if defined(_WIN32)
  void* in_ = nullptr;
  void* out_ = nullptr;
#else
  int fd_ = -1;
#endif
};

Result PinentryUserPin(Pin& pin, const Settings& settings);
Result PinentryPinChange(Pin& current, Pin& next, const Settings& settings);

}  // namespace qv::clients::detail
