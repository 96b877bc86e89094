#include "pin_source.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "entry.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <string.h>
#include <unistd.h>
#endif

#ifndef QV_CLIENTS_PINENTRY
#error "QV_CLIENTS_PINENTRY must name the pinentry program (the build setting QV_PINENTRY)"
#endif

namespace qv::clients {

const char* const Settings::kControllingTerminal =
#if defined(_WIN32)
    "CONIN$";
#else
    "/dev/tty";
#endif
const char* const Settings::kBuiltPinentry = QV_CLIENTS_PINENTRY;

void Pin::Wipe() {
#if defined(_WIN32)
  SecureZeroMemory(text_, sizeof text_);
#else
  explicit_bzero(text_, sizeof text_);
#endif
  length_ = 0;
}

bool Pin::Append(char c) {
  if (length_ >= kCapacity) return false;
  text_[length_++] = c;
  text_[length_] = 0;
  return true;
}

void Pin::DropCarriageReturn() {
  if (length_ > 0 && text_[length_ - 1] == '\r') text_[--length_] = 0;
}

namespace detail {

Result Refused(Reason reason, std::string cause) {
  return Result{reason, std::move(cause)};
}

Result TooLong() {
  return Refused(Reason::kTooLong,
                 "the PIN typed is longer than " + std::to_string(Pin::kCapacity) + " characters");
}

Result Mismatch() {
  return Refused(Reason::kMismatch, "the two new PINs differ");
}

namespace {

// One byte from fd into *at: 1, 0 at the end of input, -1 on an error or an interrupt.
int ReadByte(int fd, char* at, const volatile std::sig_atomic_t* interrupt) {
  for (;;) {
    const auto n = read(fd, at, 1);
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR || (interrupt != nullptr && *interrupt != 0)) return -1;
  }
}

#if !defined(_WIN32)
using Clock = std::chrono::steady_clock;

// Waits until fd has something to read, up to the deadline: 1 ready, 0 timed out, -1 an error
// or an interrupt.
int WaitReadable(int fd, Clock::time_point deadline, const volatile std::sig_atomic_t* interrupt) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (ready > 0) return 1;
    if (ready == 0) continue;  // the clock decides
    if (errno != EINTR || (interrupt != nullptr && *interrupt != 0)) return -1;
  }
}
#endif

}  // namespace

Line ReadLineFrom(int fd, Pin& pin, const volatile std::sig_atomic_t* interrupt, int timeoutMs) {
  pin.Wipe();
#if !defined(_WIN32)
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
#else
  (void)timeoutMs;
#endif
  bool any = false;
  bool tooLong = false;
  for (;;) {
#if !defined(_WIN32)
    if (timeoutMs >= 0) {
      const int ready = WaitReadable(fd, deadline, interrupt);
      if (ready == 0) {
        pin.Wipe();
        return Line::kTimedOut;
      }
      if (ready < 0) {
        pin.Wipe();
        return interrupt != nullptr && *interrupt != 0 ? Line::kInterrupted : Line::kFailed;
      }
    }
#endif
    char c = 0;
    const int got = ReadByte(fd, &c, interrupt);
    if (got < 0) {
      pin.Wipe();
      return interrupt != nullptr && *interrupt != 0 ? Line::kInterrupted : Line::kFailed;
    }
    if (got == 0) {
      if (!any) return Line::kEnd;
      break;
    }
    any = true;
    if (c == '\n') break;
    // Too long for a PIN: the rest of the line is read, so it is not taken for the next one.
    if (!tooLong && !pin.Append(c)) {
      tooLong = true;
      pin.Wipe();
    }
    c = 0;
  }
  if (tooLong) {
    pin.Wipe();
    return Line::kTooLong;
  }
  pin.DropCarriageReturn();
  return Line::kRead;
}

}  // namespace detail

Result ReadPinLine(int fd, Pin& pin) {
  switch (detail::ReadLineFrom(fd, pin, nullptr, -1)) {
    case detail::Line::kRead:
      return Result{};
    case detail::Line::kEnd:
      return detail::Refused(Reason::kNotTyped, "no PIN on standard input");
    case detail::Line::kTooLong:
      return detail::TooLong();
    default:
      return detail::Refused(Reason::kFailed,
                             std::string("cannot read standard input: ") + std::strerror(errno));
  }
}

Result ObtainUserPin(Pin& pin, const Settings& settings) {
  detail::TerminalEntry terminal;
  if (settings.terminal != nullptr && terminal.Open(settings.terminal)) {
    return terminal.Ask("quorvane user PIN: ", pin, settings.pinTimeoutMs);
  }
  return detail::PinentryUserPin(pin, settings);
}

Result ObtainPinChange(Pin& current, Pin& next, const Settings& settings) {
  detail::TerminalEntry terminal;
  if (settings.terminal == nullptr || !terminal.Open(settings.terminal)) {
    return detail::PinentryPinChange(current, next, settings);
  }
  Result r = terminal.Ask("quorvane current PIN: ", current, settings.pinTimeoutMs);
  if (r.obtained()) r = terminal.Ask("quorvane new PIN: ", next, settings.pinTimeoutMs);
  if (r.obtained()) {
    Pin again;
    r = terminal.Ask("quorvane new PIN again: ", again, settings.pinTimeoutMs);
    if (r.obtained() && (again.size() != next.size() ||
                         std::memcmp(again.c_str(), next.c_str(), next.size()) != 0)) {
      r = detail::Mismatch();
    }
  }
  if (!r.obtained()) {
    current.Wipe();
    next.Wipe();
  }
  return r;
}

}  // namespace qv::clients
