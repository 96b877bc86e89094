#include "card/format.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>

#include "filestore/records.h"
#include "platform/platform.h"
#include "quorvane.h"
#include "qv_config.h"
#include "transport/apdu.h"
#include "transport/frame.h"
#include "transport/session.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace qv {
namespace {

namespace cfg = qv::config;

constexpr int kTripleDesEncrypt = 1;
constexpr std::size_t kChallengeLength = 8;

// "卡片不支持33算法\n" in GBK: the card lacks the SSF33 cipher.
constexpr char kNoSsf33Notice[] =
    "\xBF\xA8\xC6\xAC\xB2\xBB\xD6\xA7\xB3\xD6"
    "33"
    "\xCB\xE3\xB7\xA8\n";

// WRITE KEY: 80 D4 01 00, Lc, the five header bytes (key type first), the key value and any
// padding. The assembled body holds a key, so it is wiped as soon as it is in the command.
std::int32_t WriteKey(std::initializer_list<std::uint8_t> header,
                      std::span<const std::uint8_t> value,
                      std::span<const std::uint8_t> padding = {}) {
  std::uint8_t body[5 + 16 + 2] = {};
  std::size_t n = 0;
  for (std::uint8_t b : header) body[n++] = b;
  std::memcpy(body + n, value.data(), value.size());
  n += value.size();
  if (!padding.empty()) std::memcpy(body + n, padding.data(), padding.size());
  n += padding.size();
  Apdu apdu(0x80, 0xD4, 0x01, 0x00);
  apdu.Data(std::span<const std::uint8_t>(body, n));
  SecureWipe(body, sizeof body);
  return Transmit(apdu);
}

// CREATE FILE: 80 E0, file identifier, Lc, file header.
std::int32_t CreateFile(FileId fid, std::span<const std::uint8_t> header) {
  Apdu apdu(0x80, 0xE0, fid.hi, fid.lo);
  apdu.Data(header);
  return Transmit(apdu);
}

// GET CHALLENGE into a cleared response buffer; the first eight bytes are the challenge.
std::int32_t GetChallenge(std::uint8_t challenge[kChallengeLength]) {
  ClearResponse();
  Apdu apdu(0x00, 0x84, 0x00, 0x00);
  apdu.Le(kChallengeLength);
  if (std::int32_t r = Transmit(apdu)) return r;
  std::memcpy(challenge, Session().response, kChallengeLength);
  return 0;
}

// EXTERNAL AUTHENTICATE with the challenge encrypted under key by the driver's triple-DES.
// The command is only built here; the caller decides how a refusal is treated.
void BuildExternalAuthenticate(Apdu& apdu, const std::uint8_t key[16],
                               const std::uint8_t challenge[kChallengeLength]) {
  std::uint8_t cryptogram[kChallengeLength] = {};
  TripleDES(kTripleDesEncrypt, key, static_cast<int>(kChallengeLength), challenge, cryptogram);
  apdu.Data(cryptogram);
  SecureWipe(cryptogram, sizeof cryptogram);
}

}  // namespace

std::int32_t BuildMasterFile() {
  // An MF that already exists is refused here and does not stop the format.
  Exchange(
      Apdu(0x80, 0xE0, 0x3F, 0x00)
          .Data({0x38, 0xFF, 0xFF, 0xF0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

  std::uint8_t challenge[kChallengeLength] = {};
  if (std::int32_t r = GetChallenge(challenge)) return r;
  {
    Apdu auth(0x00, 0x82, 0x00, 0x00);
    BuildExternalAuthenticate(auth, cfg::kCardMasterKey, challenge);
    Exchange(auth);
  }
  if (Session().statusWord != kStatusOk) {
    // A card never formatted by the library still carries its transport key.
    if (std::int32_t r = GetChallenge(challenge)) return r;
    Apdu auth(0x00, 0x82, 0x00, 0x00);
    BuildExternalAuthenticate(auth, cfg::kTransportKey, challenge);
    if (std::int32_t r = Transmit(auth)) return r;
  }

  // ERASE DF: the old content goes; its status word is not examined.
  Exchange(Apdu(0x80, 0x0E, 0x00, 0x00).Raw({0x00}));

  const std::uint8_t keyFile[] = {0x3F, 0x00, 0x1C, 0x01, 0xF0, 0xFF, 0xFF};
  if (std::int32_t r = CreateFile(FileId::Of(0x0000), keyFile)) return r;
  return WriteKey({0x39, 0xF0, 0xF0, 0x0A, 0x66}, cfg::kCardMasterKey);
}

std::int32_t BuildStoreDf(const char* name, const FileId* fid) {
  if (name == nullptr || fid == nullptr) {
    Session().errorCode = ERR_PARAM;
    CloseSession();
    return ERR_PARAM;
  }
  std::uint8_t header[8 + 16] = {0x38, 0x0A, 0x8C, 0xEF, 0xEF, 0xFF, 0xFF, 0xFF};
  std::memcpy(header + 8, name, strnlen(name, 16));
  if (std::int32_t r = CreateFile(*fid, header)) return r;

  // This SELECT carries one byte more than SelectFile's.
  Apdu select(0x00, 0xA4, 0x00, 0x00);
  select.Data({fid->hi, fid->lo}).Le(0x01);
  if (std::int32_t r = Transmit(select)) return r;

  const std::uint8_t keyFile[] = {0x3F, 0x00, 0x96, 0xFF, 0xEF, 0xFF, 0xFF};
  if (std::int32_t r = CreateFile(FileId::Of(0x0000), keyFile)) return r;

  if (std::int32_t r = WriteKey({0x39, 0xF0, 0xF0, 0x0A, 0x33}, cfg::kApplicationMasterKey)) {
    return r;
  }
  if (std::int32_t r = WriteKey({0x36, 0xF0, 0xF0, 0xFF, 0x33}, cfg::kCardMasterKey)) return r;
  if (std::int32_t r = WriteKey({0x37, 0xF0, 0xF0, 0xFF, 0x33}, cfg::kCardMasterKey)) return r;
  if (std::int32_t r = WriteKey({0x38, 0xF0, 0xF0, 0xFF, 0x33}, cfg::kCardMasterKey)) return r;
  if (std::int32_t r = WriteKey({0x3B, 0xF0, 0xF0, 0x00, 0x33}, cfg::kUnlockKey)) return r;

  // SSF33 probe: a card without the cipher gets no SSF33 key and still formats.
  Exchange(Apdu(0x80, 0x78, 0x04, 0x00).Raw({0x00, 0x00, 0x00, 0x00}));
  if (Session().statusWord == kStatusOk) {
    if (std::int32_t r = WriteKey({0x33, 0xF0, 0xF0, 0x01, 0x33}, cfg::kSsf33UserKey)) return r;
  } else {
    std::printf("%s", kNoSsf33Notice);
    std::fflush(stdout);
  }

  const std::uint8_t pinPadding[2] = {0x00, 0x00};
  return WriteKey({0x3A, 0xF0, 0xEF, 0x0E, 0x99}, cfg::kDefaultUserPin, pinPadding);
}

std::int32_t BuildStoreFiles() {
  if (CreatePublicKeyFile(FileId::Of(0x0001)) != 0 ||
      CreatePrivateKeyFile(FileId::Of(0x0002)) != 0 ||
      CreatePublicKeyFile(FileId::Of(0x0003)) != 0 ||
      CreatePrivateKeyFile(FileId::Of(0x0004)) != 0) {
    return ERR_CREATE_KEY_FILE;
  }
  const std::uint8_t records[] = {0x28, 0x08, 0x00, 0xF0, 0xF0, 0xFF, 0xFF};
  if (std::int32_t r = CreateFile(FileId::Of(filestore::kRecordsEf), records)) return r;
  const std::uint8_t data[] = {0x28, 0x24, 0x00, 0xF0, 0xF0, 0xFF, 0xFF};
  return CreateFile(FileId::Of(filestore::kDataEf), data);
}

std::int32_t FormatCard() {
  ExportFrame frame;
  if (frame.openResult() != 0) return frame.Fail(ERR_FORMAT_OPEN);
  CardSession& s = Session();
  // Without a recognised card there is no store DF identifier, and the first stage would
  // already have wiped the card before the second could fail: stop before any command.
  if (!s.storeDfKnown) {
    frame.Finish();
    s.errorCode = ERR_FORMAT_OPEN;
    return ERR_FORMAT_OPEN;
  }
  const FileId store{s.storeDfId[0], s.storeDfId[1]};

  if (std::int32_t r = frame.Step(BuildMasterFile(), ERR_FORMAT_MF)) return r;
  if (std::int32_t r = frame.Step(BuildStoreDf(kStoreDfName, &store), ERR_FORMAT_STORE)) {
    return r;
  }
  if (std::int32_t r = frame.Step(BuildStoreFiles())) return r;
  if (std::int32_t r = frame.Step(SelectFile(FileId::Of(0x3F00)), ERR_CARD_COMMAND)) return r;
  if (std::int32_t r = frame.Step(SelectFile(store), ERR_CARD_COMMAND)) return r;
  if (std::int32_t r = frame.Step(filestore::WriteFsRecord(filestore::FsRecord{}))) return r;
  return frame.Finish();
}

}  // namespace qv
