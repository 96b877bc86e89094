// The multi-precision routines against libcrypto's BN on random operands of every size from
// one digit to a 2048-bit modulus (and one digit more), plus the contracts BN cannot check:
// digits above the count untouched, outputs that share an input's array, byte conversions.
#include <openssl/bn.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "bn_oracle.h"
#include "crypto/mp.h"
#include "platform/test_seams.h"

namespace {

using qv::MP_MAX_DIGITS;
using qv::MpDigit;
using qv::test::Bn;
using qv::test::FromBn;
using qv::test::NewBn;
using qv::test::ToBn;

constexpr MpDigit kCanary = 0xA5A5A5A5u;
constexpr unsigned kRoom = 2 * MP_MAX_DIGITS + 8;

// A digit array with canaries above the digits a routine may write.
struct Num {
  MpDigit d[kRoom];
  Num() {
    for (auto& x : d) x = kCanary;
  }
  bool CanariesFrom(unsigned from) const {
    for (unsigned i = from; i < kRoom; ++i) {
      if (d[i] != kCanary) return false;
    }
    return true;
  }
  operator MpDigit*() { return d; }
};

using qv::test::BnCtx;

bool Same(const MpDigit* a, unsigned digits, const BIGNUM* x) {
  return BN_cmp(ToBn(a, digits).get(), x) == 0;
}

Bn Pow2(int k) {
  Bn r = NewBn();
  BN_set_bit(r.get(), k);
  return r;
}

TEST(MpArithmetic, AddSubMulAgainstBn) {
  qv::test::Operands rnd(1);
  for (unsigned digits = 1; digits <= MP_MAX_DIGITS; ++digits) {
    for (int round = 0; round < 4; ++round) {
      Num b, c, a;
      rnd.Fill(b, digits);
      rnd.Fill(c, digits);
      const Bn B = ToBn(b, digits), C = ToBn(c, digits);
      const Bn mod = Pow2(32 * static_cast<int>(digits));

      Bn sum = NewBn(), carry = NewBn();
      BN_add(sum.get(), B.get(), C.get());
      const MpDigit gotCarry = qv::MpAdd(a, b, c, digits);
      ASSERT_EQ(gotCarry, BN_is_bit_set(sum.get(), 32 * static_cast<int>(digits)) ? 1u : 0u);
      BN_mask_bits(sum.get(), 32 * static_cast<int>(digits));
      ASSERT_TRUE(Same(a, digits, sum.get())) << "add, digits " << digits;
      ASSERT_TRUE(a.CanariesFrom(digits));

      Bn diff = NewBn();
      BN_sub(diff.get(), B.get(), C.get());
      const bool negative = BN_is_negative(diff.get());
      if (negative) BN_add(diff.get(), diff.get(), mod.get());
      ASSERT_EQ(qv::MpSub(a, b, c, digits), negative ? 1u : 0u);
      ASSERT_TRUE(Same(a, digits, diff.get())) << "sub, digits " << digits;
      ASSERT_TRUE(a.CanariesFrom(digits));

      BnCtx ctx;
      Bn product = NewBn();
      BN_mul(product.get(), B.get(), C.get(), ctx.ctx);
      qv::MpMul(a, b, c, digits);
      ASSERT_TRUE(Same(a, 2 * digits, product.get())) << "mul, digits " << digits;
      ASSERT_TRUE(a.CanariesFrom(2 * digits));
      // The product may overwrite one of its factors.
      Num bb;
      qv::MpCopy(bb, b, digits);
      qv::MpMul(bb, bb, c, digits);
      ASSERT_TRUE(Same(bb, 2 * digits, product.get()));
    }
  }
}

TEST(MpArithmetic, ShiftsAgainstBn) {
  qv::test::Operands rnd(2);
  for (unsigned digits = 1; digits <= MP_MAX_DIGITS; ++digits) {
    for (unsigned k : {0u, 1u, 7u, 31u, static_cast<unsigned>(rnd.Next() % 32)}) {
      Num b, a;
      rnd.Fill(b, digits);
      const Bn B = ToBn(b, digits);
      const int bits = 32 * static_cast<int>(digits);

      Bn left = NewBn(), out = NewBn();
      BN_lshift(left.get(), B.get(), static_cast<int>(k));
      BN_rshift(out.get(), left.get(), bits);
      const MpDigit outLeft = qv::MpShiftLeft(a, b, k, digits);
      BN_mask_bits(left.get(), bits);
      ASSERT_TRUE(Same(a, digits, left.get())) << "shl " << k << " digits " << digits;
      ASSERT_TRUE(Same(&outLeft, 1, out.get()));
      ASSERT_TRUE(a.CanariesFrom(digits));

      Bn right = NewBn();
      BN_rshift(right.get(), B.get(), static_cast<int>(k));
      const MpDigit outRight = qv::MpShiftRight(a, b, k, digits);
      ASSERT_TRUE(Same(a, digits, right.get())) << "shr " << k << " digits " << digits;
      const MpDigit lowBits = k == 0 ? 0 : b[0] & ((1u << k) - 1);
      ASSERT_EQ(outRight, k == 0 ? 0u : lowBits << (32 - k));
    }
  }
  // 32 bits or more: nothing happens.
  Num b, a;
  b[0] = 5;
  a[0] = 9;
  EXPECT_EQ(qv::MpShiftLeft(a, b, 32, 1), 0u);
  EXPECT_EQ(qv::MpShiftRight(a, b, 40, 1), 0u);
  EXPECT_EQ(a[0], 9u);
}

TEST(MpArithmetic, DivModAgainstBnForEveryDividendAndDivisorSize) {
  qv::test::Operands rnd(3);
  BnCtx ctx;
  for (unsigned dDigits = 1; dDigits <= MP_MAX_DIGITS; ++dDigits) {
    for (int round = 0; round < 6; ++round) {
      const unsigned cDigits = 1 + static_cast<unsigned>(rnd.Next() % (2 * MP_MAX_DIGITS));
      Num c, d, q, r;
      rnd.Fill(c, cDigits);
      rnd.Fill(d, dDigits);
      // Divisor tops that stress the quotient estimate.
      if (round == 1) d[dDigits - 1] = 1;
      if (round == 2) d[dDigits - 1] = 0xFFFFFFFFu;
      if (round == 3) d[dDigits - 1] = 0x80000000u;
      if (round == 4 && dDigits > 1) d[dDigits - 2] = 0xFFFFFFFFu;
      const Bn C = ToBn(c, cDigits), D = ToBn(d, dDigits);
      Bn Q = NewBn(), R = NewBn();
      BN_div(Q.get(), R.get(), C.get(), D.get(), ctx.ctx);

      qv::MpDivMod(q, r, c, cDigits, d, dDigits);
      ASSERT_TRUE(Same(q, cDigits, Q.get())) << "q, c " << cDigits << " d " << dDigits;
      ASSERT_TRUE(Same(r, dDigits, R.get())) << "r, c " << cDigits << " d " << dDigits;
      ASSERT_TRUE(q.CanariesFrom(cDigits));
      ASSERT_TRUE(r.CanariesFrom(dDigits));

      Num m;
      qv::MpMod(m, c, cDigits, d, dDigits);
      ASSERT_TRUE(Same(m, dDigits, R.get()));
      ASSERT_TRUE(m.CanariesFrom(dDigits));

      // Quotient over the dividend, remainder over the divisor.
      Num cc, dd;
      qv::MpCopy(cc, c, cDigits);
      qv::MpCopy(dd, d, dDigits);
      qv::MpDivMod(cc, dd, cc, cDigits, dd, dDigits);
      ASSERT_TRUE(Same(cc, cDigits, Q.get()));
      ASSERT_TRUE(Same(dd, dDigits, R.get()));
    }
  }
}

TEST(MpArithmetic, DivModByZeroWritesNothing) {
  Num c, d, q, r;
  c[0] = 77;
  qv::MpSetZero(d, 3);
  qv::MpDivMod(q, r, c, 1, d, 3);
  EXPECT_TRUE(q.CanariesFrom(0));
  EXPECT_TRUE(r.CanariesFrom(0));
}

TEST(MpArithmetic, ModMulAgainstBn) {
  qv::test::Operands rnd(4);
  BnCtx ctx;
  for (unsigned digits = 1; digits <= MP_MAX_DIGITS; ++digits) {
    Num b, c, d, a;
    rnd.Fill(b, digits);
    rnd.Fill(c, digits);
    rnd.Fill(d, digits);
    Bn expect = NewBn();
    BN_mod_mul(expect.get(), ToBn(b, digits).get(), ToBn(c, digits).get(), ToBn(d, digits).get(),
               ctx.ctx);
    qv::MpModMul(a, b, c, d, digits);
    ASSERT_TRUE(Same(a, digits, expect.get())) << "digits " << digits;
    ASSERT_TRUE(a.CanariesFrom(digits));
  }
}

// Exponentiation: odd moduli (the Montgomery route), even moduli (the plain route), base 2
// (the Fermat test's path), small and full-size exponents, and the result over the base;
// with the processor's accelerated multiply-add rows and with the portable ones.
class MpModExp : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (qv::testing::MpUseAcceleratedRows(GetParam()) != GetParam()) {
      GTEST_SKIP() << "no accelerated rows on this processor";
    }
  }
  void TearDown() override { qv::testing::MpUseAcceleratedRows(true); }
};
INSTANTIATE_TEST_SUITE_P(Rows, MpModExp, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Accelerated" : "Portable"; });

TEST_P(MpModExp, AgainstBn) {
  qv::test::Operands rnd(5);
  BnCtx ctx;
  for (unsigned digits = 1; digits <= MP_MAX_DIGITS; ++digits) {
    for (int kind = 0; kind < 5; ++kind) {
      Num b, c, d, a;
      rnd.Fill(d, digits);
      const bool even = kind == 3;
      if (even) {
        d[0] &= ~1u;
        if (digits == 1 && d[0] == 0) d[0] = 2;
      } else {
        d[0] |= 1;
      }
      // Exponent: 65537, full size, one digit, full size, at most four digits (even moduli).
      unsigned cDigits = 1;
      switch (kind) {
        case 0:
          c[0] = 65537;
          break;
        case 1:
        case 4:
          cDigits = digits;
          rnd.Fill(c, cDigits);
          break;
        case 2:
          rnd.Fill(c, 1);
          break;
        default:
          cDigits = digits < 4 ? digits : 4;
          rnd.Fill(c, cDigits);
      }
      const Bn D = ToBn(d, digits);
      Bn B = NewBn();
      if (kind == 4) {
        BN_set_word(B.get(), 2);  // base 2
        BN_mod(B.get(), B.get(), D.get(), ctx.ctx);
      } else {
        rnd.Fill(b, digits);
        BN_mod(B.get(), ToBn(b, digits).get(), D.get(), ctx.ctx);
      }
      FromBn(b, digits, B.get());
      Bn expect = NewBn();
      BN_mod_exp(expect.get(), B.get(), ToBn(c, cDigits).get(), D.get(), ctx.ctx);

      qv::MpModExp(a, b, c, cDigits, d, digits);
      ASSERT_TRUE(Same(a, digits, expect.get()))
          << "digits " << digits << " kind " << kind << "\n d=" << qv::test::MpHex(d, digits);
      ASSERT_TRUE(a.CanariesFrom(digits));
      qv::MpModExp(b, b, c, cDigits, d, digits);
      ASSERT_TRUE(Same(b, digits, expect.get())) << "in place, digits " << digits;
    }
  }
}

// The public-key exponentiation (short exponents, R^2 mod n kept per thread for the last
// modulus): every size, moduli with all bits set (the longest carries through the reduction
// rows) and random ones, bases 0, 1, n - 1 and random, exponents of one and two digits. Two
// moduli of each size alternate so the kept constant is replaced and found again.
TEST_P(MpModExp, PublicAgainstBn) {
  qv::test::Operands rnd(11);
  BnCtx ctx;
  const MpDigit exponents[][2] = {{65537, 0},       {3, 0}, {1, 0},
                                  {0x9F3A2C17u, 0}, {5, 1}, {0xFFFFFFFFu, 0xFFFFFFFFu}};
  for (unsigned digits = 1; digits <= MP_MAX_DIGITS; ++digits) {
    Num moduli[2];
    for (unsigned i = 0; i < digits; ++i) moduli[0][i] = 0xFFFFFFFFu;
    rnd.Fill(moduli[1], digits);
    moduli[1][0] |= 1;
    for (int round = 0; round < 2; ++round) {
      for (Num& d : moduli) {
        const Bn D = ToBn(d, digits);
        for (int kind = 0; kind < 4; ++kind) {
          Num b;
          Bn B = NewBn();
          if (kind == 0) BN_zero(B.get());
          if (kind == 1) BN_one(B.get());
          if (kind == 2) BN_sub(B.get(), D.get(), BN_value_one());
          if (kind == 3) {
            rnd.Fill(b, digits);
            BN_mod(B.get(), ToBn(b, digits).get(), D.get(), ctx.ctx);
          }
          FromBn(b, digits, B.get());
          for (const auto& e : exponents) {
            const unsigned eDigits = e[1] != 0 ? 2 : 1;
            Bn expect = NewBn();
            BN_mod_exp(expect.get(), B.get(), ToBn(e, eDigits).get(), D.get(), ctx.ctx);
            Num a;
            qv::MpModExpPublic(a, b, e, eDigits, d, digits);
            ASSERT_TRUE(Same(a, digits, expect.get()))
                << "digits " << digits << " kind " << kind << " e " << e[0] << "," << e[1]
                << "\n d=" << qv::test::MpHex(d, digits);
            ASSERT_TRUE(a.CanariesFrom(digits));
          }
        }
      }
    }
  }
}

// The sizes that run in eight-row windows (512, 1024 and 2048 bits, and the shorter moduli of
// the same limb counts): random moduli and the shapes that stress the window's carries and the
// last subtraction (all bits set, the top limbs all ones over random low limbs, the smallest
// modulus of the length, a few bits short), each with the bases 0, 1, 2, n - 1, n - 2, a base
// whose top limbs are all ones and random ones, against BN_mod_exp; the public exponents
// through MpModExpPublic, full-length ones (distinct factors in every product) through
// MpModExp.
TEST_P(MpModExp, WindowSizesAgainstBn) {
  qv::test::Operands rnd(21);
  BnCtx ctx;
  for (const unsigned bits : {512u, 1024u, 2048u, 1000u, 2043u, 505u}) {
    const unsigned digits = (bits + 31) / 32;
    for (int shape = 0; shape < 12; ++shape) {
      Num d;
      rnd.Fill(d, digits);
      switch (shape) {
        case 0:  // all bits set
          for (unsigned i = 0; i < digits; ++i) d[i] = 0xFFFFFFFFu;
          break;
        case 1:  // the top four limbs all ones over random ones
          for (unsigned i = digits - 8; i < digits; ++i) d[i] = 0xFFFFFFFFu;
          break;
        case 2:  // 2^(bits - 1) + 1
          for (unsigned i = 0; i < digits; ++i) d[i] = 0;
          d[0] = 1;
          break;
        default:
          break;
      }
      // Exactly `bits` bits.
      const unsigned top = bits % 32 == 0 ? 32 : bits % 32;
      if (top < 32) d[digits - 1] &= (MpDigit{1} << top) - 1;
      d[digits - 1] |= MpDigit{1} << (top - 1);
      d[0] |= 1;
      const Bn D = ToBn(d, digits);

      for (int kind = 0; kind < 7; ++kind) {
        Num b;
        Bn B = NewBn();
        switch (kind) {
          case 0:
            BN_zero(B.get());
            break;
          case 1:
            BN_one(B.get());
            break;
          case 2:
            BN_set_word(B.get(), 2);
            break;
          case 3:
            BN_sub(B.get(), D.get(), BN_value_one());
            break;
          case 4:
            BN_sub_word(BN_copy(B.get(), D.get()), 2);
            break;
          case 5:  // the top limbs all ones, below n
            rnd.Fill(b, digits);
            for (unsigned i = digits - 6; i < digits; ++i) b[i] = 0xFFFFFFFFu;
            BN_mod(B.get(), ToBn(b, digits).get(), D.get(), ctx.ctx);
            break;
          default:
            rnd.Fill(b, digits);
            BN_mod(B.get(), ToBn(b, digits).get(), D.get(), ctx.ctx);
        }
        FromBn(b, digits, B.get());
        const MpDigit publicExponents[][1] = {{65537}, {3}};
        for (const auto& e : publicExponents) {
          Bn expect = NewBn();
          BN_mod_exp(expect.get(), B.get(), ToBn(e, 1).get(), D.get(), ctx.ctx);
          Num a;
          qv::MpModExpPublic(a, b, e, 1, d, digits);
          ASSERT_TRUE(Same(a, digits, expect.get()))
              << bits << " bits, shape " << shape << ", base " << kind << ", e " << e[0]
              << "\n d=" << qv::test::MpHex(d, digits);
          ASSERT_TRUE(a.CanariesFrom(digits));
        }
        // A full-length exponent for a third of the cases (BN's own exponentiation is slow).
        if ((shape + kind) % 3 != 0) continue;
        Num c;
        rnd.Fill(c, digits);
        Bn expect = NewBn();
        BN_mod_exp(expect.get(), B.get(), ToBn(c, digits).get(), D.get(), ctx.ctx);
        Num a;
        qv::MpModExp(a, b, c, digits, d, digits);
        ASSERT_TRUE(Same(a, digits, expect.get()))
            << bits << " bits, shape " << shape << ", base " << kind << ", full exponent"
            << "\n d=" << qv::test::MpHex(d, digits);
        ASSERT_TRUE(a.CanariesFrom(digits));
      }
    }
  }
}

TEST(MpArithmetic, ModExpZeroExponentAndTinyModuli) {
  Num a, b, c, d;
  b[0] = 12345;
  c[0] = 0;
  d[0] = 1000003;
  qv::MpModExp(a, b, c, 1, d, 1);
  EXPECT_EQ(a[0], 1u);  // b^0 = 1
  d[0] = 1;
  c[0] = 5;
  b[0] = 0;
  qv::MpModExp(a, b, c, 1, d, 1);
  EXPECT_EQ(a[0], 0u);  // everything is 0 mod 1
  d[0] = 4;
  b[0] = 3;
  qv::MpModExp(a, b, c, 1, d, 1);
  EXPECT_EQ(a[0], 3u);  // 3^5 = 243 = 3 mod 4
}

TEST(MpArithmetic, ModInvAndGcdAgainstBn) {
  qv::test::Operands rnd(6);
  BnCtx ctx;
  for (unsigned digits = 1; digits <= MP_MAX_DIGITS; ++digits) {
    for (int round = 0; round < 3; ++round) {
      Num b, c, a, g;
      rnd.Fill(c, digits);
      // b below c, a smaller number, or the public exponent 65537.
      const unsigned bDigits = round == 0 ? digits : 1 + static_cast<unsigned>(rnd.Next() % digits);
      qv::MpSetZero(b, digits);
      rnd.Fill(b, bDigits);
      if (round == 2) {
        qv::MpSetZero(b, digits);
        b[0] = 65537;
      }
      Bn B = ToBn(b, digits), C = ToBn(c, digits);
      if (BN_cmp(B.get(), C.get()) >= 0) BN_mod(B.get(), B.get(), C.get(), ctx.ctx);
      FromBn(b, digits, B.get());

      Bn G = NewBn();
      BN_gcd(G.get(), B.get(), C.get(), ctx.ctx);
      qv::MpGcd(g, b, c, digits);
      ASSERT_TRUE(Same(g, digits, G.get())) << "gcd, digits " << digits;
      ASSERT_TRUE(g.CanariesFrom(digits));
      if (!BN_is_one(G.get()) || BN_is_one(C.get())) continue;

      Bn inv = NewBn();
      ASSERT_NE(BN_mod_inverse(inv.get(), B.get(), C.get(), ctx.ctx), nullptr);
      qv::MpModInv(a, b, c, digits);
      ASSERT_TRUE(Same(a, digits, inv.get())) << "inverse, digits " << digits;
      ASSERT_TRUE(a.CanariesFrom(digits));
      qv::MpModInv(b, b, c, digits);
      ASSERT_TRUE(Same(b, digits, inv.get()));
    }
  }
  // gcd with a zero operand is the other operand.
  Num b, c, g;
  b[0] = 0;
  b[1] = 0;
  c[0] = 12;
  c[1] = 1;
  qv::MpGcd(g, b, c, 2);
  EXPECT_EQ(g[0], 12u);
  EXPECT_EQ(g[1], 1u);
}

TEST(MpDigits, SingleDigitOperations) {
  qv::test::Operands rnd(7);
  for (int i = 0; i < 20000; ++i) {
    const MpDigit x = rnd.Digit(), y = rnd.Digit();
    MpDigit p[2];
    qv::MpDigitMul(p, x, y);
    ASSERT_EQ((std::uint64_t{p[1]} << 32) | p[0], std::uint64_t{x} * y);
    if (y != 0) {
      const MpDigit in[2] = {rnd.Digit(), static_cast<MpDigit>(rnd.Next() % y)};
      MpDigit q = 0;
      qv::MpDigitDiv(&q, in, y);
      ASSERT_EQ(q, ((std::uint64_t{in[1]} << 32) | in[0]) / y);
    }
    ASSERT_EQ(qv::MpDigitBits(x), x == 0 ? 0u : 32u - static_cast<unsigned>(__builtin_clz(x)));
  }
  EXPECT_EQ(qv::MpDigitBits(0), 0u);
  EXPECT_EQ(qv::MpDigitBits(1), 1u);
  EXPECT_EQ(qv::MpDigitBits(0xFFFFFFFFu), 32u);

  BnCtx ctx;
  for (unsigned digits = 1; digits <= MP_MAX_DIGITS; ++digits) {
    Num b, c, a;
    rnd.Fill(b, digits);
    rnd.Fill(c, digits);
    const MpDigit x = rnd.Digit();
    const Bn B = ToBn(b, digits), C = ToBn(c, digits);
    const int bits = 32 * static_cast<int>(digits);

    Bn t = NewBn(), hi = NewBn();
    BN_copy(t.get(), C.get());
    BN_mul_word(t.get(), x);
    BN_add(t.get(), t.get(), B.get());
    BN_rshift(hi.get(), t.get(), bits);
    BN_mask_bits(t.get(), bits);
    const MpDigit carry = qv::MpDigitMulAdd(a, b, x, c, digits);
    ASSERT_TRUE(Same(a, digits, t.get())) << "muladd, digits " << digits;
    ASSERT_TRUE(Same(&carry, 1, hi.get()));
    ASSERT_TRUE(a.CanariesFrom(digits));

    // b - x c = a - borrow * 2^bits.
    Bn xc = NewBn(), diff = NewBn();
    BN_copy(xc.get(), C.get());
    BN_mul_word(xc.get(), x);
    BN_sub(diff.get(), B.get(), xc.get());
    const MpDigit borrow = qv::MpDigitMulSub(a, b, x, c, digits);
    Bn rebuilt = NewBn(), scaled = NewBn();
    BN_set_word(scaled.get(), borrow);
    BN_lshift(scaled.get(), scaled.get(), bits);
    BN_sub(rebuilt.get(), ToBn(a, digits).get(), scaled.get());
    ASSERT_EQ(BN_cmp(rebuilt.get(), diff.get()), 0) << "mulsub, digits " << digits;
    ASSERT_TRUE(a.CanariesFrom(digits));
  }
}

TEST(MpDigits, CompareZeroAndCount) {
  Num a, b;
  qv::MpSetZero(a, 4);
  qv::MpSetZero(b, 4);
  EXPECT_EQ(qv::MpCompare(a, b, 4), 0);
  EXPECT_EQ(qv::MpIsZero(a, 4), 1);
  EXPECT_EQ(qv::MpDigitCount(a, 4), 0u);
  a[2] = 1;
  EXPECT_EQ(qv::MpCompare(a, b, 4), 1);
  EXPECT_EQ(qv::MpCompare(b, a, 4), -1);
  EXPECT_EQ(qv::MpCompare(a, b, 2), 0);  // only the low two digits are compared
  EXPECT_EQ(qv::MpIsZero(a, 4), 0);
  EXPECT_EQ(qv::MpIsZero(a, 2), 1);
  EXPECT_EQ(qv::MpDigitCount(a, 4), 3u);
  b[3] = 1;
  EXPECT_EQ(qv::MpCompare(a, b, 4), -1);

  Num p;
  qv::MpSetPow2(p, 0, 2);
  EXPECT_EQ(p[0], 1u);
  EXPECT_EQ(p[1], 0u);
  qv::MpSetPow2(p, 63, 2);
  EXPECT_EQ(p[0], 0u);
  EXPECT_EQ(p[1], 0x80000000u);
  EXPECT_TRUE(p.CanariesFrom(2));
  qv::MpSetPow2(p, 64, 2);
  EXPECT_EQ(qv::MpIsZero(p, 2), 1);
  EXPECT_TRUE(p.CanariesFrom(2));
}

TEST(MpConversion, DecodeAndEncode) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
  Num a;
  qv::MpDecode(a, 4, bytes, sizeof bytes);
  EXPECT_EQ(a[0], 0x06070809u);
  EXPECT_EQ(a[1], 0x02030405u);
  EXPECT_EQ(a[2], 0x01u);
  EXPECT_EQ(a[3], 0u);  // digits above the data are zero
  EXPECT_TRUE(a.CanariesFrom(4));
  // Only the last 4 * digits bytes are read.
  Num one;
  qv::MpDecode(one, 1, bytes, sizeof bytes);
  EXPECT_EQ(one[0], 0x06070809u);
  EXPECT_TRUE(one.CanariesFrom(1));

  qv::MpDecode(a, 3, bytes, sizeof bytes);
  std::uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  qv::MpEncode(out, 12, a, 3);  // more bytes than the value: leading zeros
  const std::uint8_t padded[] = {0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::memcmp(out, padded, sizeof padded), 0);
  EXPECT_EQ(out[12], 0xEE);
  qv::MpEncode(out, 3, a, 3);  // fewer bytes: the low-order bytes are kept
  EXPECT_EQ(out[0], 0x07);
  EXPECT_EQ(out[1], 0x08);
  EXPECT_EQ(out[2], 0x09);
  EXPECT_EQ(out[3], 1);  // nothing written past the length

  // Round trip of every length up to a full record field.
  qv::test::Operands rnd(8);
  for (unsigned length = 1; length <= 260; ++length) {
    std::vector<std::uint8_t> in(length), back(length);
    for (auto& x : in) x = static_cast<std::uint8_t>(rnd.Next());
    Num n;
    qv::MpDecode(n, MP_MAX_DIGITS, in.data(), length);
    qv::MpEncode(back.data(), length, n, MP_MAX_DIGITS);
    ASSERT_EQ(back, in) << "length " << length;
  }
}

}  // namespace
