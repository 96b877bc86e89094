// The module through its function table: the standard's rules for initialising, sessions,
// login and objects, on an emulated card.
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros
#include "pin/scripted_pinentry.h"

namespace qvp11test {
namespace {

using qv::test::CardEnv;
using qv::test::CardKind;

bool HasVerify(const std::vector<std::string>& commands) {
  return std::any_of(commands.begin(), commands.end(),
                     [](const std::string& c) { return c.rfind("0020", 0) == 0; });
}

// A VERIFY that carries a PIN (the card-status probe's VERIFY without data carries none).
bool HasPinVerify(const std::vector<std::string>& commands) {
  return std::any_of(commands.begin(), commands.end(),
                     [](const std::string& c) { return c.rfind("0020000008", 0) == 0; });
}

using InitTest = ModuleTest;

TEST_F(InitTest, InitializeFinalizeAndArgumentsFollowTheStandard) {
  EXPECT_EQ(p11_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  const CK_SESSION_HANDLE s = Open();
  // Finalize with a session open closes it; the handle is gone after initialising again.
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(p11_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  CK_SESSION_INFO info{};
  EXPECT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_CRYPTOKI_NOT_INITIALIZED);
  int dummy = 0;
  // Not initialised comes first, then the arguments (checked again below, initialised).
  EXPECT_EQ(p11_->C_Finalize(&dummy), CKR_CRYPTOKI_NOT_INITIALIZED);

  CK_C_INITIALIZE_ARGS args{};
  args.pReserved = &dummy;
  EXPECT_EQ(p11_->C_Initialize(&args), CKR_ARGUMENTS_BAD);
  args = {};
  args.CreateMutex = [](void**) -> CK_RV { return CKR_OK; };
  EXPECT_EQ(p11_->C_Initialize(&args), CKR_ARGUMENTS_BAD);  // some mutex functions, not all
  args.DestroyMutex = [](void*) -> CK_RV { return CKR_OK; };
  args.LockMutex = [](void*) -> CK_RV { return CKR_OK; };
  args.UnlockMutex = [](void*) -> CK_RV { return CKR_OK; };
  EXPECT_EQ(p11_->C_Initialize(&args), CKR_CANT_LOCK);  // only the OS's locks are used
  args.flags = CKF_OS_LOCKING_OK;
  ASSERT_EQ(p11_->C_Initialize(&args), CKR_OK);
  EXPECT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(p11_->C_Finalize(&dummy), CKR_ARGUMENTS_BAD);
}

TEST_F(InitTest, ForkedChildStartsUninitialisedAndLoggedOut) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    CK_SESSION_INFO info{};
    int code = 0;
    if (p11_->C_GetSessionInfo(s, &info) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 1;
    if (p11_->C_Initialize(nullptr) != CKR_OK) code |= 2;
    CK_SESSION_HANDLE mine = 0;
    if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) code |= 4;
    if (p11_->C_GetSessionInfo(mine, &info) != CKR_OK || info.state != CKS_RO_PUBLIC_SESSION) {
      code |= 8;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  CK_SESSION_INFO info{};
  ASSERT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_OK);  // the parent keeps its session
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
}

TEST_F(InitTest, TokenInfoComesFromTheCard) {
  CK_TOKEN_INFO info{};
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  const std::string label(reinterpret_cast<char*>(info.label), sizeof info.label);
  EXPECT_EQ(label.substr(0, label.find_last_not_of(' ') + 1), "quorvane");
  const CK_FLAGS wanted =
      CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | CKF_RNG;
  EXPECT_EQ(info.flags & wanted, wanted);
  EXPECT_EQ(info.ulMinPinLen, 6u);
  EXPECT_EQ(info.ulMaxPinLen, 6u);
  const std::string serial(reinterpret_cast<char*>(info.serialNumber), 16);
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 16), serial);
  CK_MECHANISM_INFO mi{};
  ASSERT_EQ(p11_->C_GetMechanismInfo(0, CKM_SHA256_RSA_PKCS, &mi), CKR_OK);
  EXPECT_EQ(mi.flags & (CKF_SIGN | CKF_VERIFY), CKF_SIGN | CKF_VERIFY);
  EXPECT_EQ(p11_->C_GetMechanismInfo(0, CKM_DES3_MAC, &mi), CKR_MECHANISM_INVALID);  // not offered
}

using LoginTest = ModuleTest;

TEST_F(LoginTest, UserPinIsCheckedByTheCardAndOnlySixCharactersReachIt) {
  const CK_SESSION_HANDLE s = Open();
  env_.ClearTrace();
  // Any other length is refused without a verify: only six bytes would reach the card.
  for (const std::string& pin :
       std::vector<std::string>{"12345", "1234567", std::string("12345\0", 6)}) {
    EXPECT_EQ(LoginUser(s, pin), CKR_PIN_INCORRECT) << pin.size();
  }
  EXPECT_FALSE(HasVerify(env_.Commands()));
  EXPECT_EQ(LoginUser(s, "654321"), CKR_PIN_INCORRECT);
  EXPECT_TRUE(HasVerify(env_.Commands()));
  CK_SESSION_INFO info{};
  ASSERT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  ASSERT_EQ(LoginUser(s), CKR_OK);
  EXPECT_EQ(LoginUser(s), CKR_USER_ALREADY_LOGGED_IN);
  ASSERT_EQ(p11_->C_GetSessionInfo(s, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(p11_->C_Logout(s), CKR_OK);
  EXPECT_EQ(p11_->C_Logout(s), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(QV_IsPVKEnabeled(0), 0);  // the library forgot the PIN too
}

// Without the protected path (the default) a login or PIN change names its PINs: a null PIN
// is a bad argument and nobody is asked, even with a pinentry at hand.
TEST_F(LoginTest, WithoutTheProtectedPathNullPinsAreBadArguments) {
  qv::test::ScriptedPinentry pinentry;
  ASSERT_TRUE(pinentry.usable());
  for (const char* setting : {static_cast<const char*>(nullptr), "0", "", "yes", "1 "}) {
    SCOPED_TRACE(setting == nullptr ? "unset" : setting);
    if (setting == nullptr) {
      unsetenv("QVP11_PROTECTED_AUTH");
    } else {
      setenv("QVP11_PROTECTED_AUTH", setting, 1);
    }
    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    pinentry.Script({std::string("pin ") + kUserPin, std::string("pin ") + kUserPin});
    const CK_SESSION_HANDLE s = Open();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_PROTECTED_AUTHENTICATION_PATH, 0u);
    env_.ClearTrace();
    EXPECT_EQ(p11_->C_Login(s, CKU_USER, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(p11_->C_SetPIN(s, nullptr, 0, nullptr, 0), CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(HasVerify(env_.Commands()));
    EXPECT_EQ(pinentry.Starts(), 0);
  }
  unsetenv("QVP11_PROTECTED_AUTH");
}

// Runs body in a child process in a session of its own (no controlling terminal, whatever
// this test was started from) and gives its exit status; the module starts uninitialised
// there.
int InOwnSession(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    setsid();
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// With the protected path turned on the token says so, and a login without a PIN has the
// module ask (here through pinentry, there being no terminal): only a PIN typed reaches the
// card; a pinentry that fails, exits or is cancelled sends nothing, and the library's preset
// PIN is never tried in its place.
TEST_F(LoginTest, TheProtectedPathAsksAndNeverFallsBack) {
  qv::test::ScriptedPinentry pinentry;
  ASSERT_TRUE(pinentry.usable());
  constexpr int kNoFlag = 255;
  const auto login = [&]() {
    setenv("QVP11_PROTECTED_AUTH", "1", 1);
    if (p11_->C_Initialize(nullptr) != CKR_OK) return 254;
    CK_SESSION_HANDLE s = 0;
    if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s) !=
        CKR_OK) {
      return 253;
    }
    CK_TOKEN_INFO info{};
    if (p11_->C_GetTokenInfo(0, &info) != CKR_OK ||
        (info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) == 0) {
      return kNoFlag;
    }
    return static_cast<int>(p11_->C_Login(s, CKU_USER, nullptr, 0));
  };
  const struct {
    std::vector<std::string> script;
    CK_RV rv;
    bool verify;
  } kCases[] = {
      {{"die-at-start"}, CKR_FUNCTION_CANCELED, false},
      {{"die"}, CKR_FUNCTION_CANCELED, false},
      {{"cancel"}, CKR_FUNCTION_CANCELED, false},
      {{"error"}, CKR_FUNCTION_CANCELED, false},
      {{"empty", "empty", "empty"}, CKR_FUNCTION_CANCELED, false},
      {{"pin 12345"}, CKR_PIN_INCORRECT, false},
      {{"pin 1234567"}, CKR_PIN_INCORRECT, false},
      {{"pin 654321"}, CKR_PIN_INCORRECT, true},
      {{std::string("pin ") + kUserPin}, CKR_OK, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script.front());
    pinentry.Script(c.script);
    env_.ClearTrace();
    EXPECT_EQ(InOwnSession(login), static_cast<int>(c.rv));
    EXPECT_EQ(HasPinVerify(env_.Commands()), c.verify);
    EXPECT_EQ(pinentry.Starts(), 1);
  }
  // A PIN change without PINs asks for both; the new PIN is the card's afterwards.
  pinentry.Script({std::string("pin ") + kUserPin, "repeated 246802"});
  EXPECT_EQ(InOwnSession([&]() {
              setenv("QVP11_PROTECTED_AUTH", "1", 1);
              CK_SESSION_HANDLE s = 0;
              if (p11_->C_Initialize(nullptr) != CKR_OK ||
                  p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                      &s) != CKR_OK) {
                return 254;
              }
              return static_cast<int>(p11_->C_SetPIN(s, nullptr, 0, nullptr, 0));
            }),
            static_cast<int>(CKR_OK));
  const CK_SESSION_HANDLE s = Open();
  EXPECT_EQ(LoginUser(s, "246802"), CKR_OK);
}

TEST_F(LoginTest, SecurityOfficerPinIsCheckedBeforeTheCardIsTouched) {
  const std::string so = SoPin();
  env_.ClearTrace();
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  EXPECT_EQ(p11_->C_InitToken(0, Utf8("12345678"), 8, label), CKR_PIN_INCORRECT);
  EXPECT_EQ(p11_->C_InitToken(0, Utf8(so), so.size() - 1, label), CKR_PIN_INCORRECT);
  EXPECT_TRUE(env_.Commands().empty());

  const CK_SESSION_HANDLE s = Open();
  EXPECT_EQ(p11_->C_InitToken(0, Utf8(so), so.size(), label), CKR_SESSION_EXISTS);
  EXPECT_EQ(p11_->C_InitPIN(s, Utf8("222222"), 6), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(p11_->C_Login(s, CKU_SO, Utf8("12345678"), 8), CKR_PIN_INCORRECT);
  ASSERT_EQ(p11_->C_Login(s, CKU_SO, Utf8(so), so.size()), CKR_OK);
  EXPECT_EQ(LoginUser(s), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  EXPECT_EQ(p11_->C_InitPIN(s, Utf8("22222"), 5), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(p11_->C_InitPIN(s, Utf8("222222"), 6), CKR_OK);
  ASSERT_EQ(p11_->C_Logout(s), CKR_OK);
  EXPECT_EQ(LoginUser(s), CKR_PIN_INCORRECT);
  EXPECT_EQ(LoginUser(s, "222222"), CKR_OK);
}

TEST_F(LoginTest, InitTokenFormatsAndSetPinChangesThePin) {
  const std::string so = SoPin();
  CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(QVCA_ImportFile("notes", 0, reinterpret_cast<const std::uint8_t*>("abc"), 3), 0);
  ASSERT_EQ(LoginUser(s), CKR_OK);
  // The current PIN must be right: without it the card's PIN is never replaced.
  EXPECT_EQ(p11_->C_SetPIN(s, Utf8("000000"), 6, Utf8("333333"), 6), CKR_PIN_INCORRECT);
  EXPECT_EQ(p11_->C_SetPIN(s, nullptr, 0, Utf8("333333"), 6), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11_->C_SetPIN(s, Utf8(kUserPin), 6, Utf8("3333"), 4), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(p11_->C_SetPIN(s, Utf8(kUserPin), 6, Utf8("333333"), 6), CKR_OK);
  ASSERT_EQ(p11_->C_CloseSession(s), CKR_OK);
  s = Open();
  EXPECT_EQ(LoginUser(s), CKR_PIN_INCORRECT);
  ASSERT_EQ(LoginUser(s, "333333"), CKR_OK);
  ASSERT_EQ(p11_->C_CloseSession(s), CKR_OK);

  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  ASSERT_EQ(p11_->C_InitToken(0, Utf8(so), so.size(), label), CKR_OK);
  s = Open();
  EXPECT_EQ(LoginUser(s), CKR_OK);  // the default PIN again
  CK_OBJECT_CLASS data = CKO_DATA;
  EXPECT_TRUE(Find(s, {{CKA_CLASS, &data, sizeof data}}).empty());
}

using ObjectTest = ModuleTest;

TEST_F(ObjectTest, DataObjectsAreTheLabelledFilesOfTheStore) {
  ASSERT_EQ(QVCA_ImportFile("kept", 3, reinterpret_cast<const std::uint8_t*>("xyz"), 3), 0);
  const CK_SESSION_HANDLE s = Open();
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  std::string label = "notes", app = "quorvane file kind 2", text = "hello card";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_LABEL, label.data(), label.size()},
                         {CKA_APPLICATION, app.data(), app.size()},
                         {CKA_VALUE, text.data(), text.size()}};
  CK_OBJECT_HANDLE o = 0;
  ASSERT_EQ(p11_->C_CreateObject(s, tmpl, 5, &o), CKR_OK);
  std::uint8_t back[32];
  std::uint32_t n = sizeof back;
  ASSERT_EQ(QVCA_ExportFile("notes", 2, back, &n), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), text);

  const auto all = Find(s, {{CKA_CLASS, &data, sizeof data}});
  ASSERT_EQ(all.size(), 2u);
  const auto kept = Find(s, {{CKA_LABEL, const_cast<char*>("kept"), 4}});
  ASSERT_EQ(kept.size(), 1u);
  const Bytes value = Attribute(s, kept[0], CKA_VALUE);
  EXPECT_EQ(std::string(value.begin(), value.end()), "xyz");
  const Bytes kind = Attribute(s, kept[0], CKA_APPLICATION);
  EXPECT_EQ(std::string(kind.begin(), kind.end()), "quorvane file kind 3");
  EXPECT_EQ(Find(s, {{CKA_LABEL, label.data(), label.size()}}), std::vector<CK_OBJECT_HANDLE>{o});

  // A data object never takes a certificate's or the private-key file's place, and a
  // read-only session writes nothing.
  struct Refused {
    std::string label, app;
  };
  for (const Refused& r :
       {Refused{"LAB_USERCERT_SIG", "quorvane file kind 1"},
        Refused{"LBL_KEY", "quorvane file kind 2"}, Refused{"x", "some other application"},
        Refused{std::string(32, 'a'), ""}}) {
    tmpl[2] = {CKA_LABEL, const_cast<char*>(r.label.data()), r.label.size()};
    tmpl[3] = {CKA_APPLICATION, const_cast<char*>(r.app.data()), r.app.size()};
    EXPECT_EQ(p11_->C_CreateObject(s, tmpl, 5, &o), CKR_ATTRIBUTE_VALUE_INVALID) << r.label;
  }
  const CK_SESSION_HANDLE ro = Open(false);
  tmpl[2] = {CKA_LABEL, label.data(), label.size()};
  EXPECT_EQ(p11_->C_CreateObject(ro, tmpl, 3, &o), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(p11_->C_DestroyObject(ro, kept[0]), CKR_SESSION_READ_ONLY);
  ASSERT_EQ(p11_->C_DestroyObject(s, kept[0]), CKR_OK);
  n = sizeof back;
  EXPECT_EQ(QVCA_ExportFile("kept", 3, back, &n), ERR_READER_CLOSE);  // gone from the card
}

TEST_F(ObjectTest, SessionKeyPairSignsVerifiesAndDecryptsWithoutLogin) {
  const CK_SESSION_HANDLE s = Open(false);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  SessionPair(s, 1024, &pub, &priv);
  const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
  const Bytes exponent = Attribute(s, pub, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(modulus.size(), 128u);
  EXPECT_EQ(exponent, (Bytes{1, 0, 1}));
  EXPECT_EQ(Attribute(s, priv, CKA_MODULUS), modulus);
  CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
  EXPECT_EQ(p11_->C_GetAttributeValue(s, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
  EXPECT_EQ(Attribute(s, priv, CKA_EXTRACTABLE), Bytes{CK_FALSE});
  EXPECT_EQ(Attribute(s, priv, CKA_SENSITIVE), Bytes{CK_TRUE});

  const Bytes message = {'a', 'b', 'c'};
  for (CK_MECHANISM_TYPE m : {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS,
                              CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS, CKM_RSA_X_509}) {
    Bytes sig = Sign(s, m, priv, message);
    ASSERT_EQ(sig.size(), 128u) << m;
    EXPECT_TRUE(OpensslVerifies(modulus, exponent, m, message, sig)) << m;
    CK_MECHANISM mech{m, nullptr, 0};
    ASSERT_EQ(p11_->C_VerifyInit(s, &mech, pub), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(s, const_cast<CK_BYTE*>(message.data()), message.size(), sig.data(),
                             sig.size()),
              CKR_OK);
    sig[5] ^= 1;
    ASSERT_EQ(p11_->C_VerifyInit(s, &mech, pub), CKR_OK);
    EXPECT_EQ(p11_->C_Verify(s, const_cast<CK_BYTE*>(message.data()), message.size(), sig.data(),
                             sig.size()),
              CKR_SIGNATURE_INVALID);
  }
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  Bytes cipher(128), plain(128);
  CK_ULONG n = cipher.size();
  ASSERT_EQ(p11_->C_EncryptInit(s, &pkcs, pub), CKR_OK);
  ASSERT_EQ(
      p11_->C_Encrypt(s, const_cast<CK_BYTE*>(message.data()), message.size(), cipher.data(), &n),
      CKR_OK);
  ASSERT_EQ(p11_->C_DecryptInit(s, &pkcs, priv), CKR_OK);
  CK_ULONG small = 2;
  EXPECT_EQ(p11_->C_Decrypt(s, cipher.data(), n, plain.data(), &small), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(small, message.size());
  ASSERT_EQ(p11_->C_Decrypt(s, cipher.data(), n, plain.data(), &small), CKR_OK);
  plain.resize(small);
  EXPECT_EQ(plain, message);

  // Session objects live as long as the session that made them.
  const CK_SESSION_HANDLE other = Open(false);
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  EXPECT_EQ(Find(other, {{CKA_CLASS, &klass, sizeof klass}}).size(), 1u);
  ASSERT_EQ(p11_->C_CloseSession(s), CKR_OK);
  EXPECT_TRUE(Find(other, {{CKA_CLASS, &klass, sizeof klass}}).empty());
}

TEST_F(ObjectTest, DigestsMatchLibcrypto) {
  const CK_SESSION_HANDLE s = Open(false);
  const std::string text(1000, 'q');
  struct Case {
    CK_MECHANISM_TYPE m;
    const EVP_MD* md;
  };
  for (const Case& c : {Case{CKM_MD5, EVP_md5()}, Case{CKM_SHA_1, EVP_sha1()},
                        Case{CKM_SHA256, EVP_sha256()}, Case{CKM_SHA512, EVP_sha512()}}) {
    CK_MECHANISM mech{c.m, nullptr, 0};
    ASSERT_EQ(p11_->C_DigestInit(s, &mech), CKR_OK);
    ASSERT_EQ(
        p11_->C_DigestUpdate(s, reinterpret_cast<CK_BYTE*>(const_cast<char*>(text.data())), 400),
        CKR_OK);
    ASSERT_EQ(p11_->C_DigestUpdate(
                  s, reinterpret_cast<CK_BYTE*>(const_cast<char*>(text.data())) + 400, 600),
              CKR_OK);
    Bytes out(64);
    CK_ULONG n = out.size();
    ASSERT_EQ(p11_->C_DigestFinal(s, out.data(), &n), CKR_OK);
    out.resize(n);
    Bytes want(EVP_MAX_MD_SIZE);
    unsigned int wn = 0;
    EVP_Digest(text.data(), text.size(), want.data(), &wn, c.md, nullptr);
    want.resize(wn);
    EXPECT_EQ(out, want) << c.m;
  }
}

TEST_F(ObjectTest, ThreadsSignThroughOneModule) {
  const CK_SESSION_HANDLE s = Open(false);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  SessionPair(s, 1024, &pub, &priv);
  const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
  EXPECT_EQ(SignFromThreads(priv, modulus, 6, 5), 30);
}

TEST_F(ObjectTest, RemovedReaderIsReportedNeverACrash) {
  const CK_SESSION_HANDLE s = Open();
  CardEnv::SetPort("none");
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &data, sizeof data};
  EXPECT_EQ(p11_->C_FindObjectsInit(s, &tmpl, 1), CKR_DEVICE_REMOVED);
  EXPECT_EQ(LoginUser(s), CKR_DEVICE_REMOVED);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_PRESENT);
  CK_ULONG n = 5;
  CK_SLOT_ID slots[5];
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  CK_SESSION_HANDLE other = 0;
  EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &other),
            CKR_TOKEN_NOT_PRESENT);
  CardEnv::SetPort("USB1");
  EXPECT_EQ(p11_->C_FindObjectsInit(s, &tmpl, 1), CKR_OK);
}

class BlankCardTest : public ModuleTest {
 protected:
  BlankCardTest() : ModuleTest(CardKind::kBlank) {}
};

// The card is in the reader (the slot holds a token) but has no key store yet.
TEST_F(BlankCardTest, UnformattedCardIsNotRecognisedUntilInitToken) {
  CK_SLOT_INFO slot{};
  ASSERT_EQ(p11_->C_GetSlotInfo(0, &slot), CKR_OK);
  EXPECT_NE(slot.flags & CKF_TOKEN_PRESENT, 0u);
  CK_SLOT_ID slots[2];
  CK_ULONG n = 2;
  ASSERT_EQ(p11_->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
  EXPECT_EQ(n, 1u);
  CK_TOKEN_INFO info{};
  EXPECT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_TOKEN_NOT_RECOGNIZED);
  CK_SESSION_HANDLE s = 0;
  EXPECT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s),
            CKR_TOKEN_NOT_RECOGNIZED);
  const std::string so = SoPin();
  CK_UTF8CHAR label[32];
  std::memset(label, ' ', sizeof label);
  ASSERT_EQ(p11_->C_InitToken(0, Utf8(so), so.size(), label), CKR_OK);
  ASSERT_EQ(p11_->C_GetTokenInfo(0, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
  EXPECT_EQ(info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED), 0u);
  ASSERT_EQ(p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &s), CKR_OK);
  EXPECT_EQ(LoginUser(s), CKR_OK);
}

}  // namespace
}  // namespace qvp11test
