// On-card RSA: key-pair generation, imported keys and the two private-key commands, checked
// against libcrypto.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <ostream>
#include <utility>
#include <vector>

#include "card_test_util.h"
#include "qv_config.h"
#include "support/rsa_keys.h"

namespace cardos::test {
namespace {

using qv::test::Pkey;

// Public-key encryption with the given padding (RSA_NO_PADDING for the raw transform).
ByteVec Encrypt(EVP_PKEY* key, std::span<const std::uint8_t> in, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  ByteVec out(512);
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
  ByteVec out(static_cast<std::size_t>(EVP_PKEY_get_size(key)));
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

// A block of the given size below any modulus of that size.
ByteVec TestBlock(std::uint8_t seed, std::size_t size = 128) {
  ByteVec b(size);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  b[0] = 0x01;  // below any modulus of the block's size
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

// The five records of a key as the library writes them: tag, length, value of half the
// modulus (64 bytes for 1024 bits, 128 for 2048).
struct KeyRecords {
  ByteVec q, dq, p, dp, qinv;
};

KeyRecords Components(EVP_PKEY* key) {
  const int w = EVP_PKEY_get_size(key) / 2;
  return {Param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, w), Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2, w),
          Param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, w), Param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1, w),
          Param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, w)};
}

// The library's import of a 2048-bit private key into the file with short identifier P1 (its
// first record by short identifier, the others in the current file).
void InstallKey2048(Card& card, const std::string& p1, const KeyRecords& k) {
  const std::pair<const char*, const ByteVec*> writes[] = {{"00 82 71 80", &k.q},
                                                           {"82 82 51 80", &k.dq},
                                                           {"01 04 82 70 80", &k.p},
                                                           {"01 86 82 50 80", &k.dp},
                                                           {"02 08 82 49 80", &k.qinv}};
  for (std::size_t i = 0; i < std::size(writes); ++i) {
    const std::string head =
        i < 2 ? "00 D6 " + p1 + " " + writes[i].first : std::string("00 D6 ") + writes[i].first;
    ASSERT_EQ(Tx(card, Concat({FromHex(head), *writes[i].second})).sw, 0x9000) << i;
  }
}

Pkey GenerateWithExponent(unsigned e, int bits = 1024) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* be = BN_new();
  BN_set_word(be, e);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits);
  EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, be);
  EVP_PKEY_generate(ctx, &key);
  BN_free(be);
  EVP_PKEY_CTX_free(ctx);
  return Pkey(key);
}

// A prime p' of p's length with a dP' that matches e = 65537: a second key half an attacker
// can make without knowing anything of the card's key.
void OwnPrime(ByteVec* p, ByteVec* dp) {
  const std::size_t w = p->size();
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* prime = BN_new();
  BIGNUM* pm1 = BN_new();
  BIGNUM* e = BN_new();
  BIGNUM* d = BN_new();
  BN_set_word(e, 65537);
  do {
    BN_generate_prime_ex(prime, static_cast<int>(8 * w), 0, nullptr, nullptr, nullptr);
    BN_sub(pm1, prime, BN_value_one());
  } while (BN_mod_inverse(d, e, pm1, ctx) == nullptr);
  p->assign(w, 0);
  dp->assign(w, 0);
  BN_bn2binpad(prime, p->data(), static_cast<int>(w));
  BN_bn2binpad(d, dp->data(), static_cast<int>(w));
  BN_free(prime);
  BN_free(pm1);
  BN_free(e);
  BN_free(d);
  BN_CTX_free(ctx);
}

// p replaced by an odd composite of two primes, with dP and qInv made to agree with it: every
// check of the components passes (one exponent, qInv * q = 1 mod p, a modulus of the key's
// bits) and only the check of the result can tell.
void CompositeP(KeyRecords* k) {
  const int w = static_cast<int>(k->q.size());
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* q = BN_bin2bn(k->q.data(), w, nullptr);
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
    BN_generate_prime_ex(r1, 4 * w, 0, nullptr, nullptr, nullptr);
    BN_generate_prime_ex(r2, 4 * w, 0, nullptr, nullptr, nullptr);
    BN_mul(p, r1, r2, ctx);
    BN_mul(n, p, q, ctx);
    BN_sub(pm1, p, BN_value_one());
    if (BN_num_bits(n) == 16 * w && BN_mod_inverse(dp, e, pm1, ctx) != nullptr &&
        BN_mod_inverse(qinv, q, p, ctx) != nullptr) {
      break;
    }
  }
  BN_bn2binpad(p, k->p.data(), w);
  BN_bn2binpad(dp, k->dp.data(), w);
  BN_bn2binpad(qinv, k->qinv.data(), w);
  for (BIGNUM* b : {q, e, r1, r2, p, pm1, n, dp, qinv}) BN_free(b);
  BN_CTX_free(ctx);
}

class cardosRsaFault : public cardosRsa {
 protected:
  // The library's import writes into file 0004, of the key's size.
  void Install(const KeyRecords& k) {
    if (k.q.size() == 128) {
      InstallKey2048(*card_, "84", k);
      return;
    }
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

void FlipLowBits(ByteVec& v) {
  v[40] ^= 0x5A;
}

// p replaced by 3 and qInv guessed: with the modulus of the stored components alone one of the
// two guesses would pass a check of the result.
void SmallP(KeyRecords& k, std::uint8_t qinv) {
  k.p.assign(k.p.size(), 0);
  k.p.back() = 3;
  k.dp.assign(k.dp.size(), 0);
  k.dp.back() = 1;
  k.qinv.assign(k.qinv.size(), 0);
  k.qinv.back() = qinv;
}

const Fault kFaults[] = {
    {"dQ", [](KeyRecords& k) { FlipLowBits(k.dq); }},
    {"dP", [](KeyRecords& k) { FlipLowBits(k.dp); }},
    {"qInv", [](KeyRecords& k) { FlipLowBits(k.qinv); }},
    {"q", [](KeyRecords& k) { FlipLowBits(k.q); }},
    {"p", [](KeyRecords& k) { k.p.back() ^= 0x02; }},  // still odd
    {"dQ_zero", [](KeyRecords& k) { k.dq.assign(k.dq.size(), 0); }},
    {"small_p_qinv_1", [](KeyRecords& k) { SmallP(k, 1); }},
    {"small_p_qinv_2", [](KeyRecords& k) { SmallP(k, 2); }},
    {"own_prime", [](KeyRecords& k) { OwnPrime(&k.p, &k.dp); }},
    {"composite_p", [](KeyRecords& k) { CompositeP(&k); }},
};

// A fault on a key of one size: 128 bytes of modulus (1024 bits) or 256 (2048).
struct FaultCase {
  Fault fault;
  std::size_t modulus;
};
void PrintTo(const FaultCase& f, std::ostream* os) {
  *os << f.fault.name << " at " << 8 * f.modulus << " bits";
}

std::vector<FaultCase> FaultCases() {
  std::vector<FaultCase> cases;
  for (const std::size_t modulus : {128u, 256u}) {
    for (const Fault& f : kFaults) cases.push_back({f, modulus});
  }
  return cases;
}

class cardosRsaFaults : public cardosRsaFault, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(cardosRsaFaults, AFaultyKeyAnswersNoResult) {
  const std::size_t size = GetParam().modulus;
  EVP_PKEY* raw = EVP_RSA_gen(static_cast<unsigned>(8 * size));
  ASSERT_NE(raw, nullptr);
  Pkey key(raw);
  const KeyRecords good = Components(raw);
  KeyRecords bad = good;
  GetParam().fault.apply(bad);
  Install(bad);
  ByteVec small(size, 0);  // below the modulus of a key with a small prime too
  small.back() = 7;
  // Whatever the fault, and whether or not the block is below the modulus: one answer, 6A88,
  // no data.
  for (const ByteVec& block :
       {TestBlock(1, size), TestBlock(2, size), small, ByteVec(size, 0xFF)}) {
    for (const char* ins : {"C2", "C8"}) {
      const Response r = KeyOperation(*card_, ins, 0x04, block);
      EXPECT_EQ(r.sw, 0x6A88) << ins;
      EXPECT_TRUE(r.data.empty()) << ins;
    }
  }
  // Written back, the key works again and signs as libcrypto does.
  Install(good);
  const ByteVec block = TestBlock(4, size);
  const Response r = KeyOperation(*card_, "C2", 0x04, block);
  ASSERT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, PrivateRaw(raw, block));
  // Damaged again after the good key was used (and kept for the next operation): the damaged
  // file is checked again and answers nothing.
  Install(bad);
  const Response again = KeyOperation(*card_, "C2", 0x04, block);
  EXPECT_EQ(again.sw, 0x6A88);
  EXPECT_TRUE(again.data.empty());
}

// The 1024-bit cases by the fault's name, the 2048-bit ones with "_2048" after it.
INSTANTIATE_TEST_SUITE_P(cardosRsaFault, cardosRsaFaults, ::testing::ValuesIn(FaultCases()),
                         [](const auto& info) {
                           return std::string(info.param.fault.name) +
                                  (info.param.modulus == 256 ? "_2048" : "");
                         });

// The check takes the public exponent from the key itself: an imported key with e = 3 works,
// at both sizes.
TEST_F(cardosRsaFault, KeysWithAnotherPublicExponentStillWork) {
  for (const int bits : {1024, 2048}) {
    Pkey key = GenerateWithExponent(3, bits);
    ASSERT_NE(key, nullptr);
    Install(Components(key.get()));
    for (std::uint8_t seed : {5, 6}) {
      const ByteVec block = TestBlock(seed, static_cast<std::size_t>(bits / 8));
      const Response r = KeyOperation(*card_, "C2", 0x04, block);
      ASSERT_EQ(r.sw, 0x9000) << bits;
      EXPECT_EQ(r.data, PrivateRaw(key.get(), block)) << bits;
    }
  }
}

TEST_F(cardosRsa, PrivateKeyCommandsCheckTheirInput) {
  EXPECT_EQ(Decrypt(TestBlock(1)).sw, 0x6A88);  // nothing generated into 0002 yet
  EXPECT_EQ(Tx(*card_, "80 C2 00 04 7F " + ToHex(ByteVec(127, 1))).sw, 0x6700);
  EXPECT_EQ(Tx(*card_, "80 C2 00 03 80 " + ToHex(ByteVec(128, 1))).sw, 0x6981);
  EXPECT_EQ(Tx(*card_, "80 C2 00 09 80 " + ToHex(ByteVec(128, 1))).sw, 0x6A82);
}

// 2048-bit pairs: generated into the private key file and its public key file at once (80 CE
// 01), imported by the library's writes, used by command chaining and GET RESPONSE.

// The public key file 0003 (or another) read as the library reads it: 135 bytes, then, for a
// 2048-bit key, the 130 after them.
ByteVec ReadPublicFile(Card& card, const std::string& sfi_p1) {
  Response r = Tx(card, "00 B0 " + sfi_p1 + " 00 87");
  EXPECT_EQ(r.sw, 0x9000);
  if (r.data.size() == 135 && ToHex(std::span(r.data).first(4)) == "6E820100") {
    const Response rest = Tx(card, "00 B0 00 87 82");
    EXPECT_EQ(rest.sw, 0x9000);
    r.data.insert(r.data.end(), rest.data.begin(), rest.data.end());
  }
  return r.data;
}

// The public key a public key file holds (1024 or 2048 bits), or null.
Pkey PublicKeyOf(const ByteVec& file) {
  if (file.size() == 135 && file[0] == 0x6E && file[1] == 0x80) {
    return qv::test::RsaPublicKey(std::span(file).subspan(2, 128), std::span(file).last(3));
  }
  if (file.size() == 265 && ToHex(std::span(file).first(4)) == "6E820100") {
    return qv::test::RsaPublicKey(std::span(file).subspan(4, 256), std::span(file).last(3));
  }
  return nullptr;
}

std::uint16_t ImageVersion(const std::string& path) {
  CardState s;
  std::string why;
  std::uint16_t version = 0;
  EXPECT_TRUE(LoadImageFile(path, &s, &why, &version)) << why;
  return version;
}

// The PKCS #1 v1.5 signature block of SHA-256 over message, for a modulus of size bytes.
ByteVec Sha256SignatureBlock(std::span<const std::uint8_t> message, std::size_t size) {
  const ByteVec info = FromHex("3031300D060960864801650304020105000420");
  std::uint8_t hash[32];
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(message.data(), message.size(), hash, &n, EVP_sha256(), nullptr), 1);
  ByteVec block(size, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  const std::size_t at = size - info.size() - sizeof hash;
  block[at - 1] = 0x00;
  std::copy(info.begin(), info.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(std::begin(hash), std::end(hash),
            block.begin() + static_cast<std::ptrdiff_t>(at + info.size()));
  return block;
}

bool VerifiesWithEvp(EVP_PKEY* key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                   message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST_F(cardosRsa, Generated2048BitPairSignsAndDecrypts) {
  const Response gen = Tx(*card_, "80 CE 01 04 00");
  ASSERT_EQ(gen.sw, 0x9000);
  EXPECT_TRUE(gen.data.empty());
  // Both files written in one change, of the 2048-bit sizes; the card is now a version 4 image.
  const ByteVec file = ReadPublicFile(*card_, "83");
  ASSERT_EQ(file.size(), 265u);
  EXPECT_EQ(ToHex(std::span(file).last(5)), "6503010001");
  EXPECT_GE(file[4], 0x80);  // a full 2048-bit modulus
  Pkey pub = PublicKeyOf(file);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), 2048);
  {
    const CardState s = Load(path_);
    const File& store = *s.mf->Child(0x0001);
    EXPECT_EQ(store.Child(0x0003)->size, 265);
    EXPECT_EQ(store.Child(0x0004)->size, 650);
    EXPECT_EQ(store.Child(0x0004)->keyWrites, 0);
    EXPECT_EQ(store.Child(0x0002)->size, 330);  // the other pair's files keep their size
  }
  EXPECT_EQ(ImageVersion(path_), 4);

  // A signature: the block in two chained parts, the result in two answers.
  const ByteVec message = FromHex("73 69 67 6E 20 6D 65");
  const ByteVec block = Sha256SignatureBlock(message, 256);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("90 C2 00 04 80"), std::span(block).first(128)})).sw,
            0x9000);
  const Response first =
      Tx(*card_, Concat({FromHex("80 C2 00 04 80"), std::span(block).last(128), FromHex("00")}));
  ASSERT_EQ(first.sw, 0x6180);
  ASSERT_EQ(first.data.size(), 128u);
  const Response rest = Tx(*card_, "00 C0 00 00 80");
  ASSERT_EQ(rest.sw, 0x9000);
  ASSERT_EQ(rest.data.size(), 128u);
  const ByteVec signature = Concat({first.data, rest.data});
  EXPECT_TRUE(VerifiesWithEvp(pub.get(), message, signature));

  // A decryption: type 2 padding stripped, the message answered by the second part itself.
  const ByteVec secret = FromHex("48 65 6C 6C 6F 20 32 30 34 38");
  const ByteVec cipher = Encrypt(pub.get(), secret, RSA_PKCS1_PADDING);
  ASSERT_EQ(cipher.size(), 256u);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("90 C8 00 04 80"), std::span(cipher).first(128)})).sw,
            0x9000);
  const Response plain =
      Tx(*card_, Concat({FromHex("80 C8 00 04 80"), std::span(cipher).last(128), FromHex("00")}));
  EXPECT_EQ(plain.sw, 0x9000);
  EXPECT_EQ(plain.data, secret);
  // A message of more than 128 bytes, up to the longest (245), comes in one answer too; a
  // block without the padding whole, in two.
  for (const std::size_t length : {129u, 245u}) {
    const ByteVec longer(length, 0x5C);
    const ByteVec c = Encrypt(pub.get(), longer, RSA_PKCS1_PADDING);
    ASSERT_EQ(Tx(*card_, Concat({FromHex("90 C8 00 04 80"), std::span(c).first(128)})).sw, 0x9000);
    const Response one =
        Tx(*card_, Concat({FromHex("80 C8 00 04 80"), std::span(c).last(128), FromHex("00")}));
    EXPECT_EQ(one.sw, 0x9000) << length;
    EXPECT_EQ(one.data, longer) << length;
  }
  const ByteVec raw = TestBlock(9, 256);
  const Response whole = KeyOperation(*card_, "C8", 0x04, Encrypt(pub.get(), raw, RSA_NO_PADDING));
  EXPECT_EQ(whole.sw, 0x9000);
  EXPECT_EQ(whole.data, raw);

  // The key survives reopening, and qvcard dump gives both files' key size.
  card_.reset();
  card_ = OpenCard(path_);
  SelectStoreAndVerify(*card_);
  EXPECT_EQ(KeyOperation(*card_, "C2", 0x04, block).data, signature);
  ASSERT_EQ(Tx(*card_, "80 CE 00 02 00").sw, 0x9000);
  std::string out;
  ASSERT_EQ(RunQvcard("dump " + path_, &out), 0);
  EXPECT_NE(out.find("card image version 4"), std::string::npos) << out;
  EXPECT_NE(out.find("0002  RSA private key  size 014A (330)  access F1 F0 FF EF  1024-bit key "
                     "present (not shown)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("0003  RSA public key  size 0109 (265)  access F0 F0 F0 EF  2048-bit key: "
                     "modulus of 2048 bits, exponent 01 00 01"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("0004  RSA private key  size 028A (650)  access F1 F0 FF EF  2048-bit key "
                     "present (not shown)"),
            std::string::npos)
      << out;
}

TEST_F(cardosRsa, Imported2048BitKeyMatchesLibcrypto) {
  EVP_PKEY* raw = EVP_RSA_gen(2048);
  ASSERT_NE(raw, nullptr);
  Pkey key(raw);
  const KeyRecords k = Components(raw);
  // Until the last of the five records is in, the key is incomplete.
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 84 00 82 71 80"), k.q})).sw, 0x9000);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 84 82 82 51 80"), k.dq})).sw, 0x9000);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 01 04 82 70 80"), k.p})).sw, 0x9000);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 01 86 82 50 80"), k.dp})).sw, 0x9000);
  EXPECT_EQ(KeyOperation(*card_, "C2", 0x04, TestBlock(1, 256)).sw, 0x6A88);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 02 08 82 49 80"), k.qinv})).sw, 0x9000);
  // The public key file by the library's three writes.
  const ByteVec n = Param(raw, OSSL_PKEY_PARAM_RSA_N, 256);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 83 00 84 6E 82 01 00"), std::span(n).first(128)})).sw,
            0x9000);
  ASSERT_EQ(Tx(*card_, Concat({FromHex("00 D6 00 84 80"), std::span(n).last(128)})).sw, 0x9000);
  ASSERT_EQ(Tx(*card_, "00 D6 01 04 05 65 03 01 00 01").sw, 0x9000);
  EXPECT_EQ(ReadPublicFile(*card_, "83"),
            Concat({FromHex("6E 82 01 00"), n, FromHex("6503010001")}));

  for (std::uint8_t seed : {1, 2, 200}) {
    const ByteVec block = TestBlock(seed, 256);
    const Response r = KeyOperation(*card_, "C2", 0x04, block);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, PrivateRaw(raw, block));
  }
  // Inputs not below the modulus are refused, by a key that passed its checks.
  EXPECT_EQ(KeyOperation(*card_, "C2", 0x04, n).sw, 0x6A80);
  EXPECT_EQ(KeyOperation(*card_, "C2", 0x04, ByteVec(256, 0xFF)).sw, 0x6A80);
  EXPECT_EQ(ImageVersion(path_), 4);
}

TEST_F(cardosRsa, KeyFileSizesAndGenerationForms) {
  EXPECT_EQ(Tx(*card_, "80 CE 02 04 00").sw, 0x6A86);
  EXPECT_EQ(Tx(*card_, "80 CE 01 09 00").sw, 0x6A82);  // no private key file 0009
  ASSERT_EQ(Authenticate(*card_, View(qv::config::kCardMasterKey)), 0x9000);
  // RSA key files are created at a key's sizes and no other.
  EXPECT_EQ(Tx(*card_, "80 E0 00 09 07 3D 01 00 F1 F0 FF EF").sw, 0x6A80);
  EXPECT_EQ(Tx(*card_, "80 E0 00 0A 07 3E 01 08 F0 F0 F0 EF").sw, 0x6A80);
  ASSERT_EQ(Tx(*card_, "80 E0 00 09 07 3D 02 8A F1 F0 FF EF").sw, 0x9000);
  ASSERT_EQ(Tx(*card_, "80 E0 00 0B 07 3D 01 4A F1 F0 FF EF").sw, 0x9000);
  ASSERT_EQ(Tx(*card_, "80 E0 00 0A 07 28 01 09 F0 F0 F0 EF").sw, 0x9000);
  // A 2048-bit pair needs its public key file (type 3E, FID P2 - 1).
  SelectStoreAndVerify(*card_);
  EXPECT_EQ(Tx(*card_, "80 CE 01 09 00").sw, 0x6A82);  // 0008 missing
  EXPECT_EQ(Tx(*card_, "80 CE 01 0B 00").sw, 0x6A82);  // 000A is a transparent EF
  // A 1024-bit pair into a 650-byte file makes it a 330-byte one.
  const Response r = Tx(*card_, "80 CE 00 09 00");
  ASSERT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data.size(), 135u);
  EXPECT_EQ(Load(path_).mf->Child(0x0001)->Child(0x0009)->size, 330);
}

// The resizing rule: today's 1024-bit sequences work on a pair that held a 2048-bit key, and
// the 2048-bit ones on a pair that held a 1024-bit key.
enum class Install { kGenerate1024, kImport1024, kGenerate2048, kImport2048 };
struct Resize {
  const char* name;
  Install before, after;
};
void PrintTo(const Resize& r, std::ostream* os) {
  *os << r.name;
}

class cardosRsaResize : public cardosRsa, public ::testing::WithParamInterface<Resize> {
 protected:
  // Puts a pair into files 0003 / 0004 as the library does; the public key file's content.
  ByteVec Put(Install how) {
    switch (how) {
      case Install::kGenerate1024: {
        const Response r = Tx(*card_, "80 CE 00 04 00");
        EXPECT_EQ(r.sw, 0x9000);
        EXPECT_EQ(Tx(*card_, Concat({FromHex("00 D6 83 00 87"), r.data})).sw, 0x9000);
        break;
      }
      case Install::kGenerate2048:
        EXPECT_EQ(Tx(*card_, "80 CE 01 04 00").sw, 0x9000);
        break;
      case Install::kImport1024: {
        Pkey key(EVP_RSA_gen(1024));
        const KeyRecords k = Components(key.get());
        const std::pair<const char*, const ByteVec*> writes[] = {{"00 D6 84 00 42 71 40", &k.q},
                                                                 {"00 D6 84 42 42 51 40", &k.dq},
                                                                 {"00 D6 84 84 42 70 40", &k.p},
                                                                 {"00 D6 84 C6 42 50 40", &k.dp},
                                                                 {"00 D6 01 08 42 49 40", &k.qinv}};
        for (const auto& [head, value] : writes) {
          EXPECT_EQ(Tx(*card_, Concat({FromHex(head), *value})).sw, 0x9000) << head;
        }
        const ByteVec n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N, 128);
        EXPECT_EQ(
            Tx(*card_, Concat({FromHex("00 D6 83 00 87 6E 80"), n, FromHex("65 03 01 00 01")})).sw,
            0x9000);
        break;
      }
      case Install::kImport2048: {
        Pkey key(EVP_RSA_gen(2048));
        InstallKey2048(*card_, "84", Components(key.get()));
        const ByteVec n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N, 256);
        EXPECT_EQ(
            Tx(*card_, Concat({FromHex("00 D6 83 00 84 6E 82 01 00"), std::span(n).first(128)})).sw,
            0x9000);
        EXPECT_EQ(Tx(*card_, Concat({FromHex("00 D6 00 84 80"), std::span(n).last(128)})).sw,
                  0x9000);
        EXPECT_EQ(Tx(*card_, "00 D6 01 04 05 65 03 01 00 01").sw, 0x9000);
        break;
      }
    }
    return ReadPublicFile(*card_, "83");
  }
};

TEST_P(cardosRsaResize, TheNewKeyIsUsableAtItsSize) {
  Put(GetParam().before);
  const ByteVec file = Put(GetParam().after);
  Pkey pub = PublicKeyOf(file);
  ASSERT_NE(pub, nullptr) << ToHex(file);
  const bool big =
      GetParam().after == Install::kGenerate2048 || GetParam().after == Install::kImport2048;
  const std::size_t size = big ? 256 : 128;
  EXPECT_EQ(EVP_PKEY_get_bits(pub.get()), static_cast<int>(8 * size));
  const CardState s = Load(path_);
  const File& store = *s.mf->Child(0x0001);
  EXPECT_EQ(store.Child(0x0003)->size, big ? 265 : 135);
  EXPECT_EQ(store.Child(0x0004)->size, big ? 650 : 330);
  EXPECT_EQ(store.Child(0x0004)->keyWrites, 0);
  // Only a card with a 2048-bit key file is written as version 4.
  EXPECT_EQ(ImageVersion(path_), big ? 4 : 3);
  const ByteVec block = TestBlock(11, size);
  const Response r = KeyOperation(*card_, "C2", 0x04, block);
  ASSERT_EQ(r.sw, 0x9000);
  EXPECT_EQ(Encrypt(pub.get(), r.data, RSA_NO_PADDING), block);
}

INSTANTIATE_TEST_SUITE_P(
    cardosRsa, cardosRsaResize,
    ::testing::Values(
        Resize{"Generated2048ThenGenerated1024", Install::kGenerate2048, Install::kGenerate1024},
        Resize{"Generated2048ThenImported1024", Install::kGenerate2048, Install::kImport1024},
        Resize{"Imported2048ThenGenerated1024", Install::kImport2048, Install::kGenerate1024},
        Resize{"Imported2048ThenImported1024", Install::kImport2048, Install::kImport1024},
        Resize{"Generated1024ThenGenerated2048", Install::kGenerate1024, Install::kGenerate2048},
        Resize{"Generated1024ThenImported2048", Install::kGenerate1024, Install::kImport2048},
        Resize{"Imported1024ThenImported2048", Install::kImport1024, Install::kImport2048}),
    [](const auto& info) { return std::string(info.param.name); });

// A resize zeroes what the write did not cover, and the private key is written in part until
// the five records of the new size are in.
TEST_F(cardosRsa, AResizeLeavesNothingOfTheKeyBefore) {
  ASSERT_EQ(Tx(*card_, "80 CE 01 04 00").sw, 0x9000);
  ASSERT_EQ(Tx(*card_, "00 D6 84 00 42 71 40" + ToHex(ByteVec(64, 0x33))).sw, 0x9000);
  const CardState s = Load(path_);
  const File& f = *s.mf->Child(0x0001)->Child(0x0004);
  ASSERT_EQ(f.size, 330);
  EXPECT_EQ(f.keyWrites, kKeyWritePending | 0x01);
  EXPECT_TRUE(
      std::all_of(f.data.begin() + 66, f.data.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(KeyOperation(*card_, "C2", 0x04, TestBlock(1)).sw, 0x6A88);
  // The library's tag invalidation (00 00 at offset 0) keeps the size; so does a header cut short.
  ASSERT_EQ(Tx(*card_, "80 CE 01 04 00").sw, 0x9000);
  ASSERT_EQ(Tx(*card_, "00 D6 84 00 02 00 00").sw, 0x9000);
  ASSERT_EQ(Tx(*card_, "00 D6 83 00 03 6E 82 01").sw, 0x9000);
  const CardState t = Load(path_);
  EXPECT_EQ(t.mf->Child(0x0001)->Child(0x0004)->size, 650);
  EXPECT_EQ(t.mf->Child(0x0001)->Child(0x0003)->size, 265);
  // A write that does not fit the size it sets is refused and changes nothing.
  EXPECT_EQ(Tx(*card_, "00 D6 83 00 88 6E 80" + ToHex(ByteVec(134, 1))).sw, 0x6700);
  EXPECT_EQ(Load(path_).mf->Child(0x0001)->Child(0x0003)->size, 265);
}

// Chaining: the second part must follow its first at once; a result's rest is for the next
// command alone; each key size takes its own form.
TEST_F(cardosRsa, ChainingAndGetResponseErrors) {
  ASSERT_EQ(Tx(*card_, "80 CE 01 04 00").sw, 0x9000);
  ASSERT_EQ(Tx(*card_, "80 CE 00 02 00").sw, 0x9000);
  const ByteVec block = TestBlock(5, 256);
  const auto first = [&](const char* ins) {
    return Tx(*card_, Concat({FromHex(std::string("90 ") + ins + " 00 04 80"),
                              std::span(block).first(128)}))
        .sw;
  };
  const auto second = [&](const char* ins) {
    return Tx(*card_, Concat({FromHex(std::string("80 ") + ins + " 00 04 80"),
                              std::span(block).last(128), FromHex("00")}));
  };
  // GET RESPONSE with nothing pending.
  EXPECT_EQ(Tx(*card_, "00 C0 00 00 80").sw, 0x6985);
  // The wrong form for the key's size: an unchained block to the 2048-bit key, a chained part
  // to the 1024-bit one.
  EXPECT_EQ(
      Tx(*card_, Concat({FromHex("80 C2 00 04 80"), std::span(block).first(128), FromHex("00")}))
          .sw,
      0x6700);
  EXPECT_EQ(Tx(*card_, "90 C2 00 02 80 " + ToHex(TestBlock(1)) + "").sw, 0x6700);
  EXPECT_EQ(Tx(*card_, "90 C8 00 02 80 " + ToHex(TestBlock(1)) + "").sw, 0x6700);
  // A part of another length.
  EXPECT_EQ(Tx(*card_, "90 C2 00 04 7F " + ToHex(ByteVec(127, 1))).sw, 0x6700);
  // An interrupted chain: the half is forgotten, and the second part has no first.
  ASSERT_EQ(first("C2"), 0x9000);
  ASSERT_EQ(Tx(*card_, "00 B0 83 00 04").sw, 0x9000);
  EXPECT_EQ(second("C2").sw, 0x6985);
  EXPECT_EQ(second("C2").sw, 0x6700);  // nothing forgotten since: the unchained form
  // A second part of another instruction than its first.
  ASSERT_EQ(first("C2"), 0x9000);
  EXPECT_EQ(second("C8").sw, 0x6985);
  // An operation with the other, 1024-bit, key between the parts.
  ASSERT_EQ(first("C2"), 0x9000);
  ASSERT_EQ(Tx(*card_, "80 C2 00 02 80 " + ToHex(TestBlock(1)) + " 00").sw, 0x9000);
  EXPECT_EQ(second("C2").sw, 0x6985);
  // A reset between the parts.
  ASSERT_EQ(first("C2"), 0x9000);
  card_->Reset();
  SelectStoreAndVerify(*card_);
  EXPECT_EQ(second("C2").sw, 0x6985);
  // A whole chain works after all that, its rest fetched once only: a wrong Le is told the
  // length (6C80) and keeps it, another command ends it.
  ASSERT_EQ(first("C2"), 0x9000);
  const Response head = second("C2");
  ASSERT_EQ(head.sw, 0x6180);
  EXPECT_EQ(Tx(*card_, "00 C0 00 00 40").sw, 0x6C80);
  const Response rest = Tx(*card_, "00 C0 00 00 00");
  EXPECT_EQ(rest.sw, 0x9000);
  EXPECT_EQ(rest.data.size(), 128u);
  EXPECT_EQ(Tx(*card_, "00 C0 00 00 80").sw, 0x6985);
  ASSERT_EQ(first("C2"), 0x9000);
  ASSERT_EQ(second("C2").sw, 0x6180);
  ASSERT_EQ(Tx(*card_, "00 B0 83 00 04").sw, 0x9000);
  EXPECT_EQ(Tx(*card_, "00 C0 00 00 80").sw, 0x6985);
  // The result is the key's: the same block gives the same signature.
  EXPECT_EQ(KeyOperation(*card_, "C2", 0x04, block).data, Concat({head.data, rest.data}));
  // Without the PIN neither part is taken.
  card_->Reset();
  SelectStore(*card_);
  EXPECT_EQ(first("C2"), 0x6982);
}

// An image written before 2048-bit keys (the first version's, kept in tests/cardos/data) takes
// a 2048-bit pair and is written as version 4 then.
TEST(cardosRsa2048Image, AnOldImageTakesA2048BitPair) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  std::filesystem::copy_file(QV_SOURCE_DIR "/tests/cardos/data/formatted-v1.img", path);
  EXPECT_EQ(ImageVersion(path), 1);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  // Generation needs no PIN: it is the image's first change.
  SelectStore(*card);
  ASSERT_EQ(Tx(*card, "80 CE 01 02 00").sw, 0x9000);
  EXPECT_EQ(ImageVersion(path), 4);
  Pkey pub = PublicKeyOf(ReadPublicFile(*card, "81"));
  ASSERT_NE(pub, nullptr);
  card.reset();
  card = OpenCard(path);
  SelectStoreAndVerify(*card);
  const ByteVec block = TestBlock(7, 256);
  const Response r = KeyOperation(*card, "C8", 0x02, block);
  ASSERT_EQ(r.sw, 0x9000);
  EXPECT_EQ(Encrypt(pub.get(), r.data, RSA_NO_PADDING), block);
}

// A card of the version before (3, 1024-bit key files only) with its try-counter area after a
// wrong PIN: it opens, and its first change that leaves a 2048-bit key file writes it whole as
// version 4, the counters folded in.
TEST(cardosRsa2048Image, AVersion3ImageWithItsCounterAreaBecomesVersion4) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  std::size_t image_size = 0;
  {
    auto card = OpenCard(path);
    SelectStore(*card);
    image_size = ReadAll(path).size();
    ASSERT_EQ(Tx(*card, "00 20 00 00 08 3939393939390000").sw, 0x63C8);
  }
  ASSERT_EQ(ImageVersion(path), 3);
  ASSERT_GT(ReadAll(path).size(), image_size);  // the area
  auto card = OpenCard(path);
  SelectStore(*card);
  ASSERT_EQ(Tx(*card, "80 CE 01 04 00").sw, 0x9000);
  EXPECT_EQ(ImageVersion(path), 4);
  CardState s;
  std::string why;
  CounterArea area;
  ASSERT_TRUE(ParseImage(ReadAll(path), &s, &why, nullptr, &area)) << why;
  EXPECT_EQ(area.size, 0u);
  EXPECT_EQ(s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->triesLeft, 8);
  // A wrong PIN now goes to the version 4 image's own area.
  ASSERT_EQ(Tx(*card, "00 20 00 00 08 3939393939390000").sw, 0x63C7);
  ASSERT_TRUE(ParseImage(ReadAll(path), &s, &why, nullptr, &area)) << why;
  EXPECT_GT(area.size, 0u);
  EXPECT_EQ(s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->triesLeft, 7);
}

// An image holding an RSA key file of a size no key has is refused as corrupt, at any version.
TEST(cardosRsa2048Image, KeyFilesOfOtherSizesAreRefused) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  for (const auto& [fid, size] :
       {std::pair{0x0004, 400}, std::pair{0x0003, 136}, std::pair{0x0002, 265}}) {
    WriteCard(path, Kind::kFormatted);
    CardState s = Load(path);
    File& f = *s.mf->Child(0x0001)->Child(static_cast<std::uint16_t>(fid));
    f.size = static_cast<std::uint16_t>(size);
    f.data.assign(static_cast<std::size_t>(size), 0);
    const Bytes image = SerializeImage(s);
    WriteAll(path, ByteVec(image.begin(), image.end()));
    std::string why;
    EXPECT_EQ(Card::Open(path, false, BlankCardOptions{}, &why), nullptr) << fid;
    EXPECT_NE(why.find("corrupt card image (RSA key file of a size no key has)"), std::string::npos)
        << why;
  }
}

// A 2048-bit generation writes both key files in one replacement of the image: a process killed
// before the rename leaves the pair as it was, one killed after it leaves the new pair whole,
// its public key file the private key's.
TEST_F(cardosRsa, AKilledGenerationLeavesOnePairOrTheOther) {
  constexpr int kKilled = 42;
  const ByteVec before = ReadAll(path_);
  for (const WriteStep step : {WriteStep::kTemporaryWritten, WriteStep::kImageReplaced}) {
    static WriteStep at;
    at = step;
    ASSERT_EQ(InChild(
                  path_,
                  [](Card& c) {
                    SelectStore(c);
                    return Tx(c, "80 CE 01 04 00").sw == 0x9000 ? 0 : 1;
                  },
                  [](WriteStep s) {
                    if (s == at) _exit(kKilled);
                  }),
              kKilled);
    if (step == WriteStep::kTemporaryWritten) {
      EXPECT_EQ(ReadAll(path_), before);
      continue;
    }
    const CardState s = Load(path_);
    EXPECT_EQ(s.mf->Child(0x0001)->Child(0x0003)->size, 265);
    EXPECT_EQ(s.mf->Child(0x0001)->Child(0x0004)->size, 650);
    card_ = OpenCard(path_);
    SelectStoreAndVerify(*card_);
    Pkey pub = PublicKeyOf(ReadPublicFile(*card_, "83"));
    ASSERT_NE(pub, nullptr);
    const ByteVec block = TestBlock(3, 256);
    const Response r = KeyOperation(*card_, "C2", 0x04, block);
    ASSERT_EQ(r.sw, 0x9000);
    EXPECT_EQ(Encrypt(pub.get(), r.data, RSA_NO_PADDING), block);
  }
}

}  // namespace
}  // namespace cardos::test
