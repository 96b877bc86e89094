// The key operations' whole paths against their bare peers, in one binary:
//   - QV_AsymmetricVerifySign with a software public key (1024 and 2048 bits, e = 65537)
//     against libcrypto's RSA public operation (RSA_public_encrypt without padding);
//   - QV_AsymmetricSignData on the emulated card (session, key store, PIN verified from the
//     PIN cache, the card's command) with its image in memory (/dev/shm) and on a disk
//     ($QV_BENCH_DIR, else /tmp), against libcrypto's RSA-1024 private operation with the same
//     key (RSA_private_encrypt without padding) and against the emulator's own RSA private
//     operation called directly;
//   - the same with a 2048-bit key the card generated (its public key file read for the key's
//     size, the two chained commands and GET RESPONSE), image in memory, against libcrypto's
//     RSA-2048 private operation (RSA_private_encrypt without padding; a key of its own, whose
//     cost is that of any 2048-bit key of exponent 65537).
// Repetitions are interleaved at random; each figure is the median repetition's time: CPU time
// for the software operations, wall time for the card's, whose PIN verification flushes the
// image (little CPU time, but on a disk real time that a caller waits).
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cardos/crypto.h"
#include "quorvane.h"
#include "qv_config.h"
#include "ratio_main.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Param(const EVP_PKEY* key, const char* name, std::size_t width) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  Bytes out(width);
  BN_bn2binpad(b, out.data(), static_cast<int>(width));
  BN_clear_free(b);
  return out;
}

struct SoftwareKey {
  EVP_PKEY* pkey = nullptr;
  Bytes record = Bytes(516);  // the software public key handle's bytes
  Bytes signature;            // a value below the modulus
};

const SoftwareKey& Key(int bits) {
  static std::map<int, SoftwareKey> keys;
  auto it = keys.find(bits);
  if (it != keys.end()) return it->second;
  SoftwareKey& k = keys[bits];
  k.pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  // The handle QV_ImportPublicKey would write: bit count, modulus and exponent right-aligned.
  const auto b = static_cast<std::uint32_t>(bits);
  std::memcpy(k.record.data(), &b, 4);
  const Bytes n = Param(k.pkey, OSSL_PKEY_PARAM_RSA_N, 256);
  const Bytes e = Param(k.pkey, OSSL_PKEY_PARAM_RSA_E, 256);
  std::memcpy(k.record.data() + 4, n.data(), 256);
  std::memcpy(k.record.data() + 260, e.data(), 256);
  k.signature.resize(static_cast<std::size_t>(bits / 8));
  for (std::size_t i = 0; i < k.signature.size(); ++i) {
    k.signature[i] = static_cast<std::uint8_t>(i * 29 + 3);
  }
  k.signature[0] = 0;
  return k;
}

void QvVerifySoftware(benchmark::State& state) {
  const SoftwareKey& k = Key(static_cast<int>(state.range(0)));
  Bytes record = k.record;
  const ByteBlob handle{static_cast<std::uint32_t>(record.size()), record.data()};
  std::uint8_t out[256];
  for (auto _ : state) {
    std::uint32_t length = sizeof out;
    if (QV_AsymmetricVerifySign(&handle, out, &length, k.signature.data(),
                                static_cast<std::uint32_t>(k.signature.size()),
                                CALG_RSA_SIGN) != 0) {
      state.SkipWithError("QV_AsymmetricVerifySign failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void LibcryptoPublic(benchmark::State& state) {
  const SoftwareKey& k = Key(static_cast<int>(state.range(0)));
  const RSA* rsa = EVP_PKEY_get0_RSA(k.pkey);
  std::uint8_t out[256];
  for (auto _ : state) {
    if (RSA_public_encrypt(static_cast<int>(k.signature.size()), k.signature.data(), out,
                           const_cast<RSA*>(rsa), RSA_NO_PADDING) <= 0) {
      state.SkipWithError("RSA_public_encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
#pragma GCC diagnostic pop

// An emulated card with a formatted image and an imported signature key.
struct Card {
  std::string dir;
  EVP_PKEY* pkey = nullptr;
  Bytes privateFile;  // the card's private key file for the same key
  bool ready = false;
};

// Where a card's image lives: kMemory in /dev/shm (else the temporary directory), kDisk in
// $QV_BENCH_DIR, else /tmp.
enum Where : std::int64_t { kMemory = 0, kDisk = 1 };

std::string BenchDir(Where where) {
  if (where == kDisk) {
    if (const char* d = std::getenv("QV_BENCH_DIR"); d != nullptr && *d != 0) return d;
    return "/tmp";
  }
  if (std::filesystem::is_directory("/dev/shm")) return "/dev/shm";
  return std::filesystem::temp_directory_path().string();
}

EVP_PKEY* CardKey() {
  static EVP_PKEY* key = EVP_RSA_gen(1024);
  return key;
}

Bytes LittleEndian(const EVP_PKEY* key, const char* name, std::size_t width) {
  Bytes b = Param(key, name, width);
  return Bytes(b.rbegin(), b.rend());
}

// Points the reader driver at the card's image.
void UseCard(const Card& card) {
  setenv("ZRPCSCDRV_READER", "emulator", 1);
  setenv("ZRPCSCDRV_PORT", "USB1", 1);
  setenv("ZRPCSCDRV_CARD", (card.dir + "/card.img").c_str(), 1);
  unsetenv("ZRPCSCDRV_TRACE");
  unsetenv("ZRPCSCDRV_FAULTS");
  unsetenv("ZRPCSCDRV_LATENCY");
}

// The PIN cached for the card in use: the library forgets it when another card answers.
bool CachePin() {
  std::uint8_t pin[6];
  std::memcpy(pin, qv::config::kDefaultUserPin, sizeof pin);
  const ByteBlob pinBlob{sizeof pin, pin};
  return QV_EnablePVK("quorvane", &pinBlob, PIN_MODE_GIVEN) == 0;
}

Card MakeCard(Where where) {
  Card card;
  std::string pattern = BenchDir(where) + "/qv-key-bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return card;
  card.dir = pattern;
  UseCard(card);
  if (QVCA_Format(0, 0) != 0) return card;
  card.pkey = CardKey();
  // PRIVATEKEYBLOB of the key, and the same key as the card keeps it.
  Bytes blob = {PRIVATEKEYBLOB, 2, 0, 0, 0x00, 0xA4, 0, 0, 'R', 'S', 'A', '2', 0, 4, 0, 0};
  const Bytes e = LittleEndian(card.pkey, OSSL_PKEY_PARAM_RSA_E, 4);
  blob.insert(blob.end(), e.begin(), e.end());
  for (const auto& [name, width] :
       std::vector<std::pair<const char*, std::size_t>>{{OSSL_PKEY_PARAM_RSA_N, 128},
                                                        {OSSL_PKEY_PARAM_RSA_FACTOR1, 64},
                                                        {OSSL_PKEY_PARAM_RSA_FACTOR2, 64},
                                                        {OSSL_PKEY_PARAM_RSA_EXPONENT1, 64},
                                                        {OSSL_PKEY_PARAM_RSA_EXPONENT2, 64},
                                                        {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64},
                                                        {OSSL_PKEY_PARAM_RSA_D, 128}}) {
    const Bytes part = LittleEndian(card.pkey, name, width);
    blob.insert(blob.end(), part.begin(), part.end());
  }
  for (const auto& [tag, name] : std::vector<std::pair<std::uint8_t, const char*>>{
           {0x71, OSSL_PKEY_PARAM_RSA_FACTOR2},
           {0x51, OSSL_PKEY_PARAM_RSA_EXPONENT2},
           {0x70, OSSL_PKEY_PARAM_RSA_FACTOR1},
           {0x50, OSSL_PKEY_PARAM_RSA_EXPONENT1},
           {0x49, OSSL_PKEY_PARAM_RSA_COEFFICIENT1}}) {
    card.privateFile.push_back(tag);
    card.privateFile.push_back(0x40);
    const Bytes part = Param(card.pkey, name, 64);
    card.privateFile.insert(card.privateFile.end(), part.begin(), part.end());
  }
  const ByteBlob b{static_cast<std::uint32_t>(blob.size()), blob.data()};
  std::uint8_t pub[32] = {};
  std::uint8_t priv[32] = {};
  ByteBlob pubHandle{32, pub};
  ByteBlob privHandle{32, priv};
  if (QV_ImportPrivateKey("quorvane", &b, AT_SIGNATURE, &pubHandle, &privHandle) != 0) {
    return card;
  }
  card.ready = CachePin();
  return card;
}

Card& TheCard(Where where) {
  static Card memory = MakeCard(kMemory);
  static Card disk = MakeCard(kDisk);
  return where == kDisk ? disk : memory;
}

std::uint8_t* Block() {
  static std::uint8_t block[128] = {};
  block[0] = 0x00;
  block[1] = 0x01;
  for (int i = 2; i < 128; ++i) block[i] = static_cast<std::uint8_t>(i * 7);
  return block;
}

// QV_AsymmetricSignData of one block of the key's size with the card key at path, in a loop.
void SignOnCard(benchmark::State& state, const char* path, const std::uint8_t* block,
                std::uint32_t size) {
  std::uint8_t handle[32] = {};  // the path, zero-terminated
  std::copy(path, path + std::strlen(path), handle);
  const ByteBlob key{32, handle};
  std::uint8_t out[256];
  for (auto _ : state) {
    std::uint32_t length = size;
    if (QV_AsymmetricSignData(&key, block, size, out, &length, CALG_RSA_SIGN) != 0) {
      state.SkipWithError("QV_AsymmetricSignData failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void QvSignOnCard(benchmark::State& state) {
  const Card& card = TheCard(static_cast<Where>(state.range(0)));
  UseCard(card);
  if (!card.ready || !CachePin()) {
    state.SkipWithError("the emulated card could not be prepared");
    return;
  }
  SignOnCard(state, "quorvane\\04", Block(), 128);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void LibcryptoPrivate(benchmark::State& state) {
  RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(CardKey()));
  std::uint8_t out[128];
  for (auto _ : state) {
    if (RSA_private_encrypt(128, Block(), out, rsa, RSA_NO_PADDING) != 128) {
      state.SkipWithError("RSA_private_encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
#pragma GCC diagnostic pop

// The emulated card's private-key transform called directly, the record and block as the
// card's signature uses them.
using CardosTransform = std::uint16_t (*)(std::span<const std::uint8_t>,
                                          std::span<const std::uint8_t>, std::span<std::uint8_t>);
void RunCardosTransform(benchmark::State& state, CardosTransform transform) {
  const Card& card = TheCard(kMemory);
  if (!card.ready) {
    state.SkipWithError("the emulated card could not be prepared");
    return;
  }
  std::uint8_t out[128];
  for (auto _ : state) {
    if (transform(card.privateFile, std::span<const std::uint8_t, 128>(Block(), 128),
                  std::span<std::uint8_t, 128>(out)) != 0x9000) {
      state.SkipWithError("the card's transform failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

// The card's exchange pair (keys 01/02) generated at 2048 bits, on the card set up above.
bool WidePairReady() {
  static const bool ready = [] {
    if (!TheCard(kMemory).ready) return false;
    std::uint8_t pub[32] = {};
    std::uint8_t priv[32] = {};
    ByteBlob pubHandle{32, pub};
    ByteBlob privHandle{32, priv};
    return QV_GenAsymmetricKey("quorvane", &pubHandle, &privHandle, 2048U << 16, 0,
                               AT_KEYEXCHANGE) == 0;
  }();
  return ready;
}

// A 256-byte block below any 2048-bit modulus.
const std::uint8_t* WideBlock() {
  static const std::array<std::uint8_t, 256> block = [] {
    std::array<std::uint8_t, 256> b{};
    b[1] = 0x01;
    for (std::size_t i = 2; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 7);
    return b;
  }();
  return block.data();
}

void QvSign2048OnCard(benchmark::State& state) {
  if (!WidePairReady()) {
    state.SkipWithError("the emulated card's 2048-bit pair could not be made");
    return;
  }
  SignOnCard(state, "quorvane\\02", WideBlock(), 256);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void LibcryptoPrivate2048(benchmark::State& state) {
  static EVP_PKEY* const key = EVP_RSA_gen(2048);
  RSA* rsa = const_cast<RSA*>(EVP_PKEY_get0_RSA(key));
  std::uint8_t out[256];
  for (auto _ : state) {
    if (RSA_private_encrypt(256, WideBlock(), out, rsa, RSA_NO_PADDING) != 256) {
      state.SkipWithError("RSA_private_encrypt failed");
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}
#pragma GCC diagnostic pop

// The key checked on every call.
void CardosPrivateTransform(benchmark::State& state) {
  RunCardosTransform(state, &cardos::RsaPrivateTransform);
}

// The transform as the card makes it for a signature: the key checked once and kept, the
// result checked on every call.
void CardosKeptKeyTransform(benchmark::State& state) {
  RunCardosTransform(state, &cardos::RsaPrivateTransformKeyKept);
}

QV_RATIO_BENCHMARK(QvVerifySoftware)->Arg(1024)->Arg(2048);
QV_RATIO_BENCHMARK(LibcryptoPublic)->Arg(1024)->Arg(2048);
QV_RATIO_BENCHMARK(QvSignOnCard)->Arg(kMemory)->Arg(kDisk)->UseRealTime();
QV_RATIO_BENCHMARK(LibcryptoPrivate)->UseRealTime();
QV_RATIO_BENCHMARK(CardosPrivateTransform)->UseRealTime();
QV_RATIO_BENCHMARK(QvSign2048OnCard)->UseRealTime();
QV_RATIO_BENCHMARK(LibcryptoPrivate2048)->UseRealTime();
QV_RATIO_BENCHMARK(CardosKeptKeyTransform)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const int r = qv::bench::RunWithRatios(
      argc, argv,
      {
          {"QV_AsymmetricVerifySign software key 1024 vs RSA public op", "QvVerifySoftware/1024",
           "LibcryptoPublic/1024"},
          {"QV_AsymmetricVerifySign software key 2048 vs RSA public op", "QvVerifySoftware/2048",
           "LibcryptoPublic/2048"},
          {"QV_AsymmetricSignData on the card, image on /dev/shm, vs RSA-1024 private op (wall)",
           "QvSignOnCard/0", "LibcryptoPrivate", true},
          {"QV_AsymmetricSignData on the card, image on disk, vs RSA-1024 private op (wall)",
           "QvSignOnCard/1", "LibcryptoPrivate", true},
          {"QV_AsymmetricSignData on the card, image on /dev/shm, vs its bare private op (wall)",
           "QvSignOnCard/0", "CardosPrivateTransform", true},
          {"QV_AsymmetricSignData 2048 on the card, image on /dev/shm, vs RSA-2048 private op "
           "(wall)",
           "QvSign2048OnCard", "LibcryptoPrivate2048", true},
          {"the emulated card's transform, key kept, vs RSA-1024 private op (wall)",
           "CardosKeptKeyTransform", "LibcryptoPrivate", true},
      },
      "median");
  for (Where where : {kMemory, kDisk}) {
    if (!TheCard(where).dir.empty()) std::filesystem::remove_all(TheCard(where).dir);
  }
  return r;
}
