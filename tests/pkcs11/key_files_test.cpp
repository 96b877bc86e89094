// Token key pairs whose private key is a public object, kept in the card's file store: made
// without a login and without a PIN reaching the card, listed as keys by every process, each
// key destroyed on its own, refused where the file store cannot keep what the template asks,
// and a generation refused or cut off at each card command.
#include <string>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

using qv::test::CardEnv;

class KeyFileTest : public ModuleTest {
 protected:
  // A token pair with CKA_PRIVATE false, the templates' extra attributes appended.
  CK_RV Generate(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE* pub, CK_OBJECT_HANDLE* priv,
                 std::vector<CK_ATTRIBUTE> pubExtra = {}, std::vector<CK_ATTRIBUTE> privExtra = {},
                 CK_ULONG bits = 1024) {
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    static CK_BYTE id = 0x42;
    static char label[] = "mine";
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    std::vector<CK_ATTRIBUTE> pubT = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &no, sizeof no},
                                      {CKA_ID, &id, 1},
                                      {CKA_LABEL, label, 4}};
    std::vector<CK_ATTRIBUTE> privT = {{CKA_TOKEN, &yes, sizeof yes},
                                       {CKA_PRIVATE, &no, sizeof no},
                                       {CKA_ID, &id, 1},
                                       {CKA_LABEL, label, 4}};
    // An extra attribute takes the place of the one of its type.
    for (auto [t, extra] : {std::pair{&pubT, &pubExtra}, std::pair{&privT, &privExtra}}) {
      for (const CK_ATTRIBUTE& a : *extra) {
        std::erase_if(*t, [&](const CK_ATTRIBUTE& b) { return b.type == a.type; });
        t->push_back(a);
      }
    }
    return p11_->C_GenerateKeyPair(s, &gen, pubT.data(), pubT.size(), privT.data(), privT.size(),
                                   pub, priv);
  }
  std::vector<CK_OBJECT_HANDLE> OfClass(CK_SESSION_HANDLE s, CK_OBJECT_CLASS klass) {
    return Find(s, {{CKA_CLASS, &klass, sizeof klass}});
  }
  // The files the store holds, as qvcard dump counts them.
  bool StoreHolds(int files) const {
    return env_.Dump().find("files " + std::to_string(files) + ",") != std::string::npos;
  }
  // Encrypted with the public key, opened with the private one, in this session.
  bool RoundTrip(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv) {
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes message{'0', '1', '2', '3'}, sealed(128), opened(128);
    CK_ULONG n = sealed.size();
    if (p11_->C_EncryptInit(s, &pkcs, pub) != CKR_OK ||
        p11_->C_Encrypt(s, message.data(), message.size(), sealed.data(), &n) != CKR_OK ||
        p11_->C_DecryptInit(s, &pkcs, priv) != CKR_OK) {
      return false;
    }
    n = opened.size();
    if (p11_->C_Decrypt(s, sealed.data(), sealed.size(), opened.data(), &n) != CKR_OK) {
      return false;
    }
    opened.resize(n);
    return opened == message;
  }
};

TEST_F(KeyFileTest, APublicTokenPairLivesInTheFileStoreAndWorksWithoutALogin) {
  const CK_SESSION_HANDLE s = Open();
  env_.ClearTrace();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(s, &pub, &priv), CKR_OK);
  EXPECT_TRUE(StoreHolds(2));
  for (const std::string& c : env_.Commands()) EXPECT_FALSE(c.starts_with("00200000")) << c;
  EXPECT_EQ(Attribute(s, priv, CKA_TOKEN), Bytes{CK_TRUE});
  EXPECT_EQ(Attribute(s, priv, CKA_PRIVATE), Bytes{CK_FALSE});
  // Anyone with the card reads the file: the key says so, and shows its values.
  EXPECT_EQ(Attribute(s, priv, CKA_SENSITIVE), Bytes{CK_FALSE});
  EXPECT_EQ(Attribute(s, priv, CKA_EXTRACTABLE), Bytes{CK_TRUE});
  EXPECT_EQ(Attribute(s, priv, CKA_ALWAYS_SENSITIVE), Bytes{CK_FALSE});
  EXPECT_FALSE(Attribute(s, priv, CKA_PRIME_1).empty());
  EXPECT_EQ(Attribute(s, pub, CKA_LABEL), (Bytes{'m', 'i', 'n', 'e'}));
  EXPECT_TRUE(RoundTrip(s, pub, priv));
  const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
  const Bytes message(40, 'k');
  EXPECT_TRUE(OpensslVerifies(modulus, Attribute(s, pub, CKA_PUBLIC_EXPONENT), CKM_SHA256_RSA_PKCS,
                              message, Sign(s, CKM_SHA256_RSA_PKCS, priv, message)));

  // Another process finds both as keys, by class and ID, and none as data.
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE again = Open();
  CK_BYTE id = 0x42;
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  const std::vector<CK_OBJECT_HANDLE> found =
      Find(again, {{CKA_CLASS, &klass, sizeof klass}, {CKA_ID, &id, 1}});
  ASSERT_EQ(found.size(), 1u);
  const std::vector<CK_OBJECT_HANDLE> pubs = OfClass(again, CKO_PUBLIC_KEY);
  ASSERT_EQ(pubs.size(), 1u);
  EXPECT_EQ(Attribute(again, pubs[0], CKA_MODULUS), modulus);
  EXPECT_TRUE(OfClass(again, CKO_DATA).empty());
  EXPECT_TRUE(RoundTrip(again, pubs[0], found[0]));

  // Each key is destroyed on its own, its file with it.
  ASSERT_EQ(p11_->C_DestroyObject(again, pubs[0]), CKR_OK);
  EXPECT_TRUE(StoreHolds(1));
  EXPECT_TRUE(OfClass(again, CKO_PUBLIC_KEY).empty());
  EXPECT_EQ(OfClass(again, CKO_PRIVATE_KEY), found);
  EXPECT_EQ(Sign(again, CKM_SHA256_RSA_PKCS, found[0], message).size(), 128u);
  ASSERT_EQ(p11_->C_DestroyObject(again, found[0]), CKR_OK);
  EXPECT_TRUE(StoreHolds(0));
  EXPECT_TRUE(OfClass(again, CKO_PRIVATE_KEY).empty());
}

TEST_F(KeyFileTest, WhatTheFileStoreCannotKeepIsRefusedBeforeAnythingIsWritten) {
  const CK_SESSION_HANDLE ro = Open(false);
  const CK_SESSION_HANDLE s = Open();
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_BYTE cardId = 0x02;
  struct Case {
    const char* what;
    CK_SESSION_HANDLE session;
    std::vector<CK_ATTRIBUTE> pub, priv;
    CK_ULONG bits;
    CK_RV rv;
  };
  const Case cases[] = {
      {"read-only session", ro, {}, {}, 1024, CKR_SESSION_READ_ONLY},
      {"sensitive", s, {}, {{CKA_SENSITIVE, &yes, 1}}, 1024, CKR_TEMPLATE_INCONSISTENT},
      {"unextractable", s, {}, {{CKA_EXTRACTABLE, &no, 1}}, 1024, CKR_TEMPLATE_INCONSISTENT},
      {"private public key", s, {{CKA_PRIVATE, &yes, 1}}, {}, 1024, CKR_TEMPLATE_INCONSISTENT},
      {"a card pair's ID", s, {}, {{CKA_ID, &cardId, 1}}, 1024, CKR_ATTRIBUTE_VALUE_INVALID},
      {"too large", s, {}, {}, 4096, CKR_KEY_SIZE_RANGE},
  };
  for (const Case& c : cases) {
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    EXPECT_EQ(Generate(c.session, &pub, &priv, c.pub, c.priv, c.bits), c.rv) << c.what;
  }
  EXPECT_TRUE(StoreHolds(0));
  // Nor does a data object take a key file's place.
  CK_OBJECT_CLASS data = CKO_DATA;
  char label[] = "QVP11 RSA 000000000000 public";
  char application[] = "quorvane file kind 3";
  CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &data, sizeof data},
                         {CKA_TOKEN, &yes, sizeof yes},
                         {CKA_LABEL, label, sizeof label - 1},
                         {CKA_APPLICATION, application, sizeof application - 1}};
  CK_OBJECT_HANDLE o = 0;
  EXPECT_EQ(p11_->C_CreateObject(s, tmpl, 4, &o), CKR_ATTRIBUTE_VALUE_INVALID);
}

TEST_F(KeyFileTest, ASearchForACardPairReadsNoFiles) {
  // The card pairs' CKA_IDs are theirs alone: finding one costs the same commands with key
  // files in the store as without.
  const CK_SESSION_HANDLE s = Open();
  auto commandsOfSearch = [&] {
    env_.ClearTrace();
    CK_OBJECT_CLASS klass = CKO_PUBLIC_KEY;
    CK_BYTE id = 0x02;
    EXPECT_TRUE(Find(s, {{CKA_CLASS, &klass, sizeof klass}, {CKA_ID, &id, 1}}).empty());
    return env_.Commands().size();
  };
  commandsOfSearch();  // the first one also finds the container's key paths
  const std::size_t without = commandsOfSearch();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(s, &pub, &priv), CKR_OK);
  EXPECT_EQ(commandsOfSearch(), without);
}

// A generation refused, or its process killed, at each card command leaves no key, a private
// key alone (listed, and it decrypts), or the whole pair; never a public key alone.
TEST_F(KeyFileTest, GenerationRefusedOrKilledAtEachCommandLeavesNoPublicKeyAlone) {
  ASSERT_EQ(p11_->C_Finalize(nullptr), CKR_OK);
  auto generate = [&]() -> CK_RV {
    CK_SESSION_HANDLE s = 0;
    CK_RV rv = InitializeAndOpen(&s);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    if (rv == CKR_OK) rv = Generate(s, &pub, &priv);
    p11_->C_Finalize(nullptr);
    return rv;
  };
  auto state = [&]() -> std::string {
    EXPECT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = Open();
    const std::vector<CK_OBJECT_HANDLE> pubs = OfClass(s, CKO_PUBLIC_KEY);
    const std::vector<CK_OBJECT_HANDLE> privs = OfClass(s, CKO_PRIVATE_KEY);
    std::string what =
        "pubs " + std::to_string(pubs.size()) + " privs " + std::to_string(privs.size());
    if (pubs.empty() && privs.empty()) what = "none";
    if (pubs.empty() && privs.size() == 1) {
      const Bytes message(30, 'p');
      what = Sign(s, CKM_SHA256_RSA_PKCS, privs[0], message).size() == 128 ? "private" : what;
    }
    if (pubs.size() == 1 && privs.size() == 1)
      what = RoundTrip(s, pubs[0], privs[0]) ? "pair" : what;
    p11_->C_Finalize(nullptr);
    return what;
  };
  EachCommandRefusedAndKilled(env_, generate, [&](bool kill, CK_RV rv) {
    const std::string after = state();
    EXPECT_TRUE(after == "none" || after == "private" || after == "pair") << after;
    // A success leaves the pair; a refusal leaves no private key alone (the pair is there when
    // only the reading of it back was refused).
    if (!kill && rv == CKR_OK) {
      EXPECT_EQ(after, "pair");
    }
    if (!kill) {
      EXPECT_NE(after, "private");
    }
  });
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);  // for TearDown
}

}  // namespace
}  // namespace qvp11test
