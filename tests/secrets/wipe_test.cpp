// Wiped owners, seen from outside without a core dump: a Secret built in storage the test owns
// leaves only zeros there when destroyed or moved from, and the heap bytes of a run-time sized
// Secret (and so the key registry's copies) are zero when they reach operator delete[], which
// this program replaces to look at each block it is handed while a watch is on.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/secret.h"
#include "platform/test_seams.h"
#include "quorvane.h"
#include "secrets/freed_blocks.h"
#include "secrets/secret_search.h"

namespace {

using qv::test::FindSecret;
using qv::test::SecretOf;

const std::vector<std::uint8_t> kKey = {0x3C, 0x91, 0x5E, 0xA7, 0x0B, 0xD2, 0x64, 0xF8,
                                        0x1D, 0x86, 0x4F, 0xB3, 0x2A, 0xE5, 0x70, 0xC9};

template <class T>
void Fill(qv::Secret<T>& s) {
  for (std::size_t i = 0; i < s.size(); ++i) s.data()[i] = kKey[i % kKey.size()];
}

bool AllZero(const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

struct Record {
  std::uint32_t words[5];
  std::uint8_t tail[13];
};

template <class T>
class FixedSecret : public ::testing::Test {};
using FixedTypes = ::testing::Types<std::uint8_t[8], std::uint8_t[33], std::uint64_t[4], Record>;
TYPED_TEST_SUITE(FixedSecret, FixedTypes);

// Destroyed in storage the test owns: every byte it occupied is zero afterwards.
TYPED_TEST(FixedSecret, DestructionLeavesZerosInItsStorage) {
  using S = qv::Secret<TypeParam>;
  alignas(S) unsigned char storage[sizeof(S)];
  std::memset(storage, 0xEE, sizeof storage);
  S* s = new (storage) S();
  Fill(*s);
  ASSERT_FALSE(AllZero(storage, sizeof storage));
  s->~S();
  EXPECT_TRUE(AllZero(storage, sizeof storage));
}

// Moved from, by construction or assignment: the source holds zeros, the target the value.
template <class T>
class MovableSecret : public ::testing::Test {};
using MovableTypes = ::testing::Types<std::uint8_t[8], std::array<std::uint8_t, 8>,
                                      std::array<std::uint8_t, 33>, std::uint64_t, Record>;
TYPED_TEST_SUITE(MovableSecret, MovableTypes);

TYPED_TEST(MovableSecret, MoveLeavesZerosInTheSource) {
  using S = qv::Secret<TypeParam>;
  S a;
  Fill(a);
  const std::vector<std::uint8_t> value(a.data(), a.data() + a.size());
  S b(std::move(a));
  EXPECT_TRUE(AllZero(a.data(), a.size()));  // NOLINT(bugprone-use-after-move): the point
  EXPECT_EQ(std::vector<std::uint8_t>(b.data(), b.data() + b.size()), value);
  S c;
  c = std::move(b);
  EXPECT_TRUE(AllZero(b.data(), b.size()));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(std::vector<std::uint8_t>(c.data(), c.data() + c.size()), value);
}

// The observation is not blind: bytes freed without a wipe are seen. (The allocation functions
// are called by name: a new-expression paired with its delete may be left out by the compiler.)
TEST(HeapSecret, AnUnwipedBlockIsSeen) {
  void* plain = ::operator new[](kKey.size());
  std::memcpy(plain, kKey.data(), kKey.size());
  qv::test::WatchFreedBlocks();
  ::operator delete[](plain);
  EXPECT_FALSE(FindSecret(qv::test::FreedBlocks(), SecretOf("key", kKey)).empty());
}

// Destroyed, assigned over or wiped: the heap block holds zeros when it is released, and a
// moved-from owner has no block left to release.
TEST(HeapSecret, BytesAreZeroWhenReleased) {
  const auto key = SecretOf("key", kKey);
  {
    auto s = std::make_unique<qv::Secret<std::uint8_t[]>>(kKey.size());
    std::memcpy(s->data(), kKey.data(), kKey.size());
    qv::test::WatchFreedBlocks();
    s.reset();
    const std::string freed = qv::test::FreedBlocks();
    EXPECT_EQ(freed.size(), kKey.size());
    EXPECT_EQ(FindSecret(freed, key), std::vector<std::string>{});
  }
  {
    qv::Secret<std::uint8_t[]> s(kKey.size());
    std::memcpy(s.data(), kKey.data(), kKey.size());
    qv::Secret<std::uint8_t[]> other(3);
    qv::test::WatchFreedBlocks();
    s = std::move(other);  // the old block goes
    EXPECT_EQ(FindSecret(qv::test::FreedBlocks(), key), std::vector<std::string>{});
  }
  {
    qv::Secret<std::uint8_t[]> s(kKey.size());
    std::memcpy(s.data(), kKey.data(), kKey.size());
    qv::Secret<std::uint8_t[]> moved(std::move(s));
    EXPECT_EQ(s.size(), 0u);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(s.data(), nullptr);
    qv::test::WatchFreedBlocks();
    { const qv::Secret<std::uint8_t[]> gone(std::move(moved)); }
    EXPECT_EQ(FindSecret(qv::test::FreedBlocks(), key), std::vector<std::string>{});
  }
}

// The key registry's copy of an imported or generated key is wiped when QV_DestroyKey forgets
// it, and when the library's state is reset.
TEST(HeapSecret, TheKeyRegistryWipesItsCopies) {
  qv::testing::ResetProcessState();
  std::vector<std::uint8_t> blob = {SIMPLEBLOB, 2, 0, 0, 0x03, 0x66, 0, 0, 0, 0, 0, 0};
  blob.insert(blob.end(), kKey.begin(), kKey.end());
  blob.insert(blob.end(), kKey.begin(), kKey.begin() + 8);
  const ByteBlob b{static_cast<std::uint32_t>(blob.size()), blob.data()};
  std::vector<std::uint8_t> first(24), second(24);
  ByteBlob k1{24, first.data()}, k2{24, second.data()};
  ASSERT_EQ(QV_ImportSymmetricKey(&b, CALG_3DES, &k1), 0);
  ASSERT_EQ(QV_ImportSymmetricKey(&b, CALG_3DES, &k2), 0);
  const auto key =
      SecretOf("imported 3DES key", std::vector<std::uint8_t>(blob.begin() + 12, blob.end()));

  qv::test::WatchFreedBlocks();
  ASSERT_EQ(QV_DestroyKey(&k1), 0);
  std::string freed = qv::test::FreedBlocks();
  EXPECT_GE(freed.size(), 24u) << "the registry's copy was released";
  EXPECT_EQ(FindSecret(freed, key), std::vector<std::string>{});

  qv::test::WatchFreedBlocks();
  qv::testing::ResetProcessState();
  freed = qv::test::FreedBlocks();
  EXPECT_GE(freed.size(), 24u);
  EXPECT_EQ(FindSecret(freed, key), std::vector<std::string>{});
}

}  // namespace
