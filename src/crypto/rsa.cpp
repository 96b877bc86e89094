// Software RSA over the multi-precision routines: raw public operation, PKCS #1 v1.5
// encryption and key-pair generation. Every working number is wiped before returning.
#include "crypto/rsa.h"

#include <cstring>

#include "crypto/mp.h"
#include "crypto/prime.h"
#include "platform/secret.h"
#include "quorvane.h"

namespace qv {
namespace {

constexpr unsigned kModulusDigits = RSA_MAX_MODULUS_LEN / 4;  // 64
constexpr std::uint32_t kPkcs1Overhead = 11;                  // 00 02, 8 padding bytes, 00

// Number of zero bytes in front of the first non-zero one (length for all zeros).
std::uint32_t LeadingZeroBytes(const std::uint8_t* bytes, std::uint32_t length) {
  std::uint32_t i = 0;
  // Eight bytes a step first: a short exponent has some 250 zero bytes in front.
  for (std::uint64_t word = 0; i + 8 <= length; i += 8) {
    std::memcpy(&word, bytes + i, 8);
    if (word != 0) break;
  }
  while (i < length && bytes[i] == 0) ++i;
  return i;
}

}  // namespace

std::int32_t RsaRawPublic(std::uint8_t* output, std::uint32_t* outputLength,
                          const std::uint8_t* input, std::uint32_t inputLength,
                          const RsaPublicKey* key) {
  if (output == nullptr || outputLength == nullptr || key == nullptr ||
      (input == nullptr && inputLength != 0)) {
    return CRYPTO_ERR_DATA;
  }
  // A larger count would describe more bytes than the record's fields hold.
  if (key->bits > RSA_MAX_MODULUS_BITS) return CRYPTO_ERR_DATA;

  Secret<MpDigit[MP_MAX_DIGITS]> mOwner, cOwner;
  auto& m = mOwner.get();
  auto& c = cOwner.get();
  MpDigit n[MP_MAX_DIGITS], e[MP_MAX_DIGITS];
  // The record's fields are right-aligned in their full width: decode from the first
  // non-zero byte (a short exponent is a few bytes of 256).
  MpDecode(m, MP_MAX_DIGITS, input, inputLength);
  const std::uint32_t nSkip = LeadingZeroBytes(key->modulus, RSA_MAX_MODULUS_LEN);
  const std::uint32_t eSkip = LeadingZeroBytes(key->exponent, RSA_MAX_MODULUS_LEN);
  MpDecode(n, MP_MAX_DIGITS, key->modulus + nSkip, RSA_MAX_MODULUS_LEN - nSkip);
  MpDecode(e, MP_MAX_DIGITS, key->exponent + eSkip, RSA_MAX_MODULUS_LEN - eSkip);
  const unsigned nd = MpDigitCount(n, MP_MAX_DIGITS);
  const unsigned ed = MpDigitCount(e, MP_MAX_DIGITS);

  // A zero modulus (nd = 0) fails here too: nothing is below it.
  if (MpCompare(m, n, nd) != -1) return CRYPTO_ERR_DATA;

  MpModExpPublic(c, m, e, ed, n, nd);
  const std::uint32_t k = (key->bits + 7) / 8;
  MpEncode(output, k, c, nd);
  *outputLength = k;
  return 0;
}

std::int32_t RsaEncryptPkcs1(std::uint8_t* output, std::uint32_t* outputLength,
                             const std::uint8_t* input, std::uint32_t inputLength,
                             const RsaPublicKey* key, RandomState* random) {
  if (output == nullptr || outputLength == nullptr || key == nullptr ||
      (input == nullptr && inputLength != 0)) {
    return CRYPTO_ERR_DATA;
  }
  if (key->bits > RSA_MAX_MODULUS_BITS) return CRYPTO_ERR_DATA;
  const std::uint32_t k = (key->bits + 7) / 8;
  if (k < kPkcs1Overhead || inputLength > k - kPkcs1Overhead) return CRYPTO_ERR_LEN;
  if (random == nullptr) return CRYPTO_ERR_NEED_SEED;

  Secret<std::uint8_t[RSA_MAX_MODULUS_LEN]> blockOwner;
  auto& block = blockOwner.get();
  block[0] = 0x00;
  block[1] = 0x02;
  const std::uint32_t padEnd = k - inputLength - 1;  // index of the 00 separator
  for (std::uint32_t i = 2; i < padEnd; ++i) {
    do {
      if (std::int32_t r = RandomGenerate(&block[i], 1, random)) return r;
    } while (block[i] == 0);
  }
  block[padEnd] = 0x00;
  if (inputLength > 0) std::memcpy(block + padEnd + 1, input, inputLength);
  return RsaRawPublic(output, outputLength, block, k, key);
}

std::int32_t RsaGenerateKeyPair(RsaPublicKey* publicKey, RsaPrivateKey* privateKey,
                                const RsaKeyGenParams* params, RandomState* random) {
  if (publicKey == nullptr || privateKey == nullptr || params == nullptr) {
    return CRYPTO_ERR_DATA;
  }
  const std::uint32_t bits = params->bits;
  if (bits < RSA_MIN_GEN_BITS || bits > RSA_MAX_MODULUS_BITS) return CRYPTO_ERR_MODULUS_LEN;
  if (random == nullptr) return CRYPTO_ERR_NEED_SEED;

  const unsigned nDigits = (bits + 31) / 32;
  const unsigned pDigits = (nDigits + 1) / 2;
  const unsigned pBits = (bits + 1) / 2;
  const unsigned qBits = bits - pBits;

  Secret<MpDigit[kModulusDigits]> dOwner, dPOwner, dQOwner, lowerOwner, upperOwner, pOwner, qOwner,
      p1Owner, q1Owner, qInvOwner, tOwner;
  Secret<MpDigit[2 * kModulusDigits]> nOwner, phiOwner;
  Secret<RsaPublicKey> pubOwner;
  Secret<RsaPrivateKey> privOwner;
  auto& d = dOwner.get();
  auto& dP = dPOwner.get();
  auto& dQ = dQOwner.get();
  auto& lower = lowerOwner.get();
  auto& upper = upperOwner.get();
  auto& p = pOwner.get();
  auto& q = qOwner.get();
  auto& p1 = p1Owner.get();
  auto& q1 = q1Owner.get();
  auto& qInv = qInvOwner.get();
  auto& t = tOwner.get();
  auto& n = nOwner.get();
  auto& phi = phiOwner.get();
  auto& pub = pubOwner.get();
  auto& priv = privOwner.get();
  MpDigit e[kModulusDigits], step[kModulusDigits];

  MpSetZero(e, nDigits);
  e[0] = params->useF4 != 0 ? 65537 : 3;
  MpSetZero(step, pDigits);
  step[0] = 2;

  // One prime of primeBits bits with its two top bits set and gcd(prime - 1, e) = 1.
  auto findPrime = [&](MpDigit* prime, unsigned primeBits) -> std::int32_t {
    MpSetPow2(lower, primeBits - 1, pDigits);
    MpSetPow2(t, primeBits - 2, pDigits);
    MpAdd(lower, lower, t, pDigits);
    MpSetPow2(t, 0, pDigits);
    MpSetPow2(upper, primeBits, pDigits);
    MpSub(upper, upper, t, pDigits);
    do {
      if (std::int32_t r = PrimeSearch(prime, lower, upper, step, pDigits, random)) return r;
    } while (!RsaExponentCoprime(prime, pDigits, e, 1));
    return 0;
  };
  if (std::int32_t r = findPrime(p, pBits)) return r;
  if (std::int32_t r = findPrime(q, qBits)) return r;
  if (MpCompare(p, q, pDigits) < 0) {
    MpCopy(t, p, pDigits);
    MpCopy(p, q, pDigits);
    MpCopy(q, t, pDigits);
  }

  // n = p q, qInv = q^-1 mod p, phi = (p - 1)(q - 1), d = e^-1 mod phi, dP, dQ.
  MpMul(n, p, q, pDigits);
  MpModInv(qInv, q, p, pDigits);
  MpSetPow2(t, 0, pDigits);
  MpSub(p1, p, t, pDigits);
  MpSub(q1, q, t, pDigits);
  MpMul(phi, p1, q1, pDigits);
  MpModInv(d, e, phi, nDigits);
  MpMod(dP, d, nDigits, p1, pDigits);
  MpMod(dQ, d, nDigits, q1, pDigits);

  pub.bits = bits;
  MpEncode(pub.modulus, RSA_MAX_MODULUS_LEN, n, nDigits);
  MpEncode(pub.exponent, RSA_MAX_MODULUS_LEN, e, 1);
  priv.bits = bits;
  std::memcpy(priv.modulus, pub.modulus, RSA_MAX_MODULUS_LEN);
  std::memcpy(priv.publicExponent, pub.exponent, RSA_MAX_MODULUS_LEN);
  MpEncode(priv.privateExponent, RSA_MAX_MODULUS_LEN, d, nDigits);
  MpEncode(priv.prime1, RSA_MAX_PRIME_LEN, p, pDigits);
  MpEncode(priv.prime2, RSA_MAX_PRIME_LEN, q, pDigits);
  MpEncode(priv.exponent1, RSA_MAX_PRIME_LEN, dP, pDigits);
  MpEncode(priv.exponent2, RSA_MAX_PRIME_LEN, dQ, pDigits);
  MpEncode(priv.coefficient, RSA_MAX_PRIME_LEN, qInv, pDigits);

  std::memcpy(publicKey, &pub, sizeof pub);
  std::memcpy(privateKey, &priv, sizeof priv);
  return 0;
}

}  // namespace qv
