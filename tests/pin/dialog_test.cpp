// The PIN dialogs through a real (scripted) pinentry program: what each ending gives, what is
// sent to the program, and that the program is always reaped.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pin/scripted_pinentry.h"
#include "platform/dialog.h"
#include "platform/test_seams.h"

namespace {

using qv::dialog::DialogOutcome;
using qv::dialog::PinField;
using qv::test::NoChildren;
using qv::test::ScriptedPinentry;

std::string Text(const PinField& f) {
  return std::string(reinterpret_cast<const char*>(f));
}

class PinDialog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pinentry_.usable()) GTEST_SKIP() << "the build starts its pinentry by path";
    unsetenv("GPG_TTY");
    unsetenv("DISPLAY");
  }
  ScriptedPinentry pinentry_;
};

TEST_F(PinDialog, GetPinOkWritesTheTextAndItsTerminatorOnly) {
  pinentry_.Script({"pin 4321"});
  PinField pin;
  std::memset(pin, 'x', sizeof pin);
  EXPECT_EQ(qv::dialog::ShowGetPinDialog(pin), DialogOutcome::kOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), 8), std::string("4321\0xxx", 8));
  EXPECT_EQ(pinentry_.Starts(), 1);
  EXPECT_EQ(pinentry_.Count("GETPIN"), 1);
  EXPECT_TRUE(pinentry_.Logged("SETDESC "));
  EXPECT_TRUE(pinentry_.Logged("SETPROMPT "));
  EXPECT_EQ(pinentry_.Count("BYE"), 1);
  EXPECT_TRUE(NoChildren());
}

struct TextCase {
  const char* answer;    // D line data as the program sends it
  const char* expected;  // what the PIN field holds
};

class PinDialogText : public PinDialog, public ::testing::WithParamInterface<TextCase> {};

TEST_P(PinDialogText, IsDecodedAndCutToSevenCharacters) {
  pinentry_.Script({std::string("pin ") + GetParam().answer});
  PinField pin = {};
  ASSERT_EQ(qv::dialog::ShowGetPinDialog(pin), DialogOutcome::kOk);
  EXPECT_EQ(Text(pin), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PinDialogText,
                         ::testing::Values(TextCase{"123456789", "1234567"},
                                           TextCase{"%31%32%33456", "123456"},
                                           TextCase{"a%25b%0Ac", "a%b\nc"},
                                           TextCase{"12%0034", "12"}, TextCase{"ab%zz", "ab%zz"}));

TEST_F(PinDialog, EmptyPinKeepsAsking) {
  pinentry_.Script({"empty", "empty", "pin 2468"});
  PinField pin = {};
  EXPECT_EQ(qv::dialog::ShowGetPinDialog(pin), DialogOutcome::kOk);
  EXPECT_EQ(Text(pin), "2468");
  EXPECT_EQ(pinentry_.Starts(), 1);
  EXPECT_EQ(pinentry_.Count("GETPIN"), 3);
  EXPECT_TRUE(pinentry_.Logged("SETERROR "));
}

struct EndingCase {
  std::vector<std::string> steps;
  DialogOutcome expected;
};

class PinDialogEnding : public PinDialog, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(PinDialogEnding, LeavesThePinFieldAloneAndReapsTheProgram) {
  qv::testing::SetPinentryTimeouts(500, 500);
  pinentry_.Script(GetParam().steps);
  PinField pin;
  std::memset(pin, 'p', sizeof pin);
  EXPECT_EQ(qv::dialog::ShowGetPinDialog(pin), GetParam().expected);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pin), 8), "pppppppp");
  EXPECT_TRUE(NoChildren());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PinDialogEnding,
    ::testing::Values(EndingCase{{"cancel"}, DialogOutcome::kCancelled},
                      EndingCase{{"empty", "cancel"}, DialogOutcome::kCancelled},
                      EndingCase{{"die"}, DialogOutcome::kNotCreated},
                      EndingCase{{"die-at-start"}, DialogOutcome::kNotCreated},
                      EndingCase{{"silent-at-start"}, DialogOutcome::kNotCreated},
                      EndingCase{{"hang"}, DialogOutcome::kNotCreated},
                      EndingCase{{"error"}, DialogOutcome::kNotCreated},
                      EndingCase{{"empty", "die"}, DialogOutcome::kClosed},
                      EndingCase{{"empty", "hang"}, DialogOutcome::kClosed}));

TEST_F(PinDialog, MissingProgramIsADialogNotCreated) {
  pinentry_.Remove();
  PinField pin = {};
  EXPECT_EQ(qv::dialog::ShowGetPinDialog(pin), DialogOutcome::kNotCreated);
  EXPECT_EQ(pinentry_.Starts(), 0);
  EXPECT_TRUE(NoChildren());
}

TEST_F(PinDialog, ProgramGetsNoArgumentAndTheCallersTerminalAndDisplay) {
  setenv("GPG_TTY", "/dev/pts/77", 1);
  setenv("TERM", "xterm-256color", 1);
  setenv("DISPLAY", ":5", 1);
  pinentry_.Script({"pin 123456"});
  PinField pin = {};
  ASSERT_EQ(qv::dialog::ShowGetPinDialog(pin), DialogOutcome::kOk);
  EXPECT_EQ(pinentry_.Count("START argc=1"), 1);
  EXPECT_EQ(pinentry_.Count("OPTION ttyname=/dev/pts/77"), 1);
  EXPECT_EQ(pinentry_.Count("OPTION ttytype=xterm-256color"), 1);
  EXPECT_EQ(pinentry_.Count("OPTION display=:5"), 1);
}

TEST_F(PinDialog, AbsentOrUnsafeEnvironmentValuesAreNotSent) {
  setenv("TERM", "vt100\nGETPIN", 1);
  pinentry_.Script({"pin 123456"});
  PinField pin = {};
  ASSERT_EQ(qv::dialog::ShowGetPinDialog(pin), DialogOutcome::kOk);
  EXPECT_FALSE(pinentry_.Logged("OPTION ttytype"));
  EXPECT_FALSE(pinentry_.Logged("OPTION display"));
  EXPECT_FALSE(pinentry_.Logged("OPTION ttyname"));
  EXPECT_EQ(pinentry_.Count("GETPIN"), 1);
}

// SETPIN: the current PINs handed to the card check, and the new PIN's ending.
struct SetPinRun {
  DialogOutcome outcome;
  std::vector<std::string> currents;
  std::string newPin;
};

SetPinRun RunSetPin() {
  SetPinRun run;
  PinField newPin;
  std::memset(newPin, 'n', sizeof newPin);
  run.outcome = qv::dialog::ShowSetPinDialog(
      newPin, [&](const PinField& current) { run.currents.push_back(Text(current)); });
  run.newPin = std::string(reinterpret_cast<char*>(newPin), 8);
  return run;
}

TEST_F(PinDialog, SetPinUsesTheProgramsOwnRepeat) {
  pinentry_.Script({"pin 111111", "repeated 222222"});
  const SetPinRun run = RunSetPin();
  EXPECT_EQ(run.outcome, DialogOutcome::kOk);
  EXPECT_EQ(run.currents, std::vector<std::string>{"111111"});
  EXPECT_EQ(run.newPin, std::string("222222\0n", 8));
  EXPECT_TRUE(pinentry_.Logged("SETREPEAT "));
  EXPECT_EQ(pinentry_.Count("GETPIN"), 2);
  EXPECT_EQ(pinentry_.Starts(), 1);
}

TEST_F(PinDialog, SetPinConfirmsItselfWhenTheProgramDoesNotAndKeepsAskingOnMismatch) {
  pinentry_.Script(
      {"empty", "pin 111111", "empty", "pin 222222", "pin 333333", "pin 4444444", "pin 4444444"});
  const SetPinRun run = RunSetPin();
  EXPECT_EQ(run.outcome, DialogOutcome::kOk);
  // One current PIN entered, so one card check; the empty entry was never an answer.
  EXPECT_EQ(run.currents, std::vector<std::string>{"111111"});
  EXPECT_EQ(run.newPin, std::string("4444444\0", 8));
  EXPECT_EQ(pinentry_.Count("GETPIN"), 7);
}

TEST_F(PinDialog, SetPinEndings) {
  qv::testing::SetPinentryTimeouts(500, 500);
  const struct {
    std::vector<std::string> steps;
    DialogOutcome outcome;
    std::size_t currents;
  } cases[] = {
      {{"cancel"}, DialogOutcome::kCancelled, 0},
      {{"pin 111111", "cancel"}, DialogOutcome::kCancelled, 1},
      {{"pin 111111", "pin 222222", "cancel"}, DialogOutcome::kCancelled, 1},
      {{"pin 111111", "die"}, DialogOutcome::kClosed, 1},
      {{"pin 111111", "hang"}, DialogOutcome::kClosed, 1},
      {{"die"}, DialogOutcome::kNotCreated, 0},
      {{"die-at-start"}, DialogOutcome::kNotCreated, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.back());
    pinentry_.Script(c.steps);
    const SetPinRun run = RunSetPin();
    EXPECT_EQ(run.outcome, c.outcome);
    EXPECT_EQ(run.currents.size(), c.currents);
    EXPECT_EQ(run.newPin, "nnnnnnnn");
    EXPECT_TRUE(NoChildren());
  }
}

TEST_F(PinDialog, ReplacedLayerIsUsedInstead) {
  struct Fixed : qv::dialog::PinDialogs {
    DialogOutcome GetPin(PinField& pin) override {
      std::memcpy(pin, "999", 4);
      return DialogOutcome::kOk;
    }
    DialogOutcome SetPin(PinField&, const qv::dialog::CurrentPinHandler&) override {
      return DialogOutcome::kCancelled;
    }
  } fixed;
  qv::testing::ReplacePinDialogs(&fixed);
  PinField pin = {};
  EXPECT_EQ(qv::dialog::ShowGetPinDialog(pin), DialogOutcome::kOk);
  EXPECT_EQ(Text(pin), "999");
  qv::testing::ReplacePinDialogs(nullptr);
  EXPECT_EQ(pinentry_.Starts(), 0);
}

}  // namespace
