// The standard's order of checks in every function of the table, object copies and attribute
// changes, the random seed, and the slot's events.
#include <cstdlib>
#include <thread>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

using qv::test::CardEnv;

// An attribute in a template and the answer it gets.
struct Case {
  CK_ATTRIBUTE attribute;
  CK_RV rv;
};

class MoreTest : public ModuleTest {
 protected:
  // A session data object with the given label.
  CK_OBJECT_HANDLE DataObject(CK_SESSION_HANDLE s, std::string label, bool modifiable = true) {
    CK_OBJECT_CLASS data = CKO_DATA;
    CK_BBOOL mod = modifiable ? CK_TRUE : CK_FALSE;
    std::string value = "contents";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data},
                           {CKA_LABEL, label.data(), label.size()},
                           {CKA_VALUE, value.data(), value.size()},
                           {CKA_MODIFIABLE, &mod, sizeof mod}};
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(p11_->C_CreateObject(s, tmpl, 4, &o), CKR_OK);
    return o;
  }
  std::string Label(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o) {
    const Bytes l = Attribute(s, o, CKA_LABEL);
    return {l.begin(), l.end()};
  }
};

// Each call with a session handle: before C_Initialize CKR_CRYPTOKI_NOT_INITIALIZED, with a
// handle of no session CKR_SESSION_HANDLE_INVALID, whatever the other arguments (all null).
TEST_F(MoreTest, EverySessionCallChecksInitialisedThenTheSessionFirst) {
  using Call = std::function<CK_RV(CK_SESSION_HANDLE)>;
  CK_FUNCTION_LIST* f = p11_;
  const std::vector<std::pair<const char*, Call>> calls = {
      {"GetOperationState", [f](auto h) { return f->C_GetOperationState(h, nullptr, nullptr); }},
      {"SetOperationState", [f](auto h) { return f->C_SetOperationState(h, nullptr, 0, 0, 0); }},
      {"CopyObject", [f](auto h) { return f->C_CopyObject(h, 1, nullptr, 0, nullptr); }},
      {"SetAttributeValue", [f](auto h) { return f->C_SetAttributeValue(h, 1, nullptr, 0); }},
      {"EncryptUpdate",
       [f](auto h) { return f->C_EncryptUpdate(h, nullptr, 0, nullptr, nullptr); }},
      {"EncryptFinal", [f](auto h) { return f->C_EncryptFinal(h, nullptr, nullptr); }},
      {"DecryptUpdate",
       [f](auto h) { return f->C_DecryptUpdate(h, nullptr, 0, nullptr, nullptr); }},
      {"DecryptFinal", [f](auto h) { return f->C_DecryptFinal(h, nullptr, nullptr); }},
      {"DigestKey", [f](auto h) { return f->C_DigestKey(h, 1); }},
      {"SignRecoverInit", [f](auto h) { return f->C_SignRecoverInit(h, nullptr, 0); }},
      {"SignRecover", [f](auto h) { return f->C_SignRecover(h, nullptr, 0, nullptr, nullptr); }},
      {"VerifyRecoverInit", [f](auto h) { return f->C_VerifyRecoverInit(h, nullptr, 0); }},
      {"VerifyRecover",
       [f](auto h) { return f->C_VerifyRecover(h, nullptr, 0, nullptr, nullptr); }},
      {"DigestEncryptUpdate",
       [f](auto h) { return f->C_DigestEncryptUpdate(h, nullptr, 0, nullptr, nullptr); }},
      {"DecryptVerifyUpdate",
       [f](auto h) { return f->C_DecryptVerifyUpdate(h, nullptr, 0, nullptr, nullptr); }},
      {"GenerateKey", [f](auto h) { return f->C_GenerateKey(h, nullptr, nullptr, 0, nullptr); }},
      {"WrapKey", [f](auto h) { return f->C_WrapKey(h, nullptr, 0, 0, nullptr, nullptr); }},
      {"UnwrapKey",
       [f](auto h) { return f->C_UnwrapKey(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr); }},
      {"DeriveKey", [f](auto h) { return f->C_DeriveKey(h, nullptr, 0, nullptr, 0, nullptr); }},
      {"SeedRandom", [f](auto h) { return f->C_SeedRandom(h, nullptr, 1); }},
      {"GetFunctionStatus", [f](auto h) { return f->C_GetFunctionStatus(h); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(77), CKR_SESSION_HANDLE_INVALID) << name;
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  for (const auto& [name, call] : calls) EXPECT_EQ(call(77), CKR_CRYPTOKI_NOT_INITIALIZED) << name;
  CK_SLOT_ID slot = 0;
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(p11_->C_Finalize(reinterpret_cast<void*>(1)), CKR_CRYPTOKI_NOT_INITIALIZED);
  p11_ = nullptr;  // finalised already
}

TEST_F(MoreTest, SeedRandomChecksItsArgumentsAndTakesNoSeed) {
  const CK_SESSION_HANDLE s = Open(false);
  CK_BYTE seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(p11_->C_SeedRandom(s, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11_->C_SeedRandom(s, seed, sizeof seed), CKR_RANDOM_SEED_NOT_SUPPORTED);
}

TEST_F(MoreTest, CopiesAreSessionObjectsWithTheTemplatesChanges) {
  const CK_SESSION_HANDLE s = Open();
  const CK_OBJECT_HANDLE o = DataObject(s, "original");
  std::string label = "copy";
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_ATTRIBUTE change[] = {{CKA_LABEL, label.data(), label.size()},
                           {CKA_MODIFIABLE, &no, sizeof no}};
  CK_OBJECT_HANDLE copy = 0;
  ASSERT_EQ(p11_->C_CopyObject(s, o, change, 2, &copy), CKR_OK);
  EXPECT_NE(copy, o);
  EXPECT_EQ(Label(s, copy), "copy");
  EXPECT_EQ(Label(s, o), "original");
  EXPECT_EQ(Attribute(s, copy, CKA_VALUE), Attribute(s, o, CKA_VALUE));
  // The copy was made unmodifiable; the original was not.
  EXPECT_EQ(p11_->C_SetAttributeValue(s, copy, change, 1), CKR_ACTION_PROHIBITED);
  ASSERT_EQ(p11_->C_DestroyObject(s, copy), CKR_OK);

  CK_OBJECT_CLASS klass = CKO_PUBLIC_KEY;
  for (const Case& c : {Case{{CKA_CLASS, &klass, sizeof klass}, CKR_ATTRIBUTE_READ_ONLY},
                        Case{{CKA_TOKEN, &yes, sizeof yes}, CKR_TEMPLATE_INCONSISTENT},
                        Case{{CKA_PRIVATE, &yes, 4}, CKR_ATTRIBUTE_VALUE_INVALID}}) {
    CK_ATTRIBUTE a = c.attribute;
    EXPECT_EQ(p11_->C_CopyObject(s, o, &a, 1, &copy), c.rv) << a.type;
  }
  EXPECT_EQ(p11_->C_CopyObject(s, o, nullptr, 1, &copy), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11_->C_CopyObject(s, o, change, 0, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11_->C_CopyObject(s, 9999, change, 1, &copy), CKR_OBJECT_HANDLE_INVALID);

  // The card's private key is an operation on the card: it is not copied.
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(GenerateCardPair(s, 0x02, &pub, &priv), CKR_OK);
  EXPECT_EQ(p11_->C_CopyObject(s, priv, change, 1, &copy), CKR_ACTION_PROHIBITED);
  ASSERT_EQ(p11_->C_CopyObject(s, pub, change, 1, &copy), CKR_OK);
  EXPECT_EQ(Attribute(s, copy, CKA_MODULUS), Attribute(s, pub, CKA_MODULUS));
  EXPECT_EQ(Attribute(s, copy, CKA_TOKEN), Bytes{CK_FALSE});
}

TEST_F(MoreTest, SetAttributeValueChangesWhatMayChangeAndAllOrNothing) {
  const CK_SESSION_HANDLE s = Open();
  const CK_OBJECT_HANDLE o = DataObject(s, "before");
  std::string label = "after", app = "an application";
  CK_ATTRIBUTE good[] = {{CKA_LABEL, label.data(), label.size()},
                         {CKA_APPLICATION, app.data(), app.size()}};
  ASSERT_EQ(p11_->C_SetAttributeValue(s, o, good, 2), CKR_OK);
  EXPECT_EQ(Label(s, o), "after");
  const Bytes application = Attribute(s, o, CKA_APPLICATION);
  EXPECT_EQ(std::string(application.begin(), application.end()), app);

  // A refused attribute leaves the others unchanged too.
  std::string again = "again";
  CK_OBJECT_CLASS klass = CKO_PUBLIC_KEY;
  CK_BBOOL yes = CK_TRUE;
  for (const Case& c : {Case{{CKA_CLASS, &klass, sizeof klass}, CKR_ATTRIBUTE_READ_ONLY},
                        Case{{CKA_PRIVATE, &yes, sizeof yes}, CKR_ATTRIBUTE_READ_ONLY},
                        Case{{CKA_SIGN, &yes, sizeof yes}, CKR_ATTRIBUTE_READ_ONLY},
                        Case{{CKA_VENDOR_DEFINED + 5, &yes, 1}, CKR_ATTRIBUTE_TYPE_INVALID}}) {
    CK_ATTRIBUTE both[] = {{CKA_LABEL, again.data(), again.size()}, c.attribute};
    EXPECT_EQ(p11_->C_SetAttributeValue(s, o, both, 2), c.rv) << c.attribute.type;
    EXPECT_EQ(Label(s, o), "after");
  }
  EXPECT_EQ(p11_->C_SetAttributeValue(s, o, nullptr, 1), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11_->C_SetAttributeValue(s, 9999, good, 1), CKR_OBJECT_HANDLE_INVALID);
  const CK_OBJECT_HANDLE fixed = DataObject(s, "fixed", false);
  EXPECT_EQ(p11_->C_SetAttributeValue(s, fixed, good, 1), CKR_ACTION_PROHIBITED);

  // The card keeps a file's contents under its label and nothing else: token objects keep
  // their attributes, and a read-only session changes none.
  ASSERT_EQ(QVCA_ImportFile("kept", 3, reinterpret_cast<const std::uint8_t*>("xyz"), 3), 0);
  const auto kept = Find(s, {{CKA_LABEL, const_cast<char*>("kept"), 4}});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(p11_->C_SetAttributeValue(s, kept[0], good, 1), CKR_ACTION_PROHIBITED);
  EXPECT_EQ(Label(s, kept[0]), "kept");
  const CK_SESSION_HANDLE ro = Open(false);
  EXPECT_EQ(p11_->C_SetAttributeValue(ro, kept[0], good, 1), CKR_SESSION_READ_ONLY);
}

TEST_F(MoreTest, DigestKeyAndGenerateKeyCheckTheirArguments) {
  const CK_SESSION_HANDLE s = Open();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  SessionPair(s, 1024, &pub, &priv);
  EXPECT_EQ(p11_->C_DigestKey(s, pub), CKR_OPERATION_NOT_INITIALIZED);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(p11_->C_DigestInit(s, &sha), CKR_OK);
  EXPECT_EQ(p11_->C_DigestKey(s, 9999), CKR_KEY_HANDLE_INVALID);
  EXPECT_EQ(p11_->C_DigestKey(s, pub), CKR_KEY_INDIGESTIBLE);
  CK_MECHANISM pair{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  EXPECT_EQ(p11_->C_GenerateKey(s, nullptr, nullptr, 0, &key), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11_->C_GenerateKey(s, &pair, nullptr, 0, &key), CKR_MECHANISM_INVALID);
}

// The slot's events: another card in the reader once, told without blocking; a blocked wait
// ends with C_Finalize.
TEST_F(MoreTest, WaitForSlotEventTellsAnotherCardAndEndsWithFinalize) {
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  const std::string other = env_.dir() + "/other.img";
  ASSERT_EQ(CardEnv::RunQvcard("create --formatted " + other), 0);
  setenv("ZRPCSCDRV_CARD", other.c_str(), 1);
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 0u);
  EXPECT_EQ(p11_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // Blocking, the card swapped back is told.
  setenv("ZRPCSCDRV_CARD", env_.image().c_str(), 1);
  EXPECT_EQ(p11_->C_WaitForSlotEvent(0, &slot, nullptr), CKR_OK);

  // Whether the waiter blocks before or after C_Finalize, it returns not initialised.
  CK_RV waited = CKR_OK;
  std::thread waiter([&] { waited = p11_->C_WaitForSlotEvent(0, &slot, nullptr); });
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  waiter.join();
  EXPECT_EQ(waited, CKR_CRYPTOKI_NOT_INITIALIZED);
  p11_ = nullptr;
}

}  // namespace
}  // namespace qvp11test

namespace qvp11test {
namespace {

// A card that cannot be read takes its own objects out of sight, never a session's: the
// session's objects are in memory, and stay.
TEST_F(MoreTest, AReaderGoneForASearchLeavesTheSessionsObjects) {
  const CK_SESSION_HANDLE s = Open();
  const CK_OBJECT_HANDLE mine = DataObject(s, "mine");
  CardEnv::SetPort("none");
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_ATTRIBUTE tmpl{CKA_CLASS, &data, sizeof data};
  EXPECT_EQ(p11_->C_FindObjectsInit(s, &tmpl, 1), CKR_DEVICE_REMOVED);
  CardEnv::SetPort("USB1");
  EXPECT_EQ(Label(s, mine), "mine");
  EXPECT_EQ(Find(s, {{CKA_LABEL, const_cast<char*>("mine"), 4}}), std::vector{mine});
}

}  // namespace
}  // namespace qvp11test
