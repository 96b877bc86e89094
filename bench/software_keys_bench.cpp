// Software key pairs through the management export against libcrypto in one binary:
// QVCA_GetKeyPairDer (generator preparation, prime search with the sieve, the base-2 test and
// the Miller-Rabin confirmation, the two records) against EVP_PKEY_keygen, for 1024 and 2048
// bits. Each figure is the median CPU time of 31 single generations with the repetitions
// interleaved at random; the closing lines give libcrypto's median time over the library's
// (above 1 the library is faster).
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "crypto/rsa.h"
#include "libcrypto_peers.h"
#include "quorvane.h"
#include "ratio_main.h"

namespace {

void QvcaGetKeyPairDer(benchmark::State& state) {
  auto pub = std::make_unique<qv::RsaPublicKey>();
  auto priv = std::make_unique<qv::RsaPrivateKey>();
  const auto bits = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    ByteBlob p{sizeof(qv::RsaPublicKey), reinterpret_cast<std::uint8_t*>(pub.get())};
    ByteBlob q{sizeof(qv::RsaPrivateKey), reinterpret_cast<std::uint8_t*>(priv.get())};
    if (QVCA_GetKeyPairDer(bits, &p, &q) != 0) {
      state.SkipWithError("QVCA_GetKeyPairDer failed");
      break;
    }
    benchmark::DoNotOptimize(priv->prime1);
  }
  std::memset(priv.get(), 0, sizeof *priv);
}

void LibcryptoKeygen(benchmark::State& state) {
  qv::bench::LibcryptoRsaKeygen(state);
}

constexpr int kRepetitions = 31;

BENCHMARK(QvcaGetKeyPairDer)
    ->Arg(1024)
    ->Arg(2048)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(LibcryptoKeygen)
    ->Arg(1024)
    ->Arg(2048)
    ->Iterations(1)
    ->Repetitions(kRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return qv::bench::RunWithRatios(argc, argv,
                                  {
                                      {"QVCA_GetKeyPairDer 1024 vs EVP_PKEY_keygen, median of 31",
                                       "QvcaGetKeyPairDer/1024", "LibcryptoKeygen/1024"},
                                      {"QVCA_GetKeyPairDer 2048 vs EVP_PKEY_keygen, median of 31",
                                       "QvcaGetKeyPairDer/2048", "LibcryptoKeygen/2048"},
                                  },
                                  "median");
}
