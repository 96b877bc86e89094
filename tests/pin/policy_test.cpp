// The PIN policy: the transition table, both modes of VerifyUserPin, the locked state, the PVK
// exports and their PIN commands, through the emulated card and a scripted pinentry.
#include <gtest/gtest.h>

#include <regex>

#include "fixtures/card_env.h"
#include "pin/pin_test_util.h"
#include "pin/scripted_pinentry.h"
#include "platform/test_seams.h"

namespace {

using qv::test::CardEnv;
using qv::test::DefaultPin;
using qv::test::Field;
using qv::test::PinBlob;
using qv::test::PolicySnapshot;
using qv::test::ScriptedPinentry;
using qv::test::Snapshot;
using qv::test::Verifies;
using qv::test::VerifyHex;
using qv::test::VerifyInFrame;

const std::string kNewPin = "654321";
const std::string kWrong1 = "111111";
const std::string kWrong2 = "222222";

// Tries left on the card's user PIN, as qvcard dump reports them ("N of M tries left");
// -1 when the dump does not say.
int TriesLeft(const CardEnv& env) {
  const std::string dump = env.Dump();
  std::smatch m;
  if (!std::regex_search(dump, m, std::regex("([0-9]+) of [0-9]+ tries left"))) return -1;
  return std::stoi(m[1].str());
}

class PinPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pinentry_.usable()) GTEST_SKIP() << "the build starts its pinentry by path";
    ASSERT_NE(DefaultPin(), kNewPin);
    ASSERT_NE(DefaultPin(), kWrong1);
    ASSERT_NE(DefaultPin(), kWrong2);
    CardEnv::ShowSecrets(true);
  }

  // Gives the card a PIN other than the cached one, behind the policy's back.
  void ChangeCardPin(const std::string& pin) {
    ASSERT_EQ(QVCA_SetPin(1, pin.c_str()), 0);
    env_.ClearTrace();
  }

  CardEnv env_;
  ScriptedPinentry pinentry_;
};

TEST_F(PinPolicy, FreshLibrary) {
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
  EXPECT_EQ(QV_DisabelPVK(0), 0);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{0, 0, 0, Field("")}));
}

// Walks the rows of the transition table in one life of the library.
TEST_F(PinPolicy, TransitionTable) {
  const PinBlob right(DefaultPin());
  const PinBlob wrong(kWrong1);
  const PinBlob long_pin(DefaultPin() + "9999");

  // GetPin started, then Cancel: nothing to try.
  pinentry_.Script({"cancel"});
  EXPECT_EQ(VerifyInFrame(nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{0, 0, 0, Field("")}));

  // GetPin OK with text, attempt accepted.
  pinentry_.Script({"pin " + DefaultPin()});
  EXPECT_EQ(VerifyInFrame(nullptr, PIN_MODE_PROMPT), 0);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 1, 0, Field(DefaultPin())}));

  // Mode 2 refused: nothing changes.
  EXPECT_EQ(VerifyInFrame(wrong.get(), PIN_MODE_GIVEN), ERR_PIN);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 1, 0, Field(DefaultPin())}));

  // Mode 2 accepted: the first eight bytes are cached.
  EXPECT_EQ(VerifyInFrame(long_pin.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 1, 0, DefaultPin() + "99"}));

  EXPECT_EQ(QV_DisabelPVK(0), 0);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{0, 0, 0, Field("")}));

  // Third mode-1 attempt refused: locked, nothing to try (the refused PIN is forgotten).
  pinentry_.Script({"pin " + kWrong1, "pin " + kWrong2, "pin " + kWrong1});
  EXPECT_EQ(VerifyInFrame(nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{0, 0, 1, Field("")}));

  // QV_SetPVKEnabelData mode 2: PVK on, the rest untouched.
  const PinBlob same(DefaultPin());
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, same.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 0, 1, Field("")}));

  EXPECT_EQ(QV_DisabelPVK(0), 0);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{0, 0, 0, Field("")}));

  // QV_SetPVKEnabelData mode 1: PVK on and the new PIN cached.
  pinentry_.Script({"pin " + DefaultPin(), "repeated " + kNewPin});
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_PROMPT), 0);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 0, 0, Field(kNewPin)}));
}

TEST_F(PinPolicy, GivenPinEnablesReuseWithoutADialog) {
  const PinBlob right(DefaultPin());
  EXPECT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 1);
  env_.ClearTrace();
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), 0);
  EXPECT_EQ(pinentry_.Starts(), 0);
  EXPECT_EQ(env_.Commands(), (std::vector<std::string>{"00A40000020001", VerifyHex(DefaultPin())}));
}

TEST_F(PinPolicy, GivenPinTooShortOrAbsentSendsNothing) {
  const PinBlob five(DefaultPin(), 5);
  EXPECT_EQ(QV_EnablePVK("quorvane", five.get(), PIN_MODE_GIVEN), ERR_PIN);
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_GIVEN), ERR_PIN);
  EXPECT_EQ(Verifies(env_), 0);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
}

TEST_F(PinPolicy, OnlySixBytesOfAGivenPinReachTheCard) {
  const PinBlob long_pin(DefaultPin() + "78");
  EXPECT_EQ(QV_EnablePVK("quorvane", long_pin.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(env_.Commands().back(), VerifyHex(DefaultPin()));
}

TEST_F(PinPolicy, WrongGivenPinLeavesPvkAsItWas) {
  const PinBlob right(DefaultPin());
  const PinBlob wrong(kWrong1);
  EXPECT_EQ(QV_EnablePVK("quorvane", wrong.get(), PIN_MODE_GIVEN), ERR_PIN);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
  ASSERT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(QV_EnablePVK("quorvane", wrong.get(), PIN_MODE_GIVEN), ERR_PIN);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 1);
}

TEST_F(PinPolicy, UnknownModes) {
  const PinBlob right(DefaultPin());
  EXPECT_EQ(QV_EnablePVK("quorvane", right.get(), 3), ERR_PIN);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, right.get(), 3), ERR_PARAM);
  EXPECT_EQ(Verifies(env_), 0);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
}

TEST_F(PinPolicy, CancelOnTheFirstAttemptAsksOnceAndSendsNothing) {
  pinentry_.Script({"cancel"});
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_EQ(pinentry_.Starts(), 1);
  EXPECT_EQ(env_.Commands(), std::vector<std::string>{"00A40000020001"});
}

TEST_F(PinPolicy, WithoutADialogTheDefaultPinIsVerified) {
  pinentry_.Remove();
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), 0);
  EXPECT_EQ(env_.Commands(), (std::vector<std::string>{"00A40000020001", VerifyHex(DefaultPin())}));
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 1, 0, Field(DefaultPin())}));
}

// A refused VERIFY closes the reader: each retry opens the session and selects the store again.
TEST_F(PinPolicy, RetriesReopenTheSessionAndReselectTheStore) {
  pinentry_.Script({"pin " + kWrong1, "pin " + kWrong2, "pin " + DefaultPin()});
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), 0);
  EXPECT_EQ(pinentry_.Starts(), 3);
  EXPECT_EQ(env_.Commands(), (std::vector<std::string>{"00A40000020001", VerifyHex(kWrong1),
                                                       "00A40000020001", VerifyHex(kWrong2),
                                                       "00A40000020001", VerifyHex(DefaultPin())}));
  EXPECT_EQ(qv::test::Resets(env_), 3);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 1, 0, Field(DefaultPin())}));
}

TEST_F(PinPolicy, ThreeRefusalsLockUntilDisabled) {
  const int before = TriesLeft(env_);
  ASSERT_GT(before, 3);
  pinentry_.Script({"pin " + kWrong1, "pin " + kWrong1, "pin " + kWrong2});
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_EQ(pinentry_.Starts(), 3);
  EXPECT_EQ(Verifies(env_), 3);
  EXPECT_EQ(TriesLeft(env_), before - 3);

  env_.ClearTrace();
  const PinBlob right(DefaultPin());
  EXPECT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), ERR_CARD_COMMAND);
  EXPECT_TRUE(env_.TraceLines().empty());  // the session was not even opened

  EXPECT_EQ(QV_DisabelPVK(0), 0);
  EXPECT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(TriesLeft(env_), before);  // a right PIN restores the counter
}

// While PVK is on, a cached PIN the card refuses is presented once, not three times.
TEST_F(PinPolicy, WrongCachedPinCostsTheCardOneTry) {
  const PinBlob right(DefaultPin());
  ASSERT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), 0);
  ChangeCardPin(kNewPin);
  const int before = TriesLeft(env_);
  ASSERT_GT(before, 1);

  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_EQ(Verifies(env_), 1);
  EXPECT_EQ(pinentry_.Starts(), 0);
  EXPECT_EQ(TriesLeft(env_), before - 1);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 0, 1, Field("")}));

  // Nothing is left to try: a guarded operation now stops before any card command.
  env_.ClearTrace();
  EXPECT_EQ(VerifyInFrame(nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_EQ(env_.Commands(), std::vector<std::string>{"00A40000020001"});
}

// Without a dialog the preset default is the only PIN: once refused, it is not sent again.
TEST_F(PinPolicy, RefusedDefaultWithoutADialogIsSentOnce) {
  ChangeCardPin(kNewPin);
  pinentry_.Remove();
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_EQ(Verifies(env_), 1);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{0, 0, 1, Field("")}));
}

// A dialog that goes away after a typed PIN was refused leaves the default to try: a different
// PIN, so it is sent.
TEST_F(PinPolicy, DefaultAfterARefusedTypedPinIsStillTried) {
  pinentry_.Script({"pin " + kWrong1, "die"});
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), 0);
  EXPECT_EQ(pinentry_.Starts(), 2);
  EXPECT_EQ(Verifies(env_), 2);
}

TEST_F(PinPolicy, LockedAfterRefusalsWithPvkOnReturnsAtOnce) {
  const PinBlob right(DefaultPin());
  ASSERT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), 0);
  ChangeCardPin(kNewPin);
  ASSERT_EQ(VerifyInFrame(nullptr, PIN_MODE_PROMPT), ERR_PIN);
  env_.ClearTrace();
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), ERR_CARD_COMMAND);
  EXPECT_TRUE(env_.TraceLines().empty());
}

TEST_F(PinPolicy, SetDataGivenWithoutCurrentPinSendsTheReload) {
  const PinBlob next(kNewPin);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, next.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(env_.Commands(),
            (std::vector<std::string>{"00A40000020001", "802C000010" + qv::test::UnlockKeyHex() +
                                                            qv::test::PinFieldHex(kNewPin)}));
  EXPECT_EQ(env_.Commands()[1].size(), 42u);  // 21 bytes
  EXPECT_EQ(QV_IsPVKEnabeled(0), 1);
  EXPECT_EQ(QVCA_Login(1, kNewPin.c_str()), 0);
}

TEST_F(PinPolicy, SetDataGivenWithCurrentPinSendsTheChange) {
  const PinBlob current(DefaultPin());
  const PinBlob next(kNewPin);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", current.get(), next.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(env_.Commands().back(),
            "8024000010" + qv::test::PinFieldHex(DefaultPin()) + qv::test::PinFieldHex(kNewPin));
  EXPECT_EQ(QVCA_Login(1, kNewPin.c_str()), 0);

  // A wrong current PIN is refused by the card.
  const PinBlob wrong(kWrong1);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", wrong.get(), next.get(), PIN_MODE_GIVEN),
            ERR_CARD_COMMAND);
}

TEST_F(PinPolicy, SetDataGivenChecksTheTextsBeforeSendingAnything) {
  const PinBlob seven(kNewPin + "7", 0);
  const PinBlob five("65432", 6);
  const PinBlob right(DefaultPin(), 0);  // the length field is not used
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, seven.get(), PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, five.get(), PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", five.get(), right.get(), PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_TRUE(env_.Commands().empty());
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
}

TEST_F(PinPolicy, SetDataGivenWithoutReaderIsACardCommandError) {
  const PinBlob next(kNewPin);
  ASSERT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);  // a card was recognised in this process
  CardEnv::SetPort("none");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, next.get(), PIN_MODE_GIVEN), ERR_CARD_COMMAND);
  ::testing::internal::GetCapturedStdout();
}

TEST_F(PinPolicy, AfterSetDataOnAFreshLibraryPromptedVerifyStopsAtOnce) {
  const PinBlob same(DefaultPin());
  ASSERT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, same.get(), PIN_MODE_GIVEN), 0);
  env_.ClearTrace();
  EXPECT_EQ(VerifyInFrame(nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_EQ(pinentry_.Starts(), 0);
  EXPECT_EQ(env_.Commands(), std::vector<std::string>{"00A40000020001"});
}

TEST_F(PinPolicy, SetDataByDialogChangesThePinAndCachesIt) {
  pinentry_.Script({"pin " + DefaultPin(), "repeated " + kNewPin});
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_PROMPT), 0);
  EXPECT_EQ(env_.Commands(),
            (std::vector<std::string>{"00A40000020001", VerifyHex(DefaultPin()), "00A40000020001",
                                      "8024000010" + qv::test::PinFieldHex(DefaultPin()) +
                                          qv::test::PinFieldHex(kNewPin)}));
  EXPECT_EQ(Snapshot().cachedPin, Field(kNewPin));
  EXPECT_TRUE(qv::test::AllZero(qv::pin::State().enteredPin, 8));
  EXPECT_EQ(QVCA_Login(1, kNewPin.c_str()), 0);
}

// Cancelled, closed or missing: no PIN change is sent and the result is that of a cancelled
// GetPin.
TEST_F(PinPolicy, SetDataByDialogWithoutANewPinSendsNoChange) {
  const std::vector<std::vector<std::string>> endings = {
      {"cancel"}, {"pin " + DefaultPin(), "cancel"}, {"pin " + DefaultPin(), "die"}};
  for (const auto& steps : endings) {
    SCOPED_TRACE(steps.back());
    env_.ClearTrace();
    pinentry_.Script(steps);
    EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_PROMPT), ERR_PIN);
    EXPECT_EQ(qv::test::CountStartingWith(env_.Commands(), "8024"), 0);
    EXPECT_TRUE(qv::test::AllZero(qv::pin::State().enteredPin, 8));
    EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
  }
  pinentry_.Remove();
  env_.ClearTrace();
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_PROMPT), ERR_PIN);
  EXPECT_TRUE(env_.Commands().empty());
  EXPECT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);  // the card's PIN is unchanged
}

// A current PIN the card refuses closes the reader: no change, and the cached PIN stays the
// one the card still has.
TEST_F(PinPolicy, SetDataByDialogWithAWrongCurrentPin) {
  const PinBlob right(DefaultPin());
  ASSERT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), 0);
  env_.ClearTrace();
  pinentry_.Script({"pin " + kWrong1, "repeated " + kNewPin});
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_PROMPT), ERR_SELECT_STORE);
  EXPECT_EQ(qv::test::CountStartingWith(env_.Commands(), "8024"), 0);
  EXPECT_EQ(Snapshot(), (PolicySnapshot{1, 1, 0, Field(DefaultPin())}));
  EXPECT_EQ(QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT), 0);
}

TEST_F(PinPolicy, NullPointersAreParameterErrors) {
  const PinBlob right(DefaultPin());
  const ByteBlob no_data{6, nullptr};
  EXPECT_EQ(QV_EnablePVK(nullptr, right.get(), PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_EQ(QV_EnablePVK("quorvane", &no_data, PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_EQ(QV_SetPVKEnabelData(nullptr, nullptr, right.get(), PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, &no_data, PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", &no_data, right.get(), PIN_MODE_GIVEN), ERR_PARAM);
  EXPECT_EQ(Verifies(env_), 0);
  EXPECT_EQ(qv::test::CountStartingWith(env_.Commands(), "80"), 0);
}

TEST_F(PinPolicy, LongStoreNamesAreCut) {
  const std::string name(500, 'n');
  const PinBlob right(DefaultPin());
  EXPECT_EQ(QV_EnablePVK(name.c_str(), right.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(std::string(qv::pin::State().pvkStoreName), name.substr(0, 199));
}

TEST_F(PinPolicy, DisablingWipesBothPins) {
  pinentry_.Script({"pin " + DefaultPin(), "repeated " + kNewPin});
  ASSERT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_PROMPT), 0);
  std::memcpy(qv::pin::State().enteredPin, "left", 5);
  EXPECT_EQ(QV_DisabelPVK(0), 0);
  EXPECT_TRUE(qv::test::AllZero(qv::pin::State().cachedPin, 8));
  EXPECT_TRUE(qv::test::AllZero(qv::pin::State().enteredPin, 8));
}

TEST_F(PinPolicy, ResetAndUnloadWipeTheState) {
  const PinBlob right(DefaultPin());
  ASSERT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), 0);
  qv::testing::ResetProcessState();
  EXPECT_EQ(Snapshot(), (PolicySnapshot{0, 0, 0, Field("")}));

  ASSERT_EQ(QV_EnablePVK("quorvane", right.get(), PIN_MODE_GIVEN), 0);
  std::memcpy(qv::pin::State().enteredPin, "123", 4);
  qv::LibraryUnload();
  EXPECT_TRUE(qv::test::AllZero(qv::pin::State().cachedPin, 8));
  EXPECT_TRUE(qv::test::AllZero(qv::pin::State().enteredPin, 8));
}

}  // namespace
