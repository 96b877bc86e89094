// The card's status through the module: the PIN's try counter in the token flags and the
// login results, and a card without a key store told from no card.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

using qv::test::CardEnv;
using qv::test::CardKind;

constexpr CK_FLAGS kPinFlags =
    CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;

class TokenStatusTest : public ModuleTest {
 protected:
  explicit TokenStatusTest(CardKind kind = CardKind::kFormatted) : ModuleTest(kind) {}

  CK_FLAGS PinFlags() {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
    return info.flags & kPinFlags;
  }
  // The card's own account of its PIN counter (qvcard dump), e.g. "8 of 9 tries left".
  bool CardSays(const std::string& text) const {
    return env_.Dump().find(text) != std::string::npos;
  }
  void UnblockAs(CK_SESSION_HANDLE s, const std::string& pin) {
    const std::string so = SoPin();
    ASSERT_EQ(p11_->C_Login(s, CKU_SO, Utf8(so), so.size()), CKR_OK);
    ASSERT_EQ(p11_->C_InitPIN(s, Utf8(pin), pin.size()), CKR_OK);
    ASSERT_EQ(p11_->C_Logout(s), CKR_OK);
  }
};

TEST_F(TokenStatusTest, FlagsFollowTheTryCounterDownToLockedAndInitPinClearsThem) {
  const CK_SESSION_HANDLE s = Open();
  EXPECT_EQ(PinFlags(), 0u);
  // Nine tries: each wrong PIN costs one, the flags say what is left.
  for (int left = 8; left >= 1; --left) {
    SCOPED_TRACE(left);
    EXPECT_EQ(LoginUser(s, "000000"), CKR_PIN_INCORRECT);
    EXPECT_TRUE(CardSays(std::to_string(left) + " of 9 tries left"));
    EXPECT_EQ(PinFlags(),
              left == 1 ? CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY : CKF_USER_PIN_COUNT_LOW);
  }
  // The last try blocks it: the refusal says so, and the right PIN no longer helps.
  EXPECT_EQ(LoginUser(s, "000000"), CKR_PIN_LOCKED);
  EXPECT_TRUE(CardSays("BLOCKED"));
  EXPECT_EQ(PinFlags(), CKF_USER_PIN_LOCKED);
  EXPECT_EQ(LoginUser(s), CKR_PIN_LOCKED);
  CK_SESSION_INFO info{};
  ASSERT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);

  // The security officer's unblock sets a new PIN with all its tries.
  UnblockAs(s, "246810");
  EXPECT_EQ(PinFlags(), 0u);
  EXPECT_TRUE(CardSays("9 of 9 tries left"));
  EXPECT_EQ(LoginUser(s, "246810"), CKR_OK);
}

TEST_F(TokenStatusTest, RightPinGivesTheTriesBackAndTheProbeSendsNoPin) {
  const CK_SESSION_HANDLE s = Open();
  env_.ClearTrace();
  ASSERT_EQ(LoginUser(s, "000000"), CKR_PIN_INCORRECT);
  ASSERT_EQ(LoginUser(s, "000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(PinFlags(), CKF_USER_PIN_COUNT_LOW);
  // The module's own questions are VERIFYs without data, which spend nothing: the only PINs
  // sent are the two logins'.
  const std::vector<std::string> commands = env_.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "00200000"), commands.end());
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.starts_with("0020000008"); }),
            2);
  EXPECT_TRUE(CardSays("7 of 9 tries left"));
  ASSERT_EQ(LoginUser(s), CKR_OK);
  EXPECT_EQ(PinFlags(), 0u);
  EXPECT_TRUE(CardSays("9 of 9 tries left"));
}

TEST_F(TokenStatusTest, APinOfAnotherLengthIsIncorrectAndCostsTheCardNothing) {
  // Refused before the card sees it: no VERIFY with data, no try spent. The token still says a
  // wrong PIN came since the last right one, until a PIN the card takes.
  const CK_SESSION_HANDLE s = Open();
  env_.ClearTrace();
  const std::string wrong = "simply-wrong";
  ASSERT_EQ(LoginUser(s, wrong), CKR_PIN_INCORRECT);
  EXPECT_EQ(p11_->C_SetPIN(s, Utf8(wrong), wrong.size(), Utf8("333333"), 6), CKR_PIN_INCORRECT);
  EXPECT_EQ(PinFlags(), CKF_USER_PIN_COUNT_LOW);
  const std::vector<std::string> commands = env_.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.starts_with("0020000008"); }),
            0);
  EXPECT_TRUE(CardSays("9 of 9 tries left"));
  ASSERT_EQ(LoginUser(s), CKR_OK);
  EXPECT_EQ(PinFlags(), 0u);
  ASSERT_EQ(p11_->C_Logout(s), CKR_OK);
  // The module keeps it in its own state: a process that starts again starts without it.
  ASSERT_EQ(LoginUser(s, "12345"), CKR_PIN_INCORRECT);
  EXPECT_EQ(PinFlags(), CKF_USER_PIN_COUNT_LOW);
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(PinFlags(), 0u);
}

TEST_F(TokenStatusTest, TheProbeWritesNothingOnTheCard) {
  // The status questions only read: the card image stays as it was, byte for byte, through
  // token information asked on a full, a lowered and a blocked counter.
  const CK_SESSION_HANDLE s = Open();
  for (int wrong = 0; wrong <= 9; ++wrong) {
    if (wrong > 0) {
      ASSERT_NE(LoginUser(s, "000000"), CKR_OK);
    }
    if (wrong != 0 && wrong != 1 && wrong != 9) continue;
    const std::string before = Slurp(env_.image());
    CK_TOKEN_INFO info{};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(Slurp(env_.image()), before) << wrong << " wrong PINs";
  }
  EXPECT_TRUE(CardSays("BLOCKED"));
}

TEST_F(TokenStatusTest, SetPinWithAWrongPinCountsAndReportsTheLock) {
  const CK_SESSION_HANDLE s = Open();
  for (int i = 0; i < 8; ++i) ASSERT_EQ(LoginUser(s, "000000"), CKR_PIN_INCORRECT);
  EXPECT_EQ(PinFlags(), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(p11_->C_SetPIN(s, Utf8("000000"), 6, Utf8("333333"), 6), CKR_PIN_LOCKED);
  EXPECT_EQ(PinFlags(), CKF_USER_PIN_LOCKED);
}

// The probe runs under the module's lock like its library calls: token questions from one
// thread never break the card sessions of signatures made from others.
TEST_F(TokenStatusTest, TokenInfoFromOneThreadWhileOthersSignWithTheCardKey) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(GenerateCardPair(s, 0x02, &pub, &priv), CKR_OK);
  const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
  std::atomic<bool> done{false};
  std::atomic<int> infos{0}, bad{0};
  std::thread asker([&] {
    while (!done) {
      CK_TOKEN_INFO info{};
      if (p11_->C_GetTokenInfo(0, &info) != CKR_OK || (info.flags & kPinFlags) != 0) ++bad;
      ++infos;
    }
  });
  EXPECT_EQ(SignFromThreads(priv, modulus, 3, 4), 12);
  done = true;
  asker.join();
  EXPECT_GT(infos.load(), 0);
  EXPECT_EQ(bad.load(), 0);
}

class BlankTokenTest : public TokenStatusTest {
 protected:
  BlankTokenTest() : TokenStatusTest(CardKind::kBlank) {}
};

// A store whose format stopped halfway is there but unusable: not recognised, never "absent".
TEST_F(BlankTokenTest, HalfFormattedStoreIsNotRecognised) {
  CardEnv::SetFaults("prefix=80E00007/6A84");  // creating the data store EF
  const std::string so = SoPin();
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  EXPECT_NE(p11_->C_InitToken(0, Utf8(so), so.size(), label), CKR_OK);
  CardEnv::SetFaults(nullptr);
  const CK_SESSION_HANDLE s = Open();
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &data, sizeof data};
  EXPECT_EQ(p11_->C_FindObjectsInit(s, &tmpl, 1), CKR_TOKEN_NOT_RECOGNIZED);
}

// No reader, or a serial reader where no card answers the reset: no token in the slot.
TEST_F(TokenStatusTest, NoReaderOrNoCardIsNoToken) {
  struct Case {
    const char* port;
    const char* faults;
  };
  for (const Case& c : {Case{"none", nullptr}, Case{"COM1", "prefix=0012/6F00"}}) {
    SCOPED_TRACE(c.port);
    CardEnv::SetPort(c.port);
    CardEnv::SetFaults(c.faults);
    CK_SLOT_INFO slot{};
    ASSERT_EQ(p11_->C_GetSlotInfo(0, &slot), CKR_OK);
    EXPECT_EQ(slot.flags & CKF_TOKEN_PRESENT, 0u);
    CK_TOKEN_INFO info{};
    EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_PRESENT);
    CK_SESSION_HANDLE s = 0;
    EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
              CKR_TOKEN_NOT_PRESENT);
  }
  CardEnv::SetFaults(nullptr);
  CardEnv::SetPort("USB1");
  CK_TOKEN_INFO info{};
  EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
}

}  // namespace
}  // namespace qvp11test
