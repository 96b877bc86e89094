// The generic card commands every other piece builds on. Each returns 0 or ERR_CARD_COMMAND;
// a refused command has already closed the reader.
#pragma once

#include <cstdint>

namespace qv {

// A 16-bit file identifier or offset as sent to the card, high byte first.
struct FileId {
  std::uint8_t hi;
  std::uint8_t lo;
  static constexpr FileId Of(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
  }
};

std::int32_t SelectFile(FileId fid);

// Sends the first six PIN bytes padded with 00 00. pin must hold at least six bytes.
std::int32_t CheckPin(const std::uint8_t* pin);

std::int32_t CreatePublicKeyFile(FileId fid);
std::int32_t CreatePrivateKeyFile(FileId fid);

// Chunked transfers (at most 128 bytes a command) on the EF selected last, under CardLock.
std::int32_t ReadBinary(std::uint16_t offset, std::uint8_t* destination, std::uint32_t count);
std::int32_t UpdateBinary(std::uint16_t offset, const std::uint8_t* source, std::uint32_t count);

}  // namespace qv
