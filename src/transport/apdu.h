// Command APDUs as values: CLA INS P1 P2, then optional Lc and data, optional Le, or bytes
// appended verbatim. One encoder clears the session command buffer and fills it; no other code
// writes that buffer. Sending returns the card's answer as a value that owns its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace qv {

// Status words the library itself names.
inline constexpr std::uint32_t kStatusOk = 0x9000;
inline constexpr std::uint32_t kStatusWrongLength = 0x6700;
inline constexpr std::uint32_t kStatusUnknownInstruction = 0x6D00;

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

// The bytes of one answer, copied out of the session's response buffer: they belong to the
// answer, stay as they were whatever the card is sent next, and are wiped when the answer
// goes (answers carry key blocks and private-key results). Read them as a span.
class AnswerBytes {
 public:
  static constexpr std::size_t kCapacity = 255;  // the driver reports one length byte

  AnswerBytes() = default;
  explicit AnswerBytes(std::span<const std::uint8_t> bytes);
  AnswerBytes(const AnswerBytes&) = delete;
  AnswerBytes& operator=(const AnswerBytes&) = delete;
  AnswerBytes(AnswerBytes&& other) noexcept;  // the source is wiped
  AnswerBytes& operator=(AnswerBytes&& other) noexcept;
  ~AnswerBytes();

  [[nodiscard]] const std::uint8_t* data() const { return bytes_; }
  [[nodiscard]] std::size_t size() const { return length_; }
  [[nodiscard]] bool empty() const { return length_ == 0; }
  [[nodiscard]] std::span<const std::uint8_t> span() const { return {bytes_, length_}; }
  operator std::span<const std::uint8_t>() const { return span(); }  // NOLINT: reads as bytes
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

 private:
  void Wipe();

  std::uint8_t bytes_[kCapacity] = {};
  std::size_t length_ = 0;
};

// What the card answered to one command: a value that owns its bytes.
struct CardAnswer {
  std::int32_t result = 0;              // Transmit: 0, or ERR_CARD_COMMAND for a refusal
  std::uint32_t statusWord = 0;         // as the driver reported it
  AnswerBytes data;                     // the response bytes, without the status word
  [[nodiscard]] bool accepted() const;  // status 0x9000
};

// Sends the command; a status other than 0x9000 closes the reader and gives ERR_CARD_COMMAND.
// A command that did not fit is never sent and is answered as a refusal.
CardAnswer Transmit(const Apdu& apdu);

// Transmit, then copies exactly out.size() answer bytes into out. Only what the card answered
// is data: a refusal, or an answer shorter than out, is ERR_CARD_COMMAND with the reader
// closed and nothing copied.
std::int32_t TransmitInto(const Apdu& apdu, std::span<std::uint8_t> out);

// Sends the command and reports the status word without judging it: the reader stays open.
CardAnswer Exchange(const Apdu& apdu);

// Wipes the session's response buffer once a caller has taken a key block or a private-key
// result from the answer (the answer's own copy is wiped with the answer).
void WipeAnswer();

}  // namespace qv
