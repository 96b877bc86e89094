// RSA-PSS signatures and RSA-OAEP decryption through the module, for the card's keys (the raw
// operation on the card) and for session keys, with libcrypto as the other side.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

using Key = RsaKey;
// Lets unique_ptr free the context through libcrypto's own function, so the helpers below can
// return early. Nothing is called when the pointer is null.
struct CtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Ctx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Anything but SHA-1, SHA-256 and SHA-384 falls through to SHA-512, so a new hash in a case table
// needs a branch here first, or libcrypto's side would compute with the wrong one.
const EVP_MD* Md(CK_MECHANISM_TYPE hash) {
  return hash == CKM_SHA_1    ? EVP_sha1()
         : hash == CKM_SHA256 ? EVP_sha256()
         : hash == CKM_SHA384 ? EVP_sha384()
                              : EVP_sha512();
}

// libcrypto's verdict on a PSS signature over the hash.
bool PssVerifies(EVP_PKEY* key, const CK_RSA_PKCS_PSS_PARAMS& p, const Bytes& hash,
                 const Bytes& signature) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  // Cryptoki names the mask hash with CKG_ constants, not the CKM_ ones Md takes, so they are
  // translated first: CKG_MGF1_SHA384 becomes CKM_SHA384 and then EVP_sha384.
  const EVP_MD* mgf = p.mgf == CKG_MGF1_SHA1 ? EVP_sha1()
                                             : Md(p.mgf == CKG_MGF1_SHA256   ? CKM_SHA256
                                                  : p.mgf == CKG_MGF1_SHA384 ? CKM_SHA384
                                                                             : CKM_SHA512);
  // The chain stops at the first step that fails, and its order matters: init before the settings,
  // and the PSS padding before the mask hash and salt length, which libcrypto refuses under its
  // default padding. EVP_PKEY_verify takes the hash, not the message.
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), Md(p.hash_alg)) == 1 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), mgf) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), static_cast<int>(p.s_len)) == 1 &&
         EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(), hash.size()) ==
             1;
}

// libcrypto's OAEP encryption with the hash for both the label and the mask.
Bytes OaepEncrypt(EVP_PKEY* key, CK_MECHANISM_TYPE hash, const std::string& label,
                  const Bytes& message) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), Md(hash));
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), Md(hash));
  if (!label.empty()) {
    // set0 hands the buffer to the context, which later frees it with OPENSSL_free, so it gets a
    // copy from libcrypto's allocator and not the string's own memory. With no label set, OAEP
    // uses the empty one.
    EVP_PKEY_CTX_set0_rsa_oaep_label(ctx.get(), OPENSSL_memdup(label.data(), label.size()),
                                     static_cast<int>(label.size()));
  }
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t n = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, message.data(), message.size()) != 1) return {};
  out.resize(n);
  return out;
}

// Computes block^e mod n with no padding added. The block must be as long as the modulus and, as a
// number, below it; otherwise libcrypto refuses and the result is empty.
Bytes RawEncrypt(EVP_PKEY* key, const Bytes& block) {
  Ctx ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_encrypt_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING);
  Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
  std::size_t n = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, block.data(), block.size()) != 1) return {};
  out.resize(n);
  return out;
}

// Holds one logged-in session and three key pairs, and wraps the module's init-then-operate calls.
// MakeKeys has to run first in each test, since the helpers work on s_. The slots of pairs_ are
// relied on by number: slot 0 for its 1024-bit salt limit, slot 2 for the exchange key's 256-byte
// block.
class RsaPaddingTest : public ModuleTest {
 protected:
  // The card's 1024-bit signature pair, a session pair and the card's exchange pair of 2048
  // bits, each as (public, private).
  void MakeKeys() {
    s_ = Open();
    ASSERT_EQ(LoginUser(s_), CKR_OK);
    ASSERT_EQ(GenerateCardPair(s_, 0x02, &pairs_[0].first, &pairs_[0].second), CKR_OK);
    SessionPair(s_, 1032, &pairs_[1].first, &pairs_[1].second);
    ASSERT_EQ(GenerateCardPair(s_, 0x01, &pairs_[2].first, &pairs_[2].second, 2048), CKR_OK);
    ASSERT_EQ(Attribute(s_, pairs_[2].first, CKA_MODULUS).size(), 256u);
  }
  Bytes SignWith(CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data, CK_RV* rv) {
    // 512 bytes hold the largest signature here, 256 bytes from the 2048-bit key. n is the room
    // going in and the length coming out. On failure *rv has the code of the call that failed and
    // the result is empty.
    Bytes out(512);
    CK_ULONG n = out.size();
    *rv = p11_->C_SignInit(s_, m, key);
    if (*rv == CKR_OK)
      *rv = p11_->C_Sign(s_, const_cast<CK_BYTE*>(data.data()), data.size(), out.data(), &n);
    out.resize(*rv == CKR_OK ? n : 0);
    return out;
  }
  CK_RV VerifyWith(CK_MECHANISM* m, CK_OBJECT_HANDLE key, const Bytes& data, Bytes signature) {
    CK_RV rv = p11_->C_VerifyInit(s_, m, key);
    if (rv != CKR_OK) return rv;
    return p11_->C_Verify(s_, const_cast<CK_BYTE*>(data.data()), data.size(), signature.data(),
                          signature.size());
  }
  Bytes DecryptWith(CK_MECHANISM* m, CK_OBJECT_HANDLE key, Bytes cipher, CK_RV* rv) {
    Bytes out(512);
    CK_ULONG n = out.size();
    *rv = p11_->C_DecryptInit(s_, m, key);
    if (*rv == CKR_OK) *rv = p11_->C_Decrypt(s_, cipher.data(), cipher.size(), out.data(), &n);
    out.resize(*rv == CKR_OK ? n : 0);
    return out;
  }

  CK_SESSION_HANDLE s_ = 0;
  std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> pairs_[3]{};
};

TEST_F(RsaPaddingTest, PssSignaturesVerifyWithLibcryptoAndTheModule) {
  MakeKeys();
  const Bytes message(333, 'p');
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    CK_RSA_PKCS_PSS_PARAMS params;
  };
  // The salt may be at most the encoded length less the hash length less 2: for 1024 bits and
  // SHA-512, 128 - 64 - 2 = 62. The SHA-384 row has a different mask hash and no salt, so neither
  // can be taken from the message hash unnoticed.
  const Case cases[] = {
      {CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}},
      {CKM_SHA384_RSA_PKCS_PSS, {CKM_SHA384, CKG_MGF1_SHA1, 0}},
      {CKM_SHA512_RSA_PKCS_PSS, {CKM_SHA512, CKG_MGF1_SHA512, 62}},  // the most 1024 bits hold
      {CKM_SHA1_RSA_PKCS_PSS, {CKM_SHA_1, CKG_MGF1_SHA1, 20}},
      {CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}},  // signs the hash given
  };
  for (const auto& [pub, priv] : pairs_) {
    const Key key =
        RsaPublicKey(Attribute(s_, pub, CKA_MODULUS), Attribute(s_, pub, CKA_PUBLIC_EXPONENT));
    ASSERT_TRUE(key);
    // Copied, since cases is const and pParameter is a non-const pointer. m points into this copy.
    for (Case c : cases) {
      SCOPED_TRACE(c.mechanism);
      CK_MECHANISM m{c.mechanism, &c.params, sizeof c.params};
      Bytes hash(static_cast<std::size_t>(EVP_MD_get_size(Md(c.params.hash_alg))));
      unsigned int hn = 0;
      EVP_Digest(message.data(), message.size(), hash.data(), &hn, Md(c.params.hash_alg), nullptr);
      const Bytes& input = c.mechanism == CKM_RSA_PKCS_PSS ? hash : message;
      CK_RV rv = CKR_OK;
      Bytes signature = SignWith(&m, priv, input, &rv);
      ASSERT_EQ(rv, CKR_OK);
      EXPECT_TRUE(PssVerifies(key.get(), c.params, hash, signature));
      EXPECT_EQ(VerifyWith(&m, pub, input, signature), CKR_OK);
      // Salted: two signatures differ.
      if (c.params.s_len > 0) {
        EXPECT_NE(SignWith(&m, priv, input, &rv), signature);
      }
      // One bit changes and the length stays, so the refusal must come from the signature check
      // and not from a length check.
      signature[10] ^= 1;
      EXPECT_EQ(VerifyWith(&m, pub, input, signature), CKR_SIGNATURE_INVALID);
    }
    // CKM_RSA_PKCS_PSS takes a hash of the parameter's size, nothing else.
    CK_RSA_PKCS_PSS_PARAMS p{CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_MECHANISM m{CKM_RSA_PKCS_PSS, &p, sizeof p};
    CK_RV rv = CKR_OK;
    // The parameters are those that worked in the last case, so init has no ground to refuse; the
    // 31 bytes, one short of a SHA-256 hash, are caught when the data arrives in C_Sign.
    SignWith(&m, priv, Bytes(31, 1), &rv);
    EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);
  }
}

TEST_F(RsaPaddingTest, OaepOpensWhatLibcryptoSealed) {
  MakeKeys();
  const Bytes message{'s', 'e', 'a', 'l', 'e', 'd'};
  for (const auto& [pub, priv] : pairs_) {
    const Key key =
        RsaPublicKey(Attribute(s_, pub, CKA_MODULUS), Attribute(s_, pub, CKA_PUBLIC_EXPONENT));
    ASSERT_TRUE(key);
    for (CK_MECHANISM_TYPE hash : {CKM_SHA_1, CKM_SHA256}) {
      for (std::string label : {std::string(), std::string("a label")}) {
        SCOPED_TRACE(std::to_string(hash) + " '" + label + "'");
        // OaepEncrypt uses one hash for both label and mask, so the parameters must name the
        // matching pair or nothing would open.
        const CK_RSA_PKCS_MGF_TYPE mgf = hash == CKM_SHA_1 ? CKG_MGF1_SHA1 : CKG_MGF1_SHA256;
        CK_RSA_PKCS_OAEP_PARAMS p{hash, mgf, CKZ_DATA_SPECIFIED,
                                  label.empty() ? nullptr : label.data(), label.size()};
        CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &p, sizeof p};
        const Bytes cipher = OaepEncrypt(key.get(), hash, label, message);
        ASSERT_FALSE(cipher.empty());
        CK_RV rv = CKR_OK;
        EXPECT_EQ(DecryptWith(&m, priv, cipher, &rv), message);
        EXPECT_EQ(rv, CKR_OK);
        // The module's own encryption opens the same way.
        Bytes sealed(512);
        CK_ULONG n = sealed.size();
        ASSERT_EQ(p11_->C_EncryptInit(s_, &m, pub), CKR_OK);
        ASSERT_EQ(p11_->C_Encrypt(s_, const_cast<CK_BYTE*>(message.data()), message.size(),
                                  sealed.data(), &n),
                  CKR_OK);
        sealed.resize(n);
        EXPECT_EQ(DecryptWith(&m, priv, sealed, &rv), message);
        // Another label, or a block changed, is no OAEP block for these parameters.
        std::string other = label + "x";
        // m still points at p, so the next C_DecryptInit sees the new label: "x" in place of none,
        // or "a labelx". The cipher is unchanged, but the label hash inside it no longer matches.
        p.source_data = other.data();
        p.source_data_len = other.size();
        DecryptWith(&m, priv, cipher, &rv);
        EXPECT_EQ(rv, CKR_ENCRYPTED_DATA_INVALID);
      }
    }
  }
}

// The exchange key's card command answers a result that carries type 2 padding without it (and
// the library wraps the message in fresh padding): the raw operations, decryption and
// signature, must still give the key's own result for an input whose result looks so.
TEST_F(RsaPaddingTest, TheExchangeKeysRawResultIsItsOwnWhenItLooksPadded) {
  MakeKeys();
  const auto& [pub, priv] = pairs_[2];
  const Key key =
      RsaPublicKey(Attribute(s_, pub, CKA_MODULUS), Attribute(s_, pub, CKA_PUBLIC_EXPONENT));
  ASSERT_TRUE(key);
  // Laid out as type 2 padding: 00 02, ten non-zero bytes at indices 2 to 11 (at least eight are
  // needed), the 00 separator at 12, then 243 bytes of 0x33 as the message. The leading 00 also
  // keeps the number below the modulus, as RawEncrypt needs.
  Bytes padded(256, 0x33);
  padded[0] = 0x00;
  padded[1] = 0x02;
  std::fill(padded.begin() + 2, padded.begin() + 12, 0x11);
  padded[12] = 0x00;
  const Bytes cipher = RawEncrypt(key.get(), padded);
  ASSERT_EQ(cipher.size(), 256u);
  CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
  CK_RV rv = CKR_OK;
  EXPECT_EQ(DecryptWith(&raw, priv, cipher, &rv), padded);
  EXPECT_EQ(rv, CKR_OK);
  // Raw signing and raw decryption are the same private-key operation, so both must turn block^e
  // back into the whole 256-byte block, leading 00 02 included.
  EXPECT_EQ(SignWith(&raw, priv, cipher, &rv), padded);
  EXPECT_EQ(rv, CKR_OK);
}

TEST_F(RsaPaddingTest, BadParametersAreRefusedAtInit) {
  MakeKeys();
  const CK_OBJECT_HANDLE priv = pairs_[0].second;  // the card's 1024-bit key
  struct PssCase {
    CK_MECHANISM_TYPE mechanism;
    CK_RSA_PKCS_PSS_PARAMS params;
    CK_ULONG length;
  };
  // In order: a hash that contradicts the mechanism, MD5 as the hash, an mgf of 0x77, a salt one
  // over the limit of 62, a salt that wraps (~0UL + 32 + 2 is 33, which would pass a check made by
  // adding), and a parameter length one byte short.
  const PssCase pss[] = {
      {CKM_SHA256_RSA_PKCS_PSS, {CKM_SHA_1, CKG_MGF1_SHA1, 20}, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
      {CKM_RSA_PKCS_PSS, {CKM_MD5, CKG_MGF1_SHA1, 16}, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
      {CKM_RSA_PKCS_PSS, {CKM_SHA256, 0x77, 32}, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
      {CKM_SHA512_RSA_PKCS_PSS, {CKM_SHA512, CKG_MGF1_SHA512, 63}, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
      {CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, ~0UL}, sizeof(CK_RSA_PKCS_PSS_PARAMS)},
      {CKM_RSA_PKCS_PSS, {CKM_SHA256, CKG_MGF1_SHA256, 32}, sizeof(CK_RSA_PKCS_PSS_PARAMS) - 1},
  };
  for (PssCase c : pss) {
    CK_MECHANISM m{c.mechanism, &c.params, c.length};
    EXPECT_EQ(p11_->C_SignInit(s_, &m, priv), CKR_MECHANISM_PARAM_INVALID) << c.params.s_len;
  }
  CK_MECHANISM bare{CKM_SHA256_RSA_PKCS_PSS, nullptr, 0};
  EXPECT_EQ(p11_->C_SignInit(s_, &bare, priv), CKR_MECHANISM_PARAM_INVALID);

  char label[] = "label";
  // In order: MD5 as the hash, an mgf of 0x77, a source other than CKZ_DATA_SPECIFIED, and a null
  // label that claims 5 bytes.
  const CK_RSA_PKCS_OAEP_PARAMS oaep[] = {
      {CKM_MD5, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0},
      {CKM_SHA_1, 0x77, CKZ_DATA_SPECIFIED, nullptr, 0},
      {CKM_SHA_1, CKG_MGF1_SHA1, 0x2, label, 5},
      {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 5},
  };
  for (CK_RSA_PKCS_OAEP_PARAMS p : oaep) {
    CK_MECHANISM m{CKM_RSA_PKCS_OAEP, &p, sizeof p};
    EXPECT_EQ(p11_->C_DecryptInit(s_, &m, priv), CKR_MECHANISM_PARAM_INVALID) << p.hash_alg;
  }
  // A parameter where the mechanism takes none stays refused.
  CK_RSA_PKCS_PSS_PARAMS p{CKM_SHA256, CKG_MGF1_SHA256, 32};
  CK_MECHANISM plain{CKM_SHA256_RSA_PKCS, &p, sizeof p};
  EXPECT_EQ(p11_->C_SignInit(s_, &plain, priv), CKR_MECHANISM_PARAM_INVALID);
  // After every refusal the operation can start.
  CK_MECHANISM good{CKM_SHA256_RSA_PKCS_PSS, &p, sizeof p};
  // A refused init must leave no operation behind, or this one would answer CKR_OPERATION_ACTIVE.
  EXPECT_EQ(p11_->C_SignInit(s_, &good, priv), CKR_OK);
}

}  // namespace
}  // namespace qvp11test
