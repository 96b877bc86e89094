#include "transport/apdu.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "quorvane.h"
#include "transport/session.h"

namespace qv {

Apdu::Apdu(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2) {
  const std::uint8_t header[] = {cla, ins, p1, p2};
  Append(header, sizeof header);
}

Apdu::~Apdu() {
  SecureWipe(bytes_, sizeof bytes_);
}

void Apdu::Append(const std::uint8_t* p, std::size_t n) {
  if (n > kMaxLength - length_) {
    overflow_ = true;
    return;
  }
  if (n != 0) std::memcpy(bytes_ + length_, p, n);
  length_ += n;
}

Apdu& Apdu::Data(std::span<const std::uint8_t> data) {
  if (data.size() > 0xFF) {
    overflow_ = true;
    return *this;
  }
  const auto lc = static_cast<std::uint8_t>(data.size());
  Append(&lc, 1);
  Append(data.data(), data.size());
  return *this;
}

Apdu& Apdu::Data(std::initializer_list<std::uint8_t> data) {
  return Data(std::span<const std::uint8_t>(data.begin(), data.size()));
}

Apdu& Apdu::Raw(std::span<const std::uint8_t> bytes) {
  Append(bytes.data(), bytes.size());
  return *this;
}

Apdu& Apdu::Raw(std::initializer_list<std::uint8_t> bytes) {
  return Raw(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
}

Apdu& Apdu::Le(std::uint8_t le) {
  Append(&le, 1);
  return *this;
}

namespace {

// Clears the session command buffer, copies the command into it and returns its length.
std::size_t EncodeCommand(const Apdu& apdu) {
  CardSession& s = Session();
  std::memset(s.command, 0, sizeof s.command);
  std::memcpy(s.command, apdu.bytes().data(), apdu.size());
  return apdu.size();
}

CardAnswer Answer(std::int32_t result) {
  const CardSession& s = Session();
  CardAnswer answer;
  answer.result = result;
  answer.statusWord = s.statusWord;
  answer.data = AnswerBytes({s.response, s.responseLength});
  return answer;
}

}  // namespace

AnswerBytes::AnswerBytes(std::span<const std::uint8_t> bytes)
    : length_(std::min(bytes.size(), kCapacity)) {
  if (length_ != 0) std::memcpy(bytes_, bytes.data(), length_);
}

AnswerBytes::AnswerBytes(AnswerBytes&& other) noexcept : length_(other.length_) {
  std::memcpy(bytes_, other.bytes_, length_);
  other.Wipe();
}

AnswerBytes& AnswerBytes::operator=(AnswerBytes&& other) noexcept {
  if (this != &other) {
    Wipe();
    length_ = other.length_;
    std::memcpy(bytes_, other.bytes_, length_);
    other.Wipe();
  }
  return *this;
}

AnswerBytes::~AnswerBytes() {
  Wipe();
}

void AnswerBytes::Wipe() {
  SecureWipe(bytes_, sizeof bytes_);
  length_ = 0;
}

bool CardAnswer::accepted() const {
  return statusWord == kStatusOk;
}

CardAnswer Transmit(const Apdu& apdu) {
  if (apdu.overflowed()) {
    WipeResponse();
    Session().statusWord = kStatusWrongLength;
    CloseSession();
    return Answer(ERR_CARD_COMMAND);
  }
  return Answer(SendCommand(EncodeCommand(apdu)));
}

std::int32_t TransmitInto(const Apdu& apdu, std::span<std::uint8_t> out) {
  const CardAnswer answer = Transmit(apdu);
  if (answer.result != 0) return ERR_CARD_COMMAND;
  if (answer.data.size() < out.size()) {
    CloseSession();
    return ERR_CARD_COMMAND;
  }
  if (!out.empty()) std::memcpy(out.data(), answer.data.data(), out.size());
  return 0;
}

CardAnswer Exchange(const Apdu& apdu) {
  if (apdu.overflowed()) {
    WipeResponse();
    Session().statusWord = kStatusWrongLength;
    return Answer(0);
  }
  ExchangeCommand(EncodeCommand(apdu));
  return Answer(0);
}

void WipeAnswer() {
  WipeResponse();
}

}  // namespace qv
