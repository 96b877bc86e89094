// Sixteen threads mix card exports (file store, login, store name) with software exports
// (digest, random bytes, symmetric keys and ciphers) on one emulated card for a bounded
// time. Every result is checked against what a single caller gets, against libcrypto, or
// against the card's contents at the end, and the trace must show no PIN in the clear; under
// ThreadSanitizer any race fails the run.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/card_env.h"
#include "quorvane.h"
#include "qv_config.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::test::CardEnv;

constexpr int kThreads = 16;
constexpr int kOperations = 8;

// Rounds each thread runs: every thread goes through every operation six times, so each pair
// of operations meets on some two threads however the scheduler interleaves them.
constexpr int kRounds = 6 * kOperations;

std::string DefaultPin() {
  return std::string(reinterpret_cast<const char*>(qv::config::kDefaultUserPin), 6);
}

Bytes OracleDigest(const EVP_MD* md, const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

Bytes OracleTdesEcb(const Bytes& key24, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 8);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key24.data(), nullptr), 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(tail));
  return out;
}

// The file a thread stores in its round: a length and contents that name both.
Bytes FileContents(int thread, int round) {
  Bytes out(8 + static_cast<std::size_t>((thread * 7 + round) % 25));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(thread * 31 + round * 17 + static_cast<int>(i));
  }
  return out;
}

std::string Label(int thread) {
  return "thread-" + std::to_string(thread);
}

struct Tally {
  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
  std::mutex mutex;
  std::vector<std::string> firstFaults;

  void Check(bool ok, const std::string& what) {
    ++calls;
    if (ok) return;
    ++wrong;
    const std::lock_guard<std::mutex> lock(mutex);
    if (firstFaults.size() < 10) firstFaults.push_back(what);
  }
};

class MixedExports : public ::testing::Test {
 protected:
  CardEnv env_;  // a formatted card
};

TEST_F(MixedExports, SixteenThreadsCardAndSoftwareExportsAllResultsRight) {
  // What a single caller sees, to compare the threads' answers with.
  std::array<std::uint8_t, 32> storeName{};
  std::uint32_t nameLength = storeName.size();
  ASSERT_EQ(QVCA_EnumCerstoreName(storeName.data(), &nameLength), 0);

  const Bytes tdesKey = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                         0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
  Bytes plain(64);
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 3 + 1);
  const Bytes tdesExpected = OracleTdesEcb(tdesKey, plain);
  const Bytes md5Expected = OracleDigest(EVP_md5(), plain);
  const Bytes sha1Expected = OracleDigest(EVP_sha1(), plain);
  const std::string pin = DefaultPin();

  Tally tally;
  std::vector<int> lastRound(kThreads, -1);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string label = Label(t);
      for (int round = 0; round < kRounds; ++round) {
        const std::string where = label + " round " + std::to_string(round) + ": ";
        switch ((t + round) % kOperations) {
          case 0: {  // store this thread's file and read it back
            const Bytes contents = FileContents(t, round);
            const int stored = QVCA_ImportFile(label.c_str(), 3, contents.data(),
                                               static_cast<std::uint32_t>(contents.size()));
            tally.Check(stored == 0, where + "ImportFile " + std::to_string(stored));
            if (stored == 0) lastRound[t] = round;
            Bytes back(64);
            std::uint32_t length = back.size();
            const int read = QVCA_ExportFile(label.c_str(), 3, back.data(), &length);
            back.resize(length);
            tally.Check(read == 0 && back == contents,
                        where + "ExportFile " + std::to_string(read));
            break;
          }
          case 1: {
            const int r = QVCA_Login(1, pin.c_str());
            tally.Check(r == 0, where + "Login " + std::to_string(r));
            break;
          }
          case 2: {
            std::array<std::uint8_t, 32> name{};
            std::uint32_t length = name.size();
            const int r = QVCA_EnumCerstoreName(name.data(), &length);
            tally.Check(r == 0 && name == storeName,
                        where + "EnumCerstoreName " + std::to_string(r));
            break;
          }
          case 3: {
            Bytes md(20);
            std::uint32_t length = md.size();
            int r = QV_Digest(md.data(), &length, plain.data(), plain.size(), CALG_SHA1);
            tally.Check(r == 0 && md == sha1Expected, where + "Digest SHA1");
            length = md.size();
            r = QV_Digest(md.data(), &length, plain.data(), plain.size(), CALG_MD5);
            md.resize(length);
            tally.Check(r == 0 && md == md5Expected, where + "Digest MD5");
            break;
          }
          case 4: {
            std::array<std::uint8_t, 16> a{}, b{};
            ByteBlob ra{16, a.data()}, rb{16, b.data()};
            const int r1 = QV_GenRandom(&ra);
            const int r2 = QV_GenRandom(&rb);
            tally.Check(r1 == 0 && r2 == 0 && a != b, where + "GenRandom");
            break;
          }
          case 5: {  // triple-DES against libcrypto, with a private copy of the key
            Bytes key = tdesKey;
            ByteBlob handle{24, key.data()};
            Bytes out(plain.size());
            std::uint32_t length = out.size();
            int r = QV_SymmetricEncrypt(&handle, 0, 0, plain.data(), plain.size(), out.data(),
                                        &length, CALG_3DES, CRYPT_MODE_ECB);
            tally.Check(r == 0 && out == tdesExpected, where + "3DES encrypt " + std::to_string(r));
            Bytes back(plain.size());
            length = back.size();
            r = QV_SymmetryDecrypt(&handle, 0, 0, out.data(), out.size(), back.data(), &length,
                                   CALG_3DES, CRYPT_MODE_ECB);
            tally.Check(r == 0 && back == plain, where + "3DES decrypt " + std::to_string(r));
            break;
          }
          case 6: {  // a generated RC4 key: registered, used both ways, forgotten
            std::array<std::uint8_t, 16> key{};
            ByteBlob handle{16, key.data()};
            int r = QV_GenSymmetricKey(CALG_RC4, &handle, 0);
            tally.Check(r == 0, where + "GenSymmetricKey " + std::to_string(r));
            Bytes cipher(plain.size()), back(plain.size());
            std::uint32_t length = cipher.size();
            r = QV_SymmetricEncrypt(&handle, 0, 0, plain.data(), plain.size(), cipher.data(),
                                    &length, CALG_RC4, 0);
            length = back.size();
            const int r2 = QV_SymmetryDecrypt(&handle, 0, 0, cipher.data(), cipher.size(),
                                              back.data(), &length, CALG_RC4, 0);
            tally.Check(r == 0 && r2 == 0 && back == plain && cipher != plain, where + "RC4");
            r = QV_DestroyKey(&handle);
            tally.Check(r == 0, where + "DestroyKey " + std::to_string(r));
            break;
          }
          case 7: {  // the label list always holds this thread's file once it is stored
            std::array<std::uint8_t, 300> labels{};
            std::uint32_t count = 0;
            const int r = QVCA_ReadLabelList(3, labels.data(), &count);
            bool found = lastRound[t] < 0;
            for (std::size_t at = 0, n = 0; n < count && at < labels.size(); ++n) {
              const std::string one(reinterpret_cast<const char*>(labels.data() + at));
              found = found || one == label;
              at += one.size() + 1;
            }
            tally.Check(r == 0 && found, where + "ReadLabelList " + std::to_string(r));
            break;
          }
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();

  for (const auto& fault : tally.firstFaults) ADD_FAILURE() << fault;
  EXPECT_EQ(tally.wrong.load(), 0);
  // Every thread's last stored version is what the card holds.
  for (int t = 0; t < kThreads; ++t) {
    if (lastRound[t] < 0) continue;
    Bytes back(64);
    std::uint32_t length = back.size();
    ASSERT_EQ(QVCA_ExportFile(Label(t).c_str(), 3, back.data(), &length), 0) << Label(t);
    back.resize(length);
    EXPECT_EQ(back, FileContents(t, lastRound[t])) << Label(t);
  }
  // The trace the driver wrote meanwhile masks the PIN every login sent.
  const std::string pinHex = qv::test::Hex(Bytes(pin.begin(), pin.end()));
  int logins = 0;
  for (const auto& command : env_.Commands()) {
    if (command.rfind("0020", 0) != 0) continue;  // VERIFY
    ++logins;
    EXPECT_EQ(command.find(pinHex), std::string::npos) << command;
  }
  EXPECT_GT(logins, 0);
  std::cout << kThreads << " threads made " << tally.calls.load() << " checked calls\n";
}

}  // namespace
