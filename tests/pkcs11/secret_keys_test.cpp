// Secret keys of a session: generated and given, HMAC with them (libcrypto as the oracle),
// digested, and the latching of CKA_SENSITIVE and CKA_EXTRACTABLE.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

class SecretKeyTest : public ModuleTest {
 protected:
  // A generic secret of the given value, readable unless sensitive.
  CK_OBJECT_HANDLE Given(CK_SESSION_HANDLE s, const Bytes& value, bool readable = false) {
    CK_OBJECT_CLASS klass = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    CK_BBOOL yes = CK_TRUE, sensitive = readable ? CK_FALSE : CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_VALUE, const_cast<std::uint8_t*>(value.data()), value.size()},
                           {CKA_SIGN, &yes, sizeof yes},
                           {CKA_VERIFY, &yes, sizeof yes},
                           {CKA_SENSITIVE, &sensitive, 1},
                           {CKA_EXTRACTABLE, &yes, sizeof yes}};
    CK_OBJECT_HANDLE o = 0;
    EXPECT_EQ(p11_->C_CreateObject(s, tmpl, 7, &o), CKR_OK);
    return o;
  }
};

TEST_F(SecretKeyTest, GeneratedKeysHaveTheirTypeAndLengthAndStayHidden) {
  const CK_SESSION_HANDLE s = Open(false);
  CK_BBOOL yes = CK_TRUE;
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_ULONG length;  // 0: not in the template
    CK_RV rv;
    CK_KEY_TYPE type;
  };
  for (const Case& c :
       {Case{CKM_DES3_KEY_GEN, 0, CKR_OK, CKK_DES3}, Case{CKM_AES_KEY_GEN, 16, CKR_OK, CKK_AES},
        Case{CKM_AES_KEY_GEN, 32, CKR_OK, CKK_AES},
        Case{CKM_GENERIC_SECRET_KEY_GEN, 20, CKR_OK, CKK_GENERIC_SECRET},
        Case{CKM_AES_KEY_GEN, 15, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        Case{CKM_AES_KEY_GEN, 0, CKR_TEMPLATE_INCOMPLETE, 0},
        Case{CKM_GENERIC_SECRET_KEY_GEN, 513, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        Case{CKM_DES3_KEY_GEN, 24, CKR_TEMPLATE_INCONSISTENT, 0},
        Case{CKM_RSA_PKCS_KEY_PAIR_GEN, 16, CKR_MECHANISM_INVALID, 0}}) {
    SCOPED_TRACE(std::to_string(c.mechanism) + " " + std::to_string(c.length));
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    CK_ULONG length = c.length;
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_ENCRYPT, &yes, sizeof yes}};
    if (length != 0) tmpl.push_back({CKA_VALUE_LEN, &length, sizeof length});
    CK_OBJECT_HANDLE key = 0;
    ASSERT_EQ(p11_->C_GenerateKey(s, &m, tmpl.data(), tmpl.size(), &key), c.rv);
    if (c.rv != CKR_OK) continue;
    CK_KEY_TYPE type = c.type;
    EXPECT_EQ(Attribute(s, key, CKA_KEY_TYPE),
              Bytes(reinterpret_cast<std::uint8_t*>(&type),
                    reinterpret_cast<std::uint8_t*>(&type) + sizeof type));
    EXPECT_EQ(Attribute(s, key, CKA_LOCAL), Bytes{CK_TRUE});
    EXPECT_EQ(Attribute(s, key, CKA_ALWAYS_SENSITIVE), Bytes{CK_TRUE});
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11_->C_GetAttributeValue(s, key, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(p11_->C_DestroyObject(s, key), CKR_OK);
  }
  // Secret keys are the session's only, and the module wraps and derives nothing.
  CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG length = 16;
  CK_OBJECT_HANDLE key = 0;
  for (CK_ATTRIBUTE_TYPE refused : {CKA_TOKEN, CKA_WRAP, CKA_DERIVE}) {
    CK_ATTRIBUTE tmpl[] = {{CKA_VALUE_LEN, &length, sizeof length}, {refused, &yes, sizeof yes}};
    EXPECT_EQ(p11_->C_GenerateKey(s, &aes, tmpl, 2, &key), CKR_ATTRIBUTE_VALUE_INVALID) << refused;
  }
}

TEST_F(SecretKeyTest, HmacMatchesLibcryptoInOnePartOrMany) {
  const CK_SESSION_HANDLE s = Open(false);
  const Bytes value(20, 0x0b);
  const CK_OBJECT_HANDLE key = Given(s, value);
  const Bytes message(300, 'h');
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    const EVP_MD* md;
  };
  for (const Case& c : {Case{CKM_SHA_1_HMAC, EVP_sha1()}, Case{CKM_SHA256_HMAC, EVP_sha256()},
                        Case{CKM_SHA384_HMAC, EVP_sha384()}, Case{CKM_SHA512_HMAC, EVP_sha512()}}) {
    SCOPED_TRACE(c.mechanism);
    Bytes expected(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    HMAC(c.md, value.data(), static_cast<int>(value.size()), message.data(), message.size(),
         expected.data(), &n);
    expected.resize(n);
    EXPECT_EQ(Sign(s, c.mechanism, key, message), expected);
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    ASSERT_EQ(p11_->C_SignInit(s, &m, key), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(s, const_cast<std::uint8_t*>(message.data()), 100), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(s, const_cast<std::uint8_t*>(message.data()) + 100, 200), CKR_OK);
    Bytes parts(64);
    CK_ULONG length = parts.size();
    ASSERT_EQ(p11_->C_SignFinal(s, parts.data(), &length), CKR_OK);
    parts.resize(length);
    EXPECT_EQ(parts, expected);
    Bytes mac = expected;
    for (const auto& [tweak, rv] : {std::pair{0, CKR_OK}, std::pair{1, CKR_SIGNATURE_INVALID},
                                    std::pair{2, CKR_SIGNATURE_LEN_RANGE}}) {
      Bytes given = mac;
      if (tweak == 1) given[3] ^= 1;
      if (tweak == 2) given.pop_back();
      ASSERT_EQ(p11_->C_VerifyInit(s, &m, key), CKR_OK);
      EXPECT_EQ(p11_->C_Verify(s, const_cast<std::uint8_t*>(message.data()), message.size(),
                               given.data(), given.size()),
                rv);
    }
  }
  // An RSA key is no MAC key, nor is a secret key an RSA one.
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  SessionPair(s, 1024, &pub, &priv);
  CK_MECHANISM hmac{CKM_SHA256_HMAC, nullptr, 0}, rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(p11_->C_SignInit(s, &hmac, priv), CKR_KEY_TYPE_INCONSISTENT);
  EXPECT_EQ(p11_->C_SignInit(s, &rsa, key), CKR_KEY_TYPE_INCONSISTENT);
}

TEST_F(SecretKeyTest, DigestKeyDigestsTheValueWhereItStands) {
  const CK_SESSION_HANDLE s = Open(false);
  const Bytes value(32, 0x5a);
  const CK_OBJECT_HANDLE key = Given(s, value);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(p11_->C_DigestInit(s, &sha), CKR_OK);
  Bytes before{'a', 'b'};
  ASSERT_EQ(p11_->C_DigestUpdate(s, before.data(), before.size()), CKR_OK);
  ASSERT_EQ(p11_->C_DigestKey(s, key), CKR_OK);
  Bytes out(32);
  CK_ULONG n = out.size();
  ASSERT_EQ(p11_->C_DigestFinal(s, out.data(), &n), CKR_OK);
  Bytes all = before;
  all.insert(all.end(), value.begin(), value.end());
  Bytes expected(32);
  unsigned int m = 0;
  EVP_Digest(all.data(), all.size(), expected.data(), &m, EVP_sha256(), nullptr);
  EXPECT_EQ(out, expected);
}

TEST_F(SecretKeyTest, SensitiveAndExtractableLatch) {
  const CK_SESSION_HANDLE s = Open(false);
  const Bytes value(16, 0x77);
  const CK_OBJECT_HANDLE key = Given(s, value, true);
  EXPECT_EQ(Attribute(s, key, CKA_VALUE), value);
  CK_BBOOL flag = CK_TRUE;
  CK_ATTRIBUTE sensitive{CKA_SENSITIVE, &flag, sizeof flag};
  ASSERT_EQ(p11_->C_SetAttributeValue(s, key, &sensitive, 1), CKR_OK);
  CK_ATTRIBUTE read{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(p11_->C_GetAttributeValue(s, key, &read, 1), CKR_ATTRIBUTE_SENSITIVE);
  flag = CK_FALSE;
  EXPECT_EQ(p11_->C_SetAttributeValue(s, key, &sensitive, 1), CKR_ATTRIBUTE_READ_ONLY);
  CK_ATTRIBUTE extractable{CKA_EXTRACTABLE, &flag, sizeof flag};
  ASSERT_EQ(p11_->C_SetAttributeValue(s, key, &extractable, 1), CKR_OK);
  flag = CK_TRUE;
  EXPECT_EQ(p11_->C_SetAttributeValue(s, key, &extractable, 1), CKR_ATTRIBUTE_READ_ONLY);
  EXPECT_EQ(Attribute(s, key, CKA_SENSITIVE), Bytes{CK_TRUE});
  EXPECT_EQ(Attribute(s, key, CKA_EXTRACTABLE), Bytes{CK_FALSE});
}

}  // namespace
}  // namespace qvp11test
