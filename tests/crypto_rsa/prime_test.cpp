// Probable primes: the test against a sieve for every small number, against libcrypto for large
// primes and composites, and the search against a model that starts where the generator says
// and walks to the first prime libcrypto confirms.
#include <openssl/bn.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "bn_oracle.h"
#include "crypto/mp.h"
#include "crypto/prime.h"
#include "crypto/random.h"
#include "quorvane.h"

namespace {

using qv::MP_MAX_DIGITS;
using qv::MpDigit;
using qv::test::Bn;
using qv::test::FromBn;
using qv::test::NewBn;
using qv::test::ToBn;

using qv::test::BnCtx;

qv::RandomState SeededState(std::uint8_t tag) {
  qv::RandomState state;
  qv::RandomInit(&state);
  std::uint8_t seed[256];
  for (unsigned i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + tag);
  qv::RandomSeed(&state, seed, sizeof seed);
  return state;
}

TEST(PrimeIsProbable, MatchesASieveForEverySmallNumber) {
  constexpr unsigned kLimit = 30000;
  std::vector<bool> composite(kLimit + 1, false);
  composite[0] = composite[1] = true;
  for (unsigned p = 2; p * p <= kLimit; ++p) {
    if (composite[p]) continue;
    for (unsigned m = p * p; m <= kLimit; m += p) composite[m] = true;
  }
  for (unsigned x = 0; x <= kLimit; ++x) {
    MpDigit a[2] = {x, 0};
    // 2 fails the Fermat test (2^2 mod 2 = 0); every other prime passes and no composite of
    // this size survives the small-factor sieve and the test together.
    const int expected = (!composite[x] && x != 2) ? 1 : 0;
    ASSERT_EQ(qv::PrimeIsProbable(a, 2), expected) << x;
  }
}

TEST(PrimeIsProbable, LargePrimesPassAndTheirProductsFail) {
  BnCtx ctx;
  for (int bits : {64, 256, 512, 1024}) {
    const unsigned digits = static_cast<unsigned>(2 * bits / 32);
    Bn p = NewBn(), q = NewBn(), n = NewBn();
    ASSERT_TRUE(BN_generate_prime_ex(p.get(), bits, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(BN_generate_prime_ex(q.get(), bits, 0, nullptr, nullptr, nullptr));
    BN_mul(n.get(), p.get(), q.get(), ctx.ctx);
    MpDigit a[MP_MAX_DIGITS];
    FromBn(a, digits, p.get());
    EXPECT_EQ(qv::PrimeIsProbable(a, digits), 1) << bits;
    FromBn(a, digits, n.get());
    EXPECT_EQ(qv::PrimeIsProbable(a, digits), 0) << bits;
    BN_add_word(p.get(), 2);  // p + 2 is prime only by chance
    FromBn(a, digits, p.get());
    EXPECT_EQ(qv::PrimeIsProbable(a, digits), BN_check_prime(p.get(), ctx.ctx, nullptr)) << bits;
  }
}

// The search from the generator's start: b + (draw mod (c - b + 1)), moved so that s divides
// it minus one, then stepped by s to the first prime.
Bn ExpectedSearch(const qv::RandomState& stateBefore, const BIGNUM* b, const BIGNUM* c,
                  const BIGNUM* s, unsigned digits, BN_CTX* ctx) {
  qv::RandomState copy = stateBefore;
  std::vector<std::uint8_t> bytes(4 * digits);
  EXPECT_EQ(qv::RandomGenerate(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &copy), 0);
  Bn t = qv::test::BytesToBn(bytes), range = NewBn(), r = NewBn();
  BN_sub(range.get(), c, b);
  BN_add_word(range.get(), 1);
  BN_mod(t.get(), t.get(), range.get(), ctx);
  BN_add(t.get(), t.get(), b);
  BN_mod(r.get(), t.get(), s, ctx);
  BN_sub(t.get(), t.get(), r.get());
  BN_add_word(t.get(), 1);
  if (BN_cmp(t.get(), b) < 0) BN_add(t.get(), t.get(), s);
  if (BN_cmp(t.get(), c) > 0) BN_sub(t.get(), t.get(), s);
  while (BN_check_prime(t.get(), ctx, nullptr) != 1) BN_add(t.get(), t.get(), s);
  return t;
}

TEST(PrimeSearch, FindsTheFirstPrimeFromTheGeneratorsStart) {
  BnCtx ctx;
  struct Case {
    int bits;
    unsigned long step;
  };
  const Case cases[] = {{48, 2}, {64, 6}, {200, 2}, {256, 30}, {512, 2}, {1024, 2}, {1024, 10}};
  int tag = 0;
  for (const Case& k : cases) {
    for (int round = 0; round < 3; ++round) {
      const unsigned digits = static_cast<unsigned>((k.bits + 31) / 32);
      // The key generator's bounds: 3 * 2^(bits-2) to 2^bits - 1.
      Bn b = NewBn(), c = NewBn(), s = NewBn();
      BN_set_bit(b.get(), k.bits - 1);
      BN_set_bit(b.get(), k.bits - 2);
      BN_set_bit(c.get(), k.bits);
      BN_sub_word(c.get(), 1);
      BN_set_word(s.get(), k.step);
      MpDigit mb[MP_MAX_DIGITS], mc[MP_MAX_DIGITS], ms[MP_MAX_DIGITS], a[MP_MAX_DIGITS];
      FromBn(mb, digits, b.get());
      FromBn(mc, digits, c.get());
      FromBn(ms, digits, s.get());

      qv::RandomState state = SeededState(static_cast<std::uint8_t>(++tag));
      const Bn expected = ExpectedSearch(state, b.get(), c.get(), s.get(), digits, ctx.ctx);
      ASSERT_EQ(qv::PrimeSearch(a, mb, mc, ms, digits, &state), 0);
      EXPECT_EQ(BN_cmp(ToBn(a, digits).get(), expected.get()), 0)
          << k.bits << " bits, step " << k.step << ": " << qv::test::MpHex(a, digits);
    }
  }
}

// Two consecutive primes p1 < p2 above 30!: [p1 + 1, p2] holds one prime, at its top.
TEST(PrimeSearch, TestsTheTopOfTheRangeAndFailsPastIt) {
  BnCtx ctx;
  Bn base = NewBn();
  BN_one(base.get());
  for (int i = 2; i <= 30; ++i) BN_mul_word(base.get(), static_cast<BN_ULONG>(i));
  Bn p1 = NewBn(), p2 = NewBn();
  BN_copy(p1.get(), base.get());
  BN_add_word(p1.get(), 1);
  while (BN_check_prime(p1.get(), ctx.ctx, nullptr) != 1) BN_add_word(p1.get(), 2);
  BN_copy(p2.get(), p1.get());
  BN_add_word(p2.get(), 2);
  while (BN_check_prime(p2.get(), ctx.ctx, nullptr) != 1) BN_add_word(p2.get(), 2);

  constexpr unsigned kDigits = 4;
  MpDigit b[kDigits], c[kDigits], s[kDigits] = {2, 0, 0, 0}, a[kDigits];
  Bn low = NewBn();
  BN_copy(low.get(), p1.get());
  BN_add_word(low.get(), 1);
  FromBn(b, kDigits, low.get());
  FromBn(c, kDigits, p2.get());
  for (std::uint8_t tag = 0; tag < 8; ++tag) {
    qv::RandomState state = SeededState(tag);
    ASSERT_EQ(qv::PrimeSearch(a, b, c, s, kDigits, &state), 0);
    EXPECT_EQ(BN_cmp(ToBn(a, kDigits).get(), p2.get()), 0);
  }

  // Up to p2 - 1 there is no prime: the search runs off the end and writes nothing.
  Bn high = NewBn();
  BN_copy(high.get(), p2.get());
  BN_sub_word(high.get(), 1);
  FromBn(c, kDigits, high.get());
  // Also the gap 30! + 2 .. 30! + 30, where every number has a factor up to 30.
  Bn gapLow = NewBn(), gapHigh = NewBn();
  BN_copy(gapLow.get(), base.get());
  BN_add_word(gapLow.get(), 2);
  BN_copy(gapHigh.get(), base.get());
  BN_add_word(gapHigh.get(), 30);
  MpDigit gb[kDigits], gc[kDigits];
  FromBn(gb, kDigits, gapLow.get());
  FromBn(gc, kDigits, gapHigh.get());
  for (std::uint8_t tag = 0; tag < 8; ++tag) {
    qv::RandomState state = SeededState(tag);
    std::memset(a, 0x5A, sizeof a);
    EXPECT_EQ(qv::PrimeSearch(a, b, c, s, kDigits, &state), CRYPTO_ERR_DATA);
    EXPECT_EQ(qv::PrimeSearch(a, gb, gc, s, kDigits, &state), CRYPTO_ERR_DATA);
    for (MpDigit x : a) EXPECT_EQ(x, 0x5A5A5A5Au);
  }
}

TEST(PrimeSearch, SmallRangesAndErrors) {
  MpDigit b[1] = {90}, c[1] = {97}, s[1] = {2}, a[1] = {0};
  qv::RandomState state = SeededState(1);
  EXPECT_EQ(qv::PrimeSearch(a, b, c, s, 1, &state), 0);
  EXPECT_EQ(a[0], 97u);
  c[0] = 96;
  EXPECT_EQ(qv::PrimeSearch(a, b, c, s, 1, &state), CRYPTO_ERR_DATA);
  // Small primes themselves are found.
  b[0] = 3;
  c[0] = 3;
  EXPECT_EQ(qv::PrimeSearch(a, b, c, s, 1, &state), 0);
  EXPECT_EQ(a[0], 3u);

  qv::RandomState unseeded;
  qv::RandomInit(&unseeded);
  c[0] = 97;
  EXPECT_EQ(qv::PrimeSearch(a, b, c, s, 1, &unseeded), CRYPTO_ERR_NEED_SEED);
  s[0] = 0;
  EXPECT_EQ(qv::PrimeSearch(a, b, c, s, 1, &state), CRYPTO_ERR_DATA);  // no step
}

TEST(RsaExponentCoprime, GcdOfPrimeMinusOneAndExponent) {
  struct Case {
    MpDigit prime, e;
    int expected;
  };
  const Case cases[] = {
      {7, 3, 0},           // 6 = 2 * 3
      {11, 3, 1},          // 10
      {131075, 65537, 0},  // 131074 = 2 * 65537
      {131079, 65537, 1},  // 131078
      {65537, 65537, 1},   // 65536
  };
  for (const Case& k : cases) {
    MpDigit p[3] = {k.prime, 0, 0};
    MpDigit e[1] = {k.e};
    EXPECT_EQ(qv::RsaExponentCoprime(p, 3, e, 1), k.expected) << k.prime << " " << k.e;
  }
}

}  // namespace
