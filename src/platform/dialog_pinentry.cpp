// The PIN dialogs on systems without the Win32 dialogs: a pinentry program (the one GnuPG and
// the desktop keyrings use) started for each dialog and spoken to over its Assuan pipe
// (devices/pinentry). The program is the one named at build time; a program that cannot be
// started, dies, closes the pipe, breaks the protocol or stays silent past its bound ends the
// dialog, and every buffer that held a PIN is wiped.
#if !defined(_WIN32)

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pinentry/assuan_pinentry.h"
#include "platform/dialog.h"
#include "platform/platform.h"
#include "platform/test_seams.h"
#include "qv_config.h"

namespace qv::dialog {
namespace {

using pinentry::Asked;
using pinentry::Pinentry;
using pinentry::Reply;
using pinentry::ReplyKind;

constexpr int kDefaultCommandTimeoutMs = 30 * 1000;
// A person is typing: the bound only keeps a pinentry that never answers from hanging the
// caller for ever.
constexpr int kDefaultPinTimeoutMs = 10 * 60 * 1000;
int g_command_timeout_ms = kDefaultCommandTimeoutMs;
int g_pin_timeout_ms = kDefaultPinTimeoutMs;

constexpr std::size_t kPinChars = kPinFieldSize - 1;

constexpr const char* kTitle = "quorvane";
constexpr const char* kGetPinDescription = "Enter the user PIN of your quorvane token.";
constexpr const char* kPinPrompt = "PIN:";
constexpr const char* kEmptyPinError = "The PIN must not be empty.";
constexpr const char* kCurrentPinDescription =
    "Changing the user PIN of your quorvane token. Enter the current PIN.";
constexpr const char* kCurrentPinPrompt = "Current PIN:";
constexpr const char* kNewPinDescription = "Enter the new user PIN of your quorvane token.";
constexpr const char* kNewPinPrompt = "New PIN:";
constexpr const char* kRepeatDescription = "Enter the new user PIN again.";
constexpr const char* kRepeatPrompt = "Repeat:";
constexpr const char* kMismatchError = "The two new PINs differ.";

// A PIN field holds the first seven characters of an answer.
std::size_t Kept(const Reply& reply) {
  return std::min(reply.textLength, kPinChars);
}

// Writes the text, cut to 7 characters, and its terminator to the start of field.
void CopyTo(const Reply& reply, PinField& field) {
  const std::size_t n = Kept(reply);
  std::memcpy(field, reply.text, n);
  field[n] = 0;
}

bool SameText(const Reply& a, const Reply& b) {
  return Kept(a) == Kept(b) && std::memcmp(a.text, b.text, Kept(a)) == 0;
}

// Started, with the caller's terminal and display and the window title set.
bool Prepare(Pinentry& p) {
  return p.Start(config::kPinentryProgram) == pinentry::Started::kOk && p.PassCallersDisplay() &&
         p.Set("SETTITLE", kTitle);
}

// How a dialog ends when the program fails or refuses: before it ever answered a PIN request
// the dialog counts as never created.
DialogOutcome Ended(const Reply& reply, bool answered) {
  if (reply.cancelled()) return DialogOutcome::kCancelled;
  return answered ? DialogOutcome::kClosed : DialogOutcome::kNotCreated;
}

// Asks until a non-empty PIN is given. kOk leaves it in reply.
DialogOutcome AskNonEmpty(Pinentry& p, Reply& reply, bool& answered) {
  if (p.AskNonEmpty(reply, kEmptyPinError, g_pin_timeout_ms, 0, answered) == Asked::kPin) {
    return DialogOutcome::kOk;
  }
  return Ended(reply, answered);
}

class PinentryDialogs final : public PinDialogs {
 public:
  DialogOutcome GetPin(PinField& pin) override {
    Pinentry p(g_command_timeout_ms);
    if (!Prepare(p) || !p.Set("SETDESC", kGetPinDescription) || !p.Set("SETPROMPT", kPinPrompt)) {
      return DialogOutcome::kNotCreated;
    }
    bool answered = false;
    Reply reply;
    const DialogOutcome outcome = AskNonEmpty(p, reply, answered);
    if (outcome == DialogOutcome::kOk) CopyTo(reply, pin);
    return outcome;
  }

  DialogOutcome SetPin(PinField& newPin, const CurrentPinHandler& onCurrentPin) override {
    Pinentry p(g_command_timeout_ms);
    if (!Prepare(p) || !p.Set("SETDESC", kCurrentPinDescription) ||
        !p.Set("SETPROMPT", kCurrentPinPrompt)) {
      return DialogOutcome::kNotCreated;
    }
    bool answered = false;
    {
      Reply current;
      const DialogOutcome outcome = AskNonEmpty(p, current, answered);
      if (outcome != DialogOutcome::kOk) return outcome;
      PinField field = {};
      CopyTo(current, field);
      onCurrentPin(field);
      SecureWipe(field, sizeof field);
    }
    for (;;) {
      if (!p.Set("SETDESC", kNewPinDescription) || !p.Set("SETPROMPT", kNewPinPrompt) ||
          !p.Set("SETREPEAT", kRepeatPrompt) || !p.Set("SETREPEATERROR", kMismatchError)) {
        return DialogOutcome::kClosed;
      }
      Reply first;
      DialogOutcome outcome = AskNonEmpty(p, first, answered);
      if (outcome != DialogOutcome::kOk) return outcome;
      if (first.pinRepeated) {
        CopyTo(first, newPin);
        return DialogOutcome::kOk;
      }
      // The program did not confirm the entry itself: ask for it a second time.
      if (!p.Set("SETDESC", kRepeatDescription) || !p.Set("SETPROMPT", kRepeatPrompt)) {
        return DialogOutcome::kClosed;
      }
      Reply second;
      p.Transact("GETPIN", second, g_pin_timeout_ms);
      if (second.kind != ReplyKind::kOk) return Ended(second, answered);
      if (SameText(first, second)) {
        CopyTo(first, newPin);
        return DialogOutcome::kOk;
      }
      if (!p.Set("SETERROR", kMismatchError)) return DialogOutcome::kClosed;
    }
  }
};

}  // namespace

PinDialogs& SystemPinDialogs() {
  static auto* dialogs = new PinentryDialogs;  // stateless; kept to the end of the process
  return *dialogs;
}

}  // namespace qv::dialog

namespace qv::testing {

void SetPinentryTimeouts(int commandMilliseconds, int pinMilliseconds) {
  qv::dialog::g_command_timeout_ms =
      commandMilliseconds > 0 ? commandMilliseconds : qv::dialog::kDefaultCommandTimeoutMs;
  qv::dialog::g_pin_timeout_ms =
      pinMilliseconds > 0 ? pinMilliseconds : qv::dialog::kDefaultPinTimeoutMs;
}

}  // namespace qv::testing

#endif  // !_WIN32
