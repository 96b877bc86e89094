// Command APDUs as values: CLA INS P1 P2, then optional Lc and data, optional Le, or bytes
// appended verbatim. One encoder clears the session command buffer and fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace qv {

class Apdu {
 public:
  static constexpr std::size_t kMaxLength = 255;  // the driver takes one length byte

  Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2);
  Apdu(const Apdu&) = delete;
  Apdu& operator=(const Apdu&) = delete;
  ~Apdu();  // wipes: commands carry PINs and keys

  // Lc = data.size(), then the data.
  Apdu& Data(std::span<const std::uint8_t> data);
  Apdu& Data(std::initializer_list<std::uint8_t> data);
  // Bytes appended as they stand (for commands whose body is not Lc-framed data).
  Apdu& Raw(std::span<const std::uint8_t> bytes);
  Apdu& Raw(std::initializer_list<std::uint8_t> bytes);
  Apdu& Le(std::uint8_t le);

  [[nodiscard]] std::size_t size() const { return length_; }
  [[nodiscard]] bool overflowed() const { return overflow_; }
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return {bytes_, length_}; }

 private:
  void Append(const std::uint8_t* p, std::size_t n);

  std::uint8_t bytes_[kMaxLength] = {};
  std::size_t length_ = 0;
  bool overflow_ = false;
};

// Clears the session command buffer, copies the command into it and returns its length.
std::size_t EncodeCommand(const Apdu& apdu);

// EncodeCommand then SendCommand: 0 or ERR_CARD_COMMAND (reader closed on refusal).
std::int32_t Transmit(const Apdu& apdu);

// EncodeCommand then ExchangeCommand: the status word is left in the session.
void Exchange(const Apdu& apdu);

}  // namespace qv
