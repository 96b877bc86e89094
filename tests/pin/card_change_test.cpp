// A card changed in the reader: the library tells it by its answer to reset and forgets the
// PIN and PVK state of the old card before the new one is sent anything. Two emulated cards with
// PINs of their own, swapped under a library that has logged in on the first; the PIN prompt is
// the test's own (test seams), the trace shows in the clear which PIN bytes went out.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/card_env.h"
#include "keys/rsa_oracle.h"
#include "pin/pin_test_util.h"
#include "platform/dialog.h"
#include "platform/test_seams.h"
#include "quorvane.h"

namespace {

using qv::dialog::DialogOutcome;
using qv::dialog::PinField;
using qv::test::CardEnv;
using qv::test::CountStartingWith;
using qv::test::DefaultPin;
using qv::test::KeyPath;
using qv::test::VerifyHex;

const std::string kPinB = "654321";

// The GetPin prompt as a script: each answer is a PIN (empty: Cancel), and may first run an
// action (a card swapped while the user is asked).
class ScriptedPrompt final : public qv::dialog::PinDialogs {
 public:
  struct Answer {
    std::string pin;
    std::function<void()> before = nullptr;
  };
  std::vector<Answer> answers;
  int asked = 0;

  DialogOutcome GetPin(PinField& pin) override {
    const std::size_t at = static_cast<std::size_t>(asked++);
    if (at >= answers.size()) return DialogOutcome::kCancelled;
    if (answers[at].before) answers[at].before();
    const std::string& text = answers[at].pin;
    if (text.empty()) return DialogOutcome::kCancelled;
    std::memcpy(pin, text.c_str(), text.size() + 1);
    return DialogOutcome::kOk;
  }
  DialogOutcome SetPin(PinField&, const qv::dialog::CurrentPinHandler&) override {
    return DialogOutcome::kCancelled;
  }
};

// Tries left on the user PIN of the card image at path, from qvcard dump.
int TriesLeft(const std::string& path) {
  std::string dump;
  CardEnv::RunQvcard("dump " + path, &dump);
  std::smatch m;
  if (!std::regex_search(dump, m, std::regex("([0-9]+) of [0-9]+ tries left"))) return -1;
  return std::stoi(m[1].str());
}

// Card A is the fixture's image with the default PIN; card B another formatted card whose PIN
// is kPinB and whose signature key pair exists.
class CardChange : public ::testing::Test {
 public:
  // Signs one block with B's signature key; decrypts one block with it.
  std::int32_t Sign() {
    const qv::test::Bytes block = qv::test::Sha1SignatureBlock(qv::test::Sha1({'b'}));
    std::uint8_t signature[128] = {};
    std::uint32_t length = sizeof signature;
    return QV_AsymmetricSignData(key_.h(), block.data(), 128, signature, &length, CALG_RSA_SIGN);
  }
  std::int32_t Decrypt() {
    std::uint8_t out[128] = {};
    std::uint8_t in[128] = {0x00, 0x02};
    std::uint32_t length = sizeof out;
    return QV_AsymmetricDecrypt(key_.h(), 0, 0, out, &length, in, 128, CALG_RSA_KEYX);
  }

 protected:
  void SetUp() override {
    ASSERT_NE(DefaultPin(), kPinB);
    b_ = env_.dir() + "/b.img";
    ASSERT_EQ(CardEnv::RunQvcard("create --formatted " + b_), 0);
    Use(b_);
    ASSERT_EQ(QVCA_SetPin(1, kPinB.c_str()), 0);
    ASSERT_EQ(QVCA_Login(1, kPinB.c_str()), 0);
    KeyPath pub;
    ASSERT_EQ(QV_GenAsymmetricKey("quorvane", &pub.blob, &key_.blob, 0, 0, AT_SIGNATURE), 0);
    Use(env_.image());
    qv::testing::ResetProcessState();
    qv::testing::ReplacePinDialogs(&prompt_);
    CardEnv::ShowSecrets(true);
  }
  void TearDown() override { qv::testing::ReplacePinDialogs(nullptr); }

  static void Use(const std::string& image) { setenv("ZRPCSCDRV_CARD", image.c_str(), 1); }

  // The second card takes the first one's place at the path the driver opens.
  void ReplaceImage() {
    std::filesystem::copy_file(env_.image(), env_.dir() + "/a.img");
    std::filesystem::rename(b_, env_.image());
    b_ = env_.image();
  }

  CardEnv env_;
  std::string b_;
  KeyPath key_;
  ScriptedPrompt prompt_;
};

struct Swap {
  const char* name;
  // 0 the variable names B, 1 B's image replaces A's at its path, 2 B and back to A, 3 B put
  // in while there was no reader (the PIN outlives a call that found none)
  int how;
};

struct Guarded {
  const char* name;
  std::function<std::int32_t(CardChange&)> call;
};

void PrintTo(const Swap& s, std::ostream* os) {
  *os << s.name;
}
void PrintTo(const Guarded& g, std::ostream* os) {
  *os << g.name;
}

class CardChangeTable : public CardChange,
                        public ::testing::WithParamInterface<std::tuple<Swap, Guarded>> {};

// Logged in on A, then another card in the reader: every PIN-guarded operation asks again
// (here the prompt is cancelled) instead of presenting A's cached PIN, so B is sent no VERIFY
// and keeps all its tries; with B's PIN typed the operation goes through with that PIN.
TEST_P(CardChangeTable, NoPinOfTheOldCardReachesTheNewOne) {
  const auto& [swap, guarded] = GetParam();
  ASSERT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
  ASSERT_EQ(QV_IsPVKEnabeled(0), 1);
  switch (swap.how) {
    case 0:
      Use(b_);
      break;
    case 1:
      ReplaceImage();
      break;
    case 3: {
      CardEnv::SetPort("none");
      std::uint32_t count = 0;
      ASSERT_NE(QVCA_ReadLabelList(0, nullptr, &count), 0);
      ASSERT_EQ(QV_IsPVKEnabeled(0), 1);
      Use(b_);
      CardEnv::SetPort("USB1");
      break;
    }
    default: {
      Use(b_);
      std::uint32_t count = 0;
      ASSERT_EQ(QVCA_ReadLabelList(0, nullptr, &count), 0);
      Use(env_.image());
      break;
    }
  }
  const std::string card = swap.how == 2 ? env_.image() : b_;
  const int triesBefore = TriesLeft(card);
  env_.ClearTrace();

  prompt_.answers = {{""}};
  EXPECT_NE(guarded.call(*this), 0);
  EXPECT_EQ(prompt_.asked, 1);
  EXPECT_EQ(qv::test::Verifies(env_), 0);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
  EXPECT_EQ(TriesLeft(card), triesBefore);

  // The PIN the user types for the card in the reader is the one it is sent.
  if (swap.how == 2) return;  // back on A: nothing more to show
  prompt_.answers = {{kPinB}};
  prompt_.asked = 0;
  env_.ClearTrace();
  guarded.call(*this);
  EXPECT_EQ(prompt_.asked, 1);
  const std::vector<std::string> commands = env_.Commands();
  EXPECT_EQ(CountStartingWith(commands, VerifyHex(kPinB)), 1);
  EXPECT_EQ(CountStartingWith(commands, VerifyHex(DefaultPin())), 0);
  EXPECT_EQ(TriesLeft(b_), 9);
}

INSTANTIATE_TEST_SUITE_P(
    Swaps, CardChangeTable,
    ::testing::Combine(
        ::testing::Values(Swap{"VariableNamesAnotherImage", 0}, Swap{"ImageReplacedAtItsPath", 1},
                          Swap{"AnotherCardAndBackAgain", 2}, Swap{"AnotherCardWhileNoReader", 3}),
        ::testing::Values(Guarded{"Sign", [](CardChange& t) { return t.Sign(); }},
                          Guarded{"Decrypt", [](CardChange& t) { return t.Decrypt(); }},
                          Guarded{"LoginWithoutPin",
                                  [](CardChange&) { return QVCA_Login(1, nullptr); }},
                          Guarded{"EnablePvkPrompted",
                                  [](CardChange&) {
                                    return QV_EnablePVK("quorvane", nullptr, PIN_MODE_PROMPT);
                                  }})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// The same card keeps its PIN: a signature after the login verifies the cached PIN, asks
// nobody, and changes nothing of the policy.
TEST_F(CardChange, TheSameCardKeepsItsCachedPin) {
  Use(b_);
  ASSERT_EQ(QVCA_Login(1, kPinB.c_str()), 0);
  env_.ClearTrace();
  EXPECT_EQ(Sign(), 0);
  EXPECT_EQ(prompt_.asked, 0);
  EXPECT_EQ(CountStartingWith(env_.Commands(), VerifyHex(kPinB)), 1);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 1);
}

// A PIN refused on A, then B in the reader when the retry reopens the session: the attempts end
// there, and the PIN typed meanwhile is not sent to B (the library cannot know for which card
// it was typed).
TEST_F(CardChange, ACardChangedBetweenTwoAttemptsEndsThem) {
  prompt_.answers = {{"111111"}, {kPinB, [this] { Use(b_); }}, {kPinB}};
  env_.ClearTrace();
  EXPECT_NE(QVCA_Login(1, nullptr), 0);
  EXPECT_EQ(prompt_.asked, 2);
  const std::vector<std::string> commands = env_.Commands();
  EXPECT_EQ(CountStartingWith(commands, VerifyHex("111111")), 1);
  EXPECT_EQ(CountStartingWith(commands, VerifyHex(kPinB)), 0);
  EXPECT_EQ(TriesLeft(b_), 9);
  EXPECT_EQ(TriesLeft(env_.image()), 8);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
}

// What counts as another card: any difference in the answer to reset, in a byte or in length,
// on the USB reader and on a serial one; the same answer is the same card.
struct AtrCase {
  const char* name;
  const char* port;
  const char* second;  // the answer to reset of the card in the second session
  bool forgotten;
};

void PrintTo(const AtrCase& c, std::ostream* os) {
  *os << c.name;
}

class AnswerToResetTable : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AnswerToResetTable, TellsAnotherCard) {
  CardEnv env;
  const AtrCase& c = GetParam();
  CardEnv::SetPort(c.port);
  CardEnv::SetFaults("atr=3B6D00005256293202010203040506070809");
  ASSERT_EQ(QVCA_Login(1, DefaultPin().c_str()), 0);
  ASSERT_EQ(QV_IsPVKEnabeled(0), 1);
  CardEnv::SetFaults((std::string("atr=") + c.second).c_str());
  std::uint32_t count = 0;
  QVCA_ReadLabelList(0, nullptr, &count);
  EXPECT_EQ(QV_IsPVKEnabeled(0), c.forgotten ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerToResetTable,
    ::testing::Values(
        AtrCase{"SameAnswer", "USB1", "3B6D00005256293202010203040506070809", false},
        AtrCase{"LastByteDiffers", "USB1", "3B6D0000525629320201020304050607080A", true},
        AtrCase{"OneByteLonger", "USB1", "3B6D0000525629320201020304050607080900", true},
        AtrCase{"OneByteShorter", "USB1", "3B6D000052562932020102030405060708", true},
        AtrCase{"SerialSameAnswer", "COM1", "3B6D00005256293202010203040506070809", false},
        AtrCase{"SerialLastByteDiffers", "COM1", "3B6D0000525629320201020304050607080A", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A certificate walk names one card's certificates: begun on A, it starts over on B.
TEST_F(CardChange, CertificateWalkStartsOverOnAnotherCard) {
  const std::uint8_t bytes[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  for (const std::string& image : {env_.image(), b_}) {
    Use(image);
    ASSERT_EQ(QVCA_ImportFile("LAB_USERCERT_ENC", 1, bytes, sizeof bytes), 0);
    ASSERT_EQ(QVCA_ImportFile("LAB_USERCERT_SIG", 1, bytes, sizeof bytes), 0);
  }
  const auto next = [] {
    char text[64] = {};
    ByteBlob name{sizeof text, reinterpret_cast<std::uint8_t*>(text)};
    if (QVCERT_EnumCertInStore("quorvane", 1, &name, 0) != 0) return std::string("(none)");
    return std::string(text);
  };
  Use(env_.image());
  ASSERT_EQ(QVCERT_FindCertStore(0), 0);
  EXPECT_NE(next().find("ENC"), std::string::npos);
  Use(b_);
  EXPECT_NE(next().find("ENC"), std::string::npos);
  EXPECT_NE(next().find("SIG"), std::string::npos);
}

}  // namespace
