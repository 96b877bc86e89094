#include "transport/key_commands.h"

#include <cstring>

#include "quorvane.h"
#include "transport/session.h"

namespace qv {

CardAnswer GenerateKeyPair(std::uint8_t privateFile) {
  Apdu apdu(0x80, 0xCE, 0x00, privateFile);
  apdu.Le(0x00);
  return Exchange(apdu);
}

CardAnswer GenerateKeyPair2048(std::uint8_t privateFile) {
  Apdu apdu(0x80, 0xCE, 0x01, privateFile);
  apdu.Le(0x00);
  return Exchange(apdu);
}

CardAnswer UpdateBinaryRaw(std::uint8_t p1, std::uint8_t p2, std::span<const std::uint8_t> data) {
  Apdu apdu(0x00, 0xD6, p1, p2);
  apdu.Data(data);
  return Transmit(apdu);
}

CardAnswer ReadBinaryRaw(std::uint8_t p1, std::uint8_t p2, std::uint8_t le) {
  Apdu apdu(0x00, 0xB0, p1, p2);
  apdu.Le(le);
  return Transmit(apdu);
}

CardAnswer PrivateKeyTransform(std::uint8_t privateFile, std::span<const std::uint8_t, 128> block) {
  // The signature key's command carries 80 after the block, the exchange key's 00.
  const bool signature = privateFile == 0x04;
  Apdu apdu(0x80, signature ? 0xC2 : 0xC8, 0x00, privateFile);
  apdu.Data(block);
  apdu.Le(signature ? 0x80 : 0x00);
  return Transmit(apdu);
}

namespace {

constexpr std::size_t kHalf = 128;
constexpr std::uint32_t kStatusMoreData = 0x6100;  // 61 xx: xx more bytes wait (00: 256)

ChainedAnswer Refused() {
  CloseSession();
  ChainedAnswer out;
  out.result = ERR_CARD_COMMAND;
  return out;
}

}  // namespace

ChainedAnswer ChainedPrivateKeyTransform(std::uint8_t privateFile,
                                         std::span<const std::uint8_t, 256> block) {
  const std::uint8_t ins = privateFile == 0x04 ? 0xC2 : 0xC8;
  {
    Apdu first(0x90, ins, 0x00, privateFile);
    first.Data(block.first<kHalf>());
    if (Transmit(first).result != 0) {
      ChainedAnswer out;
      out.result = ERR_CARD_COMMAND;
      return out;
    }
  }
  Apdu second(0x80, ins, 0x00, privateFile);
  second.Data(block.last<kHalf>());
  second.Le(0x00);
  CardAnswer answer = Exchange(second);
  WipeAnswer();
  ChainedAnswer out;
  if (answer.statusWord == kStatusOk) {
    // The message of a block the card unpadded, in one answer (never a whole block: one
    // answer holds 255 bytes at most).
    std::memcpy(out.bytes.data(), answer.data.data(), answer.data.size());
    out.length = answer.data.size();
    return out;
  }
  // 61 xx: the first 128 bytes here, xx more (1 to 128) for GET RESPONSE to fetch: the rest of
  // the whole block (61 80) or of a message longer than 128 bytes.
  const std::size_t more = answer.statusWord & 0xFF;
  if ((answer.statusWord & 0xFF00) != kStatusMoreData || more == 0 || more > kHalf ||
      answer.data.size() != kHalf) {
    return Refused();
  }
  std::memcpy(out.bytes.data(), answer.data.data(), kHalf);
  answer = CardAnswer{};
  Apdu getResponse(0x00, 0xC0, 0x00, 0x00);
  getResponse.Le(static_cast<std::uint8_t>(more));
  const CardAnswer rest = Transmit(getResponse);
  WipeAnswer();
  if (rest.result != 0) {
    out.bytes.Wipe();
    ChainedAnswer refused;
    refused.result = ERR_CARD_COMMAND;
    return refused;
  }
  if (rest.data.size() != more) {
    out.bytes.Wipe();
    return Refused();
  }
  std::memcpy(out.bytes.data() + kHalf, rest.data.data(), more);
  // The whole answer's length tells a whole block from a message (at most 245 bytes).
  out.length = kHalf + more;
  out.whole = out.length == 2 * kHalf;
  return out;
}

}  // namespace qv
