// libcrypto RSA keys made from the numbers a test has in hand (a card's modulus, a record's
// exponent), for libcrypto to judge what the library or the card computed.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <span>

namespace qv::test {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The public key (n, e) from big-endian numbers; null when libcrypto does not take them.
inline Pkey RsaPublicKey(std::span<const std::uint8_t> modulus,
                         std::span<const std::uint8_t> exponent) {
  using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
  using Build = std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)>;
  using Params = std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)>;
  using Ctx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
  const Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr), &BN_free);
  const Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr), &BN_free);
  const Build build(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
  if (!n || !e || !build ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  const Params params(OSSL_PARAM_BLD_to_param(build.get()), &OSSL_PARAM_free);
  const Ctx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr), &EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return Pkey(key);
}

// The same with the exponent as a number (65537, 3).
inline Pkey RsaPublicKey(std::span<const std::uint8_t> modulus, std::uint32_t exponent) {
  const std::uint8_t e[] = {
      static_cast<std::uint8_t>(exponent >> 24), static_cast<std::uint8_t>(exponent >> 16),
      static_cast<std::uint8_t>(exponent >> 8), static_cast<std::uint8_t>(exponent)};
  return RsaPublicKey(modulus, e);
}

}  // namespace qv::test
