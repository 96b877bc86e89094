// The library's random generator: a 128-bit counter set from MD5 digests of seed blocks, whose
// output is the MD5 digest of successive counter values. The record is plain bytes owned by
// its user; it holds no pointers and may live on the stack or inside a caller's buffer.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace qv {

struct RandomState {
  std::uint32_t seedNeeded;  // seed bytes still required before output may be drawn
  std::uint8_t counter[16];  // 128-bit number, big-endian
  std::uint32_t available;   // bytes at the end of block not yet handed out (0 to 16)
  std::uint8_t block[16];    // current output block: MD5 of an earlier counter value
};
static_assert(sizeof(RandomState) == 40, "RandomState is a packed 40-byte record");

inline constexpr std::uint32_t kRandomSeedBytesNeeded = 256;
inline constexpr std::uint32_t kRandomClockBlockSize = 20;
// Bytes taken from the operating system's random source by every clock seeding.
inline constexpr std::uint32_t kRandomOsSeedSize = 32;

// seedNeeded = 256, counter = 0, available = 0; block is left alone. Returns 0.
std::int32_t RandomInit(RandomState* state);
// Mixes a seed block of any length into the state. Returns 0.
std::int32_t RandomSeed(RandomState* state, const std::uint8_t* bytes, std::uint32_t length);
// *count = seedNeeded. Returns 0.
std::int32_t RandomSeedNeeded(std::uint32_t* count, const RandomState* state);
// Writes length random bytes. Returns 0, or CRYPTO_ERR_NEED_SEED (nothing written, state
// unchanged) while the state still needs seed.
std::int32_t RandomGenerate(std::uint8_t* out, std::uint32_t length, RandomState* state);
// Mixes 32 bytes from the operating system's random source, then clock seed blocks (each
// XORed with the 20-byte mask when one is given) until the state needs no more seed.
// Returns 0, or CRYPTO_ERR_NEED_SEED when the operating system's source fails; the state is
// then left as it was, so an unseeded state keeps refusing to draw.
std::int32_t RandomSeedFromClock(RandomState* state, const std::uint8_t* mask);

// The 20-byte clock seed block for a time: the fields year, month, day, hour, minute, second
// and milliseconds printed in decimal without padding or separators, zero bytes after.
void RandomClockSeedBlock(std::uint8_t block[kRandomClockBlockSize], const SystemTime& time);

}  // namespace qv
