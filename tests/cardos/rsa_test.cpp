// On-card RSA: key-pair generation, imported keys and the two private-key commands, checked
// against libcrypto.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <functional>
#include <ostream>

#include "card_test_util.h"
#include "support/rsa_keys.h"

namespace cardos::test {
namespace {

using qv::test::Pkey;

// Public-key encryption with the given padding (RSA_NO_PADDING for the raw transform).
ByteVec Encrypt(EVP_PKEY* key, std::span<const std::uint8_t> in, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  ByteVec out(256);
  std::size_t n = out.size();
  const int rc = EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size());
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(rc, 1);
  out.resize(rc == 1 ? n : 0);
  return out;
}

// The raw private-key transform, by libcrypto.
ByteVec PrivateRaw(EVP_PKEY* key, std::span<const std::uint8_t> in) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING);
  ByteVec out(128);
  std::size_t n = out.size();
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

ByteVec Param(EVP_PKEY* key, const char* name, int width) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  ByteVec out(static_cast<std::size_t>(width));
  BN_bn2binpad(b, out.data(), width);
  BN_clear_free(b);
  return out;
}

ByteVec TestBlock(std::uint8_t seed) {
  ByteVec b(128);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  b[0] = 0x01;  // below any 1024-bit modulus
  return b;
}

class cardosRsa : public FormattedCardTest {
 protected:
  void SetUp() override {
    FormattedCardTest::SetUp();
    if (HasFatalFailure()) return;
    SelectStoreAndVerify(*card_);
  }
  Response Sign(std::span<const std::uint8_t> block) {
    return Tx(*card_, Concat({FromHex("80 C2 00 04 80"), block, FromHex("80")}));
  }
  Response Decrypt(std::span<const std::uint8_t> block) {
    return Tx(*card_, Concat({FromHex("80 C8 00 02 80"), block, FromHex("00")}));
  }
  Pkey Generate(const char* p2) {
    const Response r = Tx(*card_, std::string("80 CE 00 ") + p2 + " 00");
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data.size(), 135u);
    if (r.data.size() != 135) return nullptr;
    EXPECT_EQ(ToHex(std::span(r.data).first(2)), "6E80");
    EXPECT_EQ(ToHex(std::span(r.data).subspan(130)), "6503010001");
    EXPECT_GE(r.data[2], 0x80);  // a full 1024-bit modulus
    answer_ = r.data;
    return qv::test::RsaPublicKey(std::span(r.data).subspan(2, 128), 65537);
  }

  ByteVec answer_;
};

TEST_F(cardosRsa, GeneratedSignatureKeySignsAndSurvivesReopening) {
  Pkey pub = Generate("04");
  ASSERT_NE(pub, nullptr);
  // The card keeps the private part only; the public file is the library's to write.
  const CardState s = Load(path_);
  const File& store = *s.mf->Child(0x0001);
  EXPECT_TRUE(std::all_of(store.Child(0x0003)->data.begin(), store.Child(0x0003)->data.end(),
                          [](std::uint8_t b) { return b == 0; }));
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 83 00 87"), answer_})).sw, 0x9000);
  EXPECT_EQ(Tx(*card_, "00 B0 83 00 87").data, answer_);

  const ByteVec block = TestBlock(3);
  const Response sig = Sign(block);
  ASSERT_EQ(sig.sw, 0x9000);
  ASSERT_EQ(sig.data.size(), 128u);
  EXPECT_EQ(Encrypt(pub.get(), sig.data, RSA_NO_PADDING), block);

  card_.reset();
  card_ = OpenCard(path_);
  SelectStoreAndVerify(*card_);
  EXPECT_EQ(Sign(block).data, sig.data);
}

TEST_F(cardosRsa, DecryptStripsValidType2PaddingOnly) {
  Pkey pub = Generate("02");
  ASSERT_NE(pub, nullptr);
  const ByteVec message = FromHex("48 65 6C 6C 6F 20 63 61 72 64");
  const Response plain = Decrypt(Encrypt(pub.get(), message, RSA_PKCS1_PADDING));
  ASSERT_EQ(plain.sw, 0x9000);
  EXPECT_EQ(plain.data, message);
  // A block without type 2 padding comes back whole.
  const ByteVec block = TestBlock(9);
  const Response whole = Decrypt(Encrypt(pub.get(), block, RSA_NO_PADDING));
  ASSERT_EQ(whole.sw, 0x9000);
  EXPECT_EQ(whole.data, block);
  // The signature command never strips: it answers the padded block itself.
  Pkey sig = Generate("04");
  ASSERT_NE(sig, nullptr);
  const Response padded = Sign(Encrypt(sig.get(), message, RSA_PKCS1_PADDING));
  ASSERT_EQ(padded.sw, 0x9000);
  ASSERT_EQ(padded.data.size(), 128u);
  EXPECT_EQ(ToHex(std::span(padded.data).first(2)), "0002");
  EXPECT_EQ(ToHex(std::span(padded.data).last(message.size())), ToHex(message));
}

TEST_F(cardosRsa, ImportedKeyMatchesLibcrypto) {
  EVP_PKEY* raw = EVP_RSA_gen(1024);
  ASSERT_NE(raw, nullptr);
  Pkey key(raw);
  const ByteVec q = Param(raw, OSSL_PKEY_PARAM_RSA_FACTOR2, 64);
  const ByteVec dq = Param(raw, OSSL_PKEY_PARAM_RSA_EXPONENT2, 64);
  const ByteVec p = Param(raw, OSSL_PKEY_PARAM_RSA_FACTOR1, 64);
  const ByteVec dp = Param(raw, OSSL_PKEY_PARAM_RSA_EXPONENT1, 64);
  const ByteVec qinv = Param(raw, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64);
  // The library's private-key write into file 0004.
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 84 00 42 71 40"), q})).sw, 0x9000);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 84 42 42 51 40"), dq})).sw, 0x9000);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 84 84 42 70 40"), p})).sw, 0x9000);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 84 C6 42 50 40"), dp})).sw, 0x9000);
  // Incomplete until the last record is in.
  EXPECT_EQ(Sign(TestBlock(1)).sw, 0x6A88);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 01 08 42 49 40"), qinv})).sw, 0x9000);

  for (std::uint8_t seed : {1, 2, 200}) {
    const ByteVec block = TestBlock(seed);
    const Response r = Sign(block);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, PrivateRaw(raw, block));
  }
  // Inputs not below the modulus are refused.
  const ByteVec n = Param(raw, OSSL_PKEY_PARAM_RSA_N, 128);
  EXPECT_EQ(Sign(n).sw, 0x6A80);
  EXPECT_EQ(Sign(ByteVec(128, 0xFF)).sw, 0x6A80);
}

// The five records of a key as the library writes them: tag, length, 64-byte value.
struct KeyRecords {
  ByteVec q, dq, p, dp, qinv;
};

KeyRecords Components(EVP_PKEY* key) {
  return {
      Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, 64), Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, 64),
      Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, 64), Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, 64),
      Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64)};
}

Pkey GenerateWithExponent(unsigned e) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* be = BN_new();
  BN_set_word(be, e);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, be);
  EVP_PKEY_generate(ctx, &key);
  BN_free(be);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

// A 512-bit prime p' with a dP' that matches e = 65537: a second key half an attacker can make
// without knowing anything of the card's key.
void OwnPrime(ByteVec* p, ByteVec* dp) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* prime = BN_new();
  BIGNUM* pm1 = BN_new();
  BIGNUM* e = BN_new();
  BIGNUM* d = BN_new();
  BN_set_word(e, 65537);
  do {
    BN_generate_prime_ex(prime, 512, 0, nullptr, nullptr, nullptr);
    BN_sub(pm1, prime, BN_value_one());
  } while (BN_mod_inverse(d, e, pm1, ctx) == nullptr);
  p->assign(64, 0);
  dp->assign(64, 0);
  BN_bn2binpad(prime, p->data(), 64);
  BN_bn2binpad(d, dp->data(), 64);
  BN_free(prime);
  BN_free(pm1);
  BN_free(e);
  BN_free(d);
  BN_CTX_free(ctx);
}

// p replaced by an odd composite of two primes, with dP and qInv made to agree with it: every
// check of the components passes (one exponent, qInv * q = 1 mod p, a 1024-bit modulus) and
// only the check of the result can tell.
void CompositeP(KeyRecords* k) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* q = BN_bin2bn(k->q.data(), 64, nullptr);
  BIGNUM* e = BN_new();
  BIGNUM* r1 = BN_new();
  BIGNUM* r2 = BN_new();
  BIGNUM* p = BN_new();
  BIGNUM* pm1 = BN_new();
  BIGNUM* n = BN_new();
  BIGNUM* dp = BN_new();
  BIGNUM* qinv = BN_new();
  BN_set_word(e, 65537);
  for (;;) {
    BN_generate_prime_ex(r1, 256, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(r2, 256, 0, nullptr, nullptr, nullptr);
    BN_mul(p, r1, r2, ctx);
    BN_mul(n, p, q, ctx);
    BN_sub(pm1, p, BN_value_one());
    if (BN_num_bits(n) == 1024 && BN_mod_inverse(dp, e, pm1, ctx) != nullptr &&
        BN_mod_inverse(qinv, q, p, ctx) != nullptr) {
      break;
    }
  }
  BN_bn2binpad(p, k->p.data(), 64);
  BN_bn2binpad(dp, k->dp.data(), 64);
  BN_bn2binpad(qinv, k->qinv.data(), 64);
  for (BIGNUM* b : {q, e, r1, r2, p, pm1, n, dp, qinv}) BN_free(b);
  BN_CTX_free(ctx);
}

class cardosRsaFault : public cardosRsa {
 protected:
  void Install(const KeyRecords& k) {
    Write("00", 0x71, k.q);
    Write("42", 0x51, k.dq);
    Write("84", 0x70, k.p);
    Write("C6", 0x50, k.dp);
    // The last record starts past 255: addressed by offset in the current file.
    ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 01 08 42 49 40"), k.qinv})).sw, 0x9000);
  }
  void Write(const char* offset, std::uint8_t tag, const ByteVec& value) {
    const std::uint8_t head[] = {tag, 0x40};
    ASSERT_EQ(
        Tx(*card_, Concat({FromHex(std::string("00 D6 84 ") + offset + " 42"), View(head), value}))
            .sw,
        0x9000);
  }
};

// Ways to damage a key file, each of which would turn a CRT result into a factor of the
// modulus if the card answered it.
struct Fault {
  const char* name;
  std::function<void(KeyRecords&)> apply;
};
void PrintTo(const Fault& f, std::ostream* os) {
  *os << f.name;
}

void FlipLowBits(ByteVec& v) {
  v[40] ^= 0x5A;
}

const Fault kFaults[] = {
    {"dQ", [](KeyRecords& k) { FlipLowBits(k.dq); }},
    {"dP", [](KeyRecords& k) { FlipLowBits(k.dp); }},
    {"qInv", [](KeyRecords& k) { FlipLowBits(k.qinv); }},
    {"q", [](KeyRecords& k) { FlipLowBits(k.q); }},
    {"p", [](KeyRecords& k) { k.p[63] ^= 0x02; }},  // still odd
    {"dQ_zero", [](KeyRecords& k) { k.dq.assign(64, 0); }},
    // p replaced by 3 and qInv guessed: with the modulus of the stored components alone one of
    // the two guesses would pass a check of the result.
    {"small_p_qinv_1",
     [](KeyRecords& k) {
       k.p.assign(64, 0);
       k.p[63] = 3;
       k.dp.assign(64, 0);
       k.dp[63] = 1;
       k.qinv.assign(64, 0);
       k.qinv[63] = 1;
     }},
    {"small_p_qinv_2",
     [](KeyRecords& k) {
       k.p.assign(64, 0);
       k.p[63] = 3;
       k.dp.assign(64, 0);
       k.dp[63] = 1;
       k.qinv.assign(64, 0);
       k.qinv[63] = 2;
     }},
    {"own_prime", [](KeyRecords& k) { OwnPrime(&k.p, &k.dp); }},
    {"composite_p", [](KeyRecords& k) { CompositeP(&k); }},
};

class cardosRsaFaults : public cardosRsaFault, public ::testing::WithParamInterface<Fault> {};

TEST_P(cardosRsaFaults, AFaultyKeyAnswersNoResult) {
  EVP_PKEY* raw = EVP_RSA_gen(1024);
  ASSERT_NE(raw, nullptr);
  Pkey key(raw);
  const KeyRecords good = Components(raw);
  KeyRecords bad = good;
  GetParam().apply(bad);
  Install(bad);
  ByteVec small(128, 0);  // below the modulus of a key with a small prime too
  small[127] = 7;
  // Whatever the fault, and whether or not the block is below the modulus: one answer, 6A88,
  // no data.
  for (const ByteVec& block : {TestBlock(1), TestBlock(2), small, ByteVec(128, 0xFF)}) {
    for (const char* cmd : {"80 C2 00 04 80", "80 C8 00 04 80"}) {
      const Response r = Tx(*card_, Concat({FromHex(cmd), block, FromHex("80")}));
      EXPECT_EQ(r.sw, 0x6A88) << cmd;
      EXPECT_TRUE(r.data.empty()) << cmd;
    }
  }
  // Written back, the key works again and signs as libcrypto does.
  Install(good);
  const ByteVec block = TestBlock(4);
  const Response r = Sign(block);
  ASSERT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, PrivateRaw(raw, block));
  // Damaged again after the good key was used (and kept for the next operation): the damaged
  // file is checked again and answers nothing.
  Install(bad);
  const Response again = Sign(block);
  EXPECT_EQ(again.sw, 0x6A88);
  EXPECT_TRUE(again.data.empty());
}

INSTANTIATE_TEST_SUITE_P(cardosRsaFault, cardosRsaFaults, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// The check takes the public exponent from the key itself: an imported key with e = 3 works.
TEST_F(cardosRsaFault, KeysWithAnotherPublicExponentStillWork) {
  Pkey key = GenerateWithExponent(3);
  ASSERT_NE(key, nullptr);
  Install(Components(key.get()));
  for (std::uint8_t seed : {5, 6}) {
    const ByteVec block = TestBlock(seed);
    const Response r = Sign(block);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, PrivateRaw(key.get(), block));
  }
}

TEST_F(cardosRsa, PrivateKeyCommandsCheckTheirInput) {
  EXPECT_EQ(Decrypt(TestBlock(1)).sw, 0x6A88);  // nothing generated into 0002 yet
  EXPECT_EQ(Tx(*card_, "80 C2 00 04 7F " + ToHex(ByteVec(127, 1))).sw, 0x6700);
  EXPECT_EQ(Tx(*card_, "80 C2 00 03 80 " + ToHex(ByteVec(128, 1))).sw, 0x6981);
  EXPECT_EQ(Tx(*card_, "80 C2 00 09 80 " + ToHex(ByteVec(128, 1))).sw, 0x6A82);
}

}  // namespace
}  // namespace cardos::test
