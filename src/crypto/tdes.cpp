// Triple-DES over libcrypto's single-DES primitives.
//
// The block composition E_C(D_B(E_A(x))) is carried out by DES_encrypt3 / DES_decrypt3, which
// apply the FIPS 46-3 initial permutation once, run the three single-DES passes (DES_encrypt2)
// and apply the final permutation once; this equals three complete single-DES operations
// because the final permutation of one pass cancels the initial permutation of the next. The
// mode routines keep the chaining value in two 32-bit words in libcrypto's block layout (byte 0
// in the low byte of the first word), so a block costs one composition and no key set-up.
#include "crypto/tdes.h"

#include <bit>
#include <cstring>

#include "platform/platform.h"

// libcrypto 3 marks the DES interface deprecated; the calls below are the only users of it.
#define QV_DES_LEGACY_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define QV_DES_LEGACY_END _Pragma("GCC diagnostic pop")

namespace qv {
namespace {

// DES_encrypt3 and friends take non-const schedules but never write them.
inline DES_key_schedule* Mutable(const DesSchedule* s) {
  return const_cast<DES_key_schedule*>(s);
}

inline DES_LONG LoadWord(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

inline void StoreWord(std::uint8_t* p, DES_LONG value) {
  std::uint32_t v = static_cast<std::uint32_t>(value);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}

// E_K3(D_K2(E_K1(d))).
inline void EncryptWords(DES_LONG d[2], const TdesKeySet& keys) {
  QV_DES_LEGACY_BEGIN
  DES_encrypt3(d, Mutable(&keys.k1), Mutable(&keys.k2), Mutable(&keys.k3));
  QV_DES_LEGACY_END
}

// D_K1(E_K2(D_K3(d))): TdesBlock with (K3, K2, K1) and flag 0.
inline void DecryptWords(DES_LONG d[2], const TdesKeySet& keys) {
  QV_DES_LEGACY_BEGIN
  DES_decrypt3(d, Mutable(&keys.k1), Mutable(&keys.k2), Mutable(&keys.k3));
  QV_DES_LEGACY_END
}

bool WholeBlocks(const std::uint8_t* buffer, std::int32_t length) {
  return length >= 0 && length % 8 == 0 && (buffer != nullptr || length == 0);
}

enum class Feedback { kCfbEncrypt, kCfbDecrypt, kOfb };

// The three feedback routines differ only in what goes back into the chaining value: the
// ciphertext (CFB) or the keystream itself (OFB).
std::int32_t FeedbackMode(const TdesKeySet& keys, std::uint8_t* chain, std::int32_t* position,
                          std::uint8_t* buffer, std::int32_t length, Feedback mode) {
  if (length < 0 || chain == nullptr || position == nullptr || (buffer == nullptr && length != 0)) {
    return TDES_ERR_LENGTH;
  }
  std::int32_t p = *position;
  if (p < 0 || p > 8) return TDES_ERR_LENGTH;
  std::size_t left = static_cast<std::size_t>(length);

  // 1. The unused bytes of the current keystream block (none when p is 0 or 8).
  if (p != 0 && p != 8) {
    const std::size_t available = static_cast<std::size_t>(8 - p);
    const std::size_t k = left < available ? left : available;
    for (std::size_t i = 0; i < k; ++i) {
      std::uint8_t& stream = chain[static_cast<std::size_t>(p) + i];
      const std::uint8_t in = buffer[i];
      const std::uint8_t out = static_cast<std::uint8_t>(in ^ stream);
      buffer[i] = out;
      if (mode == Feedback::kCfbEncrypt) stream = out;
      if (mode == Feedback::kCfbDecrypt) stream = in;
    }
    buffer += k;
    left -= k;
    p += static_cast<std::int32_t>(k);
  }

  // 2. Whole blocks, then a final partial block from the leading bytes of its keystream.
  DES_LONG d[2];
  std::uint8_t stream[8];
  if (left >= 8) {
    DES_LONG c0 = LoadWord(chain), c1 = LoadWord(chain + 4);
    for (; left >= 8; left -= 8, buffer += 8) {
      d[0] = c0;
      d[1] = c1;
      EncryptWords(d, keys);
      const DES_LONG x0 = LoadWord(buffer), x1 = LoadWord(buffer + 4);
      const DES_LONG y0 = x0 ^ d[0], y1 = x1 ^ d[1];
      StoreWord(buffer, y0);
      StoreWord(buffer + 4, y1);
      switch (mode) {
        case Feedback::kCfbEncrypt:
          c0 = y0;
          c1 = y1;
          break;
        case Feedback::kCfbDecrypt:
          c0 = x0;
          c1 = x1;
          break;
        case Feedback::kOfb:
          c0 = d[0];
          c1 = d[1];
          break;
      }
    }
    StoreWord(chain, c0);
    StoreWord(chain + 4, c1);
    p = 8;
  }
  if (left > 0) {
    d[0] = LoadWord(chain);
    d[1] = LoadWord(chain + 4);
    EncryptWords(d, keys);
    StoreWord(stream, d[0]);
    StoreWord(stream + 4, d[1]);
    for (std::size_t i = 0; i < left; ++i) {
      const std::uint8_t in = buffer[i];
      const std::uint8_t out = static_cast<std::uint8_t>(in ^ stream[i]);
      buffer[i] = out;
      if (mode == Feedback::kCfbEncrypt) stream[i] = out;
      if (mode == Feedback::kCfbDecrypt) stream[i] = in;
    }
    std::memcpy(chain, stream, 8);
    p = static_cast<std::int32_t>(left);
  }

  // 3. 8 means the block is used up, stored as 0.
  *position = p % 8;
  SecureWipe(d, sizeof d);
  SecureWipe(stream, sizeof stream);
  return 0;
}

}  // namespace

void DesFixParity(std::uint8_t keyPart[8]) {
  if (keyPart == nullptr) return;
  QV_DES_LEGACY_BEGIN
  DES_set_odd_parity(reinterpret_cast<DES_cblock*>(keyPart));
  QV_DES_LEGACY_END
}

int DesBuildSchedule(const std::uint8_t keyPart[8], DesSchedule* schedule) {
  if (keyPart == nullptr || schedule == nullptr) return -1;
  QV_DES_LEGACY_BEGIN
  return DES_set_key_checked(
      reinterpret_cast<const_DES_cblock*>(const_cast<std::uint8_t*>(keyPart)), schedule);
  QV_DES_LEGACY_END
}

std::int32_t TdesPrepareKey(std::uint8_t* key, std::int32_t keyLength, TdesKeySet* keys) {
  // A key string is at least K1 and K2; a shorter one would be read past its end.
  if (key == nullptr || keys == nullptr || keyLength < 16) return TDES_ERR_KEY;
  std::uint8_t* third = keyLength == 24 ? key + 16 : key;
  DesFixParity(key);
  if (DesBuildSchedule(key, &keys->k1) != 0) {
    SecureWipe(keys, sizeof *keys);
    return TDES_ERR_KEY;
  }
  DesFixParity(key + 8);
  if (DesBuildSchedule(key + 8, &keys->k2) != 0) {
    SecureWipe(keys, sizeof *keys);
    return TDES_ERR_KEY;
  }
  if (third != key) DesFixParity(third);
  if (DesBuildSchedule(third, &keys->k3) != 0) {
    SecureWipe(keys, sizeof *keys);
    return TDES_ERR_KEY;
  }
  return 0;
}

void TdesBlock(const std::uint8_t in[8], std::uint8_t out[8], const DesSchedule* a,
               const DesSchedule* b, const DesSchedule* c, int encrypt) {
  if (in == nullptr || out == nullptr || a == nullptr || b == nullptr || c == nullptr) return;
  DES_LONG d[2] = {LoadWord(in), LoadWord(in + 4)};
  QV_DES_LEGACY_BEGIN
  if (encrypt != 0) {
    DES_encrypt3(d, Mutable(a), Mutable(b), Mutable(c));  // E_C(D_B(E_A(in)))
  } else {
    DES_decrypt3(d, Mutable(c), Mutable(b), Mutable(a));  // D_C(E_B(D_A(in)))
  }
  QV_DES_LEGACY_END
  StoreWord(out, d[0]);
  StoreWord(out + 4, d[1]);
  SecureWipe(d, sizeof d);
}

namespace {

// ECB in place: each block on its own through the given triple composition.
template <void (*Transform)(DES_LONG[2], const TdesKeySet&)>
std::int32_t EcbInPlace(const TdesKeySet& keys, std::uint8_t* buffer, std::int32_t length) {
  if (!WholeBlocks(buffer, length)) return TDES_ERR_LENGTH;
  DES_LONG d[2];
  for (std::int32_t i = 0; i < length; i += 8, buffer += 8) {
    d[0] = LoadWord(buffer);
    d[1] = LoadWord(buffer + 4);
    Transform(d, keys);
    StoreWord(buffer, d[0]);
    StoreWord(buffer + 4, d[1]);
  }
  SecureWipe(d, sizeof d);
  return 0;
}

}  // namespace

std::int32_t TdesEcbEncrypt(const TdesKeySet& keys, std::uint8_t* buffer, std::int32_t length) {
  return EcbInPlace<EncryptWords>(keys, buffer, length);
}

std::int32_t TdesEcbDecrypt(const TdesKeySet& keys, std::uint8_t* buffer, std::int32_t length) {
  return EcbInPlace<DecryptWords>(keys, buffer, length);
}

std::int32_t TdesCbcEncrypt(const TdesKeySet& keys, std::uint8_t chain[8], std::uint8_t* buffer,
                            std::int32_t length) {
  if (!WholeBlocks(buffer, length) || (chain == nullptr && length != 0)) return TDES_ERR_LENGTH;
  if (length == 0) return 0;
  DES_LONG d[2] = {LoadWord(chain), LoadWord(chain + 4)};
  for (std::int32_t i = 0; i < length; i += 8, buffer += 8) {
    d[0] ^= LoadWord(buffer);
    d[1] ^= LoadWord(buffer + 4);
    EncryptWords(d, keys);
    StoreWord(buffer, d[0]);
    StoreWord(buffer + 4, d[1]);
  }
  StoreWord(chain, d[0]);
  StoreWord(chain + 4, d[1]);
  SecureWipe(d, sizeof d);
  return 0;
}

std::int32_t TdesCbcDecrypt(const TdesKeySet& keys, std::uint8_t chain[8], std::uint8_t* buffer,
                            std::int32_t length) {
  if (!WholeBlocks(buffer, length) || (chain == nullptr && length != 0)) return TDES_ERR_LENGTH;
  if (length == 0) return 0;
  DES_LONG c0 = LoadWord(chain), c1 = LoadWord(chain + 4);
  DES_LONG d[2];
  for (std::int32_t i = 0; i < length; i += 8, buffer += 8) {
    const DES_LONG x0 = LoadWord(buffer), x1 = LoadWord(buffer + 4);
    d[0] = x0;
    d[1] = x1;
    DecryptWords(d, keys);
    StoreWord(buffer, d[0] ^ c0);
    StoreWord(buffer + 4, d[1] ^ c1);
    c0 = x0;
    c1 = x1;
  }
  StoreWord(chain, c0);
  StoreWord(chain + 4, c1);
  SecureWipe(d, sizeof d);
  return 0;
}

std::int32_t TdesCfbEncrypt(const TdesKeySet& keys, std::uint8_t chain[8], std::int32_t* position,
                            std::uint8_t* buffer, std::int32_t length) {
  return FeedbackMode(keys, chain, position, buffer, length, Feedback::kCfbEncrypt);
}

std::int32_t TdesCfbDecrypt(const TdesKeySet& keys, std::uint8_t chain[8], std::int32_t* position,
                            std::uint8_t* buffer, std::int32_t length) {
  return FeedbackMode(keys, chain, position, buffer, length, Feedback::kCfbDecrypt);
}

std::int32_t TdesOfb(const TdesKeySet& keys, std::uint8_t chain[8], std::int32_t* position,
                     std::uint8_t* buffer, std::int32_t length) {
  return FeedbackMode(keys, chain, position, buffer, length, Feedback::kOfb);
}

}  // namespace qv
