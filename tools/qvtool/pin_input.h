// How qvtool obtains the PINs a command needs: a line of standard input each with
// --pin-stdin, else asked at the terminal or through pinentry (clients/pin_source.h). The
// PIN then goes to the library explicitly, so the library never asks (and never presents its
// preset PIN in the user's place); a PIN that cannot be obtained sends nothing.
#pragma once

#include "pin_source.h"
#include "quorvane.h"

namespace qvtool {

struct Invocation;

inline constexpr char kNoPinentryMessage[] =
    "no pinentry program found: install one, or use --pin-stdin";

// The user PIN into pin. kExitOk, or the status to exit with once the cause is on stderr:
// kExitUsage with stdinMessage when --pin-stdin found no line, kExitFailure when it could not
// be asked for.
int ObtainPin(const Invocation& inv, qv::clients::Pin& pin, const char* stdinMessage);

// The current and the new PIN, likewise (two lines with --pin-stdin).
int ObtainPinChange(const Invocation& inv, qv::clients::Pin& current, qv::clients::Pin& next,
                    const char* stdinMessage);

// A PIN as the descriptor the PIN functions take: its text and terminating zero.
ByteBlob PinBlob(const qv::clients::Pin& pin);

}  // namespace qvtool
