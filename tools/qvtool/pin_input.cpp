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

}  // namespace

int ObtainPin(const Invocation& inv, qv::clients::Pin& pin, const char* stdinMessage) {
  if (inv.pinStdin) {
    return qv::clients::ReadPinLine(STDIN_FILENO, pin).obtained() ? kExitOk : Usage(stdinMessage);
  }
  const Result r = qv::clients::ObtainUserPin(pin);
  return r.obtained() ? kExitOk : Refused(r);
}

int ObtainPinChange(const Invocation& inv, qv::clients::Pin& current, qv::clients::Pin& next,
                    const char* stdinMessage) {
  if (inv.pinStdin) {
    if (qv::clients::ReadPinLine(STDIN_FILENO, current).obtained() &&
        qv::clients::ReadPinLine(STDIN_FILENO, next).obtained()) {
      return kExitOk;
    }
    current.Wipe();
    next.Wipe();
    return Usage(stdinMessage);
  }
  const Result r = qv::clients::ObtainPinChange(current, next);
  return r.obtained() ? kExitOk : Refused(r);
}

ByteBlob PinBlob(const qv::clients::Pin& pin) {
  return ByteBlob{static_cast<std::uint32_t>(pin.size() + 1),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(pin.c_str()))};
}

}  // namespace qvtool
