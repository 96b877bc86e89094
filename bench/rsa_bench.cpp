// Software RSA against libcrypto in one binary: the raw public-key operation with e = 65537
// (RsaRawPublic against RSA_public_encrypt without padding, and against the EVP route
// applications use) and key-pair generation (RsaGenerateKeyPair against EVP_PKEY_keygen),
// for 1024 and 2048 bits. Repetitions are interleaved at random so a busy neighbour hits both
// sides alike; each figure is the median CPU time of its repetitions (31 single key
// generations, 15 timed batches of public operations). The closing lines, one per pair,
// "ratio library/libcrypto <measure>: <x>", give libcrypto's median time over the library's
// (above 1 the library is faster; the goal is at least 0.5, at most twice libcrypto's time,
// and at least 1.0 for the 1024-bit public operation).
#include <benchmark/benchmark.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crypto/mp.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "libcrypto_peers.h"
#include "platform/test_seams.h"
#include "ratio_main.h"

namespace {

struct KeyMaterial {
  EVP_PKEY* pkey = nullptr;
  qv::RsaPublicKey record{};
  std::vector<std::uint8_t> input;  // a value below the modulus
};

// One libcrypto key per size, shared by both sides of the public-operation benchmarks.
const KeyMaterial& Key(int bits) {
  static std::map<int, KeyMaterial> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  KeyMaterial& k = keys[bits];
  k.pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(k.pkey, "n", &n);
  EVP_PKEY_get_bn_param(k.pkey, "e", &e);
  k.record.bits = static_cast<std::uint32_t>(bits);
  BN_bn2binpad(n, k.record.modulus, sizeof k.record.modulus);
  BN_bn2binpad(e, k.record.exponent, sizeof k.record.exponent);
  const int len = (bits + 7) / 8;
  k.input.resize(static_cast<std::size_t>(len));
  for (int i = 0; i < len; ++i)
    k.input[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 37 + 11);
  k.input[0] = 0;  // below n
  BN_free(n);
  BN_free(e);
  return k;
}

void QvRawPublic(benchmark::State& state) {
  const KeyMaterial& k = Key(static_cast<int>(state.range(0)));
  std::uint8_t out[256];
  std::uint32_t outLength = 0;
  for (auto _ : state) {
    if (qv::RsaRawPublic(out, &outLength, k.input.data(),
                         static_cast<std::uint32_t>(k.input.size()), &k.record) != 0) {
      state.SkipWithError("RsaRawPublic failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// For reference: the same with the portable multiply-add rows instead of the processor's
// accelerated ones.
void QvRawPublicPortableRows(benchmark::State& state) {
  qv::testing::MpUseAcceleratedRows(false);
  QvRawPublic(state);
  qv::testing::MpUseAcceleratedRows(true);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void LibcryptoRawPublic(benchmark::State& state) {
  const KeyMaterial& k = Key(static_cast<int>(state.range(0)));
  const RSA* rsa = EVP_PKEY_get0_RSA(k.pkey);
  std::uint8_t out[256];
  for (auto _ : state) {
    if (RSA_public_encrypt(static_cast<int>(k.input.size()), k.input.data(), out,
                           const_cast<RSA*>(rsa), RSA_NO_PADDING) <= 0) {
      state.SkipWithError("RSA_public_encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
#pragma GCC diagnostic pop

void LibcryptoEvpRawPublic(benchmark::State& state) {
  const KeyMaterial& k = Key(static_cast<int>(state.range(0)));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(k.pkey, nullptr);
  if (ctx == nullptr || EVP_PKEY_encrypt_init(ctx) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING) <= 0) {
    state.SkipWithError("EVP set-up failed");
  } else {
    std::uint8_t out[256];
    for (auto _ : state) {
      std::size_t outLength = sizeof out;
      if (EVP_PKEY_encrypt(ctx, out, &outLength, k.input.data(), k.input.size()) <= 0) {
        state.SkipWithError("EVP_PKEY_encrypt failed");
        break;
      }
      benchmark::DoNotOptimize(out);
    }
  }
  EVP_PKEY_CTX_free(ctx);
}

void QvGenerateKeyPair(benchmark::State& state) {
  qv::RandomState random;
  qv::RandomInit(&random);
  if (qv::RandomSeedFromClock(&random, nullptr) != 0) {
    state.SkipWithError("seeding failed");
    return;
  }
  auto pub = std::make_unique<qv::RsaPublicKey>();
  auto priv = std::make_unique<qv::RsaPrivateKey>();
  const qv::RsaKeyGenParams params{static_cast<std::uint32_t>(state.range(0)), 1};
  for (auto _ : state) {
    if (qv::RsaGenerateKeyPair(pub.get(), priv.get(), &params, &random) != 0) {
      state.SkipWithError("RsaGenerateKeyPair failed");
      break;
    }
    benchmark::DoNotOptimize(priv->prime1);
  }
  std::memset(priv.get(), 0, sizeof *priv);
}

void LibcryptoGenerateKeyPair(benchmark::State& state) {
  qv::bench::LibcryptoRsaKeygen(state);
}

constexpr int kPublicRepetitions = 15;
constexpr int kKeyGenRepetitions = 31;

BENCHMARK(QvRawPublic)
    ->Arg(1024)
    ->Arg(2048)
    ->Repetitions(kPublicRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(QvRawPublicPortableRows)
    ->Arg(1024)
    ->Arg(2048)
    ->Repetitions(kPublicRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(LibcryptoRawPublic)
    ->Arg(1024)
    ->Arg(2048)
    ->Repetitions(kPublicRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(LibcryptoEvpRawPublic)
    ->Arg(1024)
    ->Arg(2048)
    ->Repetitions(kPublicRepetitions)
    ->ReportAggregatesOnly(true);
BENCHMARK(QvGenerateKeyPair)
    ->Arg(1024)
    ->Arg(2048)
    ->Iterations(1)
    ->Repetitions(kKeyGenRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LibcryptoGenerateKeyPair)
    ->Arg(1024)
    ->Arg(2048)
    ->Iterations(1)
    ->Repetitions(kKeyGenRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::RunWithRatios(
      argc, argv,
      {
          {"RSA-1024 public op e=65537", "QvRawPublic/1024", "LibcryptoRawPublic/1024"},
          {"RSA-2048 public op e=65537", "QvRawPublic/2048", "LibcryptoRawPublic/2048"},
          {"RSA-1024 public op e=65537 (EVP peer)", "QvRawPublic/1024",
           "LibcryptoEvpRawPublic/1024"},
          {"RSA-2048 public op e=65537 (EVP peer)", "QvRawPublic/2048",
           "LibcryptoEvpRawPublic/2048"},
          {"RSA-1024 public op e=65537, portable rows (reference)", "QvRawPublicPortableRows/1024",
           "LibcryptoRawPublic/1024"},
          {"RSA-2048 public op e=65537, portable rows (reference)", "QvRawPublicPortableRows/2048",
           "LibcryptoRawPublic/2048"},
          {"RSA-1024 key generation, median of 31", "QvGenerateKeyPair/1024",
           "LibcryptoGenerateKeyPair/1024"},
          {"RSA-2048 key generation, median of 31", "QvGenerateKeyPair/2048",
           "LibcryptoGenerateKeyPair/2048"},
      },
      "median");
}
