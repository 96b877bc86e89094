// Triple-DES CBC and RC4 through the library's mode routines against libcrypto's EVP ciphers,
// on 8 KiB buffers with the key set up once.
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "crypto/rc4.h"
#include "crypto/tdes.h"
#include "ratio_main.h"

namespace {

constexpr std::size_t kBuffer = 8192;

const std::uint8_t kKey[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                               0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                               0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};

std::vector<std::uint8_t> Buffer() {
  std::vector<std::uint8_t> b(kBuffer);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 29 + 3);
  return b;
}

void TdesCbc(benchmark::State& state, int keyBytes, bool encrypt) {
  std::uint8_t key[24];
  std::memcpy(key, kKey, sizeof key);
  qv::TdesKeySet keys;
  if (qv::TdesPrepareKey(key, keyBytes, &keys) != 0) {
    state.SkipWithError("key refused");
    return;
  }
  auto buffer = Buffer();
  std::uint8_t chain[8] = {};
  for (auto _ : state) {
    const std::int32_t r = encrypt ? qv::TdesCbcEncrypt(keys, chain, buffer.data(), kBuffer)
                                   : qv::TdesCbcDecrypt(keys, chain, buffer.data(), kBuffer);
    if (r != 0) {
      state.SkipWithError("mode routine failed");
      break;
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
}

void Evp(benchmark::State& state, const char* name, int keyBytes, bool encrypt) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::uint8_t key[24];
  std::memcpy(key, kKey, sizeof key);
  const std::uint8_t iv[8] = {};
  if (cipher == nullptr || ctx == nullptr ||
      EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_key_length(ctx, keyBytes) != 1 ||
      EVP_CipherInit_ex2(ctx, nullptr, key, EVP_CIPHER_iv_length(cipher) > 0 ? iv : nullptr, -1,
                         nullptr) != 1) {
    state.SkipWithError("libcrypto cipher unavailable");
  } else {
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    auto buffer = Buffer();
    int outLength = 0;
    for (auto _ : state) {
      EVP_CipherUpdate(ctx, buffer.data(), &outLength, buffer.data(), static_cast<int>(kBuffer));
      benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
  }
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}

void Rc4(benchmark::State& state) {
  qv::Rc4State rc4{};
  if (qv::Rc4Init(&rc4, 16, kKey) != 0) {
    state.SkipWithError("key refused");
    return;
  }
  auto buffer = Buffer();
  for (auto _ : state) {
    qv::Rc4Process(&rc4, kBuffer, buffer.data(), buffer.data());
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBuffer));
}

void Tdes3CbcEncrypt(benchmark::State& s) {
  TdesCbc(s, 24, true);
}
void EvpTdes3CbcEncrypt(benchmark::State& s) {
  Evp(s, "DES-EDE3-CBC", 24, true);
}
void Tdes3CbcDecrypt(benchmark::State& s) {
  TdesCbc(s, 24, false);
}
void EvpTdes3CbcDecrypt(benchmark::State& s) {
  Evp(s, "DES-EDE3-CBC", 24, false);
}
void Tdes2CbcEncrypt(benchmark::State& s) {
  TdesCbc(s, 16, true);
}
void EvpTdes2CbcEncrypt(benchmark::State& s) {
  Evp(s, "DES-EDE-CBC", 16, true);
}
void Rc4Stream(benchmark::State& s) {
  Rc4(s);
}
void EvpRc4Stream(benchmark::State& s) {
  Evp(s, "RC4", 16, true);
}

QV_RATIO_BENCHMARK(Tdes3CbcEncrypt);
QV_RATIO_BENCHMARK(EvpTdes3CbcEncrypt);
QV_RATIO_BENCHMARK(Tdes3CbcDecrypt);
QV_RATIO_BENCHMARK(EvpTdes3CbcDecrypt);
QV_RATIO_BENCHMARK(Tdes2CbcEncrypt);
QV_RATIO_BENCHMARK(EvpTdes2CbcEncrypt);
QV_RATIO_BENCHMARK(Rc4Stream);
QV_RATIO_BENCHMARK(EvpRc4Stream);

}  // namespace

int main(int argc, char** argv) {
  // RC4 lives in libcrypto's legacy provider; the default provider keeps triple-DES.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(nullptr, "default");
  const int rc = qv::bench::RunWithRatios(
      argc, argv,
      {{"3DES-CBC encrypt, 3 keys, 8 KiB", "Tdes3CbcEncrypt", "EvpTdes3CbcEncrypt"},
       {"3DES-CBC decrypt, 3 keys, 8 KiB", "Tdes3CbcDecrypt", "EvpTdes3CbcDecrypt"},
       {"3DES-CBC encrypt, 2 keys, 8 KiB", "Tdes2CbcEncrypt", "EvpTdes2CbcEncrypt"},
       {"RC4 8 KiB", "Rc4Stream", "EvpRc4Stream"}});
  if (standard != nullptr) OSSL_PROVIDER_unload(standard);
  if (legacy != nullptr) OSSL_PROVIDER_unload(legacy);
  return rc;
}
