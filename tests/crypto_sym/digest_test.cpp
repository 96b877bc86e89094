// MD5, SHA-1 and QV_Digest: published vectors, the streaming routines against libcrypto, the
// SHA-1 context rules, and the size queries of the export. SHA-1 runs on both block functions.
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "platform/test_seams.h"
#include "quorvane.h"
#include "support/vectors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::test::HexEncode;
using qv::test::LoadVectorFile;

Bytes Oracle(const EVP_MD* md, const Bytes& msg) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr), 1);
  out.resize(n);
  return out;
}

Bytes RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

Bytes Md5Of(const Bytes& msg) {
  Bytes out(16);
  std::uint32_t len = 16;
  EXPECT_EQ(
      QV_Digest(out.data(), &len, msg.data(), static_cast<std::uint32_t>(msg.size()), CALG_MD5), 0);
  return out;
}

Bytes Sha1Of(const Bytes& msg) {
  Bytes out(20);
  std::uint32_t len = 20;
  EXPECT_EQ(
      QV_Digest(out.data(), &len, msg.data(), static_cast<std::uint32_t>(msg.size()), CALG_SHA1),
      0);
  return out;
}

// CAVP/RFC messages: `Msg` holds Len bits (whole bytes here); Len = 0 still lists one byte.
Bytes Message(const qv::test::VectorRecord& r) {
  Bytes msg = r.Bytes("Msg");
  msg.resize(static_cast<std::size_t>(r.Int("Len") / 8));
  return msg;
}

TEST(Md5, Rfc1321Vectors) {
  const auto records = LoadVectorFile("hashes/MD5/rfc-1321.txt");
  ASSERT_EQ(records.size(), 7u);
  for (const auto& r : records) {
    const Bytes msg = Message(r);
    qv::Md5Context ctx;
    qv::Md5Init(&ctx);
    qv::Md5Update(&ctx, msg.data(), static_cast<std::uint32_t>(msg.size()));
    Bytes md(16);
    qv::Md5Final(md.data(), &ctx);
    EXPECT_EQ(HexEncode(md), HexEncode(r.Bytes("MD"))) << r.Where();
    EXPECT_EQ(HexEncode(Md5Of(msg)), HexEncode(r.Bytes("MD"))) << r.Where();
  }
}

TEST(Md5, FinalLeavesContextAllZero) {
  qv::Md5Context ctx;
  qv::Md5Init(&ctx);
  const Bytes msg = RandomBytes(100, 1);
  qv::Md5Update(&ctx, msg.data(), 100);
  std::uint8_t md[16];
  qv::Md5Final(md, &ctx);
  const qv::Md5Context zero{};
  EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}

// Every SHA-1 test runs once on the portable block function and once on the SHA extensions
// (skipped where the processor lacks them).
class Sha1Path : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const bool portable = GetParam();
    qv::testing::ForcePortableSha1(portable);
    if (!portable && !qv::Sha1UsesShaExtensions()) GTEST_SKIP() << "no SHA extensions here";
    ASSERT_EQ(qv::Sha1UsesShaExtensions(), !portable);
  }
  void TearDown() override { qv::testing::ForcePortableSha1(false); }
};

INSTANTIATE_TEST_SUITE_P(BlockFunction, Sha1Path, ::testing::Values(true, false),
                         [](const auto& info) {
                           return info.param ? "Portable" : "ShaExtensions";
                         });

TEST_P(Sha1Path, CavpShortAndLongMessages) {
  for (const char* file : {"hashes/SHA1/SHA1ShortMsg.rsp", "hashes/SHA1/SHA1LongMsg.rsp"}) {
    const auto records = LoadVectorFile(file);
    ASSERT_GT(records.size(), 60u) << file;
    for (const auto& r : records) {
      EXPECT_EQ(HexEncode(Sha1Of(Message(r))), HexEncode(r.Bytes("MD"))) << r.Where();
    }
  }
}

// SHA1Monte: from the seed, 100 checkpoints of 1000 chained digests of the last three digests.
TEST_P(Sha1Path, CavpMonteCarlo) {
  const auto records = LoadVectorFile("hashes/SHA1/SHA1Monte.rsp");
  ASSERT_EQ(records.size(), 101u);
  Bytes seed = records[0].Bytes("Seed");
  for (std::size_t j = 1; j < records.size(); ++j) {
    Bytes md[3] = {seed, seed, seed};
    for (int i = 0; i < 1000; ++i) {
      Bytes m = md[0];
      m.insert(m.end(), md[1].begin(), md[1].end());
      m.insert(m.end(), md[2].begin(), md[2].end());
      md[0] = std::move(md[1]);
      md[1] = std::move(md[2]);
      md[2] = Sha1Of(m);
    }
    seed = md[2];
    ASSERT_EQ(HexEncode(seed), HexEncode(records[j].Bytes("MD"))) << records[j].Where();
  }
}

// The streaming routines split at every position (and in three pieces around the block
// boundaries) agree with libcrypto's one-shot digests.
TEST_P(Sha1Path, StreamingSplitAtEveryPositionMatchesLibcrypto) {
  for (const std::size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 128u, 300u}) {
    const Bytes msg = RandomBytes(n, static_cast<std::uint32_t>(n));
    const Bytes wantMd5 = Oracle(EVP_md5(), msg);
    const Bytes wantSha1 = Oracle(EVP_sha1(), msg);
    for (std::size_t k = 0; k <= n; ++k) {
      for (const std::size_t k2 : {k, k + (n - k) / 2}) {
        qv::Md5Context md5;
        qv::Md5Init(&md5);
        qv::Sha1Context sha1;
        ASSERT_EQ(qv::Sha1Init(&sha1), qv::SHA1_OK);
        const std::size_t cuts[] = {0, k, k2, n};
        for (int c = 0; c < 3; ++c) {
          const auto len = static_cast<std::uint32_t>(cuts[c + 1] - cuts[c]);
          qv::Md5Update(&md5, msg.data() + cuts[c], len);
          ASSERT_EQ(qv::Sha1Update(&sha1, msg.data() + cuts[c], len), qv::SHA1_OK);
        }
        Bytes gotMd5(16), gotSha1(20);
        qv::Md5Final(gotMd5.data(), &md5);
        ASSERT_EQ(qv::Sha1Final(&sha1, gotSha1.data()), qv::SHA1_OK);
        ASSERT_EQ(gotMd5, wantMd5) << "n=" << n << " cuts " << k << "," << k2;
        ASSERT_EQ(gotSha1, wantSha1) << "n=" << n << " cuts " << k << "," << k2;
      }
    }
  }
}

TEST(Sha1, BlockFunctionsAgreeOnManyBlocks) {
  if (!qv::Sha1UsesShaExtensions()) GTEST_SKIP() << "no SHA extensions here";
#if defined(QV_SHA1_HAVE_SHANI)
  for (std::size_t blocks : {1u, 2u, 7u, 128u}) {
    const Bytes data = RandomBytes(64 * blocks, static_cast<std::uint32_t>(blocks) + 100);
    std::uint32_t a[5] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xf0e1d2c3};
    std::uint32_t b[5];
    std::memcpy(b, a, sizeof a);
    qv::detail::Sha1BlocksPortable(a, data.data(), blocks);
    qv::detail::Sha1BlocksShaNi(b, data.data(), blocks);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0) << blocks << " blocks";
  }
#endif
}

TEST(Sha1, ContextRules) {
  qv::Sha1Context ctx;
  const std::uint8_t byte = 'a';
  std::uint8_t md[20], again[20];

  EXPECT_EQ(qv::Sha1Init(nullptr), qv::SHA1_NULL);
  ASSERT_EQ(qv::Sha1Init(&ctx), qv::SHA1_OK);
  EXPECT_EQ(qv::Sha1Update(nullptr, nullptr, 0), qv::SHA1_OK);  // zero length looks at nothing
  EXPECT_EQ(qv::Sha1Update(nullptr, &byte, 1), qv::SHA1_NULL);
  EXPECT_EQ(qv::Sha1Update(&ctx, nullptr, 1), qv::SHA1_NULL);
  EXPECT_EQ(qv::Sha1Final(nullptr, md), qv::SHA1_NULL);
  EXPECT_EQ(qv::Sha1Final(&ctx, nullptr), qv::SHA1_NULL);

  ASSERT_EQ(qv::Sha1Update(&ctx, &byte, 1), qv::SHA1_OK);
  ASSERT_EQ(qv::Sha1Final(&ctx, md), qv::SHA1_OK);
  EXPECT_EQ(HexEncode(md, 20), "86f7e437faa5a7fce15d1ddcb9eaeaea377667b8");  // SHA-1("a")
  EXPECT_EQ(ctx.computed, 1);
  EXPECT_EQ(ctx.lengthLow, 0u);
  EXPECT_EQ(ctx.lengthHigh, 0u);
  ASSERT_EQ(qv::Sha1Final(&ctx, again), qv::SHA1_OK);  // a second final repeats the digest
  EXPECT_EQ(std::memcmp(md, again, 20), 0);

  // Input after finalisation spoils the context for good.
  EXPECT_EQ(qv::Sha1Update(&ctx, &byte, 1), qv::SHA1_STATE_ERROR);
  EXPECT_EQ(ctx.corrupted, qv::SHA1_STATE_ERROR);
  std::memset(again, 0xEE, sizeof again);
  EXPECT_EQ(qv::Sha1Final(&ctx, again), qv::SHA1_STATE_ERROR);
  EXPECT_EQ(qv::Sha1Final(&ctx, again), qv::SHA1_STATE_ERROR);
  EXPECT_EQ(again[0], 0xEE);  // nothing written
  EXPECT_EQ(qv::Sha1Update(&ctx, &byte, 1), qv::SHA1_STATE_ERROR);
}

TEST(Sha1, UninitialisedBlockIndexIsRefusedNotOverrun) {
  qv::Sha1Context ctx;
  ASSERT_EQ(qv::Sha1Init(&ctx), qv::SHA1_OK);
  ctx.blockIndex = 1000;
  const std::uint8_t byte = 0;
  EXPECT_EQ(qv::Sha1Update(&ctx, &byte, 1), qv::SHA1_STATE_ERROR);
  std::uint8_t md[20];
  EXPECT_EQ(qv::Sha1Final(&ctx, md), qv::SHA1_STATE_ERROR);
}

// QV_Digest's size queries (a null output), short buffers (refused with the size, nothing
// written) and argument checks.
TEST(QvDigest, SizeQueriesAndOutputLength) {
  struct Case {
    const char* name;
    std::uint32_t alg;
    bool nullOut;
    std::uint32_t lengthIn;
    bool computes;
    std::uint32_t lengthOut;
    std::int32_t result;
  };
  const Case cases[] = {
      {"md5 short buffer", CALG_MD5, false, 15, false, 16, ERR_PARAM},
      {"md5 no room at all", CALG_MD5, false, 0, false, 16, ERR_PARAM},
      {"md5 null output", CALG_MD5, true, 100, false, 16, 0},
      {"md5 exact", CALG_MD5, false, 16, true, 16, 0},
      {"md5 large buffer", CALG_MD5, false, 64, true, 16, 0},
      {"sha1 short buffer", CALG_SHA1, false, 19, false, 20, ERR_PARAM},
      {"sha1 null output", CALG_SHA1, true, 64, false, 20, 0},
      {"sha1 exact", CALG_SHA1, false, 20, true, 20, 0},
      {"sha1 large buffer keeps length", CALG_SHA1, false, 64, true, 64, 0},
  };
  const Bytes msg = RandomBytes(77, 7);
  for (const Case& c : cases) {
    Bytes out(64, 0xA5);
    std::uint32_t length = c.lengthIn;
    EXPECT_EQ(QV_Digest(c.nullOut ? nullptr : out.data(), &length, msg.data(),
                        static_cast<std::uint32_t>(msg.size()), c.alg),
              c.result)
        << c.name;
    EXPECT_EQ(length, c.lengthOut) << c.name;
    const Bytes want = Oracle(c.alg == CALG_MD5 ? EVP_md5() : EVP_sha1(), msg);
    Bytes expected(64, 0xA5);
    if (c.computes) std::copy(want.begin(), want.end(), expected.begin());
    EXPECT_EQ(out, expected) << c.name;
  }
}

TEST(QvDigest, EmptyInputAndBadArguments) {
  std::uint8_t out[20];
  std::uint32_t length = 20;
  ASSERT_EQ(QV_Digest(out, &length, nullptr, 0, CALG_MD5), 0);
  EXPECT_EQ(HexEncode(out, 16), "d41d8cd98f00b204e9800998ecf8427e");
  length = 20;
  ASSERT_EQ(QV_Digest(out, &length, nullptr, 0, CALG_SHA1), 0);
  EXPECT_EQ(HexEncode(out, 20), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

  std::memset(out, 0x5A, sizeof out);
  length = 20;
  const std::uint8_t in[4] = {1, 2, 3, 4};
  EXPECT_EQ(QV_Digest(out, &length, in, 4, 0x8005), ERR_PARAM);
  EXPECT_EQ(length, 20u);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(QV_Digest(out, nullptr, in, 4, CALG_SHA1), ERR_PARAM);
  EXPECT_EQ(QV_Digest(out, &length, nullptr, 4, CALG_SHA1), ERR_PARAM);
  EXPECT_EQ(QV_Digest(out, &length, nullptr, 4, CALG_MD5), ERR_PARAM);
  EXPECT_EQ(out[0], 0x5A);
}

}  // namespace
