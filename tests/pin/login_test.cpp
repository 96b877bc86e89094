// Login, logout, set-PIN and unlock through the exported functions, with the emulated card and
// a scripted pinentry; and that no PIN shows in the masked trace, on stdout or in the
// pinentry's arguments and environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/card_env.h"
#include "pin/pin_test_util.h"
#include "pin/scripted_pinentry.h"

namespace {

using qv::test::CardEnv;
using qv::test::CardKind;
using qv::test::DefaultPin;
using qv::test::ScriptedPinentry;
using qv::test::Verifies;
using qv::test::VerifyHex;

const std::string kNewPin = "654321";
const std::string kWrong = "111111";
const std::string kSelectStore = "00A40000020001";

class PinLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pinentry_.usable()) GTEST_SKIP() << "the build starts its pinentry by path";
    ASSERT_NE(DefaultPin(), kNewPin);
    ASSERT_NE(DefaultPin(), kWrong);
    CardEnv::ShowSecrets(true);
  }

  static std::string ReloadHex(const std::string& pin) {
    return "802C000010" + qv::test::UnlockKeyHex() + qv::test::PinFieldHex(pin);
  }

  CardEnv env_;
  ScriptedPinentry pinentry_;
};

TEST_F(PinLogin, RightPinLogsInAndIsReusedWithoutADialog) {
  EXPECT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 1);
  EXPECT_EQ(env_.Commands(), (std::vector<std::string>{kSelectStore, VerifyHex(DefaultPin())}));
  EXPECT_EQ(QVCA_Login(1, nullptr), 0);
  EXPECT_EQ(pinentry_.Starts(), 0);
}

TEST_F(PinLogin, SelectorOtherThanOneVerifiesNothing) {
  for (std::uint32_t selector : {0u, 2u}) {
    env_.ClearTrace();
    EXPECT_EQ(QVCA_Login(selector, DefaultPin().c_str()), ERR_CARD_COMMAND);
    EXPECT_EQ(env_.Commands(), std::vector<std::string>{kSelectStore});
  }
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
}

TEST_F(PinLogin, WrongAndShortPins) {
  EXPECT_EQ(QVCA_Login(1, kWrong.c_str()), ERR_PIN);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);

  env_.ClearTrace();
  EXPECT_EQ(QVCA_Login(1, "1234"), ERR_READER_CLOSE);
  EXPECT_EQ(Verifies(env_), 0);

  // Five characters and the terminator pass the length check: 35 00 reach the card.
  env_.ClearTrace();
  EXPECT_EQ(QVCA_Login(1, DefaultPin().substr(0, 5).c_str()), ERR_PIN);
  EXPECT_EQ(env_.Commands().back(),
            "0020000008" + qv::test::HexOf(DefaultPin().substr(0, 5)) + "000000");
}

TEST_F(PinLogin, NoCardOrNoReader) {
  CardEnv none(CardKind::kNone);
  EXPECT_EQ(QVCA_Login(1, DefaultPin().c_str()), ERR_SELECT_STORE);
  CardEnv::SetPort("none");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(QVCA_Login(1, DefaultPin().c_str()), ERR_SELECT_STORE);
  EXPECT_EQ(QVCA_Logout(), 0);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
}

TEST_F(PinLogin, LogoutForgetsThePin) {
  ASSERT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
  env_.ClearTrace();
  EXPECT_EQ(QVCA_Logout(), 0);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
  EXPECT_TRUE(env_.TraceLines().empty());
  EXPECT_TRUE(qv::test::AllZero(qv::pin::State().cachedPin, 8));
}

TEST_F(PinLogin, WithoutAPinAsksThroughPinentry) {
  pinentry_.Script({"pin " + DefaultPin()});
  EXPECT_EQ(QVCA_Login(1, nullptr), 0);
  EXPECT_EQ(pinentry_.Starts(), 1);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 1);
}

TEST_F(PinLogin, CancelledDialogIsNoPinObtained) {
  pinentry_.Script({"cancel"});
  EXPECT_EQ(QVCA_Login(1, nullptr), ERR_READER_CLOSE);
  EXPECT_EQ(pinentry_.Starts(), 1);
  EXPECT_EQ(env_.Commands(), std::vector<std::string>{kSelectStore});
}

TEST_F(PinLogin, SetPinSendsTheReloadWithTheUnlockKey) {
  EXPECT_EQ(QVCA_SetPin(1, kNewPin.c_str()), 0);
  EXPECT_EQ(env_.Commands(), (std::vector<std::string>{kSelectStore, ReloadHex(kNewPin)}));
  EXPECT_EQ(env_.Commands()[1].size(), 42u);  // 21 bytes
  EXPECT_EQ(QVCA_Login(1, kNewPin.c_str()), 0);
}

TEST_F(PinLogin, SetPinSendsNoPinCommandOtherwise) {
  const struct {
    std::uint32_t selector;
    const char* pin;
    std::int32_t result;
  } cases[] = {{1, "12345", ERR_CARD_COMMAND},
               {1, "1234567", ERR_CARD_COMMAND},
               {0, "654321", 0},
               {0, nullptr, 0},
               {3, "654321", ERR_CARD_COMMAND}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    env_.ClearTrace();
    EXPECT_EQ(QVCA_SetPin(c.selector, c.pin), c.result);
    EXPECT_EQ(env_.Commands(), std::vector<std::string>{kSelectStore});
  }
  env_.ClearTrace();
  EXPECT_EQ(QVCA_SetPin(1, nullptr), ERR_PARAM);
  EXPECT_TRUE(env_.Commands().empty());
}

TEST_F(PinLogin, SetPinKeepsTheCachedPin) {
  ASSERT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
  ASSERT_EQ(QVCA_SetPin(1, kNewPin.c_str()), 0);
  EXPECT_EQ(qv::test::Snapshot().cachedPin, qv::test::Field(DefaultPin()));
  EXPECT_EQ(QV_IsPVKEnabeled(0), 1);
}

TEST_F(PinLogin, UnlockRestoresTheDefaultPin) {
  ASSERT_EQ(QVCA_SetPin(1, kNewPin.c_str()), 0);
  env_.ClearTrace();
  EXPECT_EQ(QVCA_UnLock(7, 9), 0);
  EXPECT_EQ(env_.Commands(), (std::vector<std::string>{kSelectStore, ReloadHex(DefaultPin())}));
  EXPECT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
}

TEST_F(PinLogin, UnlockReleasesABlockedPin) {
  for (int i = 0; i < 20 && QVCA_Login(1, kWrong.c_str()) == ERR_PIN; ++i) {
    const std::string dump = env_.Dump();
    if (dump.find("blocked") != std::string::npos || dump.find("BLOCKED") != std::string::npos) {
      break;
    }
  }
  EXPECT_EQ(QVCA_Login(1, DefaultPin().c_str()), ERR_PIN);  // blocked: even the right PIN fails
  EXPECT_EQ(QVCA_UnLock(0, 0), 0);
  EXPECT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
}

TEST_F(PinLogin, NoReaderForSetPinAndUnlock) {
  CardEnv::SetPort("none");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(QVCA_SetPin(1, kNewPin.c_str()), ERR_SELECT_STORE);
  EXPECT_EQ(QVCA_UnLock(0, 0), ERR_SELECT_STORE);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(QVCA_LockDevice(), 0);
}

// The whole life: log in, change the PIN, set it back, unlock, log in through the dialog.
TEST_F(PinLogin, ChangeSetBackUnlockAndDialogLogin) {
  ASSERT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
  const qv::test::PinBlob current(DefaultPin());
  const qv::test::PinBlob next(kNewPin);
  ASSERT_EQ(QV_SetPVKEnabelData("quorvane", current.get(), next.get(), PIN_MODE_GIVEN), 0);
  EXPECT_EQ(QVCA_Login(1, kNewPin.c_str()), 0);
  ASSERT_EQ(QVCA_SetPin(1, kWrong.c_str()), 0);
  EXPECT_EQ(QVCA_Login(1, kWrong.c_str()), 0);
  ASSERT_EQ(QVCA_UnLock(0, 0), 0);
  ASSERT_EQ(QVCA_Logout(), 0);
  pinentry_.Script({"pin " + DefaultPin()});
  EXPECT_EQ(QVCA_Login(1, nullptr), 0);
  EXPECT_EQ(pinentry_.Starts(), 1);
}

// With the trace masked, no PIN (typed, given, cached or new) shows anywhere.
TEST_F(PinLogin, NoPinInTheMaskedTraceOnStdoutOrInThePinentrysEnvironment) {
  CardEnv::ShowSecrets(false);
  ::testing::internal::CaptureStdout();
  pinentry_.Script({"pin " + DefaultPin(), "pin " + DefaultPin(), "repeated " + kNewPin});
  EXPECT_EQ(QVCA_Login(1, nullptr), 0);
  EXPECT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
  EXPECT_EQ(QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_PROMPT), 0);
  EXPECT_EQ(QVCA_SetPin(1, kWrong.c_str()), 0);
  EXPECT_EQ(QVCA_UnLock(0, 0), 0);
  EXPECT_EQ(QVCA_Login(1, "000000"), ERR_PIN);
  const std::string out = ::testing::internal::GetCapturedStdout();

  std::vector<std::string> pins = {DefaultPin(), kNewPin, kWrong, "000000"};
  ASSERT_GE(Verifies(env_), 3);
  for (const auto& pin : pins) {
    SCOPED_TRACE(pin);
    EXPECT_EQ(out.find(pin), std::string::npos);
    for (const auto& line : env_.TraceLines()) {
      EXPECT_EQ(qv::test::Compact(line).find(qv::test::HexOf(pin)), std::string::npos) << line;
    }
    for (const auto& line : pinentry_.AddedEnvironment()) {
      EXPECT_EQ(line.find(pin), std::string::npos) << line;
    }
  }
  // The program was started with this process's environment as it stands.
  EXPECT_FALSE(pinentry_.Environment().empty());
  EXPECT_EQ(pinentry_.AddedEnvironment(), std::vector<std::string>{});
  EXPECT_EQ(pinentry_.Count("START argc=1"), pinentry_.Starts());
  for (const auto& line : pinentry_.Log()) {
    for (const auto& pin : pins) EXPECT_EQ(line.find(pin), std::string::npos) << line;
  }
}

}  // namespace
