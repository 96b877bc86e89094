// The card's key pairs erased through the module: C_DestroyObject of either object of a pair,
// pkcs11-tool --delete-object, and the erase refused or cut off at each of its card commands.
#include <cstring>
#include <string>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

using qv::test::CardEnv;

constexpr CK_BYTE kExchange = 0x01;
constexpr CK_BYTE kSignature = 0x02;

class CardEraseTest : public ModuleTest {
 protected:
  // The card key path of a pair's private key, as the library names it.
  static std::string PrivatePath(CK_BYTE id) {
    std::uint8_t name[32] = {};
    std::uint32_t length = sizeof name;
    EXPECT_EQ(QVCA_EnumCerstoreName(name, &length), 0);
    return std::string(reinterpret_cast<char*>(name)) + (id == kExchange ? "\\02" : "\\04");
  }
  // A signature block made by the card's private key straight through the library (the PIN
  // cached by the module's login), past everything the module knows: the library's code.
  static std::int32_t CardSigns(CK_BYTE id) {
    std::uint8_t path[32] = {};
    const std::string p = PrivatePath(id);
    std::memcpy(path, p.c_str(), p.size());
    ByteBlob key{sizeof path, path};
    std::uint8_t block[128] = {0x00, 0x01}, out[128] = {};
    std::uint32_t n = sizeof out;
    return QV_AsymmetricSignData(&key, block, sizeof block, out, &n, CALG_RSA_SIGN);
  }
  // The card's signature pair made through the module, the module then finalized, as before
  // another program's calls.
  void MakeSignaturePairAndFinalize() {
    const CK_SESSION_HANDLE s = Open();
    ASSERT_EQ(LoginUser(s), CKR_OK);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(GenerateCardPair(s, kSignature, &pub, &priv), CKR_OK);
    ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  }
  std::vector<CK_OBJECT_HANDLE> KeysOf(CK_SESSION_HANDLE s, CK_BYTE id) {
    CK_BYTE wanted = id;
    return Find(s, {{CKA_ID, &wanted, 1}});  // the pair's keys (its certificate: none here)
  }
  // The status word of the card's last answer in the trace.
  std::string LastStatus() const {
    const std::vector<std::string> answers = env_.Responses();
    return answers.empty() ? "" : answers.back().substr(answers.back().size() - 4);
  }
};

TEST_F(CardEraseTest, DestroyingEitherObjectErasesThePairAndTheCardRefusesItsKey) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_OBJECT_HANDLE pub[2] = {}, priv[2] = {};
  ASSERT_EQ(GenerateCardPair(s, kExchange, &pub[0], &priv[0]), CKR_OK);
  ASSERT_EQ(GenerateCardPair(s, kSignature, &pub[1], &priv[1]), CKR_OK);
  struct Case {
    CK_BYTE id;
    bool byPublicKey;
  };
  for (const Case& c : {Case{kSignature, true}, Case{kExchange, false}}) {
    SCOPED_TRACE(std::to_string(c.id) + (c.byPublicKey ? " by its public key" : " by its private"));
    const int i = c.id == kExchange ? 0 : 1;
    const CK_OBJECT_HANDLE target = c.byPublicKey ? pub[i] : priv[i];
    ASSERT_EQ(CardSigns(c.id), 0);
    // The private key goes with the pair: not without the user's login, nor read-only.
    ASSERT_EQ(p11_->C_Logout(s), CKR_OK);
    EXPECT_EQ(p11_->C_DestroyObject(s, pub[i]), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(LoginUser(s), CKR_OK);
    const CK_SESSION_HANDLE ro = Open(false);
    EXPECT_EQ(p11_->C_DestroyObject(ro, target), CKR_SESSION_READ_ONLY);
    EXPECT_EQ(KeysOf(s, c.id).size(), 2u);

    ASSERT_EQ(p11_->C_DestroyObject(s, target), CKR_OK);
    EXPECT_TRUE(KeysOf(s, c.id).empty());
    EXPECT_EQ(p11_->C_DestroyObject(s, c.byPublicKey ? priv[i] : pub[i]),
              CKR_OBJECT_HANDLE_INVALID);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(p11_->C_SignInit(s, &pkcs, priv[i]), CKR_KEY_HANDLE_INVALID);
    // The card itself refuses the key: its components no longer agree.
    env_.ClearTrace();
    EXPECT_EQ(CardSigns(c.id), ERR_CARD_PRIVATE_KEY);
    EXPECT_EQ(LastStatus(), "6A88");
    if (c.byPublicKey) {  // the exchange pair, erased next, is untouched
      EXPECT_EQ(KeysOf(s, kExchange).size(), 2u);
      EXPECT_EQ(CardSigns(kExchange), 0);
    }
    ASSERT_EQ(p11_->C_CloseSession(ro), CKR_OK);
  }
  // Gone for another process too, which reads the card afresh; and the places are free: a
  // generation that names neither pair finds one.
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = Open();
  ASSERT_EQ(LoginUser(again), CKR_OK);
  EXPECT_TRUE(KeysOf(again, kSignature).empty());
  EXPECT_TRUE(KeysOf(again, kExchange).empty());
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ULONG bits = 1024;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_SIGN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE newPub = 0, newPriv = 0;
  ASSERT_EQ(p11_->C_GenerateKeyPair(again, &gen, pubT, 2, privT, 2, &newPub, &newPriv), CKR_OK);
  EXPECT_EQ(Attribute(again, newPriv, CKA_ID), Bytes{kSignature});
  const Bytes message(50, 'm');
  EXPECT_TRUE(OpensslVerifies(Attribute(again, newPub, CKA_MODULUS),
                              Attribute(again, newPub, CKA_PUBLIC_EXPONENT), CKM_SHA256_RSA_PKCS,
                              message, Sign(again, CKM_SHA256_RSA_PKCS, newPriv, message)));
}

TEST_F(CardEraseTest, Pkcs11ToolDeletesTheCardPair) {
  ASSERT_NO_FATAL_FAILURE(MakeSignaturePairAndFinalize());
  const std::string tool = std::string("pkcs11-tool --module ") + kModule;
  ToolRun r = Shell(env_, tool + " --list-objects --type pubkey");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("ID:         02"), std::string::npos) << r.out;
  r = Shell(env_, tool + " --login --pin " + kUserPin + " --delete-object --type privkey --id 02");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Shell(env_, tool + " --login --pin " + kUserPin + " --list-objects");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("ID:         02"), std::string::npos) << r.out;
  ASSERT_EQ(QVCA_Login(1, kUserPin), 0);
  EXPECT_EQ(CardSigns(kSignature), ERR_CARD_PRIVATE_KEY);
  QVCA_Logout();
  // The place takes a key written by pkcs11-tool, which then signs there.
  const std::string key = env_.dir() + "/key.der";
  r = Shell(
      env_,
      "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -outform DER -out " + key);
  ASSERT_EQ(r.status, 0) << r.err;
  r = Shell(env_, tool + " --login --pin " + kUserPin + " --write-object " + key +
                      " --type privkey --id 02");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_EQ(QVCA_Login(1, kUserPin), 0);
  EXPECT_EQ(CardSigns(kSignature), 0);
  QVCA_Logout();
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);  // for TearDown
}

// The erase refused, or its process killed, at each card command of a C_DestroyObject: the pair
// is then either whole (listed, and its private key signs what its public key verifies) or
// gone (listed by no module, its private key refused by the card). The one state between is
// a refusal or a death just after the first write: the old public key listed beside a private
// key the card refuses; C_DestroyObject again finishes the erase.
TEST_F(CardEraseTest, EraseRefusedOrKilledAtEachCommandLeavesThePairWholeOrGone) {
  ASSERT_NO_FATAL_FAILURE(MakeSignaturePairAndFinalize());
  // The erase from a fresh start, as a program would make it: its result. Any of its calls may
  // meet a refused command, so none is expected to succeed.
  auto erase = [&]() -> CK_RV {
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = InitializeAndOpen(&s);
    if (rv == CKR_OK) rv = LoginUser(s);
    CK_BYTE id = kSignature;
    CK_ATTRIBUTE tmpl{CKA_ID, &id, 1};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    if (rv == CKR_OK) rv = p11_->C_FindObjectsInit(s, &tmpl, 1);
    if (rv == CKR_OK) rv = p11_->C_FindObjects(s, &key, 1, &found);
    if (rv == CKR_OK) rv = p11_->C_FindObjectsFinal(s);
    if (rv == CKR_OK) rv = found == 1 ? p11_->C_DestroyObject(s, key) : CKR_GENERAL_ERROR;
    p11_->C_Finalize(nullptr);
    return rv;
  };
  // What the card holds after a run: "whole", "gone", or "between" (listed, key refused).
  auto state = [&]() -> std::string {
    EXPECT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = Open();
    EXPECT_EQ(LoginUser(s), CKR_OK);
    CK_OBJECT_CLASS klass = CKO_PUBLIC_KEY;
    const std::vector<CK_OBJECT_HANDLE> pub = Find(s, {{CKA_CLASS, &klass, sizeof klass}});
    klass = CKO_PRIVATE_KEY;
    const std::vector<CK_OBJECT_HANDLE> priv = Find(s, {{CKA_CLASS, &klass, sizeof klass}});
    std::string what;
    if (pub.empty() && priv.empty()) {
      what = CardSigns(kSignature) == ERR_CARD_PRIVATE_KEY ? "gone" : "unlisted but signing";
    } else if (pub.size() == 1 && priv.size() == 1) {
      const Bytes message(20, 's');
      CK_RV rv = CKR_OK;
      const Bytes signature = Sign(s, CKM_SHA256_RSA_PKCS, priv[0], message, &rv);
      if (rv == CKR_OK && OpensslVerifies(Attribute(s, pub[0], CKA_MODULUS),
                                          Attribute(s, pub[0], CKA_PUBLIC_EXPONENT),
                                          CKM_SHA256_RSA_PKCS, message, signature)) {
        what = "whole";
      } else if (rv != CKR_OK && CardSigns(kSignature) == ERR_CARD_PRIVATE_KEY) {
        what = "between";
      } else {
        what = "a pair that does not sign";
      }
    } else {
      what = "objects without their pair";
    }
    p11_->C_Finalize(nullptr);
    return what;
  };

  int between = 0;
  const std::size_t n = EachCommandRefusedAndKilled(env_, erase, [&](bool kill, CK_RV rv) {
    const std::string after = state();
    EXPECT_TRUE(after == "whole" || after == "gone" || after == "between") << after;
    if (!kill && rv == CKR_OK) {
      EXPECT_EQ(after, "gone");
    }
    if (after != "between") return;
    ++between;
    EXPECT_EQ(erase(), CKR_OK);
    EXPECT_EQ(state(), "gone");
  });
  // Only the step between the private key's first record and the public key file.
  EXPECT_LE(between, 2);
  std::printf("erase: refused and killed at each of %zu commands, %d left between\n", n, between);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);  // for TearDown
}

}  // namespace
}  // namespace qvp11test
