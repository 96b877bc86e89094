// The random generator and QV_GenRandom: exact outputs under a fixed clock and fixed
// operating-system entropy, computed here from a model built on libcrypto's MD5; the edge cases
// of seeding and drawing; and what happens when the operating system's source fails.
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/random.h"
#include "platform/test_seams.h"
#include "quorvane.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Block = std::array<std::uint8_t, 16>;

// One-shot MD5 through libcrypto, kept apart from the generator under test. A failed digest is
// recorded as a non-fatal failure, so the caller still gets a block back and goes on.
Block Md5(const std::uint8_t* data, std::size_t length) {
  Block out{};
  unsigned int n = 0;
  EXPECT_TRUE(EVP_Digest(data, length, out.data(), &n, EVP_md5(), nullptr));
  return out;
}

// counter + x mod 2^128, big-endian.
void AddTo(Block& counter, const Block& x) {
  // Works from the last byte up. A step adds at most 255 + 255 + 1 = 511, so after the shift the
  // carry is 0 or 1. FF + 01 gives 0x100: byte 00, carry 1. The carry left after byte 0 is
  // dropped, which makes the sum modulo 2^128.
  unsigned carry = 0;
  for (int i = 15; i >= 0; --i) {
    carry += counter[i] + x[i];
    counter[i] = static_cast<std::uint8_t>(carry);
    carry >>= 8;
  }
}

// Byte 15 is the least significant, so the one goes there, and AddTo carries it upward.
void Increment(Block& counter) {
  Block one{};
  one[15] = 1;
  AddTo(counter, one);
}

// The third field, 2, is the day of the week. It is set but does not appear in the clock block,
// whose text for this time is 2009 3 3 17 5 9 41 run together.
constexpr qv::SystemTime kTime = {2009, 3, 2, 3, 17, 5, 9, 41};  // 3 March 2009 17:05:09.041

// The text is copied without its terminator into 20 zero bytes, so it must not be longer than 20
// characters.
Bytes ClockBlockText(const char* text) {
  Bytes block(20, 0);
  std::memcpy(block.data(), text, std::strlen(text));
  return block;
}

// The bytes A0 to BF, 32 in all: the amount that SeededCounter digests as the operating system's
// share of the seed.
Bytes FixedEntropy() {
  Bytes e(32);
  for (int i = 0; i < 32; ++i) e[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0xA0 + i);
  return e;
}

// The counter after a clock seeding of a fresh state: MD5 of the 32 entropy bytes, then MD5
// of the masked clock block for each block needed (224 bytes remain: 12 blocks).
Block SeededCounter(const Bytes& entropy, const Bytes& clockBlock, const Bytes& mask) {
  // Starts from zero, as RandomInit leaves the counter.
  Block counter{};
  AddTo(counter, Md5(entropy.data(), entropy.size()));
  Bytes block = clockBlock;
  for (std::size_t i = 0; i < 20; ++i) block[i] ^= mask[i];
  // The clock is frozen, so the same masked block, and thus the same digest, is added twelve
  // times. Eleven blocks give 11 * 20 = 220 bytes, four short of 224; the twelfth passes the mark.
  for (int i = 0; i < 12; ++i) AddTo(counter, Md5(block.data(), block.size()));
  return counter;
}

// QV_GenRandom's bytes for a mask: the second output block, MD5(counter + 1).
Block GenRandomBlock(const Bytes& mask) {
  Block counter = SeededCounter(FixedEntropy(), ClockBlockText("200933175941"), mask);
  // One step past the seeded counter: the first output block, MD5(counter), is left out of the
  // answer.
  Increment(counter);
  return Md5(counter.data(), counter.size());
}

// Fixture that pins both inputs of clock seeding, so the outputs can be computed by the model
// above. The clock, the entropy source and the carry mask belong to the process, not to the
// fixture, so they are set before each test and the two sources are put back afterwards.
class RandomFixedSources : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the mask that an earlier QV_GenRandom call may have left. Without this a test's first
    // call would depend on which tests ran before it.
    qv::testing::ResetProcessState();
    qv::testing::SetFixedClock(&kTime);
    UseFixedEntropy();
  }
  void TearDown() override {
    qv::testing::SetFixedClock(nullptr);
    // An empty source ends the override. RandomRealEntropy below needs the operating system's own
    // source again.
    qv::testing::SetEntropySource({});
  }
  static void UseFixedEntropy() {
    // Repeats the 32-byte pattern if more is asked for. The return value is the source's status: 0
    // here for success, -1 in UseFailingEntropy.
    qv::testing::SetEntropySource([](std::uint8_t* out, std::size_t n) {
      const Bytes e = FixedEntropy();
      for (std::size_t i = 0; i < n; ++i) out[i] = e[i % e.size()];
      return 0;
    });
  }
  static void UseFailingEntropy() {
    qv::testing::SetEntropySource([](std::uint8_t*, std::size_t) { return -1; });
  }
  static Bytes Gen(std::uint32_t n, std::int32_t* rc = nullptr) {
    // One byte more than the largest request that is granted, 16. Byte 16 shows a write past the
    // end, and the refused request for 17 bytes still has a real buffer behind it. All 17 bytes
    // are returned so that tests can check the tail.
    Bytes buf(17, 0xEE);
    ByteBlob request{n, buf.data()};
    const std::int32_t r = QV_GenRandom(&request);
    if (rc != nullptr) *rc = r;
    EXPECT_EQ(request.length, n);  // the length is not changed
    return buf;
  }
};

// ---- Clock seed block ------------------------------------------------------------------------

TEST(RandomClockSeedBlock, DecimalFieldsWithoutPaddingThenZeros) {
  std::uint8_t block[20];
  qv::RandomClockSeedBlock(block, kTime);
  EXPECT_EQ(Bytes(block, block + 20), ClockBlockText("200933175941"));
  qv::RandomClockSeedBlock(block, {2009, 12, 4, 31, 23, 59, 59, 999});
  EXPECT_EQ(Bytes(block, block + 20), ClockBlockText("20091231235959999"));  // 17 characters
  // Fields out of range are cut; a terminating zero always remains.
  qv::RandomClockSeedBlock(block, {65535, 65535, 0, 65535, 65535, 65535, 65535, 65535});
  // The zero day of the week is skipped. Three fields of five digits make 15 characters and the
  // next is cut to 6553, which makes 19 and leaves byte 19 as the zero.
  EXPECT_EQ(Bytes(block, block + 20), ClockBlockText("6553565535655356553"));
}

// ---- Seeding and drawing -----------------------------------------------------------------------

TEST(RandomState, NeedsTwoHundredFiftySixSeedBytes) {
  qv::RandomState state;
  // A non-zero fill tells the fields that RandomInit sets from those it leaves: the counter must
  // become zero while the block keeps 0x77.
  std::memset(&state, 0x77, sizeof state);
  qv::RandomInit(&state);
  std::uint32_t needed = 0;
  qv::RandomSeedNeeded(&needed, &state);
  EXPECT_EQ(needed, 256u);
  EXPECT_EQ(Block(), Block(std::to_array(state.counter)));
  EXPECT_EQ(state.available, 0u);
  EXPECT_EQ(state.block[0], 0x77);  // not touched

  std::uint8_t out[4] = {1, 2, 3, 4};
  EXPECT_EQ(qv::RandomGenerate(out, 4, &state), CRYPTO_ERR_NEED_SEED);
  const Bytes seed(300, 0x42);
  // One byte short of the 256 needed. The count runs across calls, so the single byte seeded
  // further down completes it.
  qv::RandomSeed(&state, seed.data(), 255);
  EXPECT_EQ(qv::RandomGenerate(out, 4, &state), CRYPTO_ERR_NEED_SEED);
  const qv::RandomState before = state;
  EXPECT_EQ(qv::RandomGenerate(out, 4, &state), CRYPTO_ERR_NEED_SEED);
  EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);  // state unchanged
  EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 4}));       // output untouched
  qv::RandomSeed(&state, seed.data(), 1);
  EXPECT_EQ(qv::RandomGenerate(out, 4, &state), 0);

  // More seed than needed leaves the count at zero, not wrapped.
  qv::RandomInit(&state);
  // 44 bytes too many. A plain 256 - 300 in 32 bits would wrap to 4294967252 and make the state
  // look unseeded.
  qv::RandomSeed(&state, seed.data(), 300);
  qv::RandomSeedNeeded(&needed, &state);
  EXPECT_EQ(needed, 0u);
  qv::RandomSeed(&state, seed.data(), 10);  // a seeded state still mixes
  qv::RandomSeedNeeded(&needed, &state);
  EXPECT_EQ(needed, 0u);
}

TEST(RandomState, SeedingAddsTheDigestToTheCounter) {
  qv::RandomState state;
  qv::RandomInit(&state);
  std::memset(state.counter, 0xFF, 16);  // the carry out of byte 0 is dropped
  const Bytes seed = {'s', 'e', 'e', 'd'};
  qv::RandomSeed(&state, seed.data(), 4);
  Block expected{};
  std::memset(expected.data(), 0xFF, 16);
  // All ones is minus one modulo 2^128, so the expected counter is the digest less one. Four seed
  // bytes are enough here because nothing is drawn.
  AddTo(expected, Md5(seed.data(), seed.size()));
  EXPECT_EQ(Block(std::to_array(state.counter)), expected);
}

TEST(RandomState, OutputIsTheDigestOfSuccessiveCounters) {
  qv::RandomState state;
  qv::RandomInit(&state);
  const Bytes seed(256, 0x33);
  qv::RandomSeed(&state, seed.data(), 256);
  // Copied before the first draw, since drawing moves the state's own counter on.
  Block counter = std::to_array(state.counter);
  Bytes expected;
  for (int i = 0; i < 8; ++i) {
    const Block b = Md5(counter.data(), 16);
    expected.insert(expected.end(), b.begin(), b.end());
    Increment(counter);
  }
  Bytes got;
  // The chunks add up to 113 bytes, within the 8 * 16 = 128 computed above. They end inside
  // blocks, on a block boundary and across several blocks, and the empty one must not use up
  // output.
  for (std::uint32_t chunk : {1u, 5u, 16u, 0u, 17u, 3u, 40u, 31u}) {
    std::uint8_t buf[64];
    ASSERT_EQ(qv::RandomGenerate(buf, chunk, &state), 0);
    got.insert(got.end(), buf, buf + chunk);
  }
  // Compares the 113 bytes drawn; the rest of the model's last block is unused.
  EXPECT_EQ(got, Bytes(expected.begin(), expected.begin() + static_cast<long>(got.size())));
}

TEST(RandomState, AvailableBytesAreUsedBeforeANewBlock) {
  qv::RandomState state;
  qv::RandomInit(&state);
  const Bytes seed(256, 0x21);
  qv::RandomSeed(&state, seed.data(), 256);
  std::uint8_t buf[32];
  ASSERT_EQ(qv::RandomGenerate(buf, 20, &state), 0);
  // 20 bytes take one whole block and 4 bytes of a second, which leaves 16 - 4 = 12.
  EXPECT_EQ(state.available, 12u);
  // Both continuations below start from this copy, so they can be compared from the same point.
  const qv::RandomState after20 = state;

  // 12 more: bytes 4 to 15 of the block, no new block.
  ASSERT_EQ(qv::RandomGenerate(buf, 12, &state), 0);
  // The unused bytes sit at the end of the block: with 12 available, reading goes on at 16 - 12 =
  // 4.
  EXPECT_EQ(Bytes(buf, buf + 12), Bytes(after20.block + 4, after20.block + 16));
  EXPECT_EQ(std::memcmp(state.counter, after20.counter, 16), 0);
  EXPECT_EQ(std::memcmp(state.block, after20.block, 16), 0);
  EXPECT_EQ(state.available, 0u);

  // 13 from the same point: exactly one new block.
  state = after20;
  // Twelve bytes come from the old block and one from a new block, so 15 stay available.
  ASSERT_EQ(qv::RandomGenerate(buf, 13, &state), 0);
  Block counter = std::to_array(after20.counter);
  // The block is the digest of the counter as it was before the step; the increment comes after.
  EXPECT_EQ(Block(std::to_array(state.block)), Md5(counter.data(), 16));
  Increment(counter);
  EXPECT_EQ(Block(std::to_array(state.counter)), counter);
  EXPECT_EQ(state.available, 15u);
}

TEST(RandomState, CounterCarries) {
  struct Case {
    Block before, after;
  };
  Block a{}, b{};
  a[13] = 0x00;
  a[14] = 0xFF;
  a[15] = 0xFF;
  b[13] = 0x01;  // ...00 FF FF becomes ...01 00 00
  Block all{}, zero{};
  all.fill(0xFF);  // wraps to zero
  for (const Case& c : {Case{a, b}, Case{all, zero}}) {
    qv::RandomState state;
    qv::RandomInit(&state);
    // Marks the state as seeded without mixing anything in, so that the counter set next is used
    // exactly as given. RandomInit left no bytes available, so drawing one byte must make a block.
    state.seedNeeded = 0;
    std::memcpy(state.counter, c.before.data(), 16);
    std::uint8_t out;
    ASSERT_EQ(qv::RandomGenerate(&out, 1, &state), 0);
    EXPECT_EQ(Block(std::to_array(state.counter)), c.after);
    EXPECT_EQ(Block(std::to_array(state.block)), Md5(c.before.data(), 16));
  }
}

TEST_F(RandomFixedSources, ClockSeedingMixesEntropyThenMaskedClockBlocks) {
  qv::RandomState state;
  qv::RandomInit(&state);
  // A null mask must act as 20 zero bytes, as the model's mask shows.
  ASSERT_EQ(qv::RandomSeedFromClock(&state, nullptr), 0);
  // Starts at a wrong value so that a call that wrote nothing would fail the check.
  std::uint32_t needed = 1;
  qv::RandomSeedNeeded(&needed, &state);
  EXPECT_EQ(needed, 0u);
  EXPECT_EQ(Block(std::to_array(state.counter)),
            SeededCounter(FixedEntropy(), ClockBlockText("200933175941"), Bytes(20, 0)));

  Bytes mask(20);
  // The mask bytes run from 1 to 20, none of them zero, so every byte of the clock block changes,
  // the zeros after the text included.
  for (int i = 0; i < 20; ++i) mask[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i + 1);
  qv::RandomInit(&state);
  ASSERT_EQ(qv::RandomSeedFromClock(&state, mask.data()), 0);
  EXPECT_EQ(Block(std::to_array(state.counter)),
            SeededCounter(FixedEntropy(), ClockBlockText("200933175941"), mask));
}

TEST_F(RandomFixedSources, ClockSeedingFailsWithoutOperatingSystemEntropy) {
  UseFailingEntropy();
  qv::RandomState state;
  qv::RandomInit(&state);
  const qv::RandomState before = state;
  // The source's -1 comes back as CRYPTO_ERR_NEED_SEED, and the state must not have been touched
  // by then.
  EXPECT_EQ(qv::RandomSeedFromClock(&state, nullptr), CRYPTO_ERR_NEED_SEED);
  EXPECT_EQ(std::memcmp(&before, &state, sizeof state), 0);  // no clock-only seed
  std::uint8_t out[8];
  EXPECT_EQ(qv::RandomGenerate(out, 8, &state), CRYPTO_ERR_NEED_SEED);
}

// ---- QV_GenRandom -------------------------------------------------------------------------------

TEST_F(RandomFixedSources, GenRandomReturnsTheSecondBlock) {
  std::int32_t rc = -1;
  const Bytes out = Gen(16, &rc);
  ASSERT_EQ(rc, 0);
  // A zero mask, since SetUp has just reset the process state.
  const Block expected = GenRandomBlock(Bytes(20, 0));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(expected.begin(), expected.end()));
  EXPECT_EQ(out[16], 0xEE);
}

TEST_F(RandomFixedSources, CallsInOneTickDifferThroughTheCarryMask) {
  std::int32_t rc = -1;
  const Bytes first = Gen(16, &rc);
  ASSERT_EQ(rc, 0);
  const Bytes second = Gen(16, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(Bytes(first.begin(), first.begin() + 16), Bytes(second.begin(), second.begin() + 16));
  Bytes mask(first.begin(), first.begin() + 16);
  // An answer has at most 16 bytes, so the last 4 bytes of the 20-byte mask stay zero.
  mask.resize(20, 0);
  const Block expected = GenRandomBlock(mask);
  EXPECT_EQ(Bytes(second.begin(), second.begin() + 16), Bytes(expected.begin(), expected.end()));

  // A shorter call replaces only the first bytes of the mask.
  const Bytes third = Gen(4, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(third[4], 0xEE);  // nothing past n
  // The second answer has replaced the first as the mask, so the third call is checked against it.
  std::memcpy(mask.data(), second.data(), 16);
  const Block expectedThird = GenRandomBlock(mask);
  EXPECT_EQ(Bytes(third.begin(), third.begin() + 4),
            Bytes(expectedThird.begin(), expectedThird.begin() + 4));
  // Four bytes from the third answer, then bytes 4 to 15 still from the second.
  std::memcpy(mask.data(), third.data(), 4);
  const Bytes fourth = Gen(16, &rc);
  const Block expectedFourth = GenRandomBlock(mask);
  EXPECT_EQ(Bytes(fourth.begin(), fourth.begin() + 16),
            Bytes(expectedFourth.begin(), expectedFourth.end()));
}

TEST_F(RandomFixedSources, RefusedAndEmptyRequestsLeaveTheMaskAlone) {
  std::int32_t rc = 0;
  // 17 is the first length past the limit. The refusal must come before anything is written to the
  // buffer or the mask.
  const Bytes refused = Gen(17, &rc);
  EXPECT_EQ(rc, ERR_PARAM);
  EXPECT_EQ(refused, Bytes(17, 0xEE));
  const Bytes empty = Gen(0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(empty, Bytes(17, 0xEE));
  // Both left the mask at zero: this call is seeded as a first call is.
  const Bytes out = Gen(16, &rc);
  const Block expected = GenRandomBlock(Bytes(20, 0));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(expected.begin(), expected.end()));

  EXPECT_EQ(QV_GenRandom(nullptr), ERR_PARAM);
  ByteBlob noBuffer{4, nullptr};
  EXPECT_EQ(QV_GenRandom(&noBuffer), ERR_PARAM);
  // With length 0 the missing buffer does not matter; with length 4 above it is an error.
  ByteBlob emptyNoBuffer{0, nullptr};
  EXPECT_EQ(QV_GenRandom(&emptyNoBuffer), 0);
}

TEST_F(RandomFixedSources, GenRandomFailsWithoutOperatingSystemEntropy) {
  UseFailingEntropy();
  std::int32_t rc = 0;
  const Bytes out = Gen(16, &rc);
  EXPECT_EQ(rc, CRYPTO_ERR_NEED_SEED);
  EXPECT_EQ(out, Bytes(17, 0xEE));
  // The failed call left the mask alone.
  UseFixedEntropy();
  // Had the failed call stored anything in the mask, this answer would differ from a first call's.
  const Bytes next = Gen(16, &rc);
  ASSERT_EQ(rc, 0);
  const Block expected = GenRandomBlock(Bytes(20, 0));
  EXPECT_EQ(Bytes(next.begin(), next.begin() + 16), Bytes(expected.begin(), expected.end()));
}

TEST_F(RandomFixedSources, ProcessResetClearsTheMask) {
  // Leaves a mask behind, so that the reset has something to clear.
  Gen(16);
  qv::testing::ResetProcessState();
  const Bytes out = Gen(16);
  const Block expected = GenRandomBlock(Bytes(20, 0));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 16), Bytes(expected.begin(), expected.end()));
}

// With the clock frozen but the real operating-system source, two seedings differ.
TEST(RandomRealEntropy, SeedingsInOneClockTickDiffer) {
  qv::testing::SetFixedClock(&kTime);
  qv::RandomState a, b;
  qv::RandomInit(&a);
  qv::RandomInit(&b);
  ASSERT_EQ(qv::RandomSeedFromClock(&a, nullptr), 0);
  ASSERT_EQ(qv::RandomSeedFromClock(&b, nullptr), 0);
  // The clock blocks are equal and neither call has a mask, so the operating system's bytes are
  // what sets the two counters apart.
  EXPECT_NE(std::memcmp(a.counter, b.counter, 16), 0);
  std::uint8_t x[32], y[32];
  ASSERT_EQ(qv::RandomGenerate(x, 32, &a), 0);
  ASSERT_EQ(qv::RandomGenerate(y, 32, &b), 0);
  EXPECT_NE(std::memcmp(x, y, 32), 0);

  // So do QV_GenRandom's answers, even with the carry mask cleared in between.
  std::uint8_t r1[16], r2[16];
  ByteBlob q1{16, r1}, q2{16, r2};
  ASSERT_EQ(QV_GenRandom(&q1), 0);
  // Without this the second answer would differ through the mask alone and say nothing about the
  // entropy.
  qv::testing::ResetProcessState();
  ASSERT_EQ(QV_GenRandom(&q2), 0);
  EXPECT_NE(std::memcmp(r1, r2, 16), 0);
  qv::testing::SetFixedClock(nullptr);
}

}  // namespace
