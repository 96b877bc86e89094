// MD5 (RFC 1321) as a streaming computation over a context record the caller owns.
#pragma once

#include <cstdint>

namespace qv {

inline constexpr std::uint32_t kMd5DigestSize = 16;

struct Md5Context {
  std::uint32_t state[4];   // chaining words A, B, C, D
  std::uint32_t count[2];   // message length in bits modulo 2^64, low word first
  std::uint8_t buffer[64];  // bytes of the current, incomplete block
};

// Sets the RFC 1321 initial chaining words and a zero bit count.
void Md5Init(Md5Context* context);

// Appends length bytes; every completed 64-byte block is compressed at once.
void Md5Update(Md5Context* context, const std::uint8_t* bytes, std::uint32_t length);

// Pads, appends the bit count, writes the 16-byte digest and zeroes the whole context.
void Md5Final(std::uint8_t digest[kMd5DigestSize], Md5Context* context);

}  // namespace qv
