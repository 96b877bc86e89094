// Asking through the pinentry program when there is no terminal. Whatever does not end in a
// PIN the user confirmed is a refusal: the program missing, failing to start, exiting,
// stopping answering, answering ERR (pinentry-curses without a terminal does), or Cancel.
#include <cstring>
#include <string>

#include "entry.h"

#if !defined(_WIN32)
#include "pinentry/assuan_pinentry.h"
#endif

namespace qv::clients::detail {

#if defined(_WIN32)

Result PinentryUserPin(Pin& pin, const Settings&) {
  pin.Wipe();
  return Refused(Reason::kNoPinentry, "no console to ask for the PIN at");
}

Result PinentryPinChange(Pin& current, Pin& next, const Settings& settings) {
  next.Wipe();
  return PinentryUserPin(current, settings);
}

#else

namespace {

using pinentry::Asked;
using pinentry::Pinentry;
using pinentry::Reply;

constexpr int kAsks = 3;  // empty entries before giving up

std::string Named(const Settings& settings) {
  return std::string("the pinentry program '") + settings.program + "'";
}

Result Gone(const Settings& settings) {
  return Refused(Reason::kPinentryFailed, Named(settings) + " exited or stopped answering");
}

// Started and told what to show; a refusal otherwise.
Result Prepare(Pinentry& p, const Settings& settings, const char* description, const char* prompt) {
  switch (p.Start(settings.program)) {
    case pinentry::Started::kOk:
      break;
    case pinentry::Started::kNotFound:
      return Refused(Reason::kNoPinentry, "no terminal to ask for the PIN at, and " +
                                              Named(settings) + " cannot be started");
    case pinentry::Started::kNoGreeting:
      return Refused(Reason::kPinentryFailed,
                     Named(settings) + " gave no greeting (it exited or stayed silent)");
  }
  if (!p.PassCallersDisplay() || !p.Set("SETTITLE", kTitle) || !p.Set("SETDESC", description) ||
      !p.Set("SETPROMPT", prompt)) {
    return Gone(settings);
  }
  return Result{};
}

// How a request that gave no PIN ended.
Result Ended(Asked asked, const Reply& reply, const Settings& settings) {
  switch (asked) {
    case Asked::kEmpty:
      return Refused(Reason::kNotTyped, "no PIN was typed");
    case Asked::kRefused:
      if (reply.cancelled()) return Refused(Reason::kCancelled, "the PIN entry was cancelled");
      return Refused(Reason::kPinentryFailed,
                     Named(settings) + " could not ask for the PIN: " +
                         (reply.message[0] != 0 ? reply.message : "error") + " (" +
                         std::to_string(reply.error) + ")");
    default:
      return Gone(settings);
  }
}

Result Take(const Reply& reply, Pin& pin) {
  pin.Wipe();
  if (reply.textLength > Pin::kCapacity) return TooLong();
  for (std::size_t i = 0; i < reply.textLength; ++i) pin.Append(static_cast<char>(reply.text[i]));
  return Result{};
}

Result Ask(Pinentry& p, const Settings& settings, Pin& pin) {
  Reply reply;
  bool answered = false;
  const Asked asked = p.AskNonEmpty(reply, kEmptyPinError, settings.pinTimeoutMs, kAsks, answered);
  if (asked != Asked::kPin) return Ended(asked, reply, settings);
  return Take(reply, pin);
}

bool SameText(const Reply& a, const Reply& b) {
  return a.textLength == b.textLength && std::memcmp(a.text, b.text, a.stored()) == 0;
}

}  // namespace

Result PinentryUserPin(Pin& pin, const Settings& settings) {
  pin.Wipe();
  Pinentry p(settings.commandTimeoutMs);
  if (Result r = Prepare(p, settings, kUserPinDescription, "PIN:"); !r.obtained()) return r;
  return Ask(p, settings, pin);
}

Result PinentryPinChange(Pin& current, Pin& next, const Settings& settings) {
  current.Wipe();
  next.Wipe();
  Pinentry p(settings.commandTimeoutMs);
  Result r = Prepare(p, settings, kCurrentPinDescription, "Current PIN:");
  if (r.obtained()) r = Ask(p, settings, current);
  if (!r.obtained()) return r;
  if (!p.Set("SETDESC", kNewPinDescription) || !p.Set("SETPROMPT", "New PIN:") ||
      !p.Set("SETREPEAT", "Repeat:") || !p.Set("SETREPEATERROR", kMismatchError)) {
    current.Wipe();
    return Gone(settings);
  }
  Reply first;
  bool answered = false;
  Asked asked = p.AskNonEmpty(first, kEmptyPinError, settings.pinTimeoutMs, kAsks, answered);
  if (asked == Asked::kPin && !first.pinRepeated) {
    // The program did not confirm the entry itself: it is asked for a second time.
    Reply second;
    if (!p.Set("SETDESC", kRepeatDescription) || !p.Set("SETPROMPT", "Repeat:")) {
      asked = Asked::kGone;
    } else {
      asked = p.AskNonEmpty(second, kEmptyPinError, settings.pinTimeoutMs, 1, answered);
      if (asked != Asked::kPin) {
        r = Ended(asked, second, settings);
      } else if (!SameText(first, second)) {
        r = Mismatch();
      }
    }
  }
  if (r.obtained() && asked != Asked::kPin) r = Ended(asked, first, settings);
  if (r.obtained()) r = Take(first, next);
  if (!r.obtained()) {
    current.Wipe();
    next.Wipe();
  }
  return r;
}

#endif

}  // namespace qv::clients::detail
