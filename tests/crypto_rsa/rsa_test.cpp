// Software RSA: the raw public operation against the FIPS 186 PKCS #1 v1.5 signature vectors
// and libcrypto's BN, PKCS #1 encryption decrypted by libcrypto, and key generation checked
// component by component with BN.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bn_oracle.h"
#include "crypto/mp.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "quorvane.h"
#include "support/vectors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::test::Bn;
using qv::test::BytesToBn;
using qv::test::NewBn;

using qv::test::BnCtx;

// Lets Pkey free the key on every way out of a test, an early return from a failed ASSERT
// included.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A reproducible generator: 256 bytes is just the seed amount it needs, and the tag gives each
// caller its own stream. The same tag gives the same state, which RecordLayout uses to make one
// key twice.
qv::RandomState SeededState(std::uint8_t tag) {
  qv::RandomState state;
  qv::RandomInit(&state);
  std::uint8_t seed[256];
  for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(i * 13 + tag);
  qv::RandomSeed(&state, seed, sizeof seed);
  return state;
}

// Builds a record as RsaRawPublic reads it: numbers big-endian and right-aligned in their fields,
// with zeros in front. n and e must fit the fields, because BN_bn2binpad writes nothing when a
// number is too long and its result is not looked at here.
qv::RsaPublicKey PublicRecord(const BIGNUM* n, const BIGNUM* e) {
  qv::RsaPublicKey key;
  std::memset(&key, 0, sizeof key);
  key.bits = static_cast<std::uint32_t>(BN_num_bits(n));
  BN_bn2binpad(n, key.modulus, sizeof key.modulus);
  BN_bn2binpad(e, key.exponent, sizeof key.exponent);
  return key;
}

// Reads a fixed-width big-endian field back into a BIGNUM; the zeros in front do not change the
// value.
Bn Field(const std::uint8_t* bytes, std::size_t length) {
  return Bn(BN_bin2bn(bytes, static_cast<int>(length), nullptr));
}

// ---- Raw public operation --------------------------------------------------------------------

// EMSA-PKCS1-v1_5 of a message: 00 01 FF.. 00, the DigestInfo prefix, the digest.
Bytes EncodedMessage(const std::string& shaAlg, const Bytes& msg, std::size_t k) {
  static const std::map<std::string, std::pair<const char*, Bytes>> kPrefix = {
      {"SHA1",
       {"SHA1",
        {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04,
         0x14}}},
      {"SHA224",
       {"SHA224",
        {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x04,
         0x05, 0x00, 0x04, 0x1c}}},
      {"SHA256",
       {"SHA256",
        {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
         0x05, 0x00, 0x04, 0x20}}},
      {"SHA384",
       {"SHA384",
        {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
         0x05, 0x00, 0x04, 0x30}}},
      {"SHA512",
       {"SHA512",
        {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
         0x05, 0x00, 0x04, 0x40}}},
  };
  // An algorithm name that is not in the table makes at() throw, which ends the test instead of
  // comparing with a wrong prefix.
  const auto& [name, prefix] = kPrefix.at(shaAlg);
  std::uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  EXPECT_TRUE(EVP_Digest(msg.data(), msg.size(), digest, &digestLength, md, nullptr));
  EVP_MD_free(md);
  // Starts as all FF and is then overwritten from both ends; what stays FF is the padding. For k =
  // 128 and SHA1, t = 15 + 20 = 35: the zero goes to byte 92, the prefix to 93 and the digest to
  // 108, which leaves bytes 2 to 91 as FF. k must be larger than t + 2, or the zero would land on
  // the first two bytes.
  Bytes em(k, 0xFF);
  em[0] = 0x00;
  em[1] = 0x01;
  const std::size_t t = prefix.size() + digestLength;
  em[k - t - 1] = 0x00;
  std::memcpy(&em[k - t], prefix.data(), prefix.size());
  std::memcpy(&em[k - digestLength], digest, digestLength);
  return em;
}

// RsaRawPublic of a signature is its encoded message: exactly for the valid signatures of the
// generation files and the verification file, and never for the verification file's failures.
TEST(RsaRawPublic, Fips186Pkcs1v15SignatureVectors) {
  int valid = 0, invalid = 0;
  for (const char* file : {"asymmetric/RSA/FIPS_186-2/SigGen15_186-2.rsp",
                           "asymmetric/RSA/FIPS_186-2/SigGen15_186-3.rsp",
                           "asymmetric/RSA/FIPS_186-2/SigVer15_186-3.rsp"}) {
    for (const auto& r : qv::test::LoadVectorFile(file, {.inherit = true})) {
      if (!r.Has("S") || !r.Has("n") || !r.Has("e")) continue;
      const Bn n = BytesToBn(r.Bytes("n"));
      if (BN_num_bits(n.get()) > 2048) continue;  // larger than the key records hold
      // The temporary BIGNUM for e lives to the end of this statement, and PublicRecord has copied
      // its bytes by then.
      const qv::RsaPublicKey key = PublicRecord(n.get(), BytesToBn(r.Bytes("e")).get());
      const std::size_t k = (key.bits + 7) / 8;
      const Bytes sig = r.Bytes("S");
      const Bytes expected = EncodedMessage(r.Get("SHAAlg"), r.Bytes("Msg"), k);
      Bytes out(256, 0xEE);
      std::uint32_t outLength = 0;
      const std::int32_t rc = qv::RsaRawPublic(out.data(), &outLength, sig.data(),
                                               static_cast<std::uint32_t>(sig.size()), &key);
      // Return code, length and bytes must all agree, so that a call that fails cannot count as a
      // match.
      const bool matches =
          rc == 0 && outLength == k && std::memcmp(out.data(), expected.data(), k) == 0;
      // True when the result begins with P; rfind from position 0 looks at the start alone.
      // Records without a Result come from the generation files and count as valid.
      const bool pass = !r.Has("Result") || r.Get("Result").rfind('P', 0) == 0;
      EXPECT_EQ(matches, pass) << r.Where();
      // Holds for the bad signatures too: the raw operation does not judge a signature, it returns
      // a block that differs from the expected one.
      ASSERT_EQ(rc, 0) << r.Where();
      (pass ? valid : invalid)++;
    }
  }
  // Floors on the counts, so that files that load with few or no usable records cannot let the
  // loops above pass unnoticed.
  EXPECT_GE(valid, 300);
  EXPECT_GE(invalid, 150);
}

TEST(RsaRawPublic, AgainstBnForModulusSizesUpTo2048Bits) {
  BnCtx ctx;
  qv::test::Operands rnd(11);
  // Steps of 37 and 97 bits land on many sizes that are not whole bytes or words, where the top
  // byte of the modulus is partly filled.
  for (int bits = 16; bits <= 2048; bits += bits < 600 ? 37 : 97) {
    for (int round = 0; round < 3; ++round) {
      // The last round swaps the loop's size for one within 63 bits of the 2048 limit: 16 becomes
      // 2048 - 16 = 2032.
      const int modBits = round == 2 ? 2048 - (bits % 64) : bits;
      Bn n = NewBn(), e = NewBn(), m = NewBn(), c = NewBn();
      // The top bit is set so that the modulus has exactly modBits bits, and the low bit so that
      // it is odd.
      BN_rand(n.get(), modBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ODD);
      // e = 3, 65537, or a full-size exponent
      if (round == 0) BN_set_word(e.get(), 65537);
      if (round == 1) BN_set_word(e.get(), 3);
      if (round == 2) BN_rand(e.get(), modBits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
      // Keeps m below n, since RsaRawPublic refuses anything else.
      BN_rand_range(m.get(), n.get());
      BN_mod_exp(c.get(), m.get(), e.get(), n.get(), ctx.ctx);
      const qv::RsaPublicKey key = PublicRecord(n.get(), e.get());
      const std::size_t k = (key.bits + 7) / 8;
      // 257 bytes, one more than the longest result, so that out[k] below can be read even when k
      // is 256.
      Bytes in(k), expected(k), out(257, 0xEE);
      BN_bn2binpad(m.get(), in.data(), static_cast<int>(k));
      BN_bn2binpad(c.get(), expected.data(), static_cast<int>(k));
      std::uint32_t outLength = 0;
      ASSERT_EQ(
          qv::RsaRawPublic(out.data(), &outLength, in.data(), static_cast<std::uint32_t>(k), &key),
          0)
          << modBits;
      ASSERT_EQ(outLength, k);
      ASSERT_EQ(0, std::memcmp(out.data(), expected.data(), k)) << modBits << " round " << round;
      ASSERT_EQ(out[k], 0xEE);  // nothing past (bits + 7) / 8 bytes
    }
  }
}

// A fresh 1024-bit key for each test, with a call wrapper that marks the outputs first. Tests may
// change key_ freely, as SetUp builds it again.
class RsaRawPublicEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    pkey_.reset(EVP_RSA_gen(1024));
    ASSERT_NE(pkey_, nullptr);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    // With null pointers passed in, libcrypto allocates the two numbers and the caller owns them.
    // n_ and e_ take them over below; the raw pointers stay usable for PublicRecord.
    EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey_.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    n_.reset(n);
    e_.reset(e);
    key_ = PublicRecord(n, e);
  }
  std::int32_t Run(const Bytes& in) {
    // Marks both outputs anew before each call, so Untouched speaks for the latest Run and not for
    // an earlier one.
    out_.assign(256, 0xEE);
    outLength_ = 0xDEAD;
    return qv::RsaRawPublic(out_.data(), &outLength_, in.data(),
                            static_cast<std::uint32_t>(in.size()), &key_);
  }
  bool Untouched() const {
    for (std::uint8_t b : out_) {
      if (b != 0xEE) return false;
    }
    return outLength_ == 0xDEAD;
  }
  Pkey pkey_;
  Bn n_, e_;
  qv::RsaPublicKey key_;
  Bytes out_;
  std::uint32_t outLength_ = 0;
};

TEST_F(RsaRawPublicEdges, InputsAtAndAboveTheModulusAreRefused) {
  // A 1024-bit modulus fills the last 128 of the 256 bytes, so its own digits start at byte 128.
  Bytes in(key_.modulus + 128, key_.modulus + 256);  // n itself
  EXPECT_EQ(Run(in), CRYPTO_ERR_DATA);
  EXPECT_TRUE(Untouched());
  in.assign(128, 0xFF);  // above n
  EXPECT_EQ(Run(in), CRYPTO_ERR_DATA);
  EXPECT_TRUE(Untouched());
}

TEST_F(RsaRawPublicEdges, ZeroAndOne) {
  // 0 and 1 are their own powers for any exponent above zero, so the expected blocks need no BN.
  // They also show that the result keeps its full 128 bytes with zeros in front.
  EXPECT_EQ(Run(Bytes(128, 0)), 0);
  EXPECT_EQ(outLength_, 128u);
  EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 128), Bytes(128, 0));
  Bytes one(128, 0);
  one[127] = 1;
  EXPECT_EQ(Run(one), 0);
  EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 128), one);
  EXPECT_EQ(Run(Bytes{}), 0);  // an empty input is zero
  EXPECT_EQ(out_[0], 0);
}

// Only the input's digits up to the modulus's digit length take part.
TEST_F(RsaRawPublicEdges, LongerInputIsCutToTheModulusLength) {
  BnCtx ctx;
  Bn m = NewBn(), c = NewBn();
  BN_rand_range(m.get(), n_.get());
  BN_mod_exp(c.get(), m.get(), e_.get(), n_.get(), ctx.ctx);
  // The 72 bytes in front are not zero. Read in full, the number would be far above n and be
  // refused; the result must be that of the last 128 bytes.
  Bytes in(200, 0xC3);
  BN_bn2binpad(m.get(), in.data() + 72, 128);
  Bytes expected(128);
  BN_bn2binpad(c.get(), expected.data(), 128);
  ASSERT_EQ(Run(in), 0);
  EXPECT_EQ(Bytes(out_.begin(), out_.begin() + 128), expected);
}

TEST_F(RsaRawPublicEdges, BadRecordsAreRefused) {
  // 2049 is one bit more than the record holds. For 0xFFFFFFFF, (bits + 7) / 8 in 32 bits wraps to
  // 6 / 8 = 0, so a check of the byte length alone would let it through.
  for (std::uint32_t bits : {2049u, 4096u, 0xFFFFFFFFu}) {
    key_.bits = bits;
    EXPECT_EQ(Run(Bytes(16, 1)), CRYPTO_ERR_DATA) << bits;
    EXPECT_TRUE(Untouched());
  }
  // Back to a good size, so that the zero modulus is the one thing left to refuse.
  key_.bits = 1024;
  std::memset(key_.modulus, 0, sizeof key_.modulus);  // zero modulus: nothing is below it
  EXPECT_EQ(Run(Bytes(16, 0)), CRYPTO_ERR_DATA);
  EXPECT_TRUE(Untouched());
}

// ---- PKCS #1 v1.5 encryption -----------------------------------------------------------------

Bytes RawDecrypt(EVP_PKEY* pkey, const Bytes& c) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  Bytes out(c.size());
  std::size_t length = out.size();
  EXPECT_GT(EVP_PKEY_decrypt_init(ctx), 0);
  EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 0);
  EXPECT_GT(EVP_PKEY_decrypt(ctx, out.data(), &length, c.data(), c.size()), 0);
  EVP_PKEY_CTX_free(ctx);
  out.resize(length);
  return out;
}

// Decrypts and strips the padding. A failure reported by libcrypto gives an empty result, which
// looks the same as an empty message, so for length 0 the check of the raw block is the one that
// tells.
Bytes Pkcs1Decrypt(EVP_PKEY* pkey, const Bytes& c) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  Bytes out(c.size());
  std::size_t length = out.size();
  EXPECT_GT(EVP_PKEY_decrypt_init(ctx), 0);
  EXPECT_GT(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING), 0);
  if (EVP_PKEY_decrypt(ctx, out.data(), &length, c.data(), c.size()) <= 0) length = 0;
  EVP_PKEY_CTX_free(ctx);
  out.resize(length);
  return out;
}

TEST(RsaEncryptPkcs1, LibcryptoDecryptsAndTheBlockIsWellFormed) {
  // 1031 is not a multiple of 8: k is 1038 / 8 = 129 bytes, and the top byte of the modulus holds
  // 7 bits.
  for (unsigned bits : {1024u, 1031u, 2048u}) {
    Pkey pkey(EVP_RSA_gen(bits));
    ASSERT_NE(pkey, nullptr);
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
    const qv::RsaPublicKey key = PublicRecord(n, e);
    // The record holds its own bytes by now, so the two numbers that libcrypto allocated can go.
    BN_free(n);
    BN_free(e);
    const std::uint32_t k = (bits + 7) / 8;

    qv::RandomState random = SeededState(static_cast<std::uint8_t>(bits));
    // k - 11 is the longest message allowed: 3 fixed bytes and at least 8 of padding. k - 12 is
    // one short of it.
    for (std::uint32_t length : {0u, 1u, 24u, k - 12, k - 11}) {
      Bytes msg(length);
      for (std::uint32_t i = 0; i < length; ++i) msg[i] = static_cast<std::uint8_t>(i * 3 + 1);
      // The padding is drawn one byte at a time from the state, skipping zero bytes.
      qv::RandomState model = random;
      Bytes padding;
      // The 3 bytes are 00 and 02 in front and the 00 before the message. For k = 128 and a
      // message of 24, 101 padding bytes remain. A zero that is drawn is dropped but still uses up
      // generator output, so there can be more draws than padding bytes.
      while (padding.size() < k - length - 3) {
        std::uint8_t b = 0;
        qv::RandomGenerate(&b, 1, &model);
        if (b != 0) padding.push_back(b);
      }

      Bytes out(256, 0xEE);
      std::uint32_t outLength = 0;
      ASSERT_EQ(qv::RsaEncryptPkcs1(out.data(), &outLength, msg.data(), length, &key, &random), 0)
          << bits << " " << length;
      ASSERT_EQ(outLength, k);
      // Cuts the buffer to the ciphertext, since both helpers below pass all of c to libcrypto.
      out.resize(k);
      EXPECT_EQ(Pkcs1Decrypt(pkey.get(), out), msg) << bits << " " << length;

      const Bytes block = RawDecrypt(pkey.get(), out);
      ASSERT_EQ(block.size(), k);
      EXPECT_EQ(block[0], 0x00);
      EXPECT_EQ(block[1], 0x02);
      EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 2 + padding.size()), padding);
      EXPECT_EQ(block[k - length - 1], 0x00);
      EXPECT_EQ(Bytes(block.end() - length, block.end()), msg);
      // Equal states mean the call drew exactly as many bytes as the model, one at a time. random
      // then carries over to the next length, which gets other padding.
      EXPECT_EQ(std::memcmp(&model, &random, sizeof model), 0) << "draws beyond the padding";
    }
  }
}

TEST(RsaEncryptPkcs1, LengthLimitSeedAndRecordChecks) {
  Pkey pkey(EVP_RSA_gen(1024));
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  qv::RsaPublicKey key = PublicRecord(n, e);
  BN_free(n);
  BN_free(e);
  // 118 is one more than the limit for this key, 128 - 11 = 117, which is accepted just below.
  const Bytes msg(118, 0x41);
  Bytes out(256, 0xEE);
  std::uint32_t outLength = 0xDEAD;
  qv::RandomState random = SeededState(3);

  EXPECT_EQ(qv::RsaEncryptPkcs1(out.data(), &outLength, msg.data(), 118, &key, &random),
            CRYPTO_ERR_LEN);
  EXPECT_EQ(out, Bytes(256, 0xEE));
  EXPECT_EQ(outLength, 0xDEADu);
  EXPECT_EQ(qv::RsaEncryptPkcs1(out.data(), &outLength, msg.data(), 117, &key, &random), 0);

  qv::RandomState unseeded;
  qv::RandomInit(&unseeded);
  // Length and record are fine here, so the refusal comes from the padding that cannot be drawn.
  EXPECT_EQ(qv::RsaEncryptPkcs1(out.data(), &outLength, msg.data(), 16, &key, &unseeded),
            CRYPTO_ERR_NEED_SEED);

  // The message and the generator are good again; the record's size is what is refused.
  key.bits = 2049;
  EXPECT_EQ(qv::RsaEncryptPkcs1(out.data(), &outLength, msg.data(), 16, &key, &random),
            CRYPTO_ERR_DATA);
}

// ---- Key generation --------------------------------------------------------------------------

struct GeneratedKey {
  qv::RsaPublicKey pub;
  qv::RsaPrivateKey priv;
};

// Reads each component from the records and checks the relations between them with BN, then has
// libcrypto load and use the key. It returns void because the ASSERT macros need that; a failed
// one ends this function but not the calling test.
void CheckKeyPair(const GeneratedKey& k, std::uint32_t bits, unsigned long e) {
  BnCtx ctx;
  // Adds size and exponent to each failure message below, since many keys pass through the same
  // checks.
  SCOPED_TRACE(::testing::Message() << bits << " bits, e = " << e);
  EXPECT_EQ(k.pub.bits, bits);
  EXPECT_EQ(k.priv.bits, bits);
  // The private record repeats the modulus and the public exponent; both copies must agree.
  EXPECT_EQ(std::memcmp(k.pub.modulus, k.priv.modulus, 256), 0);
  EXPECT_EQ(std::memcmp(k.pub.exponent, k.priv.publicExponent, 256), 0);

  const Bn n = Field(k.pub.modulus, 256), pubE = Field(k.pub.exponent, 256);
  const Bn d = Field(k.priv.privateExponent, 256);
  const Bn p = Field(k.priv.prime1, 128), q = Field(k.priv.prime2, 128);
  const Bn dP = Field(k.priv.exponent1, 128), dQ = Field(k.priv.exponent2, 128);
  const Bn qInv = Field(k.priv.coefficient, 128);
  EXPECT_EQ(BN_get_word(pubE.get()), e);
  EXPECT_EQ(BN_num_bits(n.get()), static_cast<int>(bits));  // exactly `bits` bits

  // Two primes with their two top bits set, the larger first; n = p q.
  EXPECT_EQ(BN_check_prime(p.get(), ctx.ctx, nullptr), 1);
  EXPECT_EQ(BN_check_prime(q.get(), ctx.ctx, nullptr), 1);
  EXPECT_GT(BN_cmp(p.get(), q.get()), 0);
  // For an odd size the first prime gets the extra bit: 1025 gives 513 and 512.
  const int pBits = static_cast<int>((bits + 1) / 2), qBits = static_cast<int>(bits / 2);
  EXPECT_EQ(BN_num_bits(p.get()), pBits);
  EXPECT_EQ(BN_num_bits(q.get()), qBits);
  // With its two top bits set a prime is at least 3/4 of its power of two. The product is then at
  // least 9/16 of 2^bits, more than half, so n cannot come out one bit short.
  EXPECT_TRUE(BN_is_bit_set(p.get(), pBits - 2));
  EXPECT_TRUE(BN_is_bit_set(q.get(), qBits - 2));
  Bn t = NewBn(), u = NewBn(), phi = NewBn(), p1 = NewBn(), q1 = NewBn();
  BN_mul(t.get(), p.get(), q.get(), ctx.ctx);
  EXPECT_EQ(BN_cmp(t.get(), n.get()), 0);

  // d e = 1 mod (p-1)(q-1); the CRT values.
  BN_sub(p1.get(), p.get(), BN_value_one());
  BN_sub(q1.get(), q.get(), BN_value_one());
  BN_mul(phi.get(), p1.get(), q1.get(), ctx.ctx);
  // d must be the reduced inverse; a larger number that also satisfies the equation below is not
  // accepted.
  EXPECT_LT(BN_cmp(d.get(), phi.get()), 0);
  BN_mod_mul(t.get(), d.get(), pubE.get(), phi.get(), ctx.ctx);
  EXPECT_TRUE(BN_is_one(t.get()));
  BN_mod(t.get(), d.get(), p1.get(), ctx.ctx);
  EXPECT_EQ(BN_cmp(t.get(), dP.get()), 0);
  BN_mod(t.get(), d.get(), q1.get(), ctx.ctx);
  EXPECT_EQ(BN_cmp(t.get(), dQ.get()), 0);
  EXPECT_LT(BN_cmp(qInv.get(), p.get()), 0);
  // The coefficient is the inverse of the second prime modulo the first, so swapping the primes
  // without computing it again would fail here.
  BN_mod_mul(t.get(), qInv.get(), q.get(), p.get(), ctx.ctx);
  EXPECT_TRUE(BN_is_one(t.get()));
  // gcd(p - 1, e) = gcd(q - 1, e) = 1.
  BN_gcd(u.get(), p1.get(), pubE.get(), ctx.ctx);
  EXPECT_TRUE(BN_is_one(u.get()));
  BN_gcd(u.get(), q1.get(), pubE.get(), ctx.ctx);
  EXPECT_TRUE(BN_is_one(u.get()));

  // The key works in libcrypto: what RsaRawPublic encrypts, libcrypto's private key decrypts.
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  // The builder keeps references to these numbers until OSSL_PARAM_BLD_to_param copies them, so
  // they must stay alive up to that call.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, pubE.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dP.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv.get());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* raw = nullptr;
  EVP_PKEY_fromdata_init(fromData);
  ASSERT_GT(EVP_PKEY_fromdata(fromData, &raw, EVP_PKEY_KEYPAIR, params), 0);
  // Takes ownership of the key, so that the ASSERT further down cannot leak it.
  Pkey pkey(raw);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  EVP_PKEY_CTX* check = EVP_PKEY_CTX_new(pkey.get(), nullptr);
  // Libcrypto's own view of the key: first the private part, then whether private and public parts
  // belong together.
  EXPECT_EQ(EVP_PKEY_private_check(check), 1);
  EXPECT_EQ(EVP_PKEY_pairwise_check(check), 1);
  EVP_PKEY_CTX_free(check);

  const std::uint32_t len = (bits + 7) / 8;
  Bytes m(len, 0x5C), c(256);
  // Keeps m below n. For 1025 bits the record's modulus is 129 bytes with a top byte of 01, so a
  // leading 5C would be above it.
  m[0] = 0;
  std::uint32_t cLength = 0;
  ASSERT_EQ(qv::RsaRawPublic(c.data(), &cLength, m.data(), len, &k.pub), 0);
  // RawDecrypt sizes its output from c, and the comparison covers the whole block with its zero in
  // front.
  c.resize(cLength);
  EXPECT_EQ(RawDecrypt(pkey.get(), c), m);
}

TEST(RsaGenerateKeyPair, KeysAreRightForEverySize) {
  struct Case {
    std::uint32_t bits;
    int runs;
  };
  // 508 is the smallest size accepted and 2048 the largest. The odd sizes give primes of different
  // lengths: 1535 makes 768 and 767 bits.
  const Case cases[] = {{508, 2}, {512, 3}, {1024, 3}, {1025, 1}, {1535, 1}, {2048, 2}};
  std::uint8_t tag = 0;
  for (const Case& c : cases) {
    for (int run = 0; run < c.runs; ++run) {
      auto key = std::make_unique<GeneratedKey>();
      // Each run takes a new tag, so keys of the same size differ between runs.
      qv::RandomState random = SeededState(++tag);
      // The second field picks the public exponent: 1 gives 65537, and 0 gives 3, as ExponentThree
      // shows.
      const qv::RsaKeyGenParams params{c.bits, 1};
      ASSERT_EQ(qv::RsaGenerateKeyPair(&key->pub, &key->priv, &params, &random), 0) << c.bits;
      CheckKeyPair(*key, c.bits, 65537);
    }
  }
}

// The layout of a 1024-bit record: 128 zero bytes, then a modulus with its top bit set; the
// exponent 01 00 01 after 253 zero bytes; primes of 64 bytes right-aligned in 128.
TEST(RsaGenerateKeyPair, RecordLayout) {
  auto key = std::make_unique<GeneratedKey>();
  qv::RandomState random = SeededState(40);
  const qv::RsaKeyGenParams params{1024, 1};
  ASSERT_EQ(qv::RsaGenerateKeyPair(&key->pub, &key->priv, &params, &random), 0);
  const std::uint8_t* raw = reinterpret_cast<const std::uint8_t*>(&key->pub);
  // 1024 is 0x0400, so the low byte 00 comes first and 04 second.
  EXPECT_EQ(raw[0], 0x00);  // bits, little-endian
  EXPECT_EQ(raw[1], 0x04);
  EXPECT_EQ(Bytes(key->pub.modulus, key->pub.modulus + 128), Bytes(128, 0));
  EXPECT_GE(key->pub.modulus[128], 0x80);
  Bytes e(256, 0);
  e[253] = 0x01;
  e[255] = 0x01;
  EXPECT_EQ(Bytes(key->pub.exponent, key->pub.exponent + 256), e);
  for (const std::uint8_t* prime : {key->priv.prime1, key->priv.prime2}) {
    EXPECT_EQ(Bytes(prime, prime + 64), Bytes(64, 0));
    EXPECT_GE(prime[64], 0xC0);  // the two top bits
  }
  // Both fields are big-endian and equally wide, so byte order is numeric order and memcmp finds
  // the larger prime.
  EXPECT_GT(std::memcmp(key->priv.prime1, key->priv.prime2, 128), 0);

  // The same generator state gives the same key.
  auto again = std::make_unique<GeneratedKey>();
  // Generation has moved the state on, so it must be seeded again to start from the same point.
  random = SeededState(40);
  ASSERT_EQ(qv::RsaGenerateKeyPair(&again->pub, &again->priv, &params, &random), 0);
  EXPECT_EQ(std::memcmp(&again->priv, &key->priv, sizeof key->priv), 0);
}

TEST(RsaGenerateKeyPair, ExponentThree) {
  // Half of all primes are 1 mod 3 and cannot be used with this exponent, so a search meets
  // unsuitable primes far more often than with 65537. Three seeds give it several chances to do
  // so.
  for (std::uint8_t tag : {50, 51, 52}) {
    auto key = std::make_unique<GeneratedKey>();
    qv::RandomState random = SeededState(tag);
    const qv::RsaKeyGenParams params{768, 0};
    ASSERT_EQ(qv::RsaGenerateKeyPair(&key->pub, &key->priv, &params, &random), 0);
    CheckKeyPair(*key, 768, 3);  // includes gcd(p - 1, 3) = gcd(q - 1, 3) = 1
    EXPECT_EQ(key->pub.exponent[255], 3);
  }
}

TEST(RsaGenerateKeyPair, RefusalsLeaveTheRecordsAlone) {
  auto key = std::make_unique<GeneratedKey>();
  // The fill covers both records whole, so a change to any byte shows in the scan.
  std::memset(key.get(), 0xAB, sizeof *key);
  const auto untouched = [&] {
    const std::uint8_t* raw = reinterpret_cast<const std::uint8_t*>(key.get());
    for (std::size_t i = 0; i < sizeof *key; ++i) {
      if (raw[i] != 0xAB) return false;
    }
    return true;
  };
  qv::RandomState random = SeededState(60);
  // 507 and 2049 lie just outside the accepted range of 508 to 2048. The generator is properly
  // seeded, so the size is what is refused.
  for (std::uint32_t bits : {0u, 507u, 2049u, 4096u}) {
    const qv::RsaKeyGenParams params{bits, 1};
    EXPECT_EQ(qv::RsaGenerateKeyPair(&key->pub, &key->priv, &params, &random),
              CRYPTO_ERR_MODULUS_LEN)
        << bits;
    EXPECT_TRUE(untouched());
  }
  qv::RandomState unseeded;
  qv::RandomInit(&unseeded);
  std::uint8_t partSeed[255] = {};
  qv::RandomSeed(&unseeded, partSeed, sizeof partSeed);  // one byte short
  // A size that is accepted, so the refusal here comes from the seed.
  const qv::RsaKeyGenParams params{512, 1};
  EXPECT_EQ(qv::RsaGenerateKeyPair(&key->pub, &key->priv, &params, &unseeded),
            CRYPTO_ERR_NEED_SEED);
  EXPECT_TRUE(untouched());
}

}  // namespace
