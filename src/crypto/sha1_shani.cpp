// SHA-1 block function on the x86 SHA extensions (sha1rnds4, sha1nexte, sha1msg1, sha1msg2).
// Only called after the processor has been found to offer them; the rest of the library is
// compiled for the baseline instruction set.
#include "crypto/sha1.h"

#if defined(QV_SHA1_HAVE_SHANI)

#include <immintrin.h>

namespace qv::detail {

// One group of four rounds, g = 0..19. The message words of group g are in m[g % 4]; the
// schedule of later groups is advanced alongside (sha1msg1 for g + 3, the XOR for g + 2,
// sha1msg2 for g + 1). `ein` carries E for this group, `eout` receives A for the next.
#define QV_SHA1NI_GROUP(g, ein, eout)                                                          \
  do {                                                                                         \
    if ((g) == 0) {                                                                            \
      (ein) = _mm_add_epi32((ein), m[0]);                                                      \
    } else {                                                                                   \
      (ein) = _mm_sha1nexte_epu32((ein), m[(g) % 4]);                                          \
    }                                                                                          \
    (eout) = abcd;                                                                             \
    if ((g) >= 3 && (g) <= 18)                                                                 \
      m[((g) + 1) % 4] = _mm_sha1msg2_epu32(m[((g) + 1) % 4], m[(g) % 4]);                     \
    abcd = _mm_sha1rnds4_epu32(abcd, (ein), (g) / 5);                                          \
    if ((g) >= 1 && (g) <= 16)                                                                 \
      m[((g) + 3) % 4] = _mm_sha1msg1_epu32(m[((g) + 3) % 4], m[(g) % 4]);                     \
    if ((g) >= 2 && (g) <= 17) m[((g) + 2) % 4] = _mm_xor_si128(m[((g) + 2) % 4], m[(g) % 4]); \
  } while (0)

__attribute__((target("sha,sse4.1"))) void Sha1BlocksShaNi(std::uint32_t state[5],
                                                           const std::uint8_t* data,
                                                           std::size_t blocks) {
  const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
  __m128i abcd = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  abcd = _mm_shuffle_epi32(abcd, 0x1b);
  __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
  __m128i e1;
  __m128i m[4];

  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abcdSave = abcd;
    const __m128i eSave = e0;
    for (int i = 0; i < 4; ++i) {
      m[i] = _mm_shuffle_epi8(
          _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + std::size_t{16} * i)), byteSwap);
    }
    QV_SHA1NI_GROUP(0, e0, e1);
    QV_SHA1NI_GROUP(1, e1, e0);
    QV_SHA1NI_GROUP(2, e0, e1);
    QV_SHA1NI_GROUP(3, e1, e0);
    QV_SHA1NI_GROUP(4, e0, e1);
    QV_SHA1NI_GROUP(5, e1, e0);
    QV_SHA1NI_GROUP(6, e0, e1);
    QV_SHA1NI_GROUP(7, e1, e0);
    QV_SHA1NI_GROUP(8, e0, e1);
    QV_SHA1NI_GROUP(9, e1, e0);
    QV_SHA1NI_GROUP(10, e0, e1);
    QV_SHA1NI_GROUP(11, e1, e0);
    QV_SHA1NI_GROUP(12, e0, e1);
    QV_SHA1NI_GROUP(13, e1, e0);
    QV_SHA1NI_GROUP(14, e0, e1);
    QV_SHA1NI_GROUP(15, e1, e0);
    QV_SHA1NI_GROUP(16, e0, e1);
    QV_SHA1NI_GROUP(17, e1, e0);
    QV_SHA1NI_GROUP(18, e0, e1);
    QV_SHA1NI_GROUP(19, e1, e0);
    e0 = _mm_sha1nexte_epu32(e0, eSave);
    abcd = _mm_add_epi32(abcd, abcdSave);
  }

  abcd = _mm_shuffle_epi32(abcd, 0x1b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), abcd);
  state[4] = static_cast<std::uint32_t>(_mm_extract_epi32(e0, 3));
}

#undef QV_SHA1NI_GROUP

}  // namespace qv::detail

#endif
