// The driver's TripleDES: two-key triple-DES (K1 K2 K1) in ECB mode on one block.
#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "driver.h"
#include "util.h"

namespace zrpcscdrv {

int TripleDes(int mode, const unsigned char* key, int length, const unsigned char* input,
              unsigned char* output) {
  constexpr int kBlock = 8;
  if (key == nullptr || input == nullptr || output == nullptr || length != kBlock) {
    return kTdesBadArguments;
  }
  if (mode != 0 && mode != 1 && mode != 2) {
    return kTdesBadArguments;
  }
  const int encrypt = mode == 1 ? 1 : 0;

  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  if (ctx == nullptr) {
    return kTdesFailed;
  }
  unsigned char block[kBlock * 2];  // room for the update; no padding is added
  int produced = 0;
  const bool ok =
      EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key, nullptr, encrypt) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_CipherUpdate(ctx.get(), block, &produced, input, kBlock) == 1 && produced == kBlock;
  if (ok) {
    std::memcpy(output, block, kBlock);
  }
  Wipe(block, sizeof block);
  return ok ? 0 : kTdesFailed;
}

}  // namespace zrpcscdrv
