#include "crypto/pkcs1_block.h"

#include <cstring>

#include "platform/secret.h"
#include "quorvane.h"

namespace qv {

std::int32_t BuildPkcs1Type2Block(const std::uint8_t* message, std::uint32_t messageLength,
                                  std::uint8_t* output, std::uint32_t* outputLength) {
  return BuildPkcs1Type2BlockOfSize(message, messageLength, output, outputLength,
                                    kRsa1024BlockSize);
}

std::int32_t BuildPkcs1Type2BlockOfSize(const std::uint8_t* message, std::uint32_t messageLength,
                                        std::uint8_t* output, std::uint32_t* outputLength,
                                        std::uint32_t blockSize) {
  constexpr std::uint32_t kOverhead = 11;
  constexpr std::uint32_t kRandomBytes = 16;
  if (blockSize != kRsa1024BlockSize && blockSize != kRsa2048BlockSize) return 0;
  if (outputLength != nullptr) *outputLength = blockSize;
  if (messageLength > blockSize - kOverhead) return 0;
  if (output == nullptr) return 1;
  if (message == nullptr && messageLength != 0) return 0;

  Secret<std::uint8_t[kRandomBytes]> random;
  ByteBlob draw{kRandomBytes, random.data()};
  if (QV_GenRandom(&draw) != 0) return 0;
  const std::uint32_t zeroAt = blockSize - messageLength - 1;
  output[0] = 0x00;
  output[1] = 0x02;
  for (std::uint32_t i = 2; i < zeroAt; ++i) {
    const std::uint8_t r = random.get()[i % kRandomBytes];
    output[i] = r == 0 ? 0xFF : r;
  }
  output[zeroAt] = 0x00;
  if (messageLength != 0) std::memcpy(output + zeroAt + 1, message, messageLength);
  return 1;
}

}  // namespace qv
