#include "transport/primitives.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/platform.h"
#include "platform/secret.h"
#include "quorvane.h"
#include "transport/session.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace qv {
namespace {

constexpr std::uint32_t kChunk = 0x80;
constexpr int kTripleDesEncrypt = 1;
constexpr std::size_t kPinField = 8;

FileId OffsetAt(std::uint16_t base, std::uint32_t done) {
  return FileId::Of(static_cast<std::uint16_t>(base + done));
}

std::int32_t Result(const CardAnswer& answer) {
  return answer.result;
}

// SELECT 00 A4 00 00 02 FID (the caller may append an Le).
struct SelectCommand : Apdu {
  explicit SelectCommand(FileId fid) : Apdu(0x00, 0xA4, 0x00, 0x00) { Data({fid.hi, fid.lo}); }
};

// The two PIN-setting commands: two eight-byte fields, the first `firstLength` bytes of
// `first`, then the new PIN's six bytes, each field padded with zeros.
std::int32_t SendPinCommand(std::uint8_t ins, const std::uint8_t* first, std::size_t firstLength,
                            const std::uint8_t* newPin) {
  Secret<std::uint8_t[2 * kPinField]> data;
  std::memcpy(data.data(), first, firstLength);
  std::memcpy(data.data() + kPinField, newPin, kPinLength);
  Apdu apdu(0x80, ins, 0x00, 0x00);
  apdu.Data(data.bytes());
  return Result(Transmit(apdu));
}

// EXTERNAL AUTHENTICATE 00 82 00 00 08 with the challenge encrypted under key.
struct ExternalAuthenticateCommand : Apdu {
  ExternalAuthenticateCommand(std::span<const std::uint8_t, 16> key,
                              std::span<const std::uint8_t, kChallengeLength> challenge)
      : Apdu(0x00, 0x82, 0x00, 0x00) {
    Secret<std::uint8_t[kChallengeLength]> cryptogram;
    TripleDES(kTripleDesEncrypt, key.data(), static_cast<int>(kChallengeLength), challenge.data(),
              cryptogram.data());
    Data(cryptogram.bytes());
  }
};

}  // namespace

std::optional<FileId> StoreDf() {
  const CardSession& s = Session();
  if (!s.storeDfKnown) return std::nullopt;
  return FileId{s.storeDfId[0], s.storeDfId[1]};
}

std::int32_t SelectFile(FileId fid, CardAnswer* answer) {
  CardAnswer a = Transmit(SelectCommand(fid));
  const std::int32_t result = a.result;
  if (answer != nullptr) *answer = std::move(a);
  return result;
}

std::int32_t SelectFileWithLe(FileId fid, std::uint8_t le) {
  SelectCommand apdu(fid);
  apdu.Le(le);
  return Result(Transmit(apdu));
}

std::int32_t SelectStoreDf(CardAnswer* answer) {
  const std::optional<FileId> store = StoreDf();
  if (!store) return ERR_SELECT_STORE;
  return SelectFile(*store, answer);
}

std::int32_t ReopenStore() {
  OpenSession();
  return SelectStoreDf();
}

std::int32_t CheckPin(const std::uint8_t* pin) {
  Secret<std::uint8_t[kPinField]> field;
  std::memcpy(field.data(), pin, kPinLength);
  Apdu apdu(0x00, 0x20, 0x00, 0x00);
  apdu.Data(field.bytes());
  return Result(Transmit(apdu));
}

std::int32_t PinReload(std::span<const std::uint8_t, 8> unlockKey, const std::uint8_t* newPin) {
  return SendPinCommand(0x2C, unlockKey.data(), unlockKey.size(), newPin);
}

std::int32_t PinChange(const std::uint8_t* currentPin, const std::uint8_t* newPin) {
  return SendPinCommand(0x24, currentPin, kPinLength, newPin);
}

std::int32_t CreateFile(FileId fid, std::span<const std::uint8_t> header) {
  Apdu apdu(0x80, 0xE0, fid.hi, fid.lo);
  apdu.Data(header);
  return Result(Transmit(apdu));
}

std::uint32_t TryCreateFile(FileId fid, std::span<const std::uint8_t> header) {
  Apdu apdu(0x80, 0xE0, fid.hi, fid.lo);
  apdu.Data(header);
  return Exchange(apdu).statusWord;
}

std::int32_t WriteKey(std::span<const std::uint8_t, 5> header, std::span<const std::uint8_t> value,
                      std::span<const std::uint8_t> padding) {
  // The assembled body holds a key: it lives in a wiped buffer and the command wipes its copy.
  constexpr std::size_t kMaxBody = 0xFF;
  if (value.size() + padding.size() > kMaxBody - header.size()) return ERR_PARAM;
  Secret<std::uint8_t[kMaxBody]> body;
  std::size_t n = 0;
  std::memcpy(body.data(), header.data(), header.size());
  n += header.size();
  if (!value.empty()) std::memcpy(body.data() + n, value.data(), value.size());
  n += value.size();
  if (!padding.empty()) std::memcpy(body.data() + n, padding.data(), padding.size());
  n += padding.size();
  Apdu apdu(0x80, 0xD4, 0x01, 0x00);
  apdu.Data(std::span<const std::uint8_t>(body.data(), n));
  return Result(Transmit(apdu));
}

std::int32_t GetChallenge(std::span<std::uint8_t, kChallengeLength> challenge) {
  Apdu apdu(0x00, 0x84, 0x00, 0x00);
  apdu.Le(kChallengeLength);
  const CardAnswer answer = Transmit(apdu);
  if (answer.result != 0) return answer.result;
  // A short answer leaves the missing bytes zero, as a cleared buffer would.
  std::fill(challenge.begin(), challenge.end(), std::uint8_t{0});
  std::memcpy(challenge.data(), answer.data.data(), std::min(answer.data.size(), challenge.size()));
  return 0;
}

std::uint32_t TryExternalAuthenticate(std::span<const std::uint8_t, 16> key,
                                      std::span<const std::uint8_t, kChallengeLength> challenge) {
  return Exchange(ExternalAuthenticateCommand(key, challenge)).statusWord;
}

std::int32_t ExternalAuthenticate(std::span<const std::uint8_t, 16> key,
                                  std::span<const std::uint8_t, kChallengeLength> challenge) {
  return Result(Transmit(ExternalAuthenticateCommand(key, challenge)));
}

std::uint32_t EraseDf() {
  return Exchange(Apdu(0x80, 0x0E, 0x00, 0x00).Raw({0x00})).statusWord;
}

std::uint32_t ProbeSsf33() {
  return Exchange(Apdu(0x80, 0x78, 0x04, 0x00).Raw({0x00, 0x00, 0x00, 0x00})).statusWord;
}

std::int32_t ReadBinary(std::uint16_t offset, std::uint8_t* destination, std::uint32_t count) {
  CardLockGuard lock(CardLock());
  if (destination == nullptr || count == 0) return 0;
  for (std::uint32_t done = 0; done < count;) {
    const auto chunk = static_cast<std::uint8_t>(std::min(count - done, kChunk));
    const FileId at = OffsetAt(offset, done);
    Apdu apdu(0x00, 0xB0, at.hi, at.lo);
    apdu.Le(chunk);
    if (TransmitInto(apdu, std::span<std::uint8_t>(destination + done, chunk)) != 0) {
      return ERR_CARD_COMMAND;
    }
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
    if (Transmit(apdu).result != 0) return ERR_CARD_COMMAND;
    done += chunk;
  }
  return 0;
}

}  // namespace qv
