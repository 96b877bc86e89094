// The private components of a libcrypto RSA key as watched secrets, in the big-endian order
// the card is sent and the little-endian order of a CryptoAPI key blob.
#pragma once

#include <openssl/core_names.h>

#include <vector>

#include "keys/rsa_oracle.h"
#include "secrets/secret_search.h"

namespace qv::test {

inline std::vector<WatchedSecret> RsaPrivateSecrets(const EVP_PKEY* key, unsigned bits) {
  const struct {
    const char* name;
    const char* param;
    unsigned width;
  } kParts[] = {
      {"RSA d", OSSL_PKEY_PARAM_RSA_D, bits / 8},
      {"RSA p", OSSL_PKEY_PARAM_RSA_FACTOR1, bits / 16},
      {"RSA q", OSSL_PKEY_PARAM_RSA_FACTOR2, bits / 16},
      {"RSA dP", OSSL_PKEY_PARAM_RSA_EXPONENT1, bits / 16},
      {"RSA dQ", OSSL_PKEY_PARAM_RSA_EXPONENT2, bits / 16},
      {"RSA qInv", OSSL_PKEY_PARAM_RSA_COEFFICIENT1, bits / 16},
  };
  std::vector<WatchedSecret> out;
  for (const auto& part : kParts) {
    const Bytes value = Param(key, part.param, part.width);
    out.push_back({part.name, value});
    out.push_back({std::string(part.name) + " (little-endian)", Reversed(value)});
  }
  return out;
}

}  // namespace qv::test
