#include "pin_input.h"

#include <unistd.h>

#include <cstdio>

#include "commands.h"

namespace qvtool {
namespace {

using qv::clients::Reason;
using qv::clients::Result;

int Refused(const Result& r) {
  if (r.reason == Reason::kNoPinentry) {
    std::fprintf(stderr, "%s\n", kNoPinentryMessage);
  } else {
    std::fprintf(stderr, "qvtool: %s\n", r.cause.c_str());
  }
  return kExitFailure;
}

using qv::clients::kUserPinLength;

int WrongLength(const qv::clients::Pin& pin, const char* which) {
  std::fprintf(stderr, "qvtool: the %s has %zu characters; a PIN has %zu, nothing was sent\n",
               which, pin.size(), kUserPinLength);
  return kExitFailure;
}

}  // namespace

int ObtainPin(const Invocation& inv, qv::clients::Pin& pin, const char* stdinMessage) {
  if (inv.pinStdin) {
    if (!qv::clients::ReadPinLine(STDIN_FILENO, pin).obtained()) return Usage(stdinMessage);
  } else if (const Result r = qv::clients::ObtainUserPin(pin); !r.obtained()) {
    return Refused(r);
  }
  if (pin.size() != kUserPinLength) {
    const int status = WrongLength(pin, "PIN");
    pin.Wipe();
    return status;
  }
  return kExitOk;
}

int ObtainPinChange(const Invocation& inv, qv::clients::Pin& current, qv::clients::Pin& next,
                    const char* stdinMessage) {
  if (inv.pinStdin) {
    if (!qv::clients::ReadPinLine(STDIN_FILENO, current).obtained() ||
        !qv::clients::ReadPinLine(STDIN_FILENO, next).obtained()) {
      current.Wipe();
      next.Wipe();
      return Usage(stdinMessage);
    }
  } else if (const Result r = qv::clients::ObtainPinChange(current, next); !r.obtained()) {
    return Refused(r);
  }
  const bool currentWrong = current.size() != kUserPinLength;
  if (currentWrong || next.size() != kUserPinLength) {
    const int status =
        WrongLength(currentWrong ? current : next, currentWrong ? "current PIN" : "new PIN");
    current.Wipe();
    next.Wipe();
    return status;
  }
  return kExitOk;
}

ByteBlob PinBlob(const qv::clients::Pin& pin) {
  return ByteBlob{static_cast<std::uint32_t>(pin.size() + 1),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(pin.c_str()))};
}

}  // namespace qvtool
