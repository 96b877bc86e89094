// Triple-DES: the CAVP ECB, CBC, CFB64 and OFB files (two- and three-key), the block
// composition against single-DES passes, key preparation, the mode result codes and the
// feedback position, against libcrypto's own DES routines where they exist.
#include <openssl/des.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/tdes.h"
#include "support/vectors.h"

// The oracle calls are libcrypto's deprecated low-level DES interface.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::test::HexEncode;
using Part = std::array<std::uint8_t, 8>;

enum class Mode { kEcb, kCbc, kCfb, kOfb };

Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

bool IsWeak(const std::uint8_t* part) {
  DES_cblock k;
  std::memcpy(k, part, 8);
  DES_set_odd_parity(&k);
  return DES_is_weak_key(&k) != 0;
}

// A key set built without the weak-key refusal, for vectors that use weak key parts.
qv::TdesKeySet UncheckedKeys(const Bytes& key) {
  qv::TdesKeySet keys;
  DES_cblock k[3];
  for (int i = 0; i < 3; ++i) {
    std::memcpy(k[i], key.data() + (key.size() == 24 ? 8 * i : 8 * (i % 2)), 8);
    DES_set_odd_parity(&k[i]);
  }
  DES_set_key_unchecked(&k[0], &keys.k1);
  DES_set_key_unchecked(&k[1], &keys.k2);
  DES_set_key_unchecked(&k[2], &keys.k3);
  return keys;
}

// Runs one mode over data in calls of `chunk` bytes (a multiple of 8 for ECB and CBC), the
// chaining value and position carried between the calls.
Bytes RunMode(Mode mode, bool encrypt, const qv::TdesKeySet& keys, const Bytes& iv, Bytes data,
              std::size_t chunk, Bytes* chainOut = nullptr) {
  std::uint8_t chain[8] = {};
  if (!iv.empty()) std::memcpy(chain, iv.data(), 8);
  std::int32_t position = 0;
  for (std::size_t at = 0; at < data.size() || at == 0; at += chunk) {
    const auto n = static_cast<std::int32_t>(std::min(chunk, data.size() - at));
    std::uint8_t* p = data.data() + at;
    std::int32_t r = -1;
    switch (mode) {
      case Mode::kEcb:
        r = encrypt ? qv::TdesEcbEncrypt(keys, p, n) : qv::TdesEcbDecrypt(keys, p, n);
        break;
      case Mode::kCbc:
        r = encrypt ? qv::TdesCbcEncrypt(keys, chain, p, n) : qv::TdesCbcDecrypt(keys, chain, p, n);
        break;
      case Mode::kCfb:
        r = encrypt ? qv::TdesCfbEncrypt(keys, chain, &position, p, n)
                    : qv::TdesCfbDecrypt(keys, chain, &position, p, n);
        break;
      case Mode::kOfb:
        r = qv::TdesOfb(keys, chain, &position, p, n);
        break;
    }
    EXPECT_EQ(r, 0);
    if (data.empty()) break;
  }
  if (chainOut != nullptr) chainOut->assign(chain, chain + 8);
  return data;
}

struct VectorSet {
  const char* prefix;
  Mode mode;
};

void PrintTo(const VectorSet& set, std::ostream* os) {
  *os << set.prefix;
}

class TdesCavp : public ::testing::TestWithParam<VectorSet> {};

std::string ModeName(const ::testing::TestParamInfo<VectorSet>& info) {
  static const char* const kNames[] = {"Ecb", "Cbc", "Cfb64", "Ofb"};
  return kNames[static_cast<int>(info.param.mode)];
}

INSTANTIATE_TEST_SUITE_P(Modes, TdesCavp,
                         ::testing::Values(VectorSet{"ECB/TECB", Mode::kEcb},
                                           VectorSet{"CBC/TCBC", Mode::kCbc},
                                           VectorSet{"CFB/TCFB64", Mode::kCfb},
                                           VectorSet{"OFB/TOFB", Mode::kOfb}),
                         ModeName);

// Each record runs with its 24-byte key, with the 16-byte form when K3 = K1, in one call and
// in pieces; records with a weak key part must be refused by the key preparation and are then
// run on an unchecked key set.
TEST_P(TdesCavp, PublishedVectors) {
  const VectorSet set = GetParam();
  const bool blockMode = set.mode == Mode::kEcb || set.mode == Mode::kCbc;
  int checked = 0, twoKey = 0, weak = 0;
  for (const char* kind :
       {"MMT1", "MMT2", "MMT3", "invperm", "permop", "subtab", "varkey", "vartext"}) {
    const std::string file = std::string("ciphers/3DES/") + set.prefix + kind + ".rsp";
    for (const auto& r : qv::test::LoadVectorFile(file)) {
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
      ASSERT_EQ(key.size(), 24u) << r.Where();
      const bool encrypt = r.section == "ENCRYPT";
      ASSERT_TRUE(encrypt || r.section == "DECRYPT") << r.Where();
      const Bytes in = r.Bytes(encrypt ? "PLAINTEXT" : "CIPHERTEXT");
      const Bytes want = r.Bytes(encrypt ? "CIPHERTEXT" : "PLAINTEXT");
      const Bytes iv = set.mode == Mode::kEcb ? Bytes() : r.Bytes("IV");

      std::vector<Bytes> keyForms = {key};
      if (std::equal(key.begin(), key.begin() + 8, key.begin() + 16)) {
        keyForms.emplace_back(key.begin(), key.begin() + 16);
        ++twoKey;
      }
      const bool anyWeak = IsWeak(key.data()) || IsWeak(key.data() + 8) || IsWeak(key.data() + 16);
      weak += anyWeak;
      for (Bytes form : keyForms) {
        qv::TdesKeySet keys;
        const std::int32_t prepared =
            qv::TdesPrepareKey(form.data(), static_cast<std::int32_t>(form.size()), &keys);
        if (anyWeak) {
          ASSERT_EQ(prepared, TDES_ERR_KEY) << r.Where();
          keys = UncheckedKeys(form);
        } else {
          ASSERT_EQ(prepared, 0) << r.Where();
        }
        Bytes chain;
        EXPECT_EQ(HexEncode(RunMode(set.mode, encrypt, keys, iv, in, in.size(), &chain)),
                  HexEncode(want))
            << r.Where() << " key bytes " << form.size();
        if (set.mode == Mode::kCbc || (set.mode == Mode::kCfb && in.size() % 8 == 0)) {
          const Bytes& cipher = encrypt ? want : in;  // the chain ends on the last ciphertext
          EXPECT_EQ(chain, Bytes(cipher.end() - 8, cipher.end())) << r.Where();
        }
        for (const std::size_t chunk :
             blockMode ? std::vector<std::size_t>{8, 16} : std::vector<std::size_t>{1, 3, 8, 11}) {
          EXPECT_EQ(HexEncode(RunMode(set.mode, encrypt, keys, iv, in, chunk)), HexEncode(want))
              << r.Where() << " in pieces of " << chunk;
        }
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 400);
  EXPECT_GT(twoKey, 0);
  EXPECT_GT(weak, 0);
}

TEST(Tdes, BlockIsThreeSingleDesPasses) {
  std::mt19937 gen(5);
  for (int round = 0; round < 50; ++round) {
    DES_cblock k[3];
    DES_key_schedule s[3];
    for (int i = 0; i < 3; ++i) {
      for (auto& b : k[i]) b = static_cast<std::uint8_t>(gen());
      DES_set_odd_parity(&k[i]);
      DES_set_key_unchecked(&k[i], &s[i]);
    }
    DES_cblock in;
    for (auto& b : in) b = static_cast<std::uint8_t>(gen());
    for (const int encrypt : {1, 0}) {
      // encrypt: E_C(D_B(E_A(x))); decrypt: D_C(E_B(D_A(x))).
      DES_cblock t1, t2, want;
      DES_ecb_encrypt(&in, &t1, &s[0], encrypt ? DES_ENCRYPT : DES_DECRYPT);
      DES_ecb_encrypt(&t1, &t2, &s[1], encrypt ? DES_DECRYPT : DES_ENCRYPT);
      DES_ecb_encrypt(&t2, &want, &s[2], encrypt ? DES_ENCRYPT : DES_DECRYPT);
      std::uint8_t out[8];
      qv::TdesBlock(in, out, &s[0], &s[1], &s[2], encrypt);
      EXPECT_EQ(std::memcmp(out, want, 8), 0);
      std::uint8_t same[8];
      std::memcpy(same, in, 8);
      qv::TdesBlock(same, same, &s[0], &s[1], &s[2], encrypt);  // in place
      EXPECT_EQ(std::memcmp(same, want, 8), 0);
    }
  }
}

// The four weak and twelve semi-weak keys of FIPS 74.
const Part kRefused[] = {
    {0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01},
    {0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE},
    {0x1F, 0x1F, 0x1F, 0x1F, 0x0E, 0x0E, 0x0E, 0x0E},
    {0xE0, 0xE0, 0xE0, 0xE0, 0xF1, 0xF1, 0xF1, 0xF1},
    {0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE},
    {0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01, 0xFE, 0x01},
    {0x1F, 0xE0, 0x1F, 0xE0, 0x0E, 0xF1, 0x0E, 0xF1},
    {0xE0, 0x1F, 0xE0, 0x1F, 0xF1, 0x0E, 0xF1, 0x0E},
    {0x01, 0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1},
    {0xE0, 0x01, 0xE0, 0x01, 0xF1, 0x01, 0xF1, 0x01},
    {0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E, 0xFE},
    {0xFE, 0x1F, 0xFE, 0x1F, 0xFE, 0x0E, 0xFE, 0x0E},
    {0x01, 0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E},
    {0x1F, 0x01, 0x1F, 0x01, 0x0E, 0x01, 0x0E, 0x01},
    {0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1, 0xFE},
    {0xFE, 0xE0, 0xFE, 0xE0, 0xFE, 0xF1, 0xFE, 0xF1},
};

Bytes Key(std::initializer_list<Part> parts) {
  Bytes key;
  for (const Part& p : parts) key.insert(key.end(), p.begin(), p.end());
  return key;
}

std::int32_t Prepare(Bytes& key) {
  qv::TdesKeySet keys;
  return qv::TdesPrepareKey(key.data(), static_cast<std::int32_t>(key.size()), &keys);
}

TEST(Tdes, WeakAndSemiWeakKeyPartsAreRefusedInEveryPosition) {
  const Part a = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const Part b = {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
  for (const Part& w : kRefused) {
    Bytes k1 = Key({w, b}), k2 = Key({a, w}), k3 = Key({a, b, w});
    EXPECT_EQ(Prepare(k1), TDES_ERR_KEY) << HexEncode(w.data(), 8);
    EXPECT_EQ(Prepare(k2), TDES_ERR_KEY) << HexEncode(w.data(), 8);
    EXPECT_EQ(Prepare(k3), TDES_ERR_KEY) << HexEncode(w.data(), 8);
  }
  // Only a match over all eight bytes is refused, and parity is set before the comparison.
  Bytes near = Key({{0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F, 0x1F}, b});
  EXPECT_EQ(Prepare(near), 0);
  Bytes evenWeak = Key({{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, b});
  EXPECT_EQ(Prepare(evenWeak), TDES_ERR_KEY);
  Bytes good = Key({a, b, a});
  EXPECT_EQ(Prepare(good), 0);
}

TEST(Tdes, PreparationSetsOddParityInTheCallersKey) {
  Bytes key = Key({{0x00, 0x03, 0x10, 0x20, 0x31, 0x40, 0x51, 0x60},
                   {0x70, 0x80, 0x91, 0xA0, 0xB1, 0xC0, 0xD1, 0xE0},
                   {0xEF, 0xF0, 0x02, 0x04, 0x08, 0x11, 0x22, 0x44}});
  ASSERT_EQ(Prepare(key), 0);
  EXPECT_EQ(key[0], 0x01);
  EXPECT_EQ(key[1], 0x02);
  for (std::uint8_t byte : key) EXPECT_EQ(__builtin_popcount(byte) % 2, 1) << int(byte);

  // A refusal leaves the parts handled so far corrected.
  Bytes refused = Key({{0x00, 0x03, 0x10, 0x20, 0x31, 0x40, 0x51, 0x60}, kRefused[1]});
  EXPECT_EQ(Prepare(refused), TDES_ERR_KEY);
  EXPECT_EQ(refused[0], 0x01);

  // A key string shorter than two parts is refused without touching it.
  Bytes shortKey(8, 0x00);
  EXPECT_EQ(Prepare(shortKey), TDES_ERR_KEY);
  EXPECT_EQ(shortKey, Bytes(8, 0x00));
  qv::TdesKeySet keys;
  EXPECT_EQ(qv::TdesPrepareKey(nullptr, 24, &keys), TDES_ERR_KEY);
  EXPECT_EQ(qv::TdesPrepareKey(key.data(), 24, nullptr), TDES_ERR_KEY);
}

// Two-key triple-DES is three-key with K3 = K1; three equal parts give single DES.
TEST(Tdes, KeyFormsAndSingleDesEquivalence) {
  const Bytes k = RandomBytes(24, 9);
  Bytes two(k.begin(), k.begin() + 16);
  Bytes three = two;
  three.insert(three.end(), k.begin(), k.begin() + 8);
  Bytes equal;
  for (int i = 0; i < 3; ++i) equal.insert(equal.end(), k.begin(), k.begin() + 8);
  qv::TdesKeySet kTwo, kThree, kEqual;
  ASSERT_EQ(qv::TdesPrepareKey(two.data(), 16, &kTwo), 0);
  ASSERT_EQ(qv::TdesPrepareKey(three.data(), 24, &kThree), 0);
  ASSERT_EQ(qv::TdesPrepareKey(equal.data(), 24, &kEqual), 0);

  DES_cblock single;
  std::memcpy(single, equal.data(), 8);
  DES_key_schedule ks;
  ASSERT_EQ(DES_set_key_checked(&single, &ks), 0);

  const Bytes data = RandomBytes(40, 10);
  const Bytes iv = RandomBytes(8, 11);
  for (const Mode mode : {Mode::kEcb, Mode::kCbc, Mode::kCfb, Mode::kOfb}) {
    const Bytes ivUsed = mode == Mode::kEcb ? Bytes() : iv;
    const Bytes got = RunMode(mode, true, kTwo, ivUsed, data, data.size());
    EXPECT_EQ(got, RunMode(mode, true, kThree, ivUsed, data, data.size()));

    Bytes want(data.size());
    DES_cblock ivec;
    std::memcpy(ivec, iv.data(), 8);
    int num = 0;
    switch (mode) {
      case Mode::kEcb:
        for (std::size_t i = 0; i < data.size(); i += 8) {
          DES_ecb_encrypt(
              reinterpret_cast<const_DES_cblock*>(const_cast<std::uint8_t*>(data.data() + i)),
              reinterpret_cast<DES_cblock*>(want.data() + i), &ks, DES_ENCRYPT);
        }
        break;
      case Mode::kCbc:
        DES_ncbc_encrypt(data.data(), want.data(), static_cast<long>(data.size()), &ks, &ivec,
                         DES_ENCRYPT);
        break;
      case Mode::kCfb:
        DES_cfb64_encrypt(data.data(), want.data(), static_cast<long>(data.size()), &ks, &ivec,
                          &num, DES_ENCRYPT);
        break;
      case Mode::kOfb:
        DES_ofb64_encrypt(data.data(), want.data(), static_cast<long>(data.size()), &ks, &ivec,
                          &num);
        break;
    }
    EXPECT_EQ(RunMode(mode, true, kEqual, ivUsed, data, data.size()), want)
        << "mode " << static_cast<int>(mode);
  }
}

// The feedback modes in random pieces against libcrypto's triple-DES CFB-64 and OFB-64, whose
// `num` is the same position counter; decryption gives the input back.
TEST(Tdes, FeedbackModesInRandomPiecesMatchLibcrypto) {
  Bytes key = RandomBytes(24, 12);
  qv::TdesKeySet keys;
  ASSERT_EQ(qv::TdesPrepareKey(key.data(), 24, &keys), 0);
  std::mt19937 gen(13);
  for (int round = 0; round < 40; ++round) {
    const Bytes data = RandomBytes(gen() % 70, 100 + round);
    const Bytes iv = RandomBytes(8, 200 + round);
    for (const bool ofb : {false, true}) {
      Bytes want(data.size());
      DES_cblock ivec;
      std::memcpy(ivec, iv.data(), 8);
      int num = 0;
      if (ofb) {
        DES_ede3_ofb64_encrypt(data.data(), want.data(), static_cast<long>(data.size()), &keys.k1,
                               &keys.k2, &keys.k3, &ivec, &num);
      } else {
        DES_ede3_cfb64_encrypt(data.data(), want.data(), static_cast<long>(data.size()), &keys.k1,
                               &keys.k2, &keys.k3, &ivec, &num, DES_ENCRYPT);
      }
      Bytes got = data;
      std::uint8_t chain[8];
      std::memcpy(chain, iv.data(), 8);
      std::int32_t position = round % 2 == 0 ? 0 : 8;  // both mean a fresh keystream block
      for (std::size_t at = 0; at < got.size();) {
        const std::size_t n = std::min<std::size_t>(gen() % 12, got.size() - at);
        const std::int32_t r =
            ofb ? qv::TdesOfb(keys, chain, &position, got.data() + at, static_cast<std::int32_t>(n))
                : qv::TdesCfbEncrypt(keys, chain, &position, got.data() + at,
                                     static_cast<std::int32_t>(n));
        ASSERT_EQ(r, 0);
        ASSERT_GE(position, 0);
        ASSERT_LE(position, 7);
        at += n;
      }
      ASSERT_EQ(got, want) << (ofb ? "ofb" : "cfb") << " length " << data.size();
      EXPECT_EQ(position, num);
      EXPECT_EQ(std::memcmp(chain, ivec, 8), 0);

      const Bytes back = RunMode(ofb ? Mode::kOfb : Mode::kCfb, false, keys, iv, got, 5);
      EXPECT_EQ(back, data);
    }
  }
}

// CFB over 13 bytes: one block and 5 bytes, position 5, a chaining value of the 5 new
// ciphertext bytes and the last 3 keystream bytes; 3 more bytes use those without a new block.
TEST(Tdes, CfbPartialBlockCarriesKeystream) {
  Bytes key = RandomBytes(16, 14);
  qv::TdesKeySet keys;
  ASSERT_EQ(qv::TdesPrepareKey(key.data(), 16, &keys), 0);
  const Bytes data = RandomBytes(16, 15);

  std::uint8_t chain[8] = {};
  std::int32_t position = 0;
  Bytes got = data;
  ASSERT_EQ(qv::TdesCfbEncrypt(keys, chain, &position, got.data(), 13), 0);
  EXPECT_EQ(position, 5);
  // The second keystream block is the encryption of the first ciphertext block.
  std::uint8_t stream[8];
  qv::TdesBlock(got.data(), stream, &keys.k1, &keys.k2, &keys.k3, 1);
  EXPECT_EQ(Bytes(chain, chain + 5), Bytes(got.begin() + 8, got.begin() + 13));
  EXPECT_EQ(Bytes(chain + 5, chain + 8), Bytes(stream + 5, stream + 8));

  ASSERT_EQ(qv::TdesCfbEncrypt(keys, chain, &position, got.data() + 13, 3), 0);
  EXPECT_EQ(position, 0);
  for (int i = 13; i < 16; ++i) EXPECT_EQ(got[i], data[i] ^ stream[i - 8]) << i;
  EXPECT_EQ(got, RunMode(Mode::kCfb, true, keys, Bytes(8, 0), data, 16));
}

TEST(Tdes, ModeResultCodes) {
  Bytes key = RandomBytes(24, 16);
  qv::TdesKeySet keys;
  ASSERT_EQ(qv::TdesPrepareKey(key.data(), 24, &keys), 0);
  const Bytes original = RandomBytes(16, 17);
  const std::uint8_t iv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  using BlockFn =
      std::int32_t (*)(const qv::TdesKeySet&, std::uint8_t*, std::uint8_t*, std::int32_t);
  const BlockFn block[] = {[](const qv::TdesKeySet& k, std::uint8_t*, std::uint8_t* b,
                              std::int32_t n) { return qv::TdesEcbEncrypt(k, b, n); },
                           [](const qv::TdesKeySet& k, std::uint8_t*, std::uint8_t* b,
                              std::int32_t n) { return qv::TdesEcbDecrypt(k, b, n); },
                           qv::TdesCbcEncrypt, qv::TdesCbcDecrypt};
  for (const BlockFn fn : block) {
    for (const std::int32_t bad : {12, 1, 7, -8, -1}) {
      Bytes buf = original;
      std::uint8_t chain[8];
      std::memcpy(chain, iv, 8);
      EXPECT_EQ(fn(keys, chain, buf.data(), bad), TDES_ERR_LENGTH) << bad;
      EXPECT_EQ(buf, original);
      EXPECT_EQ(std::memcmp(chain, iv, 8), 0);
    }
    std::uint8_t chain[8];
    std::memcpy(chain, iv, 8);
    EXPECT_EQ(fn(keys, chain, nullptr, 0), 0);
    EXPECT_EQ(fn(keys, chain, nullptr, 8), TDES_ERR_LENGTH);
    EXPECT_EQ(std::memcmp(chain, iv, 8), 0);
  }
  std::uint8_t chain[8];
  std::memcpy(chain, iv, 8);
  EXPECT_EQ(qv::TdesCbcEncrypt(keys, nullptr, Bytes(original).data(), 16), TDES_ERR_LENGTH);

  using StreamFn = std::int32_t (*)(const qv::TdesKeySet&, std::uint8_t*, std::int32_t*,
                                    std::uint8_t*, std::int32_t);
  for (const StreamFn fn :
       {StreamFn(qv::TdesCfbEncrypt), StreamFn(qv::TdesCfbDecrypt), StreamFn(qv::TdesOfb)}) {
    Bytes buf = original;
    std::memcpy(chain, iv, 8);
    for (std::int32_t badPosition : {-1, 9, 100}) {
      std::int32_t position = badPosition;
      EXPECT_EQ(fn(keys, chain, &position, buf.data(), 5), TDES_ERR_LENGTH);
      EXPECT_EQ(position, badPosition);
    }
    std::int32_t position = 3;
    EXPECT_EQ(fn(keys, chain, &position, buf.data(), -1), TDES_ERR_LENGTH);
    EXPECT_EQ(fn(keys, chain, nullptr, buf.data(), 5), TDES_ERR_LENGTH);
    EXPECT_EQ(fn(keys, nullptr, &position, buf.data(), 5), TDES_ERR_LENGTH);
    EXPECT_EQ(fn(keys, chain, &position, nullptr, 5), TDES_ERR_LENGTH);
    EXPECT_EQ(buf, original);
    EXPECT_EQ(std::memcmp(chain, iv, 8), 0);
    EXPECT_EQ(position, 3);
    EXPECT_EQ(fn(keys, chain, &position, buf.data(), 0), 0);  // any length, 0 included
    EXPECT_EQ(position, 3);
    EXPECT_EQ(fn(keys, chain, &position, buf.data(), 12), 0);
  }
}

}  // namespace
