// A card swapped under the module while it is initialised and logged in: card A with the
// default PIN, card B with a PIN of its own, each with its signature key pair. After the swap
// nothing of A survives (its sessions, its login, the PIN the library cached, its object
// handles), B's private key shows only with B's PIN, no PIN of A reaches B (the trace shows PIN
// bytes in the clear) and B keeps all its tries. The token serial is the card's own.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <tuple>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros
#include "support/lock_waiters.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace qvp11test {
namespace {

using qv::test::CardEnv;

const std::string kPinB = "654321";

std::string HexOf(const std::string& text) {
  return qv::test::Hex(Bytes(text.begin(), text.end()));
}

// VERIFY commands that carry a PIN (the card-status probe's VERIFY carries none).
int PinVerifies(const std::vector<std::string>& commands, const std::string& pin = "") {
  const std::string prefix = "0020000008" + HexOf(pin);
  int n = 0;
  for (const std::string& c : commands) n += c.starts_with(prefix) ? 1 : 0;
  return n;
}

// What qvcard dump says of the image at path: its serial, and the tries left on its PIN.
std::string DumpOf(const std::string& path) {
  std::string dump;
  CardEnv::RunQvcard("dump " + path, &dump);
  return dump;
}
std::string SerialOf(const std::string& path) {
  std::smatch m;
  const std::string dump = DumpOf(path);
  return std::regex_search(dump, m, std::regex("serial ([0-9A-F]{16})")) ? m[1].str() : "";
}
bool KeepsAllTries(const std::string& path) {
  return DumpOf(path).find("9 of 9 tries left") != std::string::npos;
}

enum class How { kVariable, kFileReplaced, kWhileNoReader };

class CardSwapTest : public ModuleTest {
 public:
  // The token's serial number as C_GetTokenInfo gives it.
  std::string TokenSerial() {
    CK_TOKEN_INFO info{};
    if (p11_->C_GetTokenInfo(0, &info) != CKR_OK) return "(no token)";
    return std::string(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
  }
  std::vector<CK_OBJECT_HANDLE> PrivateKeys(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
    return Find(s, {{CKA_CLASS, &klass, sizeof klass}});
  }

 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    b_ = env_.dir() + "/b.img";
    ASSERT_EQ(CardEnv::RunQvcard("create --formatted " + b_), 0);
    // Each card its signature pair; B's PIN set by the security officer.
    MakePair(kUserPin);
    Use(b_);
    CK_SESSION_HANDLE s = Open();
    const std::string so = SoPin();
    ASSERT_EQ(p11_->C_Login(s, CKU_SO, Utf8(so), so.size()), CKR_OK);
    ASSERT_EQ(p11_->C_InitPIN(s, Utf8(kPinB), kPinB.size()), CKR_OK);
    ASSERT_EQ(p11_->C_CloseSession(s), CKR_OK);
    MakePair(kPinB);
    Use(env_.image());
    CardEnv::ShowSecrets(true);
  }

  static void Use(const std::string& image) { setenv("ZRPCSCDRV_CARD", image.c_str(), 1); }

  void MakePair(const std::string& pin) {
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(LoginUser(s, pin), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GenerateCardPair(s, 0x02, &pub, &priv), CKR_OK);
    ASSERT_EQ(p11_->C_CloseSession(s), CKR_OK);
  }

  // B takes A's place: by the variable naming B's image, by B's image put at A's path, or by
  // the reader gone for a while (a call made then ends nothing) and B there when it is back.
  void Swap(How how, CK_SESSION_HANDLE s) {
    switch (how) {
      case How::kVariable:
        Use(b_);
        break;
      case How::kFileReplaced:
        std::filesystem::rename(env_.image(), env_.dir() + "/a.img");
        std::filesystem::rename(b_, env_.image());
        b_ = env_.image();
        break;
      case How::kWhileNoReader: {
        CardEnv::SetPort("none");
        CK_SESSION_INFO info{};
        EXPECT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
        Use(b_);
        CardEnv::SetPort("USB1");
        break;
      }
    }
  }

  std::string b_;
};

struct FirstCall {
  const char* name;
  // The first call after the swap, on the old session s (a signature already started in it).
  std::function<CK_RV(CardSwapTest&, CK_FUNCTION_LIST*, CK_SESSION_HANDLE)> call;
  CK_RV expected;
};

struct SwapCase {
  How how;
  const char* name;
  FirstCall first;
};

void PrintTo(const SwapCase& c, std::ostream* os) {
  *os << c.name << ", " << c.first.name;
}

class CardSwapTable : public CardSwapTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(CardSwapTable, EndsEverythingOfTheOldCardAndSendsItNothing) {
  const SwapCase& c = GetParam();
  const std::string serialA = SerialOf(env_.image());
  const std::string serialB = SerialOf(b_);
  ASSERT_EQ(serialA.size(), 16u);
  ASSERT_NE(serialA, serialB);
  EXPECT_EQ(TokenSerial(), serialA);

  const CK_SESSION_HANDLE s = Open();
  const CK_SESSION_HANDLE ro = Open(false);
  ASSERT_EQ(LoginUser(s), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> keysA = PrivateKeys(s);
  ASSERT_EQ(keysA.size(), 1u);
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11_->C_SignInit(s, &mech, keysA[0]), CKR_OK);

  Swap(c.how, s);
  env_.ClearTrace();
  EXPECT_EQ(c.first.call(*this, p11_, s), c.first.expected);

  // No session of A is left, nor its login, nor the library's cached PIN.
  CK_SESSION_INFO info{};
  for (const CK_SESSION_HANDLE old : {s, ro}) {
    EXPECT_EQ(p11_->C_GetSessionInfo(old, &info), CKR_SESSION_HANDLE_INVALID);
  }
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
  EXPECT_EQ(TokenSerial(), serialB);

  // On B nothing private shows without B's PIN, and A's key handle is no key of B's.
  const CK_SESSION_HANDLE t = Open();
  ASSERT_EQ(p11_->C_GetSessionInfo(t, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  EXPECT_TRUE(PrivateKeys(t).empty());
  EXPECT_EQ(p11_->C_SignInit(t, &mech, keysA[0]), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(PinVerifies(env_.Commands()), 0);
  EXPECT_TRUE(KeepsAllTries(b_));

  // A's PIN is B's no longer: refused as any wrong PIN, and with B's PIN B's key signs.
  ASSERT_EQ(LoginUser(t, kPinB), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> keysB = PrivateKeys(t);
  ASSERT_EQ(keysB.size(), 1u);
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY;
  const std::vector<CK_OBJECT_HANDLE> pubB = Find(t, {{CKA_CLASS, &pubClass, sizeof pubClass}});
  ASSERT_EQ(pubB.size(), 1u);
  const Bytes message = {'s', 'w', 'a', 'p'};
  EXPECT_TRUE(OpensslVerifies(Attribute(t, pubB[0], CKA_MODULUS), {1, 0, 1}, CKM_SHA256_RSA_PKCS,
                              message, Sign(t, CKM_SHA256_RSA_PKCS, keysB[0], message)));
  const std::vector<std::string> commands = env_.Commands();
  EXPECT_EQ(PinVerifies(commands, kUserPin), 0);
  EXPECT_EQ(PinVerifies(commands, kPinB), 2);  // the login, and the signature's own check
  EXPECT_TRUE(KeepsAllTries(b_));
}

const FirstCall kFirstCalls[] = {
    {"GetSessionInfo",
     [](CardSwapTest&, CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s) {
       CK_SESSION_INFO info{};
       return p11->C_GetSessionInfo(s, &info);
     },
     CKR_SESSION_HANDLE_INVALID},
    {"SignStartedOnA",
     [](CardSwapTest&, CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s) {
       CK_BYTE data[] = {'a'};
       CK_BYTE sig[128];
       CK_ULONG n = sizeof sig;
       return p11->C_Sign(s, data, sizeof data, sig, &n);
     },
     CKR_SESSION_HANDLE_INVALID},
    {"LoginWithAsPin",
     [](CardSwapTest&, CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s) {
       const std::string pin = kUserPin;
       return p11->C_Login(s, CKU_USER, Utf8(pin), pin.size());
     },
     CKR_SESSION_HANDLE_INVALID},
    {"FindObjects",
     [](CardSwapTest&, CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE s) {
       return p11->C_FindObjectsInit(s, nullptr, 0);
     },
     CKR_SESSION_HANDLE_INVALID},
    {"GetTokenInfo",
     [](CardSwapTest&, CK_FUNCTION_LIST* p11, CK_SESSION_HANDLE) {
       CK_TOKEN_INFO info{};
       return p11->C_GetTokenInfo(0, &info);
     },
     CKR_OK},
};

std::vector<SwapCase> SwapCases() {
  std::vector<SwapCase> cases;
  const std::pair<How, const char*> hows[] = {{How::kVariable, "Variable"},
                                              {How::kFileReplaced, "FileReplaced"},
                                              {How::kWhileNoReader, "WhileNoReader"}};
  for (const auto& [how, name] : hows) {
    for (const FirstCall& first : kFirstCalls) cases.push_back({how, name, first});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Swaps, CardSwapTable, ::testing::ValuesIn(SwapCases()),
                         [](const auto& info) {
                           return std::string(info.param.name) + "_" + info.param.first.name;
                         });

// The same card stays the same token: its own writes (each replaces the image file) and the
// library's resets keep the sessions, the login and the serial. Asking which card is in the
// reader sends it nothing: a call that needs nothing else from the card sends no command.
TEST_F(CardSwapTest, TheSameCardKeepsItsSessionsAndAskingCostsNoCommand) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  const std::string serial = TokenSerial();
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  std::string label = "kept", value = "on the card";
  CK_ATTRIBUTE object[] = {{CKA_CLASS, &data, sizeof data},
                           {CKA_TOKEN, &yes, sizeof yes},
                           {CKA_LABEL, label.data(), label.size()},
                           {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(p11_->C_CreateObject(s, object, 4, &h), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> keys = PrivateKeys(s);
  ASSERT_EQ(keys.size(), 1u);
  CK_RV rv = CKR_GENERAL_ERROR;
  Sign(s, CKM_SHA256_RSA_PKCS, keys[0], {'x'}, &rv);
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(TokenSerial(), serial);

  env_.ClearTrace();
  CK_SESSION_INFO info{};
  ASSERT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_TRUE(env_.TraceLines().empty());
}

// Another program holding the reader on the card at the image's path (a process of its own
// through the driver) until released.
class ReaderHolder {
 public:
  ReaderHolder() {
    if (pipe(ready_) != 0 || pipe(go_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      const int handle = CT_open("USB1", 0, 0);
      char b = handle > 0 ? 'h' : 'x';
      if (write(ready_[1], &b, 1) != 1 || read(go_[0], &b, 1) != 1) _exit(2);
      _exit(handle > 0 && CT_close(handle) == 0 ? 0 : 1);
    }
    char b = 0;
    held_ = pid_ > 0 && read(ready_[0], &b, 1) == 1 && b == 'h';
  }
  ~ReaderHolder() {
    Release();
    for (const int fd : {ready_[0], ready_[1], go_[0], go_[1]}) {
      if (fd >= 0) close(fd);
    }
  }
  ReaderHolder(const ReaderHolder&) = delete;
  ReaderHolder& operator=(const ReaderHolder&) = delete;
  [[nodiscard]] bool held() const { return held_; }
  // Lets the holder close its reader and exit; true when it did.
  bool Release() {
    if (pid_ <= 0) return false;
    const char b = 'g';
    const bool told = write(go_[1], &b, 1) == 1;
    int status = 0;
    const bool gone = waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return told && gone && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  int ready_[2] = {-1, -1}, go_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

class CardSwapWhileWaiting : public CardSwapTest {
 protected:
  // Runs call while another program holds the reader on A; once call waits for the reader, B
  // takes A's place and the reader is given back. call's result.
  template <typename Call>
  auto WhileTheReaderIsHeld(Call&& call) {
    ReaderHolder holder;
    EXPECT_TRUE(holder.held());
    env_.ClearTrace();
    auto result = std::async(std::launch::async, std::forward<Call>(call));
    EXPECT_TRUE(qv::test::LockRequestsWaiting(env_.image()))
        << "the call never waited for the reader";
    std::filesystem::rename(env_.image(), env_.dir() + "/a.img");
    std::filesystem::rename(b_, env_.image());
    b_ = env_.image();
    EXPECT_TRUE(holder.Release());
    return result.get();
  }
};

// A card put in while a call of the module waits for the reader (another program's session
// holds it): the module looked at A before the wait, the library would open B after it. B gets
// nothing of the call: no reader is opened on it, so no VERIFY, neither with A's PIN the library
// holds nor with the preset its own dialog would fall back to, and B keeps all its tries. The
// call answers CKR_DEVICE_REMOVED and everything of A ends, as for a swap between two calls.
TEST_F(CardSwapWhileWaiting, TheModulesCallGivesTheCardPutInNothing) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  const std::vector<CK_OBJECT_HANDLE> keys = PrivateKeys(s);
  ASSERT_EQ(keys.size(), 1u);
  CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11_->C_SignInit(s, &mech, keys[0]), CKR_OK);
  const std::string serialB = SerialOf(b_);

  const CK_RV rv = WhileTheReaderIsHeld([&] {
    CK_BYTE data[] = {'a'};
    CK_BYTE sig[128];
    CK_ULONG n = sizeof sig;
    return p11_->C_Sign(s, data, sizeof data, sig, &n);
  });
  EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
  EXPECT_EQ(PinVerifies(env_.Commands()), 0);
  EXPECT_TRUE(KeepsAllTries(b_));
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);
  EXPECT_EQ(TokenSerial(), serialB);
}

// qvtool alike, for a command that hands the library a PIN (a signature: A's PIN typed, the
// login, the signature) and one that writes the card (a file stored): started with A in the
// reader, B put in while it waits, it fails and B is left byte for byte as it was.
TEST_F(CardSwapWhileWaiting, QvtoolGivesTheCardPutInNothing) {
  const std::string message = env_.dir() + "/message";
  WriteFile(message, "swap");
  const std::string imageB = b_;
  struct Case {
    const char* what;
    std::string args, input;
  };
  const Case cases[] = {
      {"sign", "sign " + message + " --pin-stdin", std::string(kUserPin) + "\n"},
      {"file put", "file put swapped " + message, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    b_ = imageB;
    const std::string before = Slurp(b_);
    const qv::test::ToolRun r =
        WhileTheReaderIsHeld([&] { return env_.RunQvtool(c.args, c.input); });
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(PinVerifies(env_.Commands()), 0);
    EXPECT_TRUE(env_.Commands().empty());
    EXPECT_EQ(Slurp(b_), before);
    // A back in its place, B back at its own path, for the next case.
    std::filesystem::rename(b_, imageB);
    std::filesystem::rename(env_.dir() + "/a.img", env_.image());
  }
}

// A key's size belongs to its card: with A's 1024-bit pair and a 2048-bit pair on B, each card
// in the reader shows and signs with its own, however often they change places.
TEST_F(CardSwapTest, EachCardsKeyPairHasItsOwnSize) {
  Use(b_);
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s, kPinB), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(GenerateCardPair(s, 0x02, &pub, &priv, 2048), CKR_OK);
  const Bytes message(40, 's');
  for (const auto& [image, pin, size] :
       {std::tuple{env_.image(), std::string(kUserPin), 128u}, std::tuple{b_, kPinB, 256u},
        std::tuple{env_.image(), std::string(kUserPin), 128u}, std::tuple{b_, kPinB, 256u}}) {
    Use(image);
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);  // the module sees the other card
    EXPECT_EQ(p11_->C_CloseSession(s), CKR_SESSION_HANDLE_INVALID);
    s = Open();
    ASSERT_EQ(LoginUser(s, pin), CKR_OK);
    const std::vector<CK_OBJECT_HANDLE> keys = PrivateKeys(s);
    ASSERT_EQ(keys.size(), 1u);
    const Bytes modulus = Attribute(s, keys[0], CKA_MODULUS);
    EXPECT_EQ(modulus.size(), size);
    EXPECT_TRUE(OpensslVerifies(modulus, {1, 0, 1}, CKM_SHA256_RSA_PKCS, message,
                                Sign(s, CKM_SHA256_RSA_PKCS, keys[0], message)));
  }
}

// Two cards, two tokens a PKCS #11 URI tells apart: a real client lists each card's serial.
TEST_F(CardSwapTest, RealClientListsEachCardsOwnSerial) {
  for (const std::string& image : {env_.image(), b_}) {
    Use(image);
    const ToolRun r =
        Shell(env_, "ZRPCSCDRV_CARD=" + image + " pkcs11-tool --module " + kModule + " -L");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("serial num         : " + SerialOf(image) + "\n"), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace qvp11test
