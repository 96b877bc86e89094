// Secret keys of a session: generated and given, HMAC, DES, DES3 and AES with them (libcrypto,
// its legacy provider for single DES, as the oracle), digested, and the latching of CKA_SENSITIVE
// and CKA_EXTRACTABLE.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/provider.h>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

// Checks session secret keys, mostly by doing the same work through the module and in libcrypto
// and comparing the bytes. The tests use read-only sessions, which is enough for session objects.
// Keys come from C_GenerateKey, or from C_CreateObject where the test needs to know the value to
// give libcrypto the same one. Encrypted and LegacyDes supply the cipher results to compare with.
// An operation is opened by an init call and closed by the call that completes it, so later steps
// in a test rely on earlier ones having closed theirs.
class SecretKeyTest : public ModuleTest {
 protected:
  // A generic secret of the given value, readable unless sensitive.
  CK_OBJECT_HANDLE Given(CK_SESSION_HANDLE s, const Bytes& value, bool readable = false) {
    CK_OBJECT_CLASS klass = CKO_SECRET_KEY;
    CK_KEY_TYPE type = CKK_GENERIC_SECRET;
    // CKA_EXTRACTABLE is true either way, so CKA_SENSITIVE alone decides whether the value can be
    // read back. By default it can't, though the test still knows what it passed in.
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
  // DES and DES3 have one length each, so a CKA_VALUE_LEN is inconsistent even when right (8, 24).
  // AES needs it: without it the template is incomplete. 15 for AES and 513 for a generic secret
  // are bad values. The last row offers a key-pair mechanism, which C_GenerateKey doesn't take.
  for (const Case& c :
       {Case{CKM_DES3_KEY_GEN, 0, CKR_OK, CKK_DES3}, Case{CKM_DES_KEY_GEN, 0, CKR_OK, CKK_DES},
        Case{CKM_DES_KEY_GEN, 8, CKR_TEMPLATE_INCONSISTENT, 0},
        Case{CKM_AES_KEY_GEN, 16, CKR_OK, CKK_AES}, Case{CKM_AES_KEY_GEN, 32, CKR_OK, CKK_AES},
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
    // The template doesn't mention CKA_SENSITIVE, so this shows that generated keys are sensitive
    // by default. The null-pointer read below asks just for the length, and even that is refused.
    EXPECT_EQ(Attribute(s, key, CKA_ALWAYS_SENSITIVE), Bytes{CK_TRUE});
    CK_ATTRIBUTE value{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(p11_->C_GetAttributeValue(s, key, &value, 1), CKR_ATTRIBUTE_SENSITIVE);
    EXPECT_EQ(p11_->C_DestroyObject(s, key), CKR_OK);
  }
  // Secret keys are the session's only, and the module wraps and derives nothing.
  CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
  CK_ULONG length = 16;
  CK_OBJECT_HANDLE key = 0;
  // A 16-byte AES key was made above without complaint, so the refusal comes from the one
  // attribute added.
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
    // 100 is no multiple of the 64- or 128-byte hash blocks, so the module has to carry a partial
    // block from one call to the next.
    ASSERT_EQ(p11_->C_SignUpdate(s, const_cast<std::uint8_t*>(message.data()), 100), CKR_OK);
    ASSERT_EQ(p11_->C_SignUpdate(s, const_cast<std::uint8_t*>(message.data()) + 100, 200), CKR_OK);
    Bytes parts(64);
    CK_ULONG length = parts.size();
    ASSERT_EQ(p11_->C_SignFinal(s, parts.data(), &length), CKR_OK);
    parts.resize(length);
    EXPECT_EQ(parts, expected);
    Bytes mac = expected;
    // Tweak 0 leaves the MAC whole, 1 flips a bit at full length, 2 drops the last byte; the last
    // two must give different codes. C_Verify ends the operation, hence a C_VerifyInit in each
    // round.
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
  // Given set CKA_SIGN on this key, so what is refused is its type and not its use.
  EXPECT_EQ(p11_->C_SignInit(s, &rsa, key), CKR_KEY_TYPE_INCONSISTENT);
}

// libcrypto's encryption of the message, the oracle for the module's.
Bytes Encrypted(const EVP_CIPHER* cipher, bool pad, const Bytes& key, const Bytes& iv,
                const Bytes& message) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds at most one block, 16 bytes for AES, so 32 more is room enough.
  Bytes out(message.size() + 32);
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  // Set after the init that prepares the context and before any data. With padding off nothing is
  // added at the end, and the message must be whole blocks.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, message.data(), static_cast<int>(message.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n + m));
  return out;
}

// Single DES as libcrypto has it: in its legacy provider, loaded into a context of the test's
// own so that the module's libcrypto in this process is left as it was.
const EVP_CIPHER* LegacyDes(const char* name) {
  // Built once, on the first call, and kept for the life of the process, because the ciphers
  // fetched from it depend on it.
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(c, "legacy");
    return c;
  }();
  // Null when the provider or the cipher can't be had, which the test asserts against before use.
  return EVP_CIPHER_fetch(context, name, nullptr);  // kept for the process, as the others
}

TEST_F(SecretKeyTest, CiphersMatchLibcryptoInOnePartOrMany) {
  const CK_SESSION_HANDLE s = Open(false);
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE type;
    std::size_t keyLength, ivLength, messageLength;
    const EVP_CIPHER* cipher;
    bool pad;
  };
  // Padded rows grow to the next whole block, or by a full block when already whole: 45 becomes
  // 48, 0 becomes 8, 70 becomes 80 and 32 becomes 48. Unpadded rows are whole blocks from the
  // start. ECB rows have an IV length of 0.
  const Case cases[] = {
      {CKM_DES_ECB, CKK_DES, 8, 0, 48, LegacyDes("DES-ECB"), false},
      {CKM_DES_CBC, CKK_DES, 8, 8, 48, LegacyDes("DES-CBC"), false},
      {CKM_DES_CBC_PAD, CKK_DES, 8, 8, 45, LegacyDes("DES-CBC"), true},
      {CKM_DES3_ECB, CKK_DES3, 24, 0, 48, EVP_des_ede3_ecb(), false},
      {CKM_DES3_CBC, CKK_DES3, 24, 8, 48, EVP_des_ede3_cbc(), false},
      {CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, 45, EVP_des_ede3_cbc(), true},
      {CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, 0, EVP_des_ede3_cbc(), true},
      {CKM_AES_ECB, CKK_AES, 16, 0, 64, EVP_aes_128_ecb(), false},
      {CKM_AES_CBC, CKK_AES, 32, 16, 64, EVP_aes_256_cbc(), false},
      {CKM_AES_CBC_PAD, CKK_AES, 24, 16, 70, EVP_aes_192_cbc(), true},
      {CKM_AES_CBC_PAD, CKK_AES, 16, 16, 32, EVP_aes_128_cbc(), true},  // a whole padding block
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mechanism) + " of " + std::to_string(c.messageLength));
    ASSERT_NE(c.cipher, nullptr);
    Bytes key(c.keyLength), iv(c.ivLength), message(c.messageLength);
    // Fixed patterns, so a failure repeats. The DES keys aren't adjusted for parity (the second
    // byte, 48, has two bits set), which the module has to accept, as DES ignores the parity bits.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<std::uint8_t>(i * 5 + 1);
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i);
    CK_OBJECT_CLASS klass = CKO_SECRET_KEY;
    CK_KEY_TYPE type = c.type;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_VALUE, key.data(), key.size()},
                           {CKA_ENCRYPT, &yes, sizeof yes},
                           {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(p11_->C_CreateObject(s, tmpl, 5, &k), CKR_OK);
    CK_MECHANISM m{c.mechanism, iv.empty() ? nullptr : iv.data(), iv.size()};
    const Bytes expected = Encrypted(c.cipher, c.pad, key, iv, message);

    // One call, the size asked first.
    ASSERT_EQ(p11_->C_EncryptInit(s, &m, k), CKR_OK);
    // A null output asks for the size and keeps the operation open, so the second call needs no
    // new init. The result is cut to n afterwards, since the size given first may be larger than
    // what is written.
    CK_ULONG n = 0;
    ASSERT_EQ(p11_->C_Encrypt(s, message.data(), message.size(), nullptr, &n), CKR_OK);
    Bytes sealed(n);
    ASSERT_EQ(p11_->C_Encrypt(s, message.data(), message.size(), sealed.data(), &n), CKR_OK);
    sealed.resize(n);
    EXPECT_EQ(sealed, expected);

    // In parts of 7 bytes, each output as the module gives it.
    auto parts = [&](bool encrypt, const Bytes& in) {
      Bytes all;
      if (encrypt) {
        EXPECT_EQ(p11_->C_EncryptInit(s, &m, k), CKR_OK);
      } else {
        EXPECT_EQ(p11_->C_DecryptInit(s, &m, k), CKR_OK);
      }
      // 7 is below both block sizes (8 and 16), so the module must buffer input, and an update may
      // give nothing. 45 bytes go in as six parts of 7 and one of 3. An empty input skips the loop
      // and leaves the work to the final call.
      for (std::size_t at = 0; at < in.size(); at += 7) {
        const std::size_t take = std::min<std::size_t>(7, in.size() - at);
        Bytes out(64);
        CK_ULONG got = out.size();
        auto* from = const_cast<std::uint8_t*>(in.data()) + at;
        EXPECT_EQ(encrypt ? p11_->C_EncryptUpdate(s, from, take, out.data(), &got)
                          : p11_->C_DecryptUpdate(s, from, take, out.data(), &got),
                  CKR_OK);
        all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(got));
      }
      // Gives what was held back. With padding that is the last padded block when encrypting, and
      // the last block less its padding when decrypting, as the module can't know earlier which
      // block is last: 5 bytes for the 45-byte message.
      Bytes out(64);
      CK_ULONG got = out.size();
      EXPECT_EQ(encrypt ? p11_->C_EncryptFinal(s, out.data(), &got)
                        : p11_->C_DecryptFinal(s, out.data(), &got),
                CKR_OK);
      all.insert(all.end(), out.begin(), out.begin() + static_cast<long>(got));
      return all;
    };
    EXPECT_EQ(parts(true, message), expected);
    EXPECT_EQ(parts(false, expected), message);
    ASSERT_EQ(p11_->C_DecryptInit(s, &m, k), CKR_OK);
    Bytes opened(expected.size());
    // The pointer is real but the room is 0, which makes the next call a buffer too small and not
    // a size query.
    n = 0;
    // A buffer too small says the size and leaves the operation to be called again.
    const CK_RV small = p11_->C_Decrypt(s, const_cast<std::uint8_t*>(expected.data()),
                                        expected.size(), opened.data(), &n);
    // An empty message fits in no room at all, so the first call already completes. The size
    // reported must be exact, 45 and not 48, with the padding taken off.
    EXPECT_EQ(small, message.empty() ? CKR_OK : CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, message.size());
    if (small == CKR_BUFFER_TOO_SMALL) {
      ASSERT_EQ(p11_->C_Decrypt(s, const_cast<std::uint8_t*>(expected.data()), expected.size(),
                                opened.data(), &n),
                CKR_OK);
    }
    opened.resize(n);
    EXPECT_EQ(opened, message);
    if (c.pad) {
      // A last block whose padding is wrong opens to nothing.
      Bytes bad = Encrypted(c.cipher, false, key, iv, Bytes(expected.size(), 0x00));
      ASSERT_EQ(p11_->C_DecryptInit(s, &m, k), CKR_OK);
      Bytes out(bad.size());
      n = out.size();
      EXPECT_EQ(p11_->C_Decrypt(s, bad.data(), bad.size(), out.data(), &n),
                CKR_ENCRYPTED_DATA_INVALID);
    } else {
      ASSERT_EQ(p11_->C_EncryptInit(s, &m, k), CKR_OK);
      n = sealed.size();
      // One byte less is 47 or 63, not whole blocks. sealed has room enough, so it is the data's
      // length that is refused. The next row's C_EncryptInit relies on this failure having ended
      // the operation.
      EXPECT_EQ(p11_->C_Encrypt(s, message.data(), message.size() - 1, sealed.data(), &n),
                CKR_DATA_LEN_RANGE);
    }
    if (!iv.empty()) {
      // One byte short of the IV, to be refused at init before any data is taken.
      CK_MECHANISM shortIv{c.mechanism, iv.data(), iv.size() - 1};
      EXPECT_EQ(p11_->C_EncryptInit(s, &shortIv, k), CKR_MECHANISM_PARAM_INVALID);
    }
  }
}

TEST_F(SecretKeyTest, AGivenValueIsJudgedWhenTheKeyIsUsed) {
  // A value of another length than its type takes is kept as given and refused at each use
  // (the cipher would otherwise read past it or pick another key size); one that fits works,
  // here the published single-DES answer for the key 80 00 .. 00 (its parity fixed).
  const CK_SESSION_HANDLE s = Open(false);
  struct Case {
    CK_KEY_TYPE type;
    CK_MECHANISM_TYPE mechanism;
    Bytes value;
    CK_RV rv;
  };
  const Bytes desKey = {0x80, 0, 0, 0, 0, 0, 0, 0};
  // 16 bytes are refused for DES3 although they would make a two-key triple DES. AES takes 16, 24
  // or 32 bytes, so 20 fits none.
  for (const Case& c : {Case{CKK_DES, CKM_DES_ECB, Bytes{}, CKR_KEY_SIZE_RANGE},
                        Case{CKK_DES, CKM_DES_ECB, Bytes(16, 0x5a), CKR_KEY_SIZE_RANGE},
                        Case{CKK_DES3, CKM_DES3_ECB, Bytes(16, 0x5a), CKR_KEY_SIZE_RANGE},
                        Case{CKK_AES, CKM_AES_ECB, Bytes(20, 0x5a), CKR_KEY_SIZE_RANGE},
                        Case{CKK_DES, CKM_DES_ECB, desKey, CKR_OK}}) {
    SCOPED_TRACE(std::to_string(c.type) + " of " + std::to_string(c.value.size()));
    CK_OBJECT_CLASS klass = CKO_SECRET_KEY;
    CK_KEY_TYPE type = c.type;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &klass, sizeof klass},
                           {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_VALUE, const_cast<std::uint8_t*>(c.value.data()), c.value.size()},
                           {CKA_ENCRYPT, &yes, sizeof yes},
                           {CKA_DECRYPT, &yes, sizeof yes}};
    CK_OBJECT_HANDLE k = 0;
    ASSERT_EQ(p11_->C_CreateObject(s, tmpl, 5, &k), CKR_OK);
    CK_ULONG length = 0;
    CK_ATTRIBUTE valueLength{CKA_VALUE_LEN, &length, sizeof length};
    ASSERT_EQ(p11_->C_GetAttributeValue(s, k, &valueLength, 1), CKR_OK);
    EXPECT_EQ(length, c.value.size());
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    // For the row that fits, an encryption and a decryption are now open in the one session; the
    // two calls at the end of the loop complete them.
    EXPECT_EQ(p11_->C_EncryptInit(s, &m, k), c.rv);
    EXPECT_EQ(p11_->C_DecryptInit(s, &m, k), c.rv);
    if (c.rv != CKR_OK) continue;
    Bytes zero(8, 0), out(8);
    CK_ULONG n = out.size();
    ASSERT_EQ(p11_->C_Decrypt(s, zero.data(), 8, out.data(), &n), CKR_OK);
    // n came back as the length written, so it is set to the room again. The encryption overwrites
    // what the decryption left in out, and its result is the one compared.
    n = out.size();
    ASSERT_EQ(p11_->C_Encrypt(s, zero.data(), 8, out.data(), &n), CKR_OK);
    EXPECT_EQ(out, (Bytes{0x95, 0xA8, 0xD7, 0x28, 0x13, 0xDA, 0xA9, 0x4D}));
  }
}

TEST_F(SecretKeyTest, DigestKeyDigestsTheValueWhereItStands) {
  const CK_SESSION_HANDLE s = Open(false);
  const Bytes value(32, 0x5a);
  const CK_OBJECT_HANDLE key = Given(s, value);
  CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
  ASSERT_EQ(p11_->C_DigestInit(s, &sha), CKR_OK);
  Bytes before{'a', 'b'};
  ASSERT_EQ(p11_->C_DigestUpdate(s, before.data(), before.size()), CKR_OK);
  // The key's 32 bytes go in after "ab", so the digest must equal that of the 34 bytes in this
  // order; a key placed first would give another. The key is sensitive, yet may be digested.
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
  // One variable serves both templates, which hold its address: changing flag changes what the
  // next C_SetAttributeValue sends.
  CK_BBOOL flag = CK_TRUE;
  CK_ATTRIBUTE sensitive{CKA_SENSITIVE, &flag, sizeof flag};
  ASSERT_EQ(p11_->C_SetAttributeValue(s, key, &sensitive, 1), CKR_OK);
  CK_ATTRIBUTE read{CKA_VALUE, nullptr, 0};
  EXPECT_EQ(p11_->C_GetAttributeValue(s, key, &read, 1), CKR_ATTRIBUTE_SENSITIVE);
  flag = CK_FALSE;
  EXPECT_EQ(p11_->C_SetAttributeValue(s, key, &sensitive, 1), CKR_ATTRIBUTE_READ_ONLY);
  CK_ATTRIBUTE extractable{CKA_EXTRACTABLE, &flag, sizeof flag};
  // flag is still CK_FALSE here. CKA_EXTRACTABLE latches the other way from CKA_SENSITIVE: true to
  // false is allowed, and setting it back is refused.
  ASSERT_EQ(p11_->C_SetAttributeValue(s, key, &extractable, 1), CKR_OK);
  flag = CK_TRUE;
  EXPECT_EQ(p11_->C_SetAttributeValue(s, key, &extractable, 1), CKR_ATTRIBUTE_READ_ONLY);
  // The refused attempts must have left both values as they were.
  EXPECT_EQ(Attribute(s, key, CKA_SENSITIVE), Bytes{CK_TRUE});
  EXPECT_EQ(Attribute(s, key, CKA_EXTRACTABLE), Bytes{CK_FALSE});
}

}  // namespace
}  // namespace qvp11test
