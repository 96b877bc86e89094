// Algorithm identifiers, symmetric key generation and import, the key registry and the key
// properties of card key handles.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "keys/key_objects.h"
#include "platform/test_seams.h"
#include "quorvane.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::keys::KeyRegistry;

std::size_t Registered() {
  return KeyRegistry::Instance().Count();
}

// A session key blob: 12 header bytes, then the key.
Bytes SessionBlob(const Bytes& key) {
  Bytes blob(12 + key.size(), 0xEE);
  std::copy(key.begin(), key.end(), blob.begin() + 12);
  return blob;
}

// Each test starts with the registry as the library's load leaves it.
class Fresh : public ::testing::Test {
 protected:
  void SetUp() override { qv::testing::ResetProcessState(); }
};
class AlgIds : public Fresh {};
class DestroyKey : public Fresh {};
class GenSymmetricKey : public Fresh {};
class GetKeyProperty : public Fresh {};
class ImportSymmetricKey : public Fresh {};

TEST_F(AlgIds, ListedInOrderOnlyWithRoom) {
  const std::vector<std::uint32_t> all = {CALG_MD5,  CALG_SHA1, CALG_RSA_SIGN, CALG_RSA_KEYX,
                                          CALG_3DES, CALG_RC4,  CALG_SSF33};
  std::vector<std::uint32_t> ids(10, 0xAAAAAAAA);
  std::uint32_t count = 6;
  EXPECT_EQ(QV_GetSupportedAlgId(ids.data(), &count), ERR_PARAM);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(ids, std::vector<std::uint32_t>(10, 0xAAAAAAAA));  // a capacity of 6: refused

  count = 10;
  EXPECT_EQ(QV_GetSupportedAlgId(ids.data(), &count), 0);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.begin() + 7), all);
  EXPECT_EQ(ids[7], 0xAAAAAAAA);

  count = 10;
  EXPECT_EQ(QV_GetSupportedAlgId(nullptr, &count), 0);
  EXPECT_EQ(count, 7u);
  EXPECT_EQ(QV_GetSupportedAlgId(ids.data(), nullptr), ERR_PARAM);
}

// Triple-DES keys are 24 bytes: a handle with room for fewer is refused with 24 and left
// alone; one with room gets 24 bytes and keeps its length.
TEST_F(GenSymmetricKey, TripleDesNeedsRoomForTwentyFourBytes) {
  for (const std::uint32_t given : {0u, 16u, 23u}) {
    std::array<std::uint8_t, 25> buffer{};
    ByteBlob key{given, buffer.data()};
    EXPECT_EQ(QV_GenSymmetricKey(CALG_3DES, &key, 0), ERR_PARAM) << given;
    EXPECT_EQ(key.length, 24u);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 25);
    EXPECT_EQ(Registered(), 0u);
  }
  std::array<std::uint8_t, 33> buffer{};
  buffer[24] = 0x5A;
  ByteBlob key{32, buffer.data()};
  ASSERT_EQ(QV_GenSymmetricKey(CALG_3DES, &key, 0), 0);
  EXPECT_EQ(key.length, 32u);  // not changed
  EXPECT_EQ(buffer[24], 0x5A);
  EXPECT_NE(std::count(buffer.begin(), buffer.begin() + 24, 0), 24);
  EXPECT_EQ(Registered(), 1u);
  // The entry describes the 24 bytes written.
  key.length = 24;
  EXPECT_EQ(QV_DestroyKey(&key), 0);
  EXPECT_EQ(Registered(), 0u);
}

TEST_F(GenSymmetricKey, LengthsAndAlgorithms) {
  struct Case {
    std::uint32_t algId;
    std::uint32_t length;
    std::int32_t result;
  };
  const Case cases[] = {
      {CALG_RC4, 1, 0},          {CALG_RC4, 16, 0},         {CALG_SSF33, 16, 0},
      {CALG_RC4, 17, ERR_PARAM}, {CALG_RC4, 20, ERR_PARAM}, {CALG_SSF33, 0, ERR_PARAM},
      {CALG_RC4, 0, ERR_PARAM},  {CALG_MD5, 16, ERR_PARAM}, {CALG_RSA_KEYX, 16, ERR_PARAM},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> buffer{};
    ByteBlob key{c.length, buffer.data()};
    const std::size_t before = Registered();
    EXPECT_EQ(QV_GenSymmetricKey(c.algId, &key, 0), c.result) << c.algId << "/" << c.length;
    EXPECT_EQ(key.length, c.length);
    EXPECT_EQ(Registered(), before + (c.result == 0 ? 1 : 0));
    // Nothing beyond the key's length is written; a refused call writes nothing at all.
    const std::size_t written = c.result == 0 ? c.length : 0;
    EXPECT_EQ(std::count(buffer.begin() + static_cast<std::ptrdiff_t>(written), buffer.end(), 0),
              static_cast<std::ptrdiff_t>(buffer.size() - written));
  }
  EXPECT_EQ(QV_GenSymmetricKey(CALG_RC4, nullptr, 0), ERR_PARAM);
  ByteBlob noData{16, nullptr};
  EXPECT_EQ(QV_GenSymmetricKey(CALG_RC4, &noData, 0), ERR_PARAM);
}

TEST_F(GenSymmetricKey, TwoKeysDiffer) {
  std::array<std::uint8_t, 24> a{}, b{};
  ByteBlob ka{24, a.data()}, kb{24, b.data()};
  ASSERT_EQ(QV_GenSymmetricKey(CALG_3DES, &ka, 0), 0);
  ASSERT_EQ(QV_GenSymmetricKey(CALG_3DES, &kb, 0), 0);
  EXPECT_NE(a, b);
  // The three 8-byte draws are not one block repeated.
  EXPECT_FALSE(std::equal(a.begin(), a.begin() + 8, a.begin() + 8));
}

TEST_F(ImportSymmetricKey, BlobRulesAndSizeQueries) {
  const Bytes key16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const Bytes blob28 = SessionBlob(key16);
  Bytes blob12(12, 0);

  std::array<std::uint8_t, 20> buffer{};
  ByteBlob key{static_cast<std::uint32_t>(buffer.size()), buffer.data()};
  const ByteBlob b12{12, blob12.data()};
  EXPECT_EQ(QV_ImportSymmetricKey(&b12, CALG_RC4, &key), ERR_PARAM);
  const ByteBlob noData{28, nullptr};
  EXPECT_EQ(QV_ImportSymmetricKey(&noData, CALG_RC4, &key), ERR_PARAM);
  EXPECT_EQ(QV_ImportSymmetricKey(nullptr, CALG_RC4, &key), ERR_PARAM);
  const ByteBlob b28{28, const_cast<std::uint8_t*>(blob28.data())};
  EXPECT_EQ(QV_ImportSymmetricKey(&b28, CALG_SHA1, &key), ERR_PARAM);
  EXPECT_EQ(QV_ImportSymmetricKey(&b28, CALG_RC4, nullptr), ERR_PARAM);
  EXPECT_EQ(Registered(), 0u);

  ByteBlob query{0, nullptr};
  EXPECT_EQ(QV_ImportSymmetricKey(&b28, CALG_SSF33, &query), 0);
  EXPECT_EQ(query.length, 16u);
  EXPECT_EQ(Registered(), 0u);

  // Room for fewer bytes than the key: refused with the length, nothing written.
  ByteBlob small{15, buffer.data()};
  EXPECT_EQ(QV_ImportSymmetricKey(&b28, CALG_3DES, &small), ERR_PARAM);
  EXPECT_EQ(small.length, 16u);
  EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), 20);
  EXPECT_EQ(Registered(), 0u);

  EXPECT_EQ(QV_ImportSymmetricKey(&b28, CALG_3DES, &key), 0);
  EXPECT_EQ(key.length, 16u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 16), key16);  // taken as it stands
  EXPECT_EQ(buffer[16], 0);
  EXPECT_EQ(Registered(), 1u);
}

TEST_F(DestroyKey, MatchesKeyBytesOldestFirst) {
  Bytes first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes second = first;
  std::array<std::uint8_t, 16> out1{}, out2{};
  const Bytes blob = SessionBlob(first);
  const ByteBlob b{static_cast<std::uint32_t>(blob.size()), const_cast<std::uint8_t*>(blob.data())};
  ByteBlob k1{16, out1.data()}, k2{16, out2.data()};
  ASSERT_EQ(QV_ImportSymmetricKey(&b, CALG_RC4, &k1), 0);
  ASSERT_EQ(QV_ImportSymmetricKey(&b, CALG_RC4, &k2), 0);

  // A different buffer holding the same bytes matches, twice; then nothing is left.
  const ByteBlob other{16, second.data()};
  EXPECT_EQ(QV_DestroyKey(&other), 0);
  EXPECT_EQ(QV_DestroyKey(&other), 0);
  EXPECT_EQ(QV_DestroyKey(&other), ERR_PARAM);

  // An empty registry; a card key handle is never registered.
  char path[32] = "quorvane\\03";
  const ByteBlob card{32, reinterpret_cast<std::uint8_t*>(path)};
  EXPECT_EQ(QV_DestroyKey(&card), ERR_PARAM);
  EXPECT_EQ(QV_DestroyKey(nullptr), ERR_PARAM);
}

TEST_F(DestroyKey, LengthRulesAndPrefixes) {
  const Bytes a = {1, 1, 1, 1, 1, 1, 1, 1};
  const Bytes b(16, 2);
  const Bytes blobA = SessionBlob(a), blobB = SessionBlob(b);
  std::array<std::uint8_t, 16> outA{}, outB{};
  const ByteBlob ba{20, const_cast<std::uint8_t*>(blobA.data())};
  const ByteBlob bb{28, const_cast<std::uint8_t*>(blobB.data())};
  ByteBlob ka{16, outA.data()}, kb{16, outB.data()};
  ASSERT_EQ(QV_ImportSymmetricKey(&ba, CALG_RC4, &ka), 0);
  ASSERT_EQ(QV_ImportSymmetricKey(&bb, CALG_RC4, &kb), 0);

  // A's 8 bytes followed by more: longer than A's entry, and not B's bytes.
  Bytes longer = a;
  longer.resize(16, 0);
  const ByteBlob l{16, longer.data()};
  EXPECT_EQ(QV_DestroyKey(&l), ERR_PARAM);
  // A prefix of B matches B (A, older, holds other bytes).
  Bytes prefix(4, 2);
  const ByteBlob p{4, prefix.data()};
  EXPECT_EQ(QV_DestroyKey(&p), 0);
  EXPECT_EQ(Registered(), 1u);
  EXPECT_EQ(QV_DestroyKey(&ka), 0);  // the same buffer
  EXPECT_EQ(Registered(), 0u);

  // Length 0: the oldest entry, whatever the bytes; null data is allowed only with it.
  ASSERT_EQ(QV_ImportSymmetricKey(&ba, CALG_RC4, &ka), 0);
  ASSERT_EQ(QV_ImportSymmetricKey(&bb, CALG_RC4, &kb), 0);
  const ByteBlob none{0, nullptr};
  EXPECT_EQ(QV_DestroyKey(&none), 0);
  EXPECT_EQ(QV_DestroyKey(&ka), ERR_PARAM);  // A was the oldest and is gone
  EXPECT_EQ(QV_DestroyKey(&kb), 0);
  const ByteBlob nullWithLength{4, nullptr};
  EXPECT_EQ(QV_DestroyKey(&nullWithLength), ERR_PARAM);
}

TEST_F(DestroyKey, NeverReadsTheCallersBufferAfterRegistration) {
  // The caller frees its key buffer without destroying the handle: later walks over the
  // registry must not touch that memory (under ASan a read here is a use after free).
  auto* lost = new std::uint8_t[16];
  ByteBlob gone{16, lost};
  ASSERT_EQ(QV_GenSymmetricKey(CALG_SSF33, &gone, 0), 0);
  const Bytes lostBytes(lost, lost + 16);
  delete[] lost;

  std::array<std::uint8_t, 16> kept{};
  ByteBlob k{16, kept.data()};
  ASSERT_EQ(QV_GenSymmetricKey(CALG_SSF33, &k, 0), 0);
  EXPECT_EQ(QV_DestroyKey(&k), 0);  // the walk passes the freed entry first
  Bytes copy = lostBytes;
  const ByteBlob again{16, copy.data()};
  EXPECT_EQ(QV_DestroyKey(&again), 0);  // the freed key is still found by its bytes
  EXPECT_EQ(Registered(), 0u);
}

TEST_F(DestroyKey, SameBufferMatchesAfterTheCipherFixedItsParity) {
  std::array<std::uint8_t, 24> buffer{};  // even parity everywhere
  for (std::size_t i = 0; i < buffer.size(); ++i)
    buffer[i] = static_cast<std::uint8_t>(0x12 + 6 * i);
  const Bytes blob = SessionBlob(Bytes(buffer.begin(), buffer.end()));
  std::array<std::uint8_t, 24> keyBytes{};
  ByteBlob key{24, keyBytes.data()};
  const ByteBlob b{static_cast<std::uint32_t>(blob.size()), const_cast<std::uint8_t*>(blob.data())};
  ASSERT_EQ(QV_ImportSymmetricKey(&b, CALG_3DES, &key), 0);
  std::uint8_t data[8] = {}, out[8];
  std::uint32_t outLength = sizeof out;
  ASSERT_EQ(QV_SymmetricEncrypt(&key, 0, 0, data, 8, out, &outLength, CALG_3DES, CRYPT_MODE_ECB),
            0);
  ASSERT_NE(std::memcmp(keyBytes.data(), blob.data() + 12, 24), 0);  // parity corrected
  EXPECT_EQ(QV_DestroyKey(&key), 0);
}

TEST_F(DestroyKey, ConcurrentGenerateImportAndDestroyKeepTheRegistryWhole) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kRounds; ++i) {
        // Keys unique to the thread and round, so each destroy finds its own entry.
        std::array<std::uint8_t, 16> imported{};
        Bytes blob(28, 0);
        for (int j = 0; j < 16; ++j) blob[12 + j] = static_cast<std::uint8_t>(t * 31 + i + j * 7);
        blob[12] = static_cast<std::uint8_t>(t);
        blob[13] = static_cast<std::uint8_t>(i);
        blob[14] = static_cast<std::uint8_t>(i >> 8);
        const ByteBlob b{28, blob.data()};
        ByteBlob k{16, imported.data()};
        std::array<std::uint8_t, 16> generated{};
        ByteBlob g{16, generated.data()};
        if (QV_ImportSymmetricKey(&b, CALG_RC4, &k) != 0) ++failures;
        if (QV_GenSymmetricKey(CALG_RC4, &g, 0) != 0) ++failures;
        if (QV_DestroyKey(&k) != 0) ++failures;
        if (QV_DestroyKey(&g) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Registered(), 0u);
}

struct PropertyCase {
  const char* path;
  std::uint32_t property;
  std::uint32_t capacity;
  std::int32_t result;
  std::uint32_t value;   // written answer (0xFFFFFFFF: not written)
  std::uint32_t length;  // answer length afterwards
};

TEST_F(GetKeyProperty, Table) {
  constexpr std::uint32_t kUntouched = 0xFFFFFFFF;
  const PropertyCase cases[] = {
      {"quorvane\\03", KP_ALGID, 4, 0, CALG_RSA_SIGN, 4},
      {"quorvane\\04", KP_ALGID, 8, 0, CALG_RSA_SIGN, 8},
      {"quorvane\\01", KP_ALGID, 4, 0, CALG_RSA_KEYX, 4},
      {"quorvane\\02", KP_ALGID, 4, 0, CALG_RSA_KEYX, 4},
      {"quorvane\\05", KP_ALGID, 4, ERR_PARAM, kUntouched, 4},
      // Room below 4: refused with the length, before the key number is judged.
      {"quorvane\\05", KP_ALGID, 2, ERR_PARAM, kUntouched, 4},
      {"quorvane\\03", KP_ALGID, 2, ERR_PARAM, kUntouched, 4},
      {"quorvane\\03", KP_PADDING, 4, 0, PKCS5_PADDING, 4},
      {"quorvane\\03", KP_PERMISSIONS, 4, 0, 7, 4},
      {"quorvane\\01", KP_BLOCKLEN, 4, 0, 1024, 4},
      {"quorvane\\03", 5, 4, 0, kUntouched, 4},
      {"quorvane\\03", 5, 2, 0, kUntouched, 2},  // unknown property: nothing written
      {"quorvane03", KP_ALGID, 4, ERR_PARAM, kUntouched, 4},
      {"", KP_PADDING, 4, ERR_PARAM, kUntouched, 4},
  };
  for (const auto& c : cases) {
    char path[32] = {};
    std::strncpy(path, c.path, sizeof path - 1);
    const ByteBlob key{32, reinterpret_cast<std::uint8_t*>(path)};
    std::uint32_t value = kUntouched;
    std::uint32_t length = c.capacity;
    EXPECT_EQ(QV_GetKeyProperty(&key, c.property, &value, &length), c.result)
        << c.path << " property " << c.property;
    EXPECT_EQ(value, c.value) << c.path << " property " << c.property;
    EXPECT_EQ(length, c.length) << c.path << " property " << c.property;
  }
}

TEST_F(GetKeyProperty, HandlesThatHoldNoKeyPath) {
  std::uint32_t value = 0, length = 4;
  EXPECT_EQ(QV_GetKeyProperty(nullptr, KP_ALGID, &value, &length), ERR_PARAM);
  const ByteBlob noData{32, nullptr};
  EXPECT_EQ(QV_GetKeyProperty(&noData, KP_ALGID, &value, &length), ERR_PARAM);
  // A symmetric key handle: raw bytes, no terminator and no backslash. Only its own length is
  // read.
  std::uint8_t raw[16];
  std::memset(raw, 'A', sizeof raw);
  const ByteBlob symmetric{16, raw};
  EXPECT_EQ(QV_GetKeyProperty(&symmetric, KP_ALGID, &value, &length), ERR_PARAM);
  // A path without its terminator is read up to the handle's length.
  char unterminated[11];
  std::memcpy(unterminated, "quorvane\\03", 11);
  const ByteBlob exact{11, reinterpret_cast<std::uint8_t*>(unterminated)};
  EXPECT_EQ(QV_GetKeyProperty(&exact, KP_ALGID, &value, &length), 0);
  EXPECT_EQ(value, static_cast<std::uint32_t>(CALG_RSA_SIGN));
  // 32 bytes without a zero are no key path.
  std::uint8_t full[32];
  std::memset(full, '\\', sizeof full);
  const ByteBlob noTerminator{32, full};
  EXPECT_EQ(QV_GetKeyProperty(&noTerminator, KP_ALGID, &value, &length), ERR_PARAM);
  // A store part longer than 16 characters.
  char longStore[32] = "seventeen-chars-x\\03";
  const ByteBlob tooLong{32, reinterpret_cast<std::uint8_t*>(longStore)};
  EXPECT_EQ(QV_GetKeyProperty(&tooLong, KP_ALGID, &value, &length), ERR_PARAM);
  char ok[32] = "quorvane\\03";
  const ByteBlob card{32, reinterpret_cast<std::uint8_t*>(ok)};
  EXPECT_EQ(QV_GetKeyProperty(&card, KP_ALGID, &value, nullptr), ERR_PARAM);
}

}  // namespace
