// The generic card commands every other piece builds on, each built by the one APDU builder
// and sent here. Unless a comment says otherwise each returns 0 or ERR_CARD_COMMAND, and a
// refused command has already closed the reader. The bytes of the library's own card layout
// (file headers, key headers, identifiers) are not here but in src/card/layout.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "transport/apdu.h"

namespace qv {

// The card carries six PIN bytes in an eight-byte field (the last two zero).
inline constexpr std::size_t kPinLength = 6;

// A 16-bit file identifier or offset as sent to the card, high byte first.
struct FileId {
  std::uint8_t hi;
  std::uint8_t lo;
  static constexpr FileId Of(std::uint16_t v) {
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
  }
};

// The key-store DF fixed by the last card recognised; none until a card was recognised.
std::optional<FileId> StoreDf();

// SELECT 00 A4 00 00 02 FID. answer, when given, receives the card's answer.
std::int32_t SelectFile(FileId fid, CardAnswer* answer = nullptr);
// The same SELECT with an Le byte after the identifier.
std::int32_t SelectFileWithLe(FileId fid, std::uint8_t le);
// SELECT of the key-store DF: ERR_SELECT_STORE with nothing sent while no card was recognised,
// otherwise SelectFile's result.
std::int32_t SelectStoreDf(CardAnswer* answer = nullptr);
// Opens the session again (after a refusal closed it) and selects the key-store DF: 0 or a
// failure code, the reader closed after a refusal.
std::int32_t ReopenStore();

// VERIFY 00 20 00 00 08: the first kPinLength PIN bytes padded with 00 00. pin must hold at
// least kPinLength bytes.
std::int32_t CheckPin(const std::uint8_t* pin);
// PIN reload 80 2C 00 00 10: the 8-byte unlock key, the new PIN's first six bytes, 00 00.
std::int32_t PinReload(std::span<const std::uint8_t, 8> unlockKey, const std::uint8_t* newPin);
// PIN change 80 24 00 00 10: the current PIN's first six bytes, 00 00, the new PIN's first
// six bytes, 00 00.
std::int32_t PinChange(const std::uint8_t* currentPin, const std::uint8_t* newPin);

// CREATE FILE 80 E0 FID Lc header.
std::int32_t CreateFile(FileId fid, std::span<const std::uint8_t> header);
// The same command whose refusal the caller judges: returns the status word, reader open.
std::uint32_t TryCreateFile(FileId fid, std::span<const std::uint8_t> header);

// WRITE KEY 80 D4 01 00 Lc: the five header bytes (key type first), the key value, any padding.
std::int32_t WriteKey(std::span<const std::uint8_t, 5> header, std::span<const std::uint8_t> value,
                      std::span<const std::uint8_t> padding = {});

inline constexpr std::size_t kChallengeLength = 8;
// GET CHALLENGE 00 84 00 00 08: the eight bytes the card answered.
std::int32_t GetChallenge(std::span<std::uint8_t, kChallengeLength> challenge);
// EXTERNAL AUTHENTICATE 00 82 00 00 08 with the challenge encrypted under the 16-byte key by
// the driver's triple-DES. Returns the status word; the reader stays open on a refusal.
std::uint32_t TryExternalAuthenticate(std::span<const std::uint8_t, 16> key,
                                      std::span<const std::uint8_t, kChallengeLength> challenge);
// The same command, a refusal closing the reader.
std::int32_t ExternalAuthenticate(std::span<const std::uint8_t, 16> key,
                                  std::span<const std::uint8_t, kChallengeLength> challenge);

// ERASE DF 80 0E 00 00 00: returns the status word; the reader stays open.
std::uint32_t EraseDf();
// The SSF33 probe 80 78 04 00 00 00 00 00: returns the status word; the reader stays open.
std::uint32_t ProbeSsf33();

// Chunked transfers (at most 128 bytes a command) on the EF selected last, under CardLock.
// A read answered with fewer bytes than asked is a refusal.
std::int32_t ReadBinary(std::uint16_t offset, std::uint8_t* destination, std::uint32_t count);
std::int32_t UpdateBinary(std::uint16_t offset, const std::uint8_t* source, std::uint32_t count);

}  // namespace qv
