// RSA keys given as values (session objects, or a private key installed on the card), a
// session private key as readable as the caller asked and never silently otherwise, and the
// card's pairs never replaced unasked.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

Bytes Value(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(key, name, &bn);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  return out;
}

class SessionKeyTest : public ModuleTest {};

TEST_F(SessionKeyTest, KeysGivenAsValuesSignAndVerifyAsLibcryptoDoes) {
  EVP_PKEY* made = EVP_RSA_gen(1024);
  ASSERT_NE(made, nullptr);
  const RsaKey key(made);
  const Bytes n = Value(made, OSSL_PKEY_PARAM_RSA_N), e = Value(made, OSSL_PKEY_PARAM_RSA_E),
              d = Value(made, OSSL_PKEY_PARAM_RSA_D), p = Value(made, OSSL_PKEY_PARAM_RSA_FACTOR1),
              q = Value(made, OSSL_PKEY_PARAM_RSA_FACTOR2),
              dp = Value(made, OSSL_PKEY_PARAM_RSA_EXPONENT1),
              dq = Value(made, OSSL_PKEY_PARAM_RSA_EXPONENT2),
              qi = Value(made, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  const CK_SESSION_HANDLE s = Open(false);  // session objects: a read-only session will do
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, privClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  auto bytes = [](CK_ATTRIBUTE_TYPE t, const Bytes& b) {
    return CK_ATTRIBUTE{t, const_cast<std::uint8_t*>(b.data()), b.size()};
  };
  std::vector<CK_ATTRIBUTE> pubT = {{CKA_CLASS, &pubClass, sizeof pubClass},
                                    {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                    bytes(CKA_MODULUS, n),
                                    bytes(CKA_PUBLIC_EXPONENT, e)};
  CK_OBJECT_HANDLE pub = 0;
  ASSERT_EQ(p11_->C_CreateObject(s, pubT.data(), pubT.size(), &pub), CKR_OK);
  // With d alone, and with the CRT values; four of the five CRT values are not a key.
  const std::vector<CK_ATTRIBUTE> common = {{CKA_CLASS, &privClass, sizeof privClass},
                                            {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                            bytes(CKA_MODULUS, n),
                                            bytes(CKA_PUBLIC_EXPONENT, e),
                                            bytes(CKA_PRIVATE_EXPONENT, d)};
  std::vector<CK_ATTRIBUTE> crt = common;
  for (const auto& [t, v] :
       {std::pair{CKA_PRIME_1, &p}, std::pair{CKA_PRIME_2, &q}, std::pair{CKA_EXPONENT_1, &dp},
        std::pair{CKA_EXPONENT_2, &dq}, std::pair{CKA_COEFFICIENT, &qi}}) {
    crt.push_back(bytes(t, *v));
  }
  const Bytes message(77, 'v');
  for (const std::vector<CK_ATTRIBUTE>& privT : {common, crt}) {
    CK_OBJECT_HANDLE priv = 0;
    ASSERT_EQ(p11_->C_CreateObject(s, const_cast<CK_ATTRIBUTE*>(privT.data()), privT.size(), &priv),
              CKR_OK);
    EXPECT_TRUE(OpensslVerifies(n, e, CKM_SHA256_RSA_PKCS, message,
                                Sign(s, CKM_SHA256_RSA_PKCS, priv, message)));
    // It came from outside: never "always sensitive", never "never extractable", not local.
    EXPECT_EQ(Attribute(s, priv, CKA_ALWAYS_SENSITIVE), Bytes{CK_FALSE});
    EXPECT_EQ(Attribute(s, priv, CKA_NEVER_EXTRACTABLE), Bytes{CK_FALSE});
    EXPECT_EQ(Attribute(s, priv, CKA_LOCAL), Bytes{CK_FALSE});
    CK_ATTRIBUTE secret{CKA_PRIVATE_EXPONENT, nullptr, 0};
    EXPECT_EQ(p11_->C_GetAttributeValue(s, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);
  }
  std::vector<CK_ATTRIBUTE> partial(crt.begin(), crt.end() - 1);
  CK_OBJECT_HANDLE o = 0;
  EXPECT_EQ(p11_->C_CreateObject(s, partial.data(), partial.size(), &o), CKR_TEMPLATE_INCOMPLETE);
  // On the token a public key alone has no place, and a read-only session installs no pair.
  CK_BBOOL yes = CK_TRUE;
  pubT.push_back({CKA_TOKEN, &yes, sizeof yes});
  EXPECT_EQ(p11_->C_CreateObject(s, pubT.data(), pubT.size(), &o), CKR_ATTRIBUTE_VALUE_INVALID);
  crt.push_back({CKA_TOKEN, &yes, sizeof yes});
  EXPECT_EQ(p11_->C_CreateObject(s, crt.data(), crt.size(), &o), CKR_SESSION_READ_ONLY);
}

TEST_F(SessionKeyTest, ASessionKeyAskedReadableIsReadableAndOtherwiseNot) {
  const CK_SESSION_HANDLE s = Open();
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  struct Case {
    CK_BBOOL sensitive, extractable;
    bool readable;
  };
  for (const Case& c : {Case{CK_FALSE, CK_TRUE, true}, Case{CK_TRUE, CK_TRUE, false},
                        Case{CK_FALSE, CK_FALSE, false}}) {
    CK_BBOOL sensitive = c.sensitive, extractable = c.extractable;
    CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, sizeof no}};
    CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &no, sizeof no},
                            {CKA_SENSITIVE, &sensitive, 1},
                            {CKA_EXTRACTABLE, &extractable, 1}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(p11_->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 3, &pub, &priv), CKR_OK);
    EXPECT_EQ(Attribute(s, priv, CKA_SENSITIVE), Bytes{c.sensitive});
    EXPECT_EQ(Attribute(s, priv, CKA_EXTRACTABLE), Bytes{c.extractable});
    EXPECT_EQ(Attribute(s, priv, CKA_ALWAYS_SENSITIVE), Bytes{c.sensitive});
    EXPECT_EQ(Attribute(s, priv, CKA_NEVER_EXTRACTABLE), Bytes{CK_BBOOL(!c.extractable)});
    CK_ATTRIBUTE prime{CKA_PRIME_1, nullptr, 0};
    EXPECT_EQ(p11_->C_GetAttributeValue(s, priv, &prime, 1),
              c.readable ? CKR_OK : CKR_ATTRIBUTE_SENSITIVE);
    if (!c.readable) continue;
    // The values shown are the key's: p times q is the modulus.
    const Bytes p = Attribute(s, priv, CKA_PRIME_1), q = Attribute(s, priv, CKA_PRIME_2);
    BIGNUM* bp = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    BIGNUM* bq = BN_bin2bn(q.data(), static_cast<int>(q.size()), nullptr);
    BN_CTX* ctx = BN_CTX_new();
    BN_mul(bp, bp, bq, ctx);
    Bytes product(static_cast<std::size_t>(BN_num_bytes(bp)));
    BN_bn2bin(bp, product.data());
    EXPECT_EQ(product, Attribute(s, pub, CKA_MODULUS));
    BN_CTX_free(ctx);
    BN_free(bp);
    BN_free(bq);
  }

  // The card's private key cannot be made readable: such a pair is refused, not made otherwise.
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_BYTE id = 0x02;
  CK_ATTRIBUTE pubT[] = {
      {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, &id, 1}};
  CK_ATTRIBUTE privT[] = {
      {CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, &id, 1}, {CKA_EXTRACTABLE, &yes, sizeof yes}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EXPECT_EQ(p11_->C_GenerateKeyPair(s, &gen, pubT, 3, privT, 3, &pub, &priv),
            CKR_TEMPLATE_INCONSISTENT);
}

// A new card pair without CKA_ID goes where its use puts it, and only while that place is
// free: a pair that is there is replaced only by a caller that names it.
TEST_F(SessionKeyTest, AnOccupiedCardPairIsReplacedOnlyWhenNamed) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, sizeof yes}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, sizeof yes}};
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(p11_->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 1, &pub, &priv), CKR_OK);
  EXPECT_EQ(Attribute(s, priv, CKA_ID), Bytes{0x02});
  const Bytes first = Attribute(s, pub, CKA_MODULUS);
  EXPECT_EQ(p11_->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 1, &pub, &priv),
            CKR_TEMPLATE_INCOMPLETE);
  EXPECT_EQ(Attribute(s, pub, CKA_MODULUS), first);
  ASSERT_EQ(GenerateCardPair(s, 0x02, &pub, &priv), CKR_OK);
  EXPECT_NE(Attribute(s, pub, CKA_MODULUS), first);
}

}  // namespace
}  // namespace qvp11test

namespace qvp11test {
namespace {

// A 1024-bit key from outside installed as one of the card's pairs: it signs on the card as
// libcrypto's own key would, and a pair that is there is replaced only when named.
TEST_F(SessionKeyTest, APrivateKeyWrittenToTheTokenIsInstalledOnTheCard) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  auto keyOf = [](int bits, unsigned e) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* key = nullptr;
    BIGNUM* exponent = BN_new();
    BN_set_word(exponent, e);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
    EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, exponent);
    EVP_PKEY_generate(ctx, &key);
    BN_free(exponent);
    EVP_PKEY_CTX_free(ctx);
    return RsaKey(key);
  };
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BBOOL yes = CK_TRUE;
  struct Values {
    std::vector<Bytes> bytes;
  };
  CK_BBOOL no = CK_FALSE;
  auto import = [&](EVP_PKEY* key, const Bytes& id, std::size_t leaveOut = 0,
                    bool readableWithoutPin = false) {
    Values v;
    for (const char* name :
         {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
          OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
          OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}) {
      v.bytes.push_back(Value(key, name));
    }
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    std::vector<CK_ATTRIBUTE> tmpl = {{CKA_CLASS, &klass, sizeof klass},
                                      {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                      {CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes}};
    if (!id.empty()) tmpl.push_back({CKA_ID, const_cast<std::uint8_t*>(id.data()), id.size()});
    if (readableWithoutPin) tmpl.push_back({CKA_PRIVATE, &no, sizeof no});
    for (std::size_t i = 0; i + leaveOut < v.bytes.size(); ++i) {
      tmpl.push_back({types[i], v.bytes[i].data(), v.bytes[i].size()});
    }
    CK_OBJECT_HANDLE o = 0;
    const CK_RV rv = p11_->C_CreateObject(s, tmpl.data(), tmpl.size(), &o);
    return std::pair{rv, o};
  };
  const RsaKey first = keyOf(1024, 65537);
  const auto [rv, priv] = import(first.get(), {});
  ASSERT_EQ(rv, CKR_OK);
  EXPECT_EQ(Attribute(s, priv, CKA_ID), Bytes{0x02});  // it signs: the signature pair
  EXPECT_EQ(Attribute(s, priv, CKA_MODULUS), Value(first.get(), OSSL_PKEY_PARAM_RSA_N));
  const Bytes message(50, 'i');
  EXPECT_TRUE(OpensslVerifies(Value(first.get(), OSSL_PKEY_PARAM_RSA_N), {1, 0, 1},
                              CKM_SHA256_RSA_PKCS, message,
                              Sign(s, CKM_SHA256_RSA_PKCS, priv, message)));

  const RsaKey second = keyOf(1024, 65537);
  EXPECT_EQ(import(second.get(), {}).first, CKR_TEMPLATE_INCOMPLETE);         // the pair is there
  EXPECT_EQ(import(second.get(), {0x02}, 1).first, CKR_TEMPLATE_INCOMPLETE);  // no CRT value
  const RsaKey odd = keyOf(1536, 65537), three = keyOf(1024, 3);
  EXPECT_EQ(import(odd.get(), {0x02}).first, CKR_ATTRIBUTE_VALUE_INVALID);  // 1024 or 2048 only
  EXPECT_EQ(import(three.get(), {0x02}).first, CKR_ATTRIBUTE_VALUE_INVALID);
  // A card key is used only after the PIN: one asked to be a public object is refused, not made
  // private behind the caller's back.
  EXPECT_EQ(import(second.get(), {0x02}, 0, true).first, CKR_TEMPLATE_INCONSISTENT);
  // Nothing of those reached the card: the first key still signs there.
  EXPECT_EQ(Attribute(s, priv, CKA_MODULUS), Value(first.get(), OSSL_PKEY_PARAM_RSA_N));
  const auto [named, replaced] = import(second.get(), {0x02});
  ASSERT_EQ(named, CKR_OK);
  EXPECT_TRUE(OpensslVerifies(Value(second.get(), OSSL_PKEY_PARAM_RSA_N), {1, 0, 1},
                              CKM_SHA256_RSA_PKCS, message,
                              Sign(s, CKM_SHA256_RSA_PKCS, replaced, message)));
  // A 2048-bit key is installed at its own size, and signs on the card.
  const RsaKey wide = keyOf(2048, 65537);
  const auto [wideRv, widePriv] = import(wide.get(), {0x01});
  ASSERT_EQ(wideRv, CKR_OK);
  EXPECT_EQ(Attribute(s, widePriv, CKA_MODULUS), Value(wide.get(), OSSL_PKEY_PARAM_RSA_N));
  const Bytes wideSignature = Sign(s, CKM_SHA256_RSA_PKCS, widePriv, message);
  EXPECT_EQ(wideSignature.size(), 256u);
  EXPECT_TRUE(OpensslVerifies(Value(wide.get(), OSSL_PKEY_PARAM_RSA_N), {1, 0, 1},
                              CKM_SHA256_RSA_PKCS, message, wideSignature));
  // Without the PIN nothing is installed.
  ASSERT_EQ(p11_->C_Logout(s), CKR_OK);
  EXPECT_EQ(import(first.get(), {0x01}).first, CKR_USER_NOT_LOGGED_IN);
}

}  // namespace
}  // namespace qvp11test
