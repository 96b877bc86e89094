// MD5 as RFC 1321 describes it. The block function reads the message words straight from the
// input, so no copy of the message is made outside the context's own buffer.
#include "crypto/md5.h"

#include <bit>
#include <cstddef>
#include <cstring>

#include "crypto/byte_order.h"
#include "platform/platform.h"

namespace qv {
namespace {

// The four auxiliary functions. G is written as a sum of two terms with disjoint bits, which
// lets the additions proceed in parallel with the logic.
#define QV_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define QV_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define QV_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

#define QV_MD5_STEP(f, a, b, c, d, i, t, s)                     \
  (a) += f(b, c, d) + LoadLe32(p + std::size_t{4} * (i)) + (t); \
  (a) = Rotl((a), s) + (b)

#define QV_MD5_STEP_G(a, b, c, d, i, t, s)                                      \
  (a) += ((d) & (b)) + LoadLe32(p + std::size_t{4} * (i)) + (t) + (~(d) & (c)); \
  (a) = Rotl((a), s) + (b)

void Md5Blocks(std::uint32_t state[4], const std::uint8_t* p, std::size_t blocks) {
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, p += 64) {
    const std::uint32_t aa = a, bb = b, cc = c, dd = d;

    QV_MD5_STEP(QV_MD5_F, a, b, c, d, 0, 0xd76aa478, 7);
    QV_MD5_STEP(QV_MD5_F, d, a, b, c, 1, 0xe8c7b756, 12);
    QV_MD5_STEP(QV_MD5_F, c, d, a, b, 2, 0x242070db, 17);
    QV_MD5_STEP(QV_MD5_F, b, c, d, a, 3, 0xc1bdceee, 22);
    QV_MD5_STEP(QV_MD5_F, a, b, c, d, 4, 0xf57c0faf, 7);
    QV_MD5_STEP(QV_MD5_F, d, a, b, c, 5, 0x4787c62a, 12);
    QV_MD5_STEP(QV_MD5_F, c, d, a, b, 6, 0xa8304613, 17);
    QV_MD5_STEP(QV_MD5_F, b, c, d, a, 7, 0xfd469501, 22);
    QV_MD5_STEP(QV_MD5_F, a, b, c, d, 8, 0x698098d8, 7);
    QV_MD5_STEP(QV_MD5_F, d, a, b, c, 9, 0x8b44f7af, 12);
    QV_MD5_STEP(QV_MD5_F, c, d, a, b, 10, 0xffff5bb1, 17);
    QV_MD5_STEP(QV_MD5_F, b, c, d, a, 11, 0x895cd7be, 22);
    QV_MD5_STEP(QV_MD5_F, a, b, c, d, 12, 0x6b901122, 7);
    QV_MD5_STEP(QV_MD5_F, d, a, b, c, 13, 0xfd987193, 12);
    QV_MD5_STEP(QV_MD5_F, c, d, a, b, 14, 0xa679438e, 17);
    QV_MD5_STEP(QV_MD5_F, b, c, d, a, 15, 0x49b40821, 22);

    QV_MD5_STEP_G(a, b, c, d, 1, 0xf61e2562, 5);
    QV_MD5_STEP_G(d, a, b, c, 6, 0xc040b340, 9);
    QV_MD5_STEP_G(c, d, a, b, 11, 0x265e5a51, 14);
    QV_MD5_STEP_G(b, c, d, a, 0, 0xe9b6c7aa, 20);
    QV_MD5_STEP_G(a, b, c, d, 5, 0xd62f105d, 5);
    QV_MD5_STEP_G(d, a, b, c, 10, 0x02441453, 9);
    QV_MD5_STEP_G(c, d, a, b, 15, 0xd8a1e681, 14);
    QV_MD5_STEP_G(b, c, d, a, 4, 0xe7d3fbc8, 20);
    QV_MD5_STEP_G(a, b, c, d, 9, 0x21e1cde6, 5);
    QV_MD5_STEP_G(d, a, b, c, 14, 0xc33707d6, 9);
    QV_MD5_STEP_G(c, d, a, b, 3, 0xf4d50d87, 14);
    QV_MD5_STEP_G(b, c, d, a, 8, 0x455a14ed, 20);
    QV_MD5_STEP_G(a, b, c, d, 13, 0xa9e3e905, 5);
    QV_MD5_STEP_G(d, a, b, c, 2, 0xfcefa3f8, 9);
    QV_MD5_STEP_G(c, d, a, b, 7, 0x676f02d9, 14);
    QV_MD5_STEP_G(b, c, d, a, 12, 0x8d2a4c8a, 20);

    QV_MD5_STEP(QV_MD5_H, a, b, c, d, 5, 0xfffa3942, 4);
    QV_MD5_STEP(QV_MD5_H, d, a, b, c, 8, 0x8771f681, 11);
    QV_MD5_STEP(QV_MD5_H, c, d, a, b, 11, 0x6d9d6122, 16);
    QV_MD5_STEP(QV_MD5_H, b, c, d, a, 14, 0xfde5380c, 23);
    QV_MD5_STEP(QV_MD5_H, a, b, c, d, 1, 0xa4beea44, 4);
    QV_MD5_STEP(QV_MD5_H, d, a, b, c, 4, 0x4bdecfa9, 11);
    QV_MD5_STEP(QV_MD5_H, c, d, a, b, 7, 0xf6bb4b60, 16);
    QV_MD5_STEP(QV_MD5_H, b, c, d, a, 10, 0xbebfbc70, 23);
    QV_MD5_STEP(QV_MD5_H, a, b, c, d, 13, 0x289b7ec6, 4);
    QV_MD5_STEP(QV_MD5_H, d, a, b, c, 0, 0xeaa127fa, 11);
    QV_MD5_STEP(QV_MD5_H, c, d, a, b, 3, 0xd4ef3085, 16);
    QV_MD5_STEP(QV_MD5_H, b, c, d, a, 6, 0x04881d05, 23);
    QV_MD5_STEP(QV_MD5_H, a, b, c, d, 9, 0xd9d4d039, 4);
    QV_MD5_STEP(QV_MD5_H, d, a, b, c, 12, 0xe6db99e5, 11);
    QV_MD5_STEP(QV_MD5_H, c, d, a, b, 15, 0x1fa27cf8, 16);
    QV_MD5_STEP(QV_MD5_H, b, c, d, a, 2, 0xc4ac5665, 23);

    QV_MD5_STEP(QV_MD5_I, a, b, c, d, 0, 0xf4292244, 6);
    QV_MD5_STEP(QV_MD5_I, d, a, b, c, 7, 0x432aff97, 10);
    QV_MD5_STEP(QV_MD5_I, c, d, a, b, 14, 0xab9423a7, 15);
    QV_MD5_STEP(QV_MD5_I, b, c, d, a, 5, 0xfc93a039, 21);
    QV_MD5_STEP(QV_MD5_I, a, b, c, d, 12, 0x655b59c3, 6);
    QV_MD5_STEP(QV_MD5_I, d, a, b, c, 3, 0x8f0ccc92, 10);
    QV_MD5_STEP(QV_MD5_I, c, d, a, b, 10, 0xffeff47d, 15);
    QV_MD5_STEP(QV_MD5_I, b, c, d, a, 1, 0x85845dd1, 21);
    QV_MD5_STEP(QV_MD5_I, a, b, c, d, 8, 0x6fa87e4f, 6);
    QV_MD5_STEP(QV_MD5_I, d, a, b, c, 15, 0xfe2ce6e0, 10);
    QV_MD5_STEP(QV_MD5_I, c, d, a, b, 6, 0xa3014314, 15);
    QV_MD5_STEP(QV_MD5_I, b, c, d, a, 13, 0x4e0811a1, 21);
    QV_MD5_STEP(QV_MD5_I, a, b, c, d, 4, 0xf7537e82, 6);
    QV_MD5_STEP(QV_MD5_I, d, a, b, c, 11, 0xbd3af235, 10);
    QV_MD5_STEP(QV_MD5_I, c, d, a, b, 2, 0x2ad7d2bb, 15);
    QV_MD5_STEP(QV_MD5_I, b, c, d, a, 9, 0xeb86d391, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef QV_MD5_F
#undef QV_MD5_H
#undef QV_MD5_I
#undef QV_MD5_STEP
#undef QV_MD5_STEP_G

}  // namespace

void Md5Init(Md5Context* context) {
  if (context == nullptr) return;
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
  context->count[0] = 0;
  context->count[1] = 0;
}

void Md5Update(Md5Context* context, const std::uint8_t* bytes, std::uint32_t length) {
  if (context == nullptr || length == 0 || bytes == nullptr) return;
  std::size_t used = (context->count[0] >> 3) & 63;
  const std::uint64_t bits =
      ((static_cast<std::uint64_t>(context->count[1]) << 32) | context->count[0]) +
      (static_cast<std::uint64_t>(length) << 3);
  context->count[0] = static_cast<std::uint32_t>(bits);
  context->count[1] = static_cast<std::uint32_t>(bits >> 32);

  std::size_t left = length;
  if (used != 0) {
    const std::size_t take = left < 64 - used ? left : 64 - used;
    std::memcpy(context->buffer + used, bytes, take);
    used += take;
    bytes += take;
    left -= take;
    if (used < 64) return;
    Md5Blocks(context->state, context->buffer, 1);
  }
  if (left >= 64) {
    Md5Blocks(context->state, bytes, left / 64);
    bytes += left & ~static_cast<std::size_t>(63);
    left &= 63;
  }
  if (left != 0) std::memcpy(context->buffer, bytes, left);
}

void Md5Final(std::uint8_t digest[kMd5DigestSize], Md5Context* context) {
  if (context == nullptr) return;
  if (digest == nullptr) {
    SecureWipe(context, sizeof *context);
    return;
  }
  std::uint8_t lengthBytes[8];
  StoreLe32(lengthBytes, context->count[0]);
  StoreLe32(lengthBytes + 4, context->count[1]);

  // Pad with 0x80 and zeros to 56 bytes modulo 64, then the 64-bit bit count.
  const std::size_t used = (context->count[0] >> 3) & 63;
  static const std::uint8_t kPadding[64] = {0x80};
  const std::uint32_t padLength = static_cast<std::uint32_t>(used < 56 ? 56 - used : 120 - used);
  Md5Update(context, kPadding, padLength);
  Md5Update(context, lengthBytes, 8);

  for (int i = 0; i < 4; ++i) StoreLe32(digest + std::size_t{4} * i, context->state[i]);
  SecureWipe(lengthBytes, sizeof lengthBytes);
  SecureWipe(context, sizeof *context);
}

}  // namespace qv
