#include "transport/primitives.h"

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "quorvane.h"
#include "transport/apdu.h"
#include "transport/session.h"

namespace qv {
namespace {

constexpr std::uint32_t kChunk = 0x80;

FileId OffsetAt(std::uint16_t base, std::uint32_t done) {
  return FileId::Of(static_cast<std::uint16_t>(base + done));
}

}  // namespace

std::int32_t SelectFile(FileId fid) {
  Apdu apdu(0x00, 0xA4, 0x00, 0x00);
  apdu.Data({fid.hi, fid.lo});
  return Transmit(apdu);
}

std::int32_t CheckPin(const std::uint8_t* pin) {
  std::uint8_t field[8] = {};
  std::memcpy(field, pin, 6);
  Apdu apdu(0x00, 0x20, 0x00, 0x00);
  apdu.Data(field);
  SecureWipe(field, sizeof field);
  return Transmit(apdu);
}

std::int32_t CreatePublicKeyFile(FileId fid) {
  Apdu apdu(0x80, 0xE0, fid.hi, fid.lo);
  apdu.Data({0x3E, 0x00, 0x87, 0xF0, 0xF0, 0xF0, 0xEF});
  return Transmit(apdu);
}

std::int32_t CreatePrivateKeyFile(FileId fid) {
  Apdu apdu(0x80, 0xE0, fid.hi, fid.lo);
  apdu.Data({0x3D, 0x01, 0x4A, 0xF1, 0xF0, 0xFF, 0xEF});
  return Transmit(apdu);
}

std::int32_t ReadBinary(std::uint16_t offset, std::uint8_t* destination, std::uint32_t count) {
  CardLockGuard lock(CardLock());
  if (destination == nullptr || count == 0) return 0;
  CardSession& s = Session();
  for (std::uint32_t done = 0; done < count;) {
    const auto chunk = static_cast<std::uint8_t>(std::min(count - done, kChunk));
    const FileId at = OffsetAt(offset, done);
    Apdu apdu(0x00, 0xB0, at.hi, at.lo);
    apdu.Le(chunk);
    s.responseLength = 0;
    if (Transmit(apdu) != 0) return ERR_CARD_COMMAND;
    // Only what the card answered is data: a short answer is a refusal, never stale bytes.
    if (s.responseLength < chunk) {
      CloseSession();
      return ERR_CARD_COMMAND;
    }
    std::memcpy(destination + done, s.response, chunk);
    done += chunk;
  }
  return 0;
}

std::int32_t UpdateBinary(std::uint16_t offset, const std::uint8_t* source, std::uint32_t count) {
  CardLockGuard lock(CardLock());
  if (count == 0) return 0;
  if (source == nullptr) return ERR_PARAM;
  for (std::uint32_t done = 0; done < count;) {
    const std::uint32_t chunk = std::min(count - done, kChunk);
    const FileId at = OffsetAt(offset, done);
    Apdu apdu(0x00, 0xD6, at.hi, at.lo);
    apdu.Data(std::span<const std::uint8_t>(source + done, chunk));
    if (Transmit(apdu) != 0) return ERR_CARD_COMMAND;
    done += chunk;
  }
  return 0;
}

}  // namespace qv
