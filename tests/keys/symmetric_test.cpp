// QV_SymmetricEncrypt and QV_SymmetryDecrypt: triple-DES against the CAVP files and
// libcrypto, RC4 against RFC 6229, SSF33 on the emulated card, and the argument rules.
#include <openssl/des.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"  // the emulated card's SSF33 stand-in, as the oracle
#include "fixtures/card_env.h"
#include "platform/platform.h"
#include "quorvane.h"
#include "support/vectors.h"
#include "transport/session.h"

// The oracle calls are libcrypto's deprecated low-level DES interface.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::test::CardEnv;
using qv::test::HexEncode;

Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

struct Result {
  std::int32_t result;
  Bytes out;
  std::uint32_t outLength;
};

// One call with an output buffer of exactly the input's size (filled with 0xCC first).
Result Crypt(bool encrypt, Bytes& key, const Bytes& in, std::uint32_t algId,
             std::uint32_t mode = 0) {
  ByteBlob k{static_cast<std::uint32_t>(key.size()), key.data()};
  Result r{0, Bytes(in.size(), 0xCC), static_cast<std::uint32_t>(in.size())};
  std::uint8_t dummy = 0xCC;
  std::uint8_t* out = in.empty() ? &dummy : r.out.data();
  const auto n = static_cast<std::uint32_t>(in.size());
  r.result = encrypt ? QV_SymmetricEncrypt(&k, 0, 0, in.data(), n, out, &r.outLength, algId, mode)
                     : QV_SymmetryDecrypt(&k, 0, 0, in.data(), n, out, &r.outLength, algId, mode);
  return r;
}

// Bytes as the trace shows them: upper-case hex without spaces.
std::string TraceHex(const Bytes& bytes) {
  return qv::test::Compact(qv::test::Hex(bytes));
}

bool IsWeak(const std::uint8_t* part) {
  DES_cblock k;
  std::memcpy(k, part, 8);
  DES_set_odd_parity(&k);
  return DES_is_weak_key(&k) != 0;
}

// The 24-byte key of a CAVP triple-DES record.
Bytes CavpKey(const qv::test::VectorRecord& r) {
  Bytes key;
  if (r.Has("KEYs")) {
    const Bytes k = r.Bytes("KEYs");
    for (int i = 0; i < 3; ++i) key.insert(key.end(), k.begin(), k.end());
  } else {
    for (const char* f : {"KEY1", "KEY2", "KEY3"}) {
      const Bytes k = r.Bytes(f);
      key.insert(key.end(), k.begin(), k.end());
    }
  }
  return key;
}

// ECB directly; CBC with the record's IV folded into the first block (the exports always
// start from a zero vector): encryption XORs the IV into the first plaintext block before
// the call, decryption XORs it into the first output block after it.
class TdesCavp : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(TdesCavp, PublishedVectors) {
  const std::uint32_t mode = GetParam();
  const char* prefix = mode == CRYPT_MODE_ECB ? "ECB/TECB" : "CBC/TCBC";
  int checked = 0, twoKey = 0, weak = 0;
  for (const char* kind :
       {"MMT1", "MMT2", "MMT3", "invperm", "permop", "subtab", "varkey", "vartext"}) {
    const std::string file = std::string("ciphers/3DES/") + prefix + kind + ".rsp";
    for (const auto& r : qv::test::LoadVectorFile(file)) {
      const Bytes key = CavpKey(r);
      ASSERT_EQ(key.size(), 24u) << r.Where();
      const bool encrypt = r.section == "ENCRYPT";
      Bytes in = r.Bytes(encrypt ? "PLAINTEXT" : "CIPHERTEXT");
      const Bytes want = r.Bytes(encrypt ? "CIPHERTEXT" : "PLAINTEXT");
      const Bytes iv = mode == CRYPT_MODE_CBC ? r.Bytes("IV") : Bytes(8, 0);
      if (encrypt) {
        for (int i = 0; i < 8; ++i) in[i] ^= iv[i];
      }
      std::vector<Bytes> forms = {key};
      if (std::equal(key.begin(), key.begin() + 8, key.begin() + 16)) {
        forms.emplace_back(key.begin(), key.begin() + 16);
        ++twoKey;
      }
      const bool anyWeak = IsWeak(key.data()) || IsWeak(key.data() + 8) || IsWeak(key.data() + 16);
      for (Bytes form : forms) {
        Result run = Crypt(encrypt, form, in, CALG_3DES, mode);
        if (anyWeak) {
          EXPECT_EQ(run.result, TDES_ERR_KEY) << r.Where();
          EXPECT_EQ(run.out, Bytes(in.size(), 0xCC)) << r.Where();  // nothing written
          ++weak;
          continue;
        }
        ASSERT_EQ(run.result, 0) << r.Where();
        EXPECT_EQ(run.outLength, in.size());
        if (!encrypt) {
          for (int i = 0; i < 8; ++i) run.out[i] ^= iv[i];
        }
        EXPECT_EQ(HexEncode(run.out), HexEncode(want)) << r.Where() << " key " << form.size();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 400);
  EXPECT_GT(twoKey, 0);
  EXPECT_GT(weak, 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, TdesCavp, ::testing::Values(CRYPT_MODE_ECB, CRYPT_MODE_CBC),
                         [](const auto& info) {
                           return std::string(info.param == CRYPT_MODE_ECB ? "Ecb" : "Cbc");
                         });

// CFB-64 and OFB-64 from a zero vector against libcrypto's three-key routines, for lengths
// around the block size and for both key forms.
TEST(TdesFeedback, MatchesLibcryptoFromAZeroVector) {
  int checked = 0;
  for (const std::size_t keyLength : {16u, 24u}) {
    for (const std::size_t length : {0u, 1u, 7u, 8u, 9u, 13u, 16u, 100u}) {
      for (const std::uint32_t mode : {CRYPT_MODE_CFB, CRYPT_MODE_OFB}) {
        Bytes key = RandomBytes(keyLength, static_cast<std::uint32_t>(length * 3 + mode));
        DES_cblock k[3];
        DES_key_schedule s[3];
        for (int i = 0; i < 3; ++i) {
          std::memcpy(k[i], key.data() + (keyLength == 24 ? 8 * i : 8 * (i % 2)), 8);
          DES_set_odd_parity(&k[i]);
          DES_set_key_unchecked(&k[i], &s[i]);
        }
        const Bytes plain = RandomBytes(length, static_cast<std::uint32_t>(length + 99));
        Bytes want(length);
        DES_cblock iv = {};
        int num = 0;
        if (length != 0) {
          if (mode == CRYPT_MODE_CFB) {
            DES_ede3_cfb64_encrypt(plain.data(), want.data(), static_cast<long>(length), &s[0],
                                   &s[1], &s[2], &iv, &num, DES_ENCRYPT);
          } else {
            DES_ede3_ofb64_encrypt(plain.data(), want.data(), static_cast<long>(length), &s[0],
                                   &s[1], &s[2], &iv, &num);
          }
        }
        const Result enc = Crypt(true, key, plain, CALG_3DES, mode);
        ASSERT_EQ(enc.result, 0);
        EXPECT_EQ(enc.outLength, length);
        EXPECT_EQ(HexEncode(enc.out), HexEncode(want)) << "mode " << mode << " length " << length;
        const Result dec = Crypt(false, key, enc.out, CALG_3DES, mode);
        ASSERT_EQ(dec.result, 0);
        EXPECT_EQ(dec.out, plain);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 32);
}

TEST(TdesExports, EdgeCases) {
  Bytes key24 = RandomBytes(24, 1);
  std::copy(key24.begin(), key24.begin() + 8, key24.begin() + 16);  // K3 = K1
  Bytes key16(key24.begin(), key24.begin() + 16);
  const Bytes data = RandomBytes(16, 2);
  // A 16-byte key is three-key triple-DES with K3 = K1.
  EXPECT_EQ(Crypt(true, key16, data, CALG_3DES, CRYPT_MODE_ECB).out,
            Crypt(true, key24, data, CALG_3DES, CRYPT_MODE_ECB).out);
  // CBC from the zero vector: the first block is the ECB of the first block.
  const Bytes cbc = Crypt(true, key16, data, CALG_3DES, CRYPT_MODE_CBC).out;
  const Bytes ecb = Crypt(true, key16, data, CALG_3DES, CRYPT_MODE_ECB).out;
  EXPECT_TRUE(std::equal(cbc.begin(), cbc.begin() + 8, ecb.begin()));
  EXPECT_FALSE(std::equal(cbc.begin() + 8, cbc.end(), ecb.begin() + 8));

  // 12 bytes: refused by the block modes with nothing written, produced by the feedback modes.
  const Bytes twelve = RandomBytes(12, 3);
  for (const std::uint32_t mode : {CRYPT_MODE_CBC, CRYPT_MODE_ECB}) {
    for (const bool encrypt : {true, false}) {
      const Result r = Crypt(encrypt, key16, twelve, CALG_3DES, mode);
      EXPECT_EQ(r.result, TDES_ERR_LENGTH);
      EXPECT_EQ(r.out, Bytes(12, 0xCC));
    }
  }
  for (const std::uint32_t mode : {CRYPT_MODE_OFB, CRYPT_MODE_CFB}) {
    const Result r = Crypt(true, key16, twelve, CALG_3DES, mode);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.outLength, 12u);
    EXPECT_NE(r.out, twelve);
  }

  // Any mode but 1 to 4 is refused in both directions with nothing written.
  for (const std::uint32_t mode : {0u, 5u, 7u, 0xFFFFFFFFu}) {
    for (const bool encrypt : {true, false}) {
      const Result r = Crypt(encrypt, key16, data, CALG_3DES, mode);
      EXPECT_EQ(r.result, ERR_PARAM) << mode << (encrypt ? " encrypt" : " decrypt");
      EXPECT_EQ(r.out, Bytes(16, 0xCC));
    }
  }

  // A weak key part is refused.
  Bytes weak(16, 0x01);
  std::fill(weak.begin() + 8, weak.end(), 0x23);
  EXPECT_EQ(Crypt(true, weak, data, CALG_3DES, CRYPT_MODE_ECB).result, TDES_ERR_KEY);
}

TEST(TdesExports, EvenParityKeyWorksAndIsCorrectedInPlace) {
  Bytes key(16);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x12 + 6 * i);
  for (auto& b : key) b = static_cast<std::uint8_t>(b & 0xFE);
  for (auto& b : key) {
    if (__builtin_popcount(b) % 2 == 1) b ^= 1;  // even parity in every byte
  }
  Bytes corrected = key;
  for (auto& b : corrected) {
    DES_cblock one = {b, 0, 0, 0, 0, 0, 0, 0};
    DES_set_odd_parity(&one);
    b = one[0];
  }
  const Bytes data = RandomBytes(8, 4);
  Bytes oddKey = corrected;
  const Result even = Crypt(true, key, data, CALG_3DES, CRYPT_MODE_ECB);
  ASSERT_EQ(even.result, 0);
  EXPECT_EQ(key, corrected);
  EXPECT_EQ(even.out, Crypt(true, oddKey, data, CALG_3DES, CRYPT_MODE_ECB).out);
}

TEST(SymmetricExports, SizeQueriesAndArguments) {
  Bytes key = RandomBytes(16, 5);
  ByteBlob k{16, key.data()};
  const Bytes in = RandomBytes(16, 6);
  for (const std::uint32_t algId : {CALG_3DES, CALG_RC4, CALG_SSF33}) {
    // One byte of room too few: refused with the needed length, nothing written (nothing
    // sent to the card either: SSF33 is refused before the session).
    Bytes out(16, 0xCC);
    std::uint32_t length = 15;
    EXPECT_EQ(
        QV_SymmetricEncrypt(&k, 0, 0, in.data(), 16, out.data(), &length, algId, CRYPT_MODE_ECB),
        ERR_PARAM);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(out, Bytes(16, 0xCC));
    length = 0;
    EXPECT_EQ(
        QV_SymmetryDecrypt(&k, 0, 0, in.data(), 16, out.data(), &length, algId, CRYPT_MODE_ECB),
        ERR_PARAM);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(out, Bytes(16, 0xCC));
    length = 0;
    EXPECT_EQ(QV_SymmetryDecrypt(&k, 0, 0, in.data(), 16, nullptr, &length, algId, CRYPT_MODE_ECB),
              0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(
        QV_SymmetricEncrypt(&k, 0, 0, in.data(), 16, out.data(), nullptr, algId, CRYPT_MODE_ECB),
        ERR_PARAM);
    length = 16;
    EXPECT_EQ(QV_SymmetricEncrypt(nullptr, 0, 0, in.data(), 16, out.data(), &length, algId,
                                  CRYPT_MODE_ECB),
              ERR_PARAM);
    EXPECT_EQ(
        QV_SymmetricEncrypt(&k, 0, 0, nullptr, 16, out.data(), &length, algId, CRYPT_MODE_ECB),
        ERR_PARAM);
  }
  // An unknown algorithm: ERR_PARAM to encrypt, ERR_CARD_COMMAND to decrypt, nothing written.
  for (const std::uint32_t algId : {static_cast<std::uint32_t>(CALG_MD5), 0u, 0x6602u}) {
    Bytes out(16, 0xCC);
    std::uint32_t length = 16;
    EXPECT_EQ(QV_SymmetricEncrypt(&k, 0, 0, in.data(), 16, out.data(), &length, algId, 2),
              ERR_PARAM);
    EXPECT_EQ(QV_SymmetryDecrypt(&k, 0, 0, in.data(), 16, out.data(), &length, algId, 2),
              ERR_CARD_COMMAND);
    EXPECT_EQ(out, Bytes(16, 0xCC));
    EXPECT_EQ(length, 16u);
  }
}

// A key shorter than its algorithm reads is refused before anything is read from it or sent;
// the key sits at the end of a guarded allocation so that ASan would catch a read past it.
TEST(SymmetricExports, ShortKeysAreRefused) {
  CardEnv env;
  struct Case {
    std::uint32_t algId;
    std::uint32_t length;
  };
  for (const Case c : {Case{CALG_3DES, 15}, Case{CALG_3DES, 8}, Case{CALG_3DES, 0},
                       Case{CALG_SSF33, 15}, Case{CALG_SSF33, 0}, Case{CALG_RC4, 0}}) {
    std::vector<std::uint8_t> storage(c.length == 0 ? 1 : c.length, 0x42);
    ByteBlob k{c.length, storage.data()};
    const Bytes in(16, 0);
    Bytes out(16, 0xCC);
    std::uint32_t length = 16;
    EXPECT_EQ(
        QV_SymmetricEncrypt(&k, 0, 0, in.data(), 16, out.data(), &length, c.algId, CRYPT_MODE_CFB),
        ERR_PARAM)
        << c.algId << "/" << c.length;
    EXPECT_EQ(out, Bytes(16, 0xCC));
  }
  EXPECT_TRUE(env.Commands().empty());
}

// RC4: the keystream of each RFC 6229 key, produced by one call over zeros, at every offset
// the vectors give.
TEST(Rc4Exports, Rfc6229Keystreams) {
  int checked = 0;
  for (const char* bits : {"40", "56", "64", "80", "128", "192", "256"}) {
    const std::string file = std::string("ciphers/ARC4/rfc-6229-") + bits + ".txt";
    std::map<std::string, std::vector<qv::test::VectorRecord>> byKey;
    for (auto& r : qv::test::LoadVectorFile(file)) byKey[r.Get("KEY")].push_back(std::move(r));
    ASSERT_FALSE(byKey.empty()) << file;
    for (const auto& [keyHex, records] : byKey) {
      Bytes key = qv::test::HexDecode(keyHex);
      std::size_t end = 0;
      for (const auto& r : records) {
        end = std::max<std::size_t>(end, static_cast<std::size_t>(r.Int("OFFSET")) + 16);
      }
      const Result stream = Crypt(true, key, Bytes(end, 0), CALG_RC4);
      ASSERT_EQ(stream.result, 0);
      for (const auto& r : records) {
        const auto offset = static_cast<std::size_t>(r.Int("OFFSET"));
        const Bytes plain = r.Bytes("PLAINTEXT");
        Bytes got(plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i) got[i] = plain[i] ^ stream.out[offset + i];
        EXPECT_EQ(HexEncode(got), HexEncode(r.Bytes("CIPHERTEXT"))) << r.Where();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100);
}

TEST(Rc4Exports, FiveByteKeyRoundTripsAndEveryCallStartsAfresh) {
  Bytes key = {1, 2, 3, 4, 5};
  const Bytes plain = RandomBytes(20, 7);
  const Result enc = Crypt(true, key, plain, CALG_RC4);
  ASSERT_EQ(enc.result, 0);
  EXPECT_EQ(enc.outLength, 20u);
  EXPECT_EQ(enc.out, Crypt(true, key, plain, CALG_RC4).out);  // no stream carried over
  const Result dec = Crypt(false, key, enc.out, CALG_RC4);
  ASSERT_EQ(dec.result, 0);
  EXPECT_EQ(dec.outLength, 20u);
  EXPECT_EQ(dec.out, plain);
}

TEST(Rc4Exports, WorksInPlace) {
  Bytes key = {9, 8, 7};
  Bytes data = RandomBytes(33, 8);
  const Bytes want = Crypt(true, key, data, CALG_RC4).out;
  ByteBlob k{3, key.data()};
  std::uint32_t length = 33;
  ASSERT_EQ(QV_SymmetricEncrypt(&k, 0, 0, data.data(), 33, data.data(), &length, CALG_RC4, 0), 0);
  EXPECT_EQ(data, want);
}

// The card's answers as bytes: each response line is the data followed by the status word.
Bytes BlockAnswers(const CardEnv& env) {
  Bytes all;
  const auto commands = env.Commands();
  const auto responses = env.Responses();
  for (std::size_t i = 0; i < commands.size() && i + 1 < responses.size(); ++i) {
    if (commands[i].rfind("8078", 0) != 0) continue;
    const Bytes r = qv::test::HexDecode(responses[i + 1]);  // responses[0] is the reset
    all.insert(all.end(), r.begin(), r.end() - 2);
  }
  return all;
}

Bytes Ssf33Oracle(const Bytes& key, const Bytes& in, bool encrypt) {
  Bytes out(in.size());
  for (std::size_t at = 0; at < in.size(); at += 16) {
    EXPECT_TRUE(cardos::Ssf33Block(std::span<const std::uint8_t, 16>(key.data(), 16),
                                   std::span<const std::uint8_t, 16>(in.data() + at, 16),
                                   std::span<std::uint8_t, 16>(out.data() + at, 16), encrypt));
  }
  return out;
}

TEST(Ssf33Exports, EncryptThenDecryptOnTheCard) {
  CardEnv env;
  CardEnv::ShowSecrets(true);
  Bytes key = RandomBytes(16, 9);
  const Bytes keyBefore = key;
  const Bytes plain = RandomBytes(32, 10);
  env.ClearTrace();
  const Result enc = Crypt(true, key, plain, CALG_SSF33);
  ASSERT_EQ(enc.result, 0);
  EXPECT_EQ(enc.outLength, 32u);
  EXPECT_EQ(key, keyBefore);
  // One select, one key load, two block commands; the output is the cards' answers.
  const auto commands = env.Commands();
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0], "00A40000020001");
  EXPECT_EQ(commands[1], "80D4330010" + TraceHex(key));
  EXPECT_EQ(commands[2], "8078000010" + TraceHex(Bytes(plain.begin(), plain.begin() + 16)));
  EXPECT_EQ(commands[3], "8078000010" + TraceHex(Bytes(plain.begin() + 16, plain.end())));
  EXPECT_EQ(HexEncode(BlockAnswers(env)), HexEncode(enc.out));  // byte 17 from answer two
  EXPECT_EQ(HexEncode(enc.out), HexEncode(Ssf33Oracle(key, plain, true)));
  EXPECT_EQ(qv::Session().reader, 0);

  env.ClearTrace();
  const Result dec = Crypt(false, key, enc.out, CALG_SSF33);
  ASSERT_EQ(dec.result, 0);
  EXPECT_EQ(dec.out, plain);
  ASSERT_EQ(env.Commands().size(), 4u);
  EXPECT_EQ(env.Commands()[2].substr(0, 10), "8078010010");
  CardEnv::ShowSecrets(false);
}

TEST(Ssf33Exports, LengthNotAWholeNumberOfBlocksSendsNothing) {
  CardEnv env;
  Bytes key = RandomBytes(16, 11);
  for (const std::size_t n : {1u, 15u, 20u, 33u}) {
    env.ClearTrace();
    const Result r = Crypt(true, key, RandomBytes(n, 12), CALG_SSF33);
    EXPECT_EQ(r.result, ERR_PARAM) << n;
    EXPECT_EQ(r.out, Bytes(n, 0xCC));
    EXPECT_TRUE(env.TraceLines().empty()) << n;  // the reader was not even opened
  }
  // No block at all: the key is loaded and nothing else is sent.
  env.ClearTrace();
  EXPECT_EQ(Crypt(true, key, Bytes(), CALG_SSF33).result, 0);
  EXPECT_EQ(env.Commands().size(), 2u);
}

struct Ssf33Fault {
  const char* name;
  const char* rules;
  std::int32_t result;
  std::size_t blocksWritten;
};

void PrintTo(const Ssf33Fault& f, std::ostream* os) {
  *os << f.name;
}

class Ssf33Faults : public ::testing::TestWithParam<Ssf33Fault> {};

// Each failure reaches the caller with its step's code, the reader closed, CardLock free, the
// blocks before the failure written and the rest untouched.
TEST_P(Ssf33Faults, FailWithTheirStepCode) {
  const Ssf33Fault& f = GetParam();
  CardEnv env;
  Bytes key = RandomBytes(16, 13);
  const Bytes plain = RandomBytes(48, 14);
  const Bytes want = Ssf33Oracle(key, plain, true);
  CardEnv::SetFaults(f.rules);
  const Result r = Crypt(true, key, plain, CALG_SSF33);
  CardEnv::SetFaults(nullptr);
  EXPECT_EQ(r.result, f.result);
  const std::size_t written = 16 * f.blocksWritten;
  EXPECT_EQ(HexEncode(Bytes(r.out.begin(), r.out.begin() + static_cast<long>(written))),
            HexEncode(Bytes(want.begin(), want.begin() + static_cast<long>(written))));
  EXPECT_EQ(Bytes(r.out.begin() + static_cast<long>(written), r.out.end()),
            Bytes(plain.size() - written, 0xCC));
  EXPECT_EQ(qv::Session().reader, 0);
  std::atomic<bool> free{false};
  std::thread([&] {
    if (qv::CardLock().try_lock()) {
      free = true;
      qv::CardLock().unlock();
    }
  }).join();
  EXPECT_TRUE(free.load());
  // The next call works again.
  EXPECT_EQ(Crypt(true, key, plain, CALG_SSF33).out, want);
}

INSTANTIATE_TEST_SUITE_P(
    Card, Ssf33Faults,
    ::testing::Values(Ssf33Fault{"KeyLoadRefused", "prefix=80D433/6A86", ERR_SSF33_KEY, 0},
                      Ssf33Fault{"FirstBlockRefused", "3=6F00", ERR_SSF33_CIPHER, 0},
                      Ssf33Fault{"SecondBlockRefused", "4=6985", ERR_SSF33_CIPHER, 1},
                      // A card that answers 9000 without the block is refused like any other.
                      Ssf33Fault{"ShortAnswer", "4=9000", ERR_SSF33_CIPHER, 1},
                      Ssf33Fault{"StoreNotSelectable", "1=6A82", ERR_SELECT_STORE, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ssf33Exports, UnformattedCardAndCardWithoutTheCipher) {
  {
    CardEnv blank(qv::test::CardKind::kBlank);
    Bytes key = RandomBytes(16, 15);
    EXPECT_EQ(Crypt(true, key, Bytes(16, 1), CALG_SSF33).result, ERR_SELECT_STORE);
  }
  CardEnv old(qv::test::CardKind::kBlankWithoutSsf33);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(QVCA_Format(0, 0), 0);
  ::testing::internal::GetCapturedStdout();
  Bytes key = RandomBytes(16, 16);
  EXPECT_EQ(Crypt(true, key, Bytes(16, 1), CALG_SSF33).result, ERR_SSF33_KEY);
}

// Two threads with different keys: each call's key load and blocks stay together, so each
// thread gets its own key's results.
TEST(Ssf33Exports, ConcurrentCallsKeepTheirKeys) {
  CardEnv env;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([t, &wrong] {
      Bytes key = RandomBytes(16, static_cast<std::uint32_t>(100 + t));
      const Bytes plain = RandomBytes(64, static_cast<std::uint32_t>(200 + t));
      const Bytes want = Ssf33Oracle(key, plain, true);
      for (int i = 0; i < 10; ++i) {
        const Result r = Crypt(true, key, plain, CALG_SSF33);
        if (r.result != 0 || r.out != want) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
