// Multi-precision arithmetic on 32-bit digits. Modular exponentiation with an odd modulus runs
// in Montgomery form over 64-bit limbs (two digits each); an even modulus takes the plain
// square-and-multiply route through MpModMul. Both give the same numbers.
#include "crypto/mp.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>

// x86-64 with GCC-style inline assembly: the multiply-add rows use the processor's own
// instructions (define QV_MP_PORTABLE to build the portable rows only).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(QV_MP_PORTABLE)
#define QV_MP_X86_64 1
#include <cpuid.h>
#endif

#include "platform/secret.h"
#include "platform/test_seams.h"

namespace qv {
namespace {

using u64 = std::uint64_t;
using u128 = unsigned __int128;

constexpr u64 kDigitBase = u64{1} << 32;

// Core of the division: u (un digits, normalised so that v's top digit has its top bit set,
// with u[un-1] < v[n-1] or a zero top digit) is replaced by its remainder, the quotient's
// un - n digits go to q (unless q is null). n >= 1, un > n. Reads nothing but u and v.
void DivideNormalised(MpDigit* q, MpDigit* u, unsigned un, const MpDigit* v, unsigned n) {
  if (n == 1) {
    u64 r = 0;
    for (unsigned j = un; j-- > 0;) {
      const u64 num = (r << 32) | u[j];
      if (q != nullptr && j < un - 1) q[j] = static_cast<MpDigit>(num / v[0]);
      r = num % v[0];
      u[j] = 0;
    }
    u[0] = static_cast<MpDigit>(r);
    return;
  }
  const u64 vTop = v[n - 1];
  const u64 vNext = v[n - 2];
  for (unsigned j = un - n; j-- > 0;) {
    const u64 num = (static_cast<u64>(u[j + n]) << 32) | u[j + n - 1];
    u64 qhat = num / vTop;
    u64 rhat = num % vTop;
    while (qhat >= kDigitBase || qhat * vNext > ((rhat << 32) | u[j + n - 2])) {
      --qhat;
      rhat += vTop;
      if (rhat >= kDigitBase) break;
    }
    const MpDigit borrow = MpDigitMulSub(u + j, u + j, static_cast<MpDigit>(qhat), v, n);
    if (u[j + n] < borrow) {
      // The estimate was one too large: add the divisor back.
      u[j + n] -= borrow;
      --qhat;
      u[j + n] += MpAdd(u + j, u + j, v, n);
    } else {
      u[j + n] -= borrow;
    }
    if (q != nullptr) q[j] = static_cast<MpDigit>(qhat);
  }
}

// q (qDigits >= cd digits, may be null) = c div d; r (rDigits digits, may be null) = c mod d.
// c has cd significant digits at most, d has exactly dd > 0 significant digits.
void DivideSignificant(MpDigit* q, unsigned qDigits, MpDigit* r, unsigned rDigits, const MpDigit* c,
                       unsigned cd, const MpDigit* d, unsigned dd) {
  if (dd == 0 || dd > MP_MAX_DIGITS || cd > MP_MAX_DIVIDEND_DIGITS) return;
  if (cd < dd) {
    // Quotient 0, remainder c (MpCopy moves, so r may overlap c).
    if (r != nullptr) {
      const unsigned n = cd < rDigits ? cd : rDigits;
      MpCopy(r, c, n);
      MpSetZero(r + n, rDigits - n);
    }
    if (q != nullptr) MpSetZero(q, qDigits);
    return;
  }
  if (q != nullptr && qDigits < cd) return;
  Secret<MpDigit[MP_MAX_DIVIDEND_DIGITS + 1]> uOwner;
  Secret<MpDigit[MP_MAX_DIGITS]> vOwner;
  auto& u = uOwner.get();
  auto& v = vOwner.get();

  const unsigned shift = MP_DIGIT_BITS - MpDigitBits(d[dd - 1]);
  MpShiftLeft(v, d, shift, dd);
  u[cd] = MpShiftLeft(u, c, shift, cd);
  const unsigned un = cd + 1;
  // c and d are not read again: the quotient's un - dd <= cd digits may go straight to q, even
  // where q is c or d.
  DivideNormalised(q, u, un, v, dd);
  if (q != nullptr) MpSetZero(q + (un - dd), qDigits - (un - dd));
  if (r != nullptr) {
    MpShiftRight(u, u, shift, dd);
    const unsigned n = dd < rDigits ? dd : rDigits;
    MpCopy(r, u, n);
    MpSetZero(r + n, rDigits - n);
  }
}

// Whether the an digits at a and the bn digits at b share memory.
bool Overlaps(const MpDigit* a, unsigned an, const MpDigit* b, unsigned bn) {
  const std::less<const MpDigit*> before;
  return an > 0 && bn > 0 && before(a, b + bn) && before(b, a + an);
}

// a (2 * digits digits, sharing no memory with b or c) = b * c, schoolbook.
void MulInto(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned digits) {
  MpSetZero(a, 2 * digits);
  const unsigned bd = MpDigitCount(b, digits);
  const unsigned cd = MpDigitCount(c, digits);
  for (unsigned i = 0; i < bd; ++i) a[i + cd] = MpDigitMulAdd(a + i, a + i, b[i], c, cd);
}

// ---- 64-bit limb rows ----------------------------------------------------------------------
//
// Montgomery arithmetic works on 64-bit limbs (two digits each). Outside the eight-row windows
// (below; 512, 1024 and 2048 bits on processors with ADX) everything is built on one row
// operation, t[0..n-1] += x * b[0..n-1] returning the carry limb. On x86-64 processors with
// the ADX extension it runs with two independent carry chains (mulx, adcx, adox); elsewhere a
// plain multiply-add loop does the same.

// lo(a * b + t + c); c = hi.
inline u64 MulAdd(u64 a, u64 b, u64 t, u64& c) {
#if defined(QV_MP_X86_64)
  u64 lo, hi;
  __asm__(
      "mulq %[b]\n\t"
      "addq %[t], %%rax\n\t"
      "adcq $0, %%rdx\n\t"
      "addq %[c], %%rax\n\t"
      "adcq $0, %%rdx"
      : "=&a"(lo), "=&d"(hi)
      : "0"(a), [b] "rm"(b), [t] "rm"(t), [c] "rm"(c)
      : "cc");
  c = hi;
  return lo;
#else
  const u128 p = static_cast<u128>(a) * b + t + c;
  c = static_cast<u64>(p >> 64);
  return static_cast<u64>(p);
#endif
}

#if defined(QV_MP_X86_64)
bool DetectAdx() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const unsigned bmi2 = 1u << 8, adx = 1u << 19;
  return (ebx & bmi2) != 0 && (ebx & adx) != 0;
}
// Read on every row; relaxed is enough, both kernels give the same numbers.
std::atomic<bool> g_useAdx{DetectAdx()};

// The body of an accelerated row: t[0..n-1] += x * b[0..n-1] + c with x in rdx, two carry
// chains (CF for the low halves plus t, OF for the high halves), n % 4 single limbs first
// (count in rcx), then blocks of four (count in %[blocks]). Leaves t and b past the row and
// the row's carry limb in %[c], both chains folded in.
#define QV_MP_ADX_ROW                                                          \
  "xorl %k[lo], %k[lo]\n\t" /* clears CF and OF */                             \
  "jrcxz 3f\n"                                                                 \
  "4:\n\t"                                                                     \
  "mulxq (%[b]), %[lo], %[hi]\n\t"                                             \
  "adcxq (%[t]), %[lo]\n\t"                                                    \
  "adoxq %[c], %[lo]\n\t"                                                      \
  "movq %[lo], (%[t])\n\t"                                                     \
  "movq %[hi], %[c]\n\t"                                                       \
  "leaq 8(%[b]), %[b]\n\t"                                                     \
  "leaq 8(%[t]), %[t]\n\t"                                                     \
  "leaq -1(%%rcx), %%rcx\n\t" /* lea, mov and jrcxz leave both chains alone */ \
  "jrcxz 3f\n\t"                                                               \
  "jmp 4b\n"                                                                   \
  "3:\n\t"                                                                     \
  "movq %[blocks], %%rcx\n\t"                                                  \
  "jrcxz 2f\n"                                                                 \
  "1:\n\t"                                                                     \
  "mulxq (%[b]), %[lo], %[hi]\n\t"                                             \
  "adcxq (%[t]), %[lo]\n\t"                                                    \
  "adoxq %[c], %[lo]\n\t"                                                      \
  "movq %[lo], (%[t])\n\t"                                                     \
  "mulxq 8(%[b]), %[lo], %[c]\n\t"                                             \
  "adcxq 8(%[t]), %[lo]\n\t"                                                   \
  "adoxq %[hi], %[lo]\n\t"                                                     \
  "movq %[lo], 8(%[t])\n\t"                                                    \
  "mulxq 16(%[b]), %[lo], %[hi]\n\t"                                           \
  "adcxq 16(%[t]), %[lo]\n\t"                                                  \
  "adoxq %[c], %[lo]\n\t"                                                      \
  "movq %[lo], 16(%[t])\n\t"                                                   \
  "mulxq 24(%[b]), %[lo], %[c]\n\t"                                            \
  "adcxq 24(%[t]), %[lo]\n\t"                                                  \
  "adoxq %[hi], %[lo]\n\t"                                                     \
  "movq %[lo], 24(%[t])\n\t"                                                   \
  "leaq 32(%[b]), %[b]\n\t"                                                    \
  "leaq 32(%[t]), %[t]\n\t"                                                    \
  "leaq -1(%%rcx), %%rcx\n\t"                                                  \
  "jrcxz 2f\n\t"                                                               \
  "jmp 1b\n"                                                                   \
  "2:\n\t"                                                                     \
  "movl $0, %k[lo]\n\t"                                                        \
  "adcxq %[lo], %[c]\n\t"                                                      \
  "adoxq %[lo], %[c]\n\t"

// t[0..n-1] += x * b[0..n-1]; returns the carry limb. n >= 1.
inline u64 MulAddRowAdx(u64* t, const u64* b, u64 x, unsigned n) {
  u64 carry = 0, lo, hi, count = n % 4;
  __asm__ volatile(QV_MP_ADX_ROW
                   : [t] "+r"(t), [b] "+r"(b),
                     "+c"(count), [c] "+r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi)
                   : "d"(x), [blocks] "r"(static_cast<u64>(n / 4))
                   : "cc", "memory");
  return carry;
}

// One row of the Montgomery reduction: t[0..n-1] += x * b[0..n-1], the row's carry limb and
// carryIn (0 or 1) added into t[n]; returns the carry out of t[n] (0 or 1). n >= 1.
inline u64 ReduceRowAdx(u64* t, const u64* b, u64 x, unsigned n, u64 carryIn) {
  u64 carry = 0, lo, hi, count = n % 4;
  __asm__ volatile(QV_MP_ADX_ROW
                   "addq %[c], (%[t])\n\t"
                   "adcq $0, %[lo]\n\t"  // lo is 0 here
                   "addq %[in], (%[t])\n\t"
                   "adcq $0, %[lo]"
                   : [t] "+r"(t), [b] "+r"(b),
                     "+c"(count), [c] "+r"(carry), [lo] "=&r"(lo), [hi] "=&r"(hi)
                   : "d"(x), [blocks] "r"(static_cast<u64>(n / 4)), [in] "r"(carryIn)
                   : "cc", "memory");
  return lo;
}
#undef QV_MP_ADX_ROW
#endif

#if defined(QV_MP_X86_64)
// ---- Eight-row windows (moduli of a multiple of eight limbs) --------------------------------
//
// For 512, 1024 and 2048 bits the product and the reduction run eight rows at a time over
// eight limbs at a time, the partial sums of eight consecutive positions (the window) held in
// registers: each limb of t is loaded and stored once per eight rows instead of once per row.
// At row k of a block the window holds positions p + k .. p + k + 7; the row adds x_k * v[0..7]
// (CF chain for the low halves, OF chain for the high halves), position p + k is then final
// for the block and leaves, and the row's top limb (hi + OF + CF, which cannot overflow: eight
// limbs plus a limb times eight limbs fit in nine) becomes position p + k + 8, so both flags
// are clear again for the next row. After eight rows the window holds p + 8 .. p + 15 with the
// rows' sums only; the next block adds the stored limbs of those positions first.

// clang-format off
// Element j of a row: x * v[j] into window registers A (low half) and B (high half).
#define QV_MP_WIN_PRODUCT(J, A, B)            \
  "mulxq " #J "*8(%[v]), %[lo], %[hi]\n\t" \
  "adcxq %[lo], %[" A "]\n\t"               \
  "adoxq %[hi], %[" B "]\n\t"

// One row with the window registers in their rotated roles R0 (lowest) .. R7. LEAVE is run
// once position R0 is final, NEXT after the last product (rdx is free from there), AFTER once
// the row is complete (the flags are free there: the next row clears them first, so it need
// not wait for this row's flags).
#define QV_MP_WIN_ROW(R0, R1, R2, R3, R4, R5, R6, R7, LEAVE, NEXT, AFTER) \
  "xorl %k[lo], %k[lo]\n\t"                                             \
  QV_MP_WIN_PRODUCT(0, R0, R1)                                            \
  LEAVE                                                                   \
  QV_MP_WIN_PRODUCT(1, R1, R2)                                            \
  QV_MP_WIN_PRODUCT(2, R2, R3)                                            \
  QV_MP_WIN_PRODUCT(3, R3, R4)                                            \
  QV_MP_WIN_PRODUCT(4, R4, R5)                                            \
  QV_MP_WIN_PRODUCT(5, R5, R6)                                            \
  QV_MP_WIN_PRODUCT(6, R6, R7)                                            \
  "mulxq 7*8(%[v]), %[lo], %[" R0 "]\n\t"                                 \
  "adcxq %[lo], %[" R7 "]\n\t"                                            \
  NEXT                                                                    \
  "movl $0, %k[lo]\n\t" /* mov leaves the flags alone */                  \
  "adoxq %[lo], %[" R0 "]\n\t"                                            \
  "adcxq %[lo], %[" R0 "]\n\t"                                            \
  AFTER

// Eight rows whose multipliers are x[0..7]: position p + k is stored to out[k].
#define QV_MP_WIN_STORE(K, R) "movq %[" R "], " #K "*8(%[out])\n\t"
#define QV_MP_WIN_LOAD_X(K) "movq " #K "*8(%[x]), %%rdx\n\t"
#define QV_MP_WIN_ROWS_X \
  "movq (%[x]), %%rdx\n\t" \
  QV_MP_WIN_ROW("w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", QV_MP_WIN_STORE(0, "w0"), QV_MP_WIN_LOAD_X(1), "") \
  QV_MP_WIN_ROW("w1", "w2", "w3", "w4", "w5", "w6", "w7", "w0", QV_MP_WIN_STORE(1, "w1"), QV_MP_WIN_LOAD_X(2), "") \
  QV_MP_WIN_ROW("w2", "w3", "w4", "w5", "w6", "w7", "w0", "w1", QV_MP_WIN_STORE(2, "w2"), QV_MP_WIN_LOAD_X(3), "") \
  QV_MP_WIN_ROW("w3", "w4", "w5", "w6", "w7", "w0", "w1", "w2", QV_MP_WIN_STORE(3, "w3"), QV_MP_WIN_LOAD_X(4), "") \
  QV_MP_WIN_ROW("w4", "w5", "w6", "w7", "w0", "w1", "w2", "w3", QV_MP_WIN_STORE(4, "w4"), QV_MP_WIN_LOAD_X(5), "") \
  QV_MP_WIN_ROW("w5", "w6", "w7", "w0", "w1", "w2", "w3", "w4", QV_MP_WIN_STORE(5, "w5"), QV_MP_WIN_LOAD_X(6), "") \
  QV_MP_WIN_ROW("w6", "w7", "w0", "w1", "w2", "w3", "w4", "w5", QV_MP_WIN_STORE(6, "w6"), QV_MP_WIN_LOAD_X(7), "") \
  QV_MP_WIN_ROW("w7", "w0", "w1", "w2", "w3", "w4", "w5", "w6", QV_MP_WIN_STORE(7, "w7"), "", "")

// The first block of a reduction pass: the multiplier of row k is m = (position p + k) * n0inv,
// kept in out[k] (the position itself becomes zero); v is the modulus, preceded by the two limbs
// of -n^-1 mod 2^128 (n1inv at v[-2], n0inv at v[-1]). The multipliers are made two at a time
// from the two positions as they stand before the first of the two rows, mod 2^128, so the
// second row does not wait for the first one's result at its position (imul is free to set
// the flags between two rows).
#define QV_MP_WIN_KEEP_M(K) "movq %%rdx, " #K "*8(%[out])\n\t"
#define QV_MP_WIN_PAIR_M(A, B)           \
  "movq %[" A "], %%rdx\n\t"             \
  "mulxq -8(%[v]), %[lo], %[hi]\n\t"     \
  "imulq -16(%[v]), %%rdx\n\t"           \
  "addq %%rdx, %[hi]\n\t"                \
  "movq %[" B "], %[m1]\n\t"             \
  "imulq -8(%[v]), %[m1]\n\t"            \
  "addq %[hi], %[m1]\n\t"                \
  "movq %[lo], %%rdx\n\t"
#define QV_MP_WIN_SECOND_M "movq %[m1], %%rdx\n\t"
#define QV_MP_WIN_ROWS_M \
  QV_MP_WIN_PAIR_M("w0", "w1") \
  QV_MP_WIN_ROW("w0", "w1", "w2", "w3", "w4", "w5", "w6", "w7", QV_MP_WIN_KEEP_M(0), QV_MP_WIN_SECOND_M, "") \
  QV_MP_WIN_ROW("w1", "w2", "w3", "w4", "w5", "w6", "w7", "w0", QV_MP_WIN_KEEP_M(1), "", QV_MP_WIN_PAIR_M("w2", "w3")) \
  QV_MP_WIN_ROW("w2", "w3", "w4", "w5", "w6", "w7", "w0", "w1", QV_MP_WIN_KEEP_M(2), QV_MP_WIN_SECOND_M, "") \
  QV_MP_WIN_ROW("w3", "w4", "w5", "w6", "w7", "w0", "w1", "w2", QV_MP_WIN_KEEP_M(3), "", QV_MP_WIN_PAIR_M("w4", "w5")) \
  QV_MP_WIN_ROW("w4", "w5", "w6", "w7", "w0", "w1", "w2", "w3", QV_MP_WIN_KEEP_M(4), QV_MP_WIN_SECOND_M, "") \
  QV_MP_WIN_ROW("w5", "w6", "w7", "w0", "w1", "w2", "w3", "w4", QV_MP_WIN_KEEP_M(5), "", QV_MP_WIN_PAIR_M("w6", "w7")) \
  QV_MP_WIN_ROW("w6", "w7", "w0", "w1", "w2", "w3", "w4", "w5", QV_MP_WIN_KEEP_M(6), QV_MP_WIN_SECOND_M, "") \
  QV_MP_WIN_ROW("w7", "w0", "w1", "w2", "w3", "w4", "w5", "w6", QV_MP_WIN_KEEP_M(7), "", "")

// The diagonal block of the squaring's cross products: row k adds a_k * a[k+1..7] (v = a, the
// same eight limbs as the multipliers), so each row starts further in; position p + k is
// stored to out[k] before its row.
#define QV_MP_WIN_ROWS_DIAG \
  "movq %[w0], 0*8(%[out])\n\t" \
  "movq 0*8(%[v]), %%rdx\n\t" \
  "xorl %k[lo], %k[lo]\n\t" \
  QV_MP_WIN_PRODUCT(1, "w1", "w2") \
  QV_MP_WIN_PRODUCT(2, "w2", "w3") \
  QV_MP_WIN_PRODUCT(3, "w3", "w4") \
  QV_MP_WIN_PRODUCT(4, "w4", "w5") \
  QV_MP_WIN_PRODUCT(5, "w5", "w6") \
  QV_MP_WIN_PRODUCT(6, "w6", "w7") \
  "mulxq 7*8(%[v]), %[lo], %[w0]\n\t" \
  "adcxq %[lo], %[w7]\n\t" \
  "movl $0, %k[lo]\n\t" \
  "adoxq %[lo], %[w0]\n\t" \
  "adcxq %[lo], %[w0]\n\t" \
  "movq %[w1], 1*8(%[out])\n\t" \
  "movq 1*8(%[v]), %%rdx\n\t" \
  "xorl %k[lo], %k[lo]\n\t" \
  QV_MP_WIN_PRODUCT(2, "w3", "w4") \
  QV_MP_WIN_PRODUCT(3, "w4", "w5") \
  QV_MP_WIN_PRODUCT(4, "w5", "w6") \
  QV_MP_WIN_PRODUCT(5, "w6", "w7") \
  QV_MP_WIN_PRODUCT(6, "w7", "w0") \
  "mulxq 7*8(%[v]), %[lo], %[w1]\n\t" \
  "adcxq %[lo], %[w0]\n\t" \
  "movl $0, %k[lo]\n\t" \
  "adoxq %[lo], %[w1]\n\t" \
  "adcxq %[lo], %[w1]\n\t" \
  "movq %[w2], 2*8(%[out])\n\t" \
  "movq 2*8(%[v]), %%rdx\n\t" \
  "xorl %k[lo], %k[lo]\n\t" \
  QV_MP_WIN_PRODUCT(3, "w5", "w6") \
  QV_MP_WIN_PRODUCT(4, "w6", "w7") \
  QV_MP_WIN_PRODUCT(5, "w7", "w0") \
  QV_MP_WIN_PRODUCT(6, "w0", "w1") \
  "mulxq 7*8(%[v]), %[lo], %[w2]\n\t" \
  "adcxq %[lo], %[w1]\n\t" \
  "movl $0, %k[lo]\n\t" \
  "adoxq %[lo], %[w2]\n\t" \
  "adcxq %[lo], %[w2]\n\t" \
  "movq %[w3], 3*8(%[out])\n\t" \
  "movq 3*8(%[v]), %%rdx\n\t" \
  "xorl %k[lo], %k[lo]\n\t" \
  QV_MP_WIN_PRODUCT(4, "w7", "w0") \
  QV_MP_WIN_PRODUCT(5, "w0", "w1") \
  QV_MP_WIN_PRODUCT(6, "w1", "w2") \
  "mulxq 7*8(%[v]), %[lo], %[w3]\n\t" \
  "adcxq %[lo], %[w2]\n\t" \
  "movl $0, %k[lo]\n\t" \
  "adoxq %[lo], %[w3]\n\t" \
  "adcxq %[lo], %[w3]\n\t" \
  "movq %[w4], 4*8(%[out])\n\t" \
  "movq 4*8(%[v]), %%rdx\n\t" \
  "xorl %k[lo], %k[lo]\n\t" \
  QV_MP_WIN_PRODUCT(5, "w1", "w2") \
  QV_MP_WIN_PRODUCT(6, "w2", "w3") \
  "mulxq 7*8(%[v]), %[lo], %[w4]\n\t" \
  "adcxq %[lo], %[w3]\n\t" \
  "movl $0, %k[lo]\n\t" \
  "adoxq %[lo], %[w4]\n\t" \
  "adcxq %[lo], %[w4]\n\t" \
  "movq %[w5], 5*8(%[out])\n\t" \
  "movq 5*8(%[v]), %%rdx\n\t" \
  "xorl %k[lo], %k[lo]\n\t" \
  QV_MP_WIN_PRODUCT(6, "w3", "w4") \
  "mulxq 7*8(%[v]), %[lo], %[w5]\n\t" \
  "adcxq %[lo], %[w4]\n\t" \
  "movl $0, %k[lo]\n\t" \
  "adoxq %[lo], %[w5]\n\t" \
  "adcxq %[lo], %[w5]\n\t" \
  "movq %[w6], 6*8(%[out])\n\t" \
  "movq 6*8(%[v]), %%rdx\n\t" \
  "xorl %k[lo], %k[lo]\n\t" \
  "mulxq 7*8(%[v]), %[lo], %[w6]\n\t" \
  "adcxq %[lo], %[w5]\n\t" \
  "movl $0, %k[lo]\n\t" \
  "adoxq %[lo], %[w6]\n\t" \
  "adcxq %[lo], %[w6]\n\t" \
  "movq %[w7], 7*8(%[out])\n\t" \
  "movl $0, %k[w7]\n\t"

#define QV_MP_WIN_OPERANDS(w)                                                  \
  [w0] "+r"((w)[0]), [w1] "+r"((w)[1]), [w2] "+r"((w)[2]), [w3] "+r"((w)[3]), \
  [w4] "+r"((w)[4]), [w5] "+r"((w)[5]), [w6] "+r"((w)[6]), [w7] "+r"((w)[7]), \
  [lo] "=&r"(lo), [hi] "=&r"(hi)
// clang-format on

// Eight rows of x[0..7] times v[0..7] into the window; position p + k goes to out[k].
__attribute__((always_inline)) inline void WindowRows(u64 (&w)[8], u64* out, const u64* x,
                                                      const u64* v) {
  u64 lo, hi;
  __asm__ volatile(QV_MP_WIN_ROWS_X
                   : QV_MP_WIN_OPERANDS(w)
                   : [out] "r"(out), [x] "r"(x), [v] "r"(v)
                   : "rdx", "cc", "memory");
}

// The first block of a reduction pass over the modulus n (n[-2], n[-1] = -n^-1 mod 2^128): the
// eight multipliers go to out[0..7].
__attribute__((always_inline)) inline void WindowReduceRows(u64 (&w)[8], u64* out, const u64* n) {
  u64 lo, hi, m1;
  __asm__ volatile(QV_MP_WIN_ROWS_M
                   : QV_MP_WIN_OPERANDS(w), [m1] "=&r"(m1)
                   : [out] "r"(out), [v] "r"(n)
                   : "rdx", "cc", "memory");
}

// The diagonal block of the cross products: the rows of a[0..7] times the limbs after them.
__attribute__((always_inline)) inline void WindowRowsDiagonal(u64 (&w)[8], u64* out, const u64* a) {
  u64 lo, hi;
  __asm__ volatile(QV_MP_WIN_ROWS_DIAG
                   : QV_MP_WIN_OPERANDS(w)
                   : [out] "r"(out), [v] "r"(a)
                   : "rdx", "cc", "memory");
}

// t[0..2L-1] = 2 t + the squares a_i^2 at positions 2i, 2i + 1 (the doubling in the CF chain,
// the squares in the OF chain). L >= 1.
__attribute__((always_inline)) inline void DoubleAddSquares(u64* t, const u64* a, unsigned L) {
  u64 count = L, lo, hi, r0, r1;
  __asm__ volatile(
      "xorl %k[lo], %k[lo]\n"
      "1:\n\t"
      "movq (%[a]), %%rdx\n\t"
      "mulxq %%rdx, %[lo], %[hi]\n\t"
      "movq (%[t]), %[r0]\n\t"
      "movq 8(%[t]), %[r1]\n\t"
      "adcxq %[r0], %[r0]\n\t"
      "adoxq %[lo], %[r0]\n\t"
      "adcxq %[r1], %[r1]\n\t"
      "adoxq %[hi], %[r1]\n\t"
      "movq %[r0], (%[t])\n\t"
      "movq %[r1], 8(%[t])\n\t"
      "leaq 16(%[t]), %[t]\n\t"
      "leaq 8(%[a]), %[a]\n\t"
      "leaq -1(%%rcx), %%rcx\n\t"
      "jrcxz 2f\n\t"
      "jmp 1b\n"
      "2:"
      : [t] "+r"(t), [a] "+r"(a),
        "+c"(count), [lo] "=&r"(lo), [hi] "=&r"(hi), [r0] "=&r"(r0), [r1] "=&r"(r1)
      :
      : "rdx", "cc", "memory");
}

// The window = t[0..7], or zero for a null t.
__attribute__((always_inline)) inline void WindowLoad(u64 (&w)[8], const u64* t) {
  if (t == nullptr) {
    for (u64& x : w) x = 0;
    return;
  }
  __asm__(
      "movq (%[t]), %[w0]\n\t"
      "movq 8(%[t]), %[w1]\n\t"
      "movq 16(%[t]), %[w2]\n\t"
      "movq 24(%[t]), %[w3]\n\t"
      "movq 32(%[t]), %[w4]\n\t"
      "movq 40(%[t]), %[w5]\n\t"
      "movq 48(%[t]), %[w6]\n\t"
      "movq 56(%[t]), %[w7]"
      : [w0] "=&r"(w[0]), [w1] "=&r"(w[1]), [w2] "=&r"(w[2]), [w3] "=&r"(w[3]), [w4] "=&r"(w[4]),
        [w5] "=&r"(w[5]), [w6] "=&r"(w[6]), [w7] "=&r"(w[7])
      : [t] "r"(t), "m"(*reinterpret_cast<const u64(*)[8]>(t)));
}

// t[0..7] = the window. (A plain copy loop, here and in WindowLoad, becomes a call to memmove
// with the window on the stack.)
__attribute__((always_inline)) inline void WindowStore(u64* t, const u64 (&w)[8]) {
  __asm__(
      "movq %[w0], (%[t])\n\t"
      "movq %[w1], 8(%[t])\n\t"
      "movq %[w2], 16(%[t])\n\t"
      "movq %[w3], 24(%[t])\n\t"
      "movq %[w4], 32(%[t])\n\t"
      "movq %[w5], 40(%[t])\n\t"
      "movq %[w6], 48(%[t])\n\t"
      "movq %[w7], 56(%[t])"
      : "=m"(*reinterpret_cast<u64(*)[8]>(t))
      : [t] "r"(t), [w0] "r"(w[0]), [w1] "r"(w[1]), [w2] "r"(w[2]), [w3] "r"(w[3]), [w4] "r"(w[4]),
        [w5] "r"(w[5]), [w6] "r"(w[6]), [w7] "r"(w[7]));
}

// window += t[0..7] + carry (0 or 1); returns the carry out.
__attribute__((always_inline)) inline u64 WindowAdd(u64 (&w)[8], const u64* t, u64 carry) {
  __asm__(
      "addq $-1, %[c]\n\t"  // CF = carry
      "adcq (%[t]), %[w0]\n\t"
      "adcq 8(%[t]), %[w1]\n\t"
      "adcq 16(%[t]), %[w2]\n\t"
      "adcq 24(%[t]), %[w3]\n\t"
      "adcq 32(%[t]), %[w4]\n\t"
      "adcq 40(%[t]), %[w5]\n\t"
      "adcq 48(%[t]), %[w6]\n\t"
      "adcq 56(%[t]), %[w7]\n\t"
      "movl $0, %k[c]\n\t"
      "adcl $0, %k[c]"
      : [w0] "+r"(w[0]), [w1] "+r"(w[1]), [w2] "+r"(w[2]), [w3] "+r"(w[3]), [w4] "+r"(w[4]),
        [w5] "+r"(w[5]), [w6] "+r"(w[6]), [w7] "+r"(w[7]), [c] "+r"(carry)
      : [t] "r"(t), "m"(*reinterpret_cast<const u64(*)[8]>(t))
      : "cc");
  return carry;
}
#undef QV_MP_WIN_OPERANDS
#undef QV_MP_WIN_ROWS_M
#undef QV_MP_WIN_SECOND_M
#undef QV_MP_WIN_PAIR_M
#undef QV_MP_WIN_KEEP_M
#undef QV_MP_WIN_ROWS_X
#undef QV_MP_WIN_ROWS_DIAG
#undef QV_MP_WIN_LOAD_X
#undef QV_MP_WIN_STORE
#undef QV_MP_WIN_ROW
#undef QV_MP_WIN_PRODUCT
#endif

// t[0..n-1] += x * b[0..n-1]; returns the carry limb.
inline u64 MulAddRow(u64* t, const u64* b, u64 x, unsigned n) {
#if defined(QV_MP_X86_64)
  if (n > 0 && g_useAdx.load(std::memory_order_relaxed)) return MulAddRowAdx(t, b, x, n);
#endif
  u64 c = 0;
  for (unsigned j = 0; j < n; ++j) t[j] = MulAdd(x, b[j], t[j], c);
  return c;
}

// t[0..n-1] -= x * b[0..n-1]; returns the borrow limb.
u64 MulSubRow(u64* t, const u64* b, u64 x, unsigned n) {
  u64 borrow = 0;
  for (unsigned j = 0; j < n; ++j) {
    const u128 p = static_cast<u128>(x) * b[j] + borrow;
    const u64 low = static_cast<u64>(p);
    borrow = static_cast<u64>(p >> 64) + (t[j] < low ? 1 : 0);
    t[j] -= low;
  }
  return borrow;
}

// t[0..n-1] += b[0..n-1]; returns the carry.
u64 AddRow(u64* t, const u64* b, unsigned n) {
  u64 carry = 0;
  for (unsigned j = 0; j < n; ++j) {
    const u128 s = static_cast<u128>(t[j]) + b[j] + carry;
    t[j] = static_cast<u64>(s);
    carry = static_cast<u64>(s >> 64);
  }
  return carry;
}

// (hi:lo) div d and mod d, for hi < d.
inline u64 DivideLimb(u64 hi, u64 lo, u64 d, u64* rem) {
#if defined(QV_MP_X86_64)
  u64 q, r;
  __asm__("divq %[d]" : "=a"(q), "=d"(r) : "0"(lo), "1"(hi), [d] "rm"(d) : "cc");
  *rem = r;
  return q;
#else
  const u128 num = (static_cast<u128>(hi) << 64) | lo;
  *rem = static_cast<u64>(num % d);
  return static_cast<u64>(num / d);
#endif
}

// ---- Montgomery arithmetic ------------------------------------------------------------------

constexpr unsigned kLimbs = (MP_MAX_DIGITS + 1) / 2;

// t and n start on cache lines (the eight-limb blocks of the windows then take one line each;
// otherwise the speed depends on where the caller's frame puts the context).
struct alignas(64) MontContext {
  u64 t[2 * kLimbs + 2];
  alignas(64) u64 diff[kLimbs];
  unsigned L;
  u64 spare[4];
  u64 n1inv;  // -n^-1 mod 2^128, high limb (the window reduction's pairs of rows)
  u64 n0inv;  // -n^-1 mod 2^64
  u64 n[kLimbs];
};
static_assert(offsetof(MontContext, n) % 64 == 0 && offsetof(MontContext, t) % 64 == 0);

void PackLimbs(u64* limbs, unsigned L, const MpDigit* a, unsigned digits) {
  for (unsigned i = 0; i < L; ++i) {
    const std::size_t k = std::size_t{2} * i;
    const u64 lo = k < digits ? a[k] : 0;
    const u64 hi = k + 1 < digits ? a[k + 1] : 0;
    limbs[i] = lo | (hi << 32);
  }
}

void UnpackLimbs(MpDigit* a, unsigned digits, const u64* limbs, unsigned L) {
  for (unsigned i = 0; i < digits; ++i) {
    a[i] = i / 2 < L ? static_cast<MpDigit>(limbs[i / 2] >> (32 * (i % 2))) : 0;
  }
}

void MontInit(MontContext& m, const MpDigit* d, unsigned nd) {
  m.L = (nd + 1) / 2;
  PackLimbs(m.n, m.L, d, nd);
  const u64 x = m.n[0];
  u64 inv = x;  // right to 3 bits for any odd x; each step doubles the correct bits
  for (int i = 0; i < 5; ++i) inv *= 2 - x * inv;
  // One more step mod 2^128 for the high limb.
  const u128 n01 = (m.L > 1 ? static_cast<u128>(m.n[1]) << 64 : 0) | x;
  u128 inv128 = inv;
  inv128 *= 2 - n01 * inv128;
  const u128 neg = u128{0} - inv128;
  m.n0inv = static_cast<u64>(neg);
  m.n1inv = static_cast<u64>(neg >> 64);
}

// r = value mod n for a value (hi, t[0..L-1]) below 2n. r may be t.
inline void MontFinalSubtract(MontContext& m, u64* r, const u64* t, u64 hi) {
  const unsigned L = m.L;
  u64 borrow = 0;
  for (unsigned j = 0; j < L; ++j) {
    const u128 s = static_cast<u128>(t[j]) - m.n[j] - borrow;
    m.diff[j] = static_cast<u64>(s);
    borrow = static_cast<u64>(s >> 64) & 1;
  }
  if (hi != 0 || borrow == 0) {
    std::memcpy(r, m.diff, L * sizeof(u64));
  } else if (r != t) {
    std::memcpy(r, t, L * sizeof(u64));
  }
}

#if defined(QV_MP_X86_64)
static_assert(offsetof(MontContext, n) == offsetof(MontContext, n0inv) + sizeof(u64) &&
                  offsetof(MontContext, n0inv) == offsetof(MontContext, n1inv) + sizeof(u64),
              "the window reduction reads n1inv and n0inv as the two limbs before n");

// Whether the eight-row windows serve this modulus: 512, 1024 or 2048 bits.
inline bool UseWindows(const MontContext& m) {
  return (m.L == 8 || m.L == 16 || m.L == 32) && g_useAdx.load(std::memory_order_relaxed);
}

constexpr u64 kZeroLimbs[8] = {};

// The rows out of line, for 2048 bits: all their blocks unrolled would not fit the code cache.
__attribute__((noinline)) void WindowRowsCall(u64 (&w)[8], u64* out, const u64* x, const u64* v) {
  WindowRows(w, out, x, v);
}

template <unsigned L>
inline void Rows(u64 (&w)[8], u64* out, const u64* x, const u64* v) {
  if constexpr (L > 16) {
    WindowRowsCall(w, out, x, v);
  } else {
    WindowRows(w, out, x, v);
  }
}

// d[0..7] = t[0..7] - n[0..7] - borrow (0 or 1); returns the borrow out.
__attribute__((always_inline)) inline u64 WindowSub(u64* d, const u64* t, const u64* n,
                                                    u64 borrow) {
  u64 x;
  __asm__(
      "addq $-1, %[c]\n\t"  // CF = borrow
      "movq (%[t]), %[x]\n\t"
      "sbbq (%[n]), %[x]\n\t"
      "movq %[x], (%[d])\n\t"
      "movq 8(%[t]), %[x]\n\t"
      "sbbq 8(%[n]), %[x]\n\t"
      "movq %[x], 8(%[d])\n\t"
      "movq 16(%[t]), %[x]\n\t"
      "sbbq 16(%[n]), %[x]\n\t"
      "movq %[x], 16(%[d])\n\t"
      "movq 24(%[t]), %[x]\n\t"
      "sbbq 24(%[n]), %[x]\n\t"
      "movq %[x], 24(%[d])\n\t"
      "movq 32(%[t]), %[x]\n\t"
      "sbbq 32(%[n]), %[x]\n\t"
      "movq %[x], 32(%[d])\n\t"
      "movq 40(%[t]), %[x]\n\t"
      "sbbq 40(%[n]), %[x]\n\t"
      "movq %[x], 40(%[d])\n\t"
      "movq 48(%[t]), %[x]\n\t"
      "sbbq 48(%[n]), %[x]\n\t"
      "movq %[x], 48(%[d])\n\t"
      "movq 56(%[t]), %[x]\n\t"
      "sbbq 56(%[n]), %[x]\n\t"
      "movq %[x], 56(%[d])\n\t"
      "movl $0, %k[c]\n\t"
      "adcl $0, %k[c]"
      : [c] "+r"(borrow), [x] "=&r"(x), "=m"(*reinterpret_cast<u64(*)[8]>(d))
      : [d] "r"(d), [t] "r"(t), [n] "r"(n), "m"(*reinterpret_cast<const u64(*)[8]>(t)),
        "m"(*reinterpret_cast<const u64(*)[8]>(n))
      : "cc");
  return borrow;
}

// t[0..2L-1] = a * b.
template <unsigned L>
void WindowProduct(u64* t, const u64* a, const u64* b) {
  Secret<u64[8]> wOwner;  // partial sums of the product: wiped like t
  auto& w = wOwner.get();
  for (unsigned p = 0; p < L; p += 8) {
    u64* tp = t + p;
    WindowLoad(w, p == 0 ? nullptr : tp);
    u64 carry = 0;
    for (unsigned j = 0; j < L; j += 8) {
      if (p > 0 && j > 0) carry = WindowAdd(w, tp + j, carry);
      Rows<L>(w, tp + j, a + p, b + j);
    }
    // Positions p + L .. p + L + 7 were not written before: the window and the carry.
    WindowAdd(w, kZeroLimbs, carry);
    WindowStore(tp + L, w);
  }
}

// t[0..2L-1] = a^2: the cross products a_i a_j (i < j) once, a diagonal block and the blocks
// right of it per pass, then doubled with the squares added.
template <unsigned L>
void WindowSquare(u64* t, const u64* a) {
  Secret<u64[8]> wOwner;  // partial sums of the product: wiped like t
  auto& w = wOwner.get();
  for (unsigned p = 0; p < L; p += 8) {
    u64* tp = t + std::size_t{2} * p;  // the diagonal block's positions
    WindowLoad(w, p == 0 ? nullptr : tp);
    WindowRowsDiagonal(w, tp, a + p);
    u64 carry = 0;
    for (unsigned j = p + 8; j < L; j += 8) {
      if (p > 0) carry = WindowAdd(w, t + p + j, carry);
      Rows<L>(w, t + p + j, a + p, a + j);
    }
    WindowAdd(w, kZeroLimbs, carry);
    WindowStore(t + p + L, w);
  }
  DoubleAddSquares(t, a, L);
}

// r = t / R mod n for t (2L limbs, below n * R; destroyed, t[2L] used).
template <unsigned L>
__attribute__((noinline)) void WindowReduce(MontContext& m, u64* r, u64* t) {
  constexpr std::size_t kTop = std::size_t{2} * L;  // the carry limb above the product
  t[kTop] = 0;
  Secret<u64[8]> wOwner;  // partial sums of the product: wiped like t
  auto& w = wOwner.get();
  for (unsigned p = 0; p < L; p += 8) {
    u64* tp = t + p;
    WindowLoad(w, tp);
    WindowReduceRows(w, tp, m.n);  // the multipliers replace positions p .. p + 7
    u64 carry = 0;
    for (unsigned j = 8; j < L; j += 8) {
      carry = WindowAdd(w, tp + j, carry);
      Rows<L>(w, tp + j, tp, m.n + j);
    }
    carry = WindowAdd(w, tp + L, carry);
    WindowStore(tp + L, w);
    for (std::size_t i = p + L + 8; i <= kTop; ++i) {
      const u64 s = t[i] + carry;
      carry = s < carry ? 1 : 0;
      t[i] = s;
    }
  }
  // The value (t[2L], t[L..2L-1]) is below 2n: subtract n unless that borrows, without a branch.
  const u64* v = t + L;
  u64 borrow = 0;
  for (unsigned j = 0; j < L; j += 8) borrow = WindowSub(m.diff + j, v + j, m.n + j, borrow);
  const u64 mask = u64{0} - (t[kTop] | (borrow ^ 1));
  for (unsigned i = 0; i < L; ++i) r[i] = v[i] ^ ((v[i] ^ m.diff[i]) & mask);
}

template <unsigned L>
__attribute__((noinline)) void WindowMontMul(MontContext& m, u64* r, const u64* a, const u64* b) {
  WindowProduct<L>(m.t, a, b);
  WindowReduce<L>(m, r, m.t);
}

template <unsigned L>
__attribute__((noinline)) void WindowMontSqr(MontContext& m, u64* r, const u64* a) {
  WindowSquare<L>(m.t, a);
  WindowReduce<L>(m, r, m.t);
}

void WindowMul(MontContext& m, u64* r, const u64* a, const u64* b) {
  switch (m.L) {
    case 8:
      return WindowMontMul<8>(m, r, a, b);
    case 16:
      return WindowMontMul<16>(m, r, a, b);
    default:
      return WindowMontMul<32>(m, r, a, b);
  }
}

void WindowSqr(MontContext& m, u64* r, const u64* a) {
  switch (m.L) {
    case 8:
      return WindowMontSqr<8>(m, r, a);
    case 16:
      return WindowMontSqr<16>(m, r, a);
    default:
      return WindowMontSqr<32>(m, r, a);
  }
}

void WindowReduceAny(MontContext& m, u64* r, u64* t) {
  switch (m.L) {
    case 8:
      return WindowReduce<8>(m, r, t);
    case 16:
      return WindowReduce<16>(m, r, t);
    default:
      return WindowReduce<32>(m, r, t);
  }
}
#endif

// r = t / R mod n for t (2L limbs, below n * R; destroyed).
void MontReduce(MontContext& m, u64* r, u64* t) {
  const unsigned L = m.L;
  u64 carryHi = 0;
#if defined(QV_MP_X86_64)
  if (UseWindows(m)) {
    WindowReduceAny(m, r, t);
    return;
  }
  if (g_useAdx.load(std::memory_order_relaxed)) {
    for (unsigned i = 0; i < L; ++i) carryHi = ReduceRowAdx(t + i, m.n, t[i] * m.n0inv, L, carryHi);
    MontFinalSubtract(m, r, t + L, carryHi);
    return;
  }
#endif
  for (unsigned i = 0; i < L; ++i) {
    const u64 c = MulAddRow(t + i, m.n, t[i] * m.n0inv, L);
    const u128 s = static_cast<u128>(t[i + L]) + c + carryHi;
    t[i + L] = static_cast<u64>(s);
    carryHi = static_cast<u64>(s >> 64);
  }
  MontFinalSubtract(m, r, t + L, carryHi);
}

// r = a * b / R mod n for a, b below n. r may be a or b.
void MontMul(MontContext& m, u64* r, const u64* a, const u64* b) {
  const unsigned L = m.L;
  u64* t = m.t;
#if defined(QV_MP_X86_64)
  if (UseWindows(m)) {
    WindowMul(m, r, a, b);
    return;
  }
#endif
  std::memset(t, 0, sizeof(u64) * 2 * L);
  for (unsigned i = 0; i < L; ++i) t[i + L] = MulAddRow(t + i, b, a[i], L);
  MontReduce(m, r, t);
}

// r = a^2 / R mod n for a below n. r may be a.
void MontSqr(MontContext& m, u64* r, const u64* a) {
  const unsigned L = m.L;
  u64* t = m.t;
#if defined(QV_MP_X86_64)
  if (UseWindows(m)) {
    WindowSqr(m, r, a);
    return;
  }
#endif
  std::memset(t, 0, sizeof(u64) * 2 * L);
  // Cross products a[i] * a[j], i < j, then doubled, then the squares a[i]^2 added.
  for (unsigned i = 0; i + 1 < L; ++i) {
    t[i + L] = MulAddRow(t + std::size_t{2} * i + 1, a + i + 1, a[i], L - i - 1);
  }
  // Doubling and the squares in one pass over t, two limbs (one square) a step.
  u64 top = 0;
  u64 c = 0;
  for (std::size_t i = 0; i < L; ++i) {
    const u64 v0 = t[2 * i], v1 = t[2 * i + 1];
    const u128 p = static_cast<u128>(a[i]) * a[i];
    u128 s = static_cast<u128>((v0 << 1) | top) + static_cast<u64>(p) + c;
    t[2 * i] = static_cast<u64>(s);
    s = static_cast<u128>((v1 << 1) | (v0 >> 63)) + static_cast<u64>(p >> 64) +
        static_cast<u64>(s >> 64);
    t[2 * i + 1] = static_cast<u64>(s);
    c = static_cast<u64>(s >> 64);
    top = v1 >> 63;
  }
  MontReduce(m, r, t);
}

// x = 2x mod n for x below n.
void MontDouble(MontContext& m, u64* x) {
  u64 top = 0;
  for (unsigned j = 0; j < m.L; ++j) {
    const u64 v = x[j];
    x[j] = (v << 1) | top;
    top = v >> 63;
  }
  MontFinalSubtract(m, x, x, top);
}

// x = b * R mod n (b with bDigits digits): the remainder of b shifted up by L limbs, by long
// division on 64-bit limbs.
void MontEnter(MontContext& m, u64* x, const MpDigit* b, unsigned bDigits) {
  const unsigned L = m.L;
  const unsigned bd = MpDigitCount(b, bDigits);
  const unsigned bl = (bd + 1) / 2;
  Secret<u64[kLimbs]> vOwner;
  Secret<u64[2 * kLimbs + 2]> uOwner;
  auto& v = vOwner.get();
  auto& u = uOwner.get();

  const unsigned shift = static_cast<unsigned>(__builtin_clzll(m.n[L - 1]));
  for (unsigned i = 0; i < L; ++i) {
    v[i] = (m.n[i] << shift) | (shift != 0 && i > 0 ? m.n[i - 1] >> (64 - shift) : 0);
  }
  // u = (b << 64L) << shift, un = L + bl + 1 limbs.
  const unsigned un = L + bl + 1;
  std::memset(u, 0, un * sizeof(u64));
  PackLimbs(u + L, bl, b, bd);
  if (shift != 0) {
    for (unsigned i = un - 1; i > L; --i) u[i] = (u[i] << shift) | (u[i - 1] >> (64 - shift));
    u[L] <<= shift;
  }

  if (L == 1) {
    u64 r = 0;
    for (unsigned j = un; j-- > 0;) DivideLimb(r, u[j], v[0], &r);
    x[0] = r >> shift;
    return;
  }
  const u64 vTop = v[L - 1], vNext = v[L - 2];
  for (unsigned j = un - L; j-- > 0;) {
    const u64 uh = u[j + L], ul = u[j + L - 1];
    u64 qhat, rhat;
    bool rhatBig = false;  // rhat no longer fits a limb: the estimate cannot be too large
    if (uh >= vTop) {
      qhat = ~u64{0};
      const u128 r = ((static_cast<u128>(uh) << 64) | ul) - static_cast<u128>(qhat) * vTop;
      rhat = static_cast<u64>(r);
      rhatBig = (r >> 64) != 0;
    } else {
      qhat = DivideLimb(uh, ul, vTop, &rhat);
    }
    while (!rhatBig &&
           static_cast<u128>(qhat) * vNext > ((static_cast<u128>(rhat) << 64) | u[j + L - 2])) {
      --qhat;
      const u128 r = static_cast<u128>(rhat) + vTop;
      rhat = static_cast<u64>(r);
      rhatBig = (r >> 64) != 0;
    }
    const u64 borrow = MulSubRow(u + j, v, qhat, L);
    const u64 top = u[j + L];
    u[j + L] = top - borrow;
    if (top < borrow) u[j + L] += AddRow(u + j, v, L);  // one too many: add the divisor back
  }
  for (unsigned i = 0; i < L; ++i) {
    x[i] = (u[i] >> shift) | (shift != 0 && i + 1 < L ? u[i + 1] << (64 - shift) : 0);
  }
}

unsigned ExponentBits(const MpDigit* c, unsigned ed) {
  return MP_DIGIT_BITS * (ed - 1) + MpDigitBits(c[ed - 1]);
}

// Bits [pos, pos + w) of the exponent c (ed significant digits), w <= 8.
unsigned ExponentWindow(const MpDigit* c, unsigned ed, unsigned pos, unsigned w) {
  const unsigned idx = pos / MP_DIGIT_BITS;
  const unsigned off = pos % MP_DIGIT_BITS;
  u64 v = c[idx];
  if (idx + 1 < ed) v |= static_cast<u64>(c[idx + 1]) << 32;
  return static_cast<unsigned>(v >> off) & ((1u << w) - 1);
}

// x = b^c in Montgomery form (b with dDigits digits, exponent with ed > 0 digits and ebits
// bits) by a fixed window of W bits, windows aligned on the least significant bit. The table
// of b^k, 0 < k < 2^W, is sized for W: a short exponent zeroes and wipes only the few entries
// it uses.
template <unsigned W>
void MontWindowExp(MontContext& m, u64* x, const MpDigit* b, unsigned dDigits, const MpDigit* c,
                   unsigned ed, unsigned ebits) {
  constexpr unsigned kEntries = 1u << W;
  Secret<u64[kEntries][kLimbs]> tableOwner;
  auto& table = tableOwner.get();

  MontEnter(m, table[1], b, dDigits);
  if constexpr (kEntries > 2) MontSqr(m, table[2], table[1]);
  for (unsigned k = 3; k < kEntries; ++k) MontMul(m, table[k], table[k - 1], table[1]);

  unsigned windows = (ebits + W - 1) / W;
  const unsigned topValue = ExponentWindow(c, ed, (windows - 1) * W, W);
  std::memcpy(x, table[topValue], m.L * sizeof(u64));
  while (--windows > 0) {
    for (unsigned s = 0; s < W; ++s) MontSqr(m, x, x);
    const unsigned value = ExponentWindow(c, ed, (windows - 1) * W, W);
    if (value != 0) MontMul(m, x, x, table[value]);
  }
}

// a = b^c mod d for an odd d with nd significant digits, exponent with ed > 0 digits.
void MontModExp(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned ed, const MpDigit* d,
                unsigned nd, unsigned dDigits) {
  Secret<MontContext> mOwner;
  Secret<u64[kLimbs]> xOwner;
  auto& m = mOwner.get();
  auto& x = xOwner.get();

  MontInit(m, d, nd);
  const unsigned ebits = ExponentBits(c, ed);

  bool baseTwo = b[0] == 2;
  for (unsigned i = 1; i < dDigits && baseTwo; ++i) baseTwo = b[i] == 0;

  if (baseTwo) {
    // Multiplying by the base is a doubling: plain left-to-right binary exponentiation.
    MontEnter(m, x, b, dDigits);
    for (unsigned i = ebits - 1; i-- > 0;) {
      MontSqr(m, x, x);
      if ((c[i / MP_DIGIT_BITS] >> (i % MP_DIGIT_BITS)) & 1) MontDouble(m, x);
    }
  } else if (ebits <= 24) {
    MontWindowExp<1>(m, x, b, dDigits, c, ed, ebits);
  } else if (ebits <= 96) {
    MontWindowExp<3>(m, x, b, dDigits, c, ed, ebits);
  } else if (ebits <= 384) {
    MontWindowExp<4>(m, x, b, dDigits, c, ed, ebits);
  } else {
    MontWindowExp<5>(m, x, b, dDigits, c, ed, ebits);
  }
  // Leave Montgomery form: reduce x itself.
  std::memset(m.t, 0, sizeof(u64) * 2 * m.L);
  std::memcpy(m.t, x, m.L * sizeof(u64));
  MontReduce(m, x, m.t);
  UnpackLimbs(a, dDigits, x, m.L);
}

// The Montgomery constant R^2 mod n of the last public modulus this thread used: a verifier
// checks many signatures under one key, and the constant costs two long divisions.
struct PublicModulusCache {
  unsigned L = 0;
  u64 n[kLimbs] = {};
  u64 rr[kLimbs] = {};
};

const u64* CachedRr(MontContext& m) {
  thread_local PublicModulusCache cache;
  if (cache.L == m.L && std::memcmp(cache.n, m.n, m.L * sizeof(u64)) == 0) return cache.rr;
  // R mod n, then R * (R mod n) mod n, each by MontEnter's division.
  MpDigit one[1] = {1};
  u64 r[kLimbs];
  MpDigit rDigits[2 * kLimbs];
  MontEnter(m, r, one, 1);
  UnpackLimbs(rDigits, 2 * m.L, r, m.L);
  MontEnter(m, cache.rr, rDigits, 2 * m.L);
  std::memcpy(cache.n, m.n, m.L * sizeof(u64));
  cache.L = m.L;
  return cache.rr;
}

// a = b^c mod d for a public odd d (nd significant digits) and a public exponent of ebits
// bits, b below d: left to right over the exponent's bits, one squaring each, the base
// multiplied in where a bit is set. The last multiplication takes the base as it stands
// rather than in Montgomery form, which leaves Montgomery form on the way: for e = 65537 the
// whole operation is one entering product, sixteen squarings and that one product.
void MontModExpPublic(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned ebits,
                      const MpDigit* d, unsigned nd, unsigned dDigits) {
  // The base may be secret (a block that carries a key to be wrapped): the working values are
  // wiped.
  Secret<MontContext> mOwner;
  Secret<u64[kLimbs]> baseOwner, enteredOwner, xOwner;
  auto& m = mOwner.get();
  auto& base = baseOwner.get();
  auto& entered = enteredOwner.get();
  auto& x = xOwner.get();
  MontInit(m, d, nd);
  const unsigned bd = MpDigitCount(b, dDigits);
  PackLimbs(base, m.L, b, bd < nd ? bd : nd);
  MontMul(m, entered, base, CachedRr(m));  // b R mod n
  std::memcpy(x, entered, m.L * sizeof(u64));
  for (unsigned i = ebits - 1; i-- > 0;) {
    MontSqr(m, x, x);
    if (((c[i / MP_DIGIT_BITS] >> (i % MP_DIGIT_BITS)) & 1) == 0) continue;
    if (i == 0) {
      MontMul(m, x, x, base);  // (b^(e-1) R) * b / R: out of Montgomery form
      UnpackLimbs(a, dDigits, x, m.L);
      return;
    }
    MontMul(m, x, x, entered);
  }
  std::memset(m.t, 0, sizeof(u64) * 2 * m.L);
  std::memcpy(m.t, x, m.L * sizeof(u64));
  MontReduce(m, x, m.t);
  UnpackLimbs(a, dDigits, x, m.L);
}

// a = b^c mod d by the 2-bit window of plain modular products (any d > 0).
void PlainModExp(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned ed, const MpDigit* d,
                 unsigned dDigits) {
  if (dDigits == 0 || dDigits > MP_MAX_DIGITS) return;
  Secret<MpDigit[3][MP_MAX_DIGITS]> powerOwner;
  Secret<MpDigit[MP_MAX_DIGITS]> tOwner;
  auto& power = powerOwner.get();
  auto& t = tOwner.get();

  MpMod(power[0], b, dDigits, d, dDigits);
  MpModMul(power[1], power[0], power[0], d, dDigits);
  MpModMul(power[2], power[1], power[0], d, dDigits);

  MpSetZero(t, dDigits);
  t[0] = 1;
  for (unsigned i = ed; i-- > 0;) {
    const MpDigit ci = c[i];
    unsigned pairs = MP_DIGIT_BITS / 2;
    unsigned shift = MP_DIGIT_BITS - 2;
    if (i == ed - 1) {
      while (((ci >> shift) & 3) == 0) {
        shift -= 2;
        --pairs;
      }
    }
    for (; pairs > 0; --pairs, shift -= 2) {
      MpModMul(t, t, t, d, dDigits);
      MpModMul(t, t, t, d, dDigits);
      const unsigned s = (ci >> shift) & 3;
      if (s != 0) MpModMul(t, t, power[s - 1], d, dDigits);
      if (shift == 0) break;
    }
  }
  MpCopy(a, t, dDigits);
}

}  // namespace

// ---- Conversion and simple operations -----------------------------------------------------

void MpDecode(MpDigit* a, unsigned digits, const std::uint8_t* bytes, unsigned length) {
  long j = static_cast<long>(length) - 1;
  unsigned i = 0;
  for (; i < digits && j >= 3; ++i, j -= 4) {
    a[i] = static_cast<MpDigit>(bytes[j]) | static_cast<MpDigit>(bytes[j - 1]) << 8 |
           static_cast<MpDigit>(bytes[j - 2]) << 16 | static_cast<MpDigit>(bytes[j - 3]) << 24;
  }
  if (i < digits && j >= 0) {
    MpDigit t = 0;
    for (unsigned u = 0; j >= 0; --j, u += 8) t |= static_cast<MpDigit>(bytes[j]) << u;
    a[i++] = t;
  }
  for (; i < digits; ++i) a[i] = 0;
}

void MpEncode(std::uint8_t* bytes, unsigned length, const MpDigit* a, unsigned digits) {
  long j = static_cast<long>(length) - 1;
  unsigned i = 0;
  for (; i < digits && j >= 3; ++i, j -= 4) {
    const MpDigit t = a[i];
    bytes[j] = static_cast<std::uint8_t>(t);
    bytes[j - 1] = static_cast<std::uint8_t>(t >> 8);
    bytes[j - 2] = static_cast<std::uint8_t>(t >> 16);
    bytes[j - 3] = static_cast<std::uint8_t>(t >> 24);
  }
  if (i < digits && j >= 0) {
    const MpDigit t = a[i];
    for (unsigned u = 0; j >= 0; --j, u += 8) bytes[j] = static_cast<std::uint8_t>(t >> u);
  }
  for (; j >= 0; --j) bytes[j] = 0;
}

void MpCopy(MpDigit* a, const MpDigit* b, unsigned digits) {
  if (a != b && digits > 0) std::memmove(a, b, digits * sizeof(MpDigit));
}

void MpSetZero(MpDigit* a, unsigned digits) {
  if (digits > 0) std::memset(a, 0, digits * sizeof(MpDigit));
}

void MpSetPow2(MpDigit* a, unsigned k, unsigned digits) {
  MpSetZero(a, digits);
  if (k / MP_DIGIT_BITS < digits) a[k / MP_DIGIT_BITS] = MpDigit{1} << (k % MP_DIGIT_BITS);
}

MpDigit MpAdd(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned digits) {
  u64 carry = 0;
  for (unsigned i = 0; i < digits; ++i) {
    carry += static_cast<u64>(b[i]) + c[i];
    a[i] = static_cast<MpDigit>(carry);
    carry >>= 32;
  }
  return static_cast<MpDigit>(carry);
}

MpDigit MpSub(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned digits) {
  MpDigit borrow = 0;
  for (unsigned i = 0; i < digits; ++i) {
    const u64 t = static_cast<u64>(b[i]) - c[i] - borrow;
    a[i] = static_cast<MpDigit>(t);
    borrow = static_cast<MpDigit>(t >> 63);
  }
  return borrow;
}

void MpMul(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned digits) {
  if (digits > MP_MAX_DIGITS) return;
  if (!Overlaps(a, 2 * digits, b, digits) && !Overlaps(a, 2 * digits, c, digits)) {
    MulInto(a, b, c, digits);
    return;
  }
  // The product would overwrite a factor still being read: build it aside.
  Secret<MpDigit[2 * MP_MAX_DIGITS]> tOwner;
  auto& t = tOwner.get();
  MulInto(t, b, c, digits);
  MpCopy(a, t, 2 * digits);
}

MpDigit MpShiftLeft(MpDigit* a, const MpDigit* b, unsigned k, unsigned digits) {
  if (k >= MP_DIGIT_BITS) return 0;
  MpDigit carry = 0;
  for (unsigned i = 0; i < digits; ++i) {
    const MpDigit t = b[i];
    a[i] = (t << k) | carry;
    carry = k == 0 ? 0 : t >> (MP_DIGIT_BITS - k);
  }
  return carry;
}

MpDigit MpShiftRight(MpDigit* a, const MpDigit* b, unsigned k, unsigned digits) {
  if (k >= MP_DIGIT_BITS) return 0;
  MpDigit carry = 0;
  for (unsigned i = digits; i-- > 0;) {
    const MpDigit t = b[i];
    a[i] = (t >> k) | carry;
    carry = k == 0 ? 0 : t << (MP_DIGIT_BITS - k);
  }
  return carry;
}

// ---- Division and modular arithmetic ------------------------------------------------------

void MpDivMod(MpDigit* q, MpDigit* r, const MpDigit* c, unsigned cDigits, const MpDigit* d,
              unsigned dDigits) {
  if (cDigits > MP_MAX_DIVIDEND_DIGITS || dDigits > MP_MAX_DIGITS) return;
  const unsigned dd = MpDigitCount(d, dDigits);
  if (dd == 0) return;
  DivideSignificant(q, cDigits, r, dDigits, c, MpDigitCount(c, cDigits), d, dd);
}

void MpMod(MpDigit* r, const MpDigit* b, unsigned bDigits, const MpDigit* c, unsigned cDigits) {
  MpDivMod(nullptr, r, b, bDigits, c, cDigits);
}

void MpModMul(MpDigit* a, const MpDigit* b, const MpDigit* c, const MpDigit* d, unsigned digits) {
  if (digits > MP_MAX_DIGITS) return;
  Secret<MpDigit[2 * MP_MAX_DIGITS]> tOwner;
  auto& t = tOwner.get();
  MulInto(t, b, c, digits);
  MpMod(a, t, 2 * digits, d, digits);
}

void MpModExp(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned cDigits, const MpDigit* d,
              unsigned dDigits) {
  if (dDigits > MP_MAX_DIGITS) return;
  const unsigned nd = MpDigitCount(d, dDigits);
  if (nd == 0) return;
  const unsigned ed = MpDigitCount(c, cDigits);
  if (ed == 0) {
    MpSetZero(a, dDigits);
    a[0] = (nd == 1 && d[0] == 1) ? 0 : 1;
    return;
  }
  if ((d[0] & 1) != 0) {
    MontModExp(a, b, c, ed, d, nd, dDigits);
  } else {
    PlainModExp(a, b, c, ed, d, dDigits);
  }
}

void MpModExpPublic(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned cDigits,
                    const MpDigit* d, unsigned dDigits) {
  if (dDigits > MP_MAX_DIGITS) return;
  const unsigned nd = MpDigitCount(d, dDigits);
  const unsigned ed = MpDigitCount(c, cDigits);
  // Long exponents are left to the windowed routine, as are even moduli.
  if (nd == 0 || ed == 0 || ed > 2 || (d[0] & 1) == 0) {
    MpModExp(a, b, c, cDigits, d, dDigits);
    return;
  }
  MontModExpPublic(a, b, c, ExponentBits(c, ed), d, nd, dDigits);
}

void MpModInv(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned digits) {
  if (digits > MP_MAX_DIGITS) return;
  Secret<MpDigit[MP_MAX_DIGITS]> qOwner, t1Owner, t3Owner, u1Owner, u3Owner, v1Owner, v3Owner;
  Secret<MpDigit[2 * MP_MAX_DIGITS]> wOwner;
  auto& q = qOwner.get();
  auto& t1 = t1Owner.get();
  auto& t3 = t3Owner.get();
  auto& u1 = u1Owner.get();
  auto& u3 = u3Owner.get();
  auto& v1 = v1Owner.get();
  auto& v3 = v3Owner.get();
  auto& w = wOwner.get();

  // Extended Euclid in natural numbers: u1 * b = +-u3 (mod c), the sign alternating each step.
  MpSetZero(u1, digits);
  u1[0] = 1;
  MpSetZero(v1, digits);
  MpCopy(u3, b, digits);
  MpCopy(v3, c, digits);
  bool negative = false;
  while (!MpIsZero(v3, digits)) {
    MpDivMod(q, t3, u3, digits, v3, digits);
    MpMul(w, q, v1, digits);
    MpAdd(t1, u1, w, digits);
    MpCopy(u1, v1, digits);
    MpCopy(v1, t1, digits);
    MpCopy(u3, v3, digits);
    MpCopy(v3, t3, digits);
    negative = !negative;
  }
  if (negative) MpSub(u1, c, u1, digits);
  MpCopy(a, u1, digits);
}

void MpGcd(MpDigit* a, const MpDigit* b, const MpDigit* c, unsigned digits) {
  if (digits > MP_MAX_DIGITS) return;
  Secret<MpDigit[MP_MAX_DIGITS]> tOwner, uOwner, rOwner;
  auto& t = tOwner.get();
  auto& u = uOwner.get();
  auto& r = rOwner.get();
  MpCopy(t, b, digits);
  MpCopy(u, c, digits);
  while (!MpIsZero(u, digits)) {
    MpMod(r, t, digits, u, digits);
    MpCopy(t, u, digits);
    MpCopy(u, r, digits);
  }
  MpCopy(a, t, digits);
}

// ---- Comparison and digit operations ------------------------------------------------------

int MpCompare(const MpDigit* a, const MpDigit* b, unsigned digits) {
  for (unsigned i = digits; i-- > 0;) {
    if (a[i] > b[i]) return 1;
    if (a[i] < b[i]) return -1;
  }
  return 0;
}

int MpIsZero(const MpDigit* a, unsigned digits) {
  for (unsigned i = 0; i < digits; ++i) {
    if (a[i] != 0) return 0;
  }
  return 1;
}

unsigned MpDigitCount(const MpDigit* a, unsigned digits) {
  while (digits > 0 && a[digits - 1] == 0) --digits;
  return digits;
}

void MpDigitMul(MpDigit out[2], MpDigit x, MpDigit y) {
  const u64 p = static_cast<u64>(x) * y;
  out[0] = static_cast<MpDigit>(p);
  out[1] = static_cast<MpDigit>(p >> 32);
}

void MpDigitDiv(MpDigit* out, const MpDigit in[2], MpDigit y) {
  if (y == 0) return;
  const u64 num = (static_cast<u64>(in[1]) << 32) | in[0];
  *out = static_cast<MpDigit>(num / y);
}

unsigned MpDigitBits(MpDigit x) {
  return x == 0 ? 0 : MP_DIGIT_BITS - static_cast<unsigned>(__builtin_clz(x));
}

MpDigit MpDigitMulAdd(MpDigit* a, const MpDigit* b, MpDigit x, const MpDigit* c, unsigned digits) {
  u64 carry = 0;
  for (unsigned i = 0; i < digits; ++i) {
    carry += static_cast<u64>(x) * c[i] + b[i];
    a[i] = static_cast<MpDigit>(carry);
    carry >>= 32;
  }
  return static_cast<MpDigit>(carry);
}

MpDigit MpDigitMulSub(MpDigit* a, const MpDigit* b, MpDigit x, const MpDigit* c, unsigned digits) {
  u64 borrow = 0;
  for (unsigned i = 0; i < digits; ++i) {
    const u64 p = static_cast<u64>(x) * c[i] + borrow;
    const MpDigit low = static_cast<MpDigit>(p);
    borrow = (p >> 32) + (b[i] < low ? 1 : 0);
    a[i] = b[i] - low;
  }
  return static_cast<MpDigit>(borrow);
}

MpDigit MpModDigit(const MpDigit* b, unsigned digits, MpDigit m) {
  if (m == 0) return 0;
  u64 r = 0;
  for (unsigned i = digits; i-- > 0;) r = ((r << 32) | b[i]) % m;
  return static_cast<MpDigit>(r);
}

namespace testing {

bool MpUseAcceleratedRows(bool enable) {
#if defined(QV_MP_X86_64)
  const bool use = enable && DetectAdx();
  g_useAdx.store(use, std::memory_order_relaxed);
  return use;
#else
  (void)enable;
  return false;
#endif
}

}  // namespace testing
}  // namespace qv
