// libcrypto's BN as the oracle for the multi-precision and RSA tests: conversions between
// digit arrays and BIGNUMs, and a deterministic source of random operands.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/mp.h"

namespace qv::test {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// A BN_CTX for the length of a scope.
struct BnCtx {
  BN_CTX* ctx = BN_CTX_new();
  BnCtx() = default;
  BnCtx(const BnCtx&) = delete;
  BnCtx& operator=(const BnCtx&) = delete;
  ~BnCtx() { BN_CTX_free(ctx); }
};

inline Bn NewBn() {
  return Bn(BN_new());
}

inline Bn ToBn(const MpDigit* a, unsigned digits) {
  std::vector<std::uint8_t> bytes(4 * digits + 1);
  MpEncode(bytes.data(), static_cast<unsigned>(bytes.size()), a, digits);
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

inline Bn BytesToBn(const std::vector<std::uint8_t>& bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// a (digits digits) = x; x must fit.
inline void FromBn(MpDigit* a, unsigned digits, const BIGNUM* x) {
  std::vector<std::uint8_t> bytes(4 * digits);
  BN_bn2binpad(x, bytes.data(), static_cast<int>(bytes.size()));
  MpDecode(a, digits, bytes.data(), static_cast<unsigned>(bytes.size()));
}

inline std::string BnHex(const BIGNUM* x) {
  char* s = BN_bn2hex(x);
  std::string out = s;
  OPENSSL_free(s);
  return out;
}

inline std::string MpHex(const MpDigit* a, unsigned digits) {
  return BnHex(ToBn(a, digits).get());
}

// Random digits with a bias towards the patterns that break carries and estimates.
class Operands {
 public:
  explicit Operands(std::uint64_t seed) : rng_(seed) {}

  MpDigit Digit() {
    switch (rng_() % 8) {
      case 0:
        return 0;
      case 1:
        return 0xFFFFFFFFu;
      case 2:
        return 0x80000000u;
      default:
        return static_cast<MpDigit>(rng_());
    }
  }
  // `digits` random digits, the top one non-zero (exactly `digits` significant digits).
  void Fill(MpDigit* a, unsigned digits) {
    for (unsigned i = 0; i < digits; ++i) a[i] = Digit();
    if (digits > 0 && a[digits - 1] == 0) a[digits - 1] = static_cast<MpDigit>(rng_() | 1);
  }
  std::uint64_t Next() { return rng_(); }

 private:
  std::mt19937_64 rng_;
};

}  // namespace qv::test
