#include "card/format.h"

#include <cstring>
#include <span>

#include "card/layout.h"
#include "filestore/records.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "quorvane.h"
#include "qv_config.h"
#include "transport/frame.h"
#include "transport/primitives.h"

namespace qv {
namespace {

namespace cfg = qv::config;

// "卡片不支持33算法\n" in GBK: the card lacks the SSF33 cipher.
constexpr char kNoSsf33Notice[] =
    "\xBF\xA8\xC6\xAC\xB2\xBB\xD6\xA7\xB3\xD6"
    "33"
    "\xCB\xE3\xB7\xA8\n";

template <std::size_t N>
std::span<const std::uint8_t, N> Key(const std::uint8_t (&key)[N]) {
  return std::span<const std::uint8_t, N>(key);
}

}  // namespace

std::int32_t BuildMasterFile() {
  // An MF that already exists is refused here and does not stop the format.
  TryCreateFile(layout::kMasterFile, layout::kMasterFileHeader);

  Secret<std::uint8_t[kChallengeLength]> challenge;
  if (std::int32_t r = GetChallenge(challenge.get())) return r;
  if (TryExternalAuthenticate(Key(cfg::kCardMasterKey), challenge.get()) != kStatusOk) {
    // A card never formatted by the library still carries its transport key.
    if (std::int32_t r = GetChallenge(challenge.get())) return r;
    if (std::int32_t r = ExternalAuthenticate(Key(cfg::kTransportKey), challenge.get())) return r;
  }

  EraseDf();  // the old content goes; its status word is not examined
  if (std::int32_t r = CreateFile(layout::kKeyFile, layout::kMasterKeyFileHeader)) return r;
  return WriteKey(layout::kMfMasterKeyHeader, cfg::kCardMasterKey);
}

std::int32_t BuildStoreDf(const char* name, const FileId* fid) {
  if (name == nullptr || fid == nullptr) return EndAsRefused(ERR_PARAM);
  std::uint8_t header[sizeof layout::kStoreDfHeader + layout::kStoreNameField] = {};
  std::memcpy(header, layout::kStoreDfHeader, sizeof layout::kStoreDfHeader);
  std::memcpy(header + sizeof layout::kStoreDfHeader, name, strnlen(name, layout::kStoreNameField));
  if (std::int32_t r = CreateFile(*fid, header)) return r;

  // This SELECT carries one byte more than SelectFile's.
  if (std::int32_t r = SelectFileWithLe(*fid, 0x01)) return r;
  if (std::int32_t r = CreateFile(layout::kKeyFile, layout::kStoreKeyFileHeader)) return r;

  if (std::int32_t r = WriteKey(layout::kStoreMasterKeyHeader, cfg::kApplicationMasterKey)) {
    return r;
  }
  if (std::int32_t r = WriteKey(layout::kMaintenanceKeyHeader, cfg::kCardMasterKey)) return r;
  if (std::int32_t r = WriteKey(layout::kPinUnlockKeyHeader, cfg::kCardMasterKey)) return r;
  if (std::int32_t r = WriteKey(layout::kPinReloadKeyHeader, cfg::kCardMasterKey)) return r;
  if (std::int32_t r = WriteKey(layout::kUnlockKeyHeader, cfg::kUnlockKey)) return r;

  // SSF33 probe: a card without the cipher (it does not know the instruction) gets no SSF33
  // key and still formats. Any other refusal is a failure like any refused command: a card
  // that has the cipher is never left without its key, and the next format finishes the job.
  const std::uint32_t probe = ProbeSsf33();
  if (probe == kStatusOk) {
    if (std::int32_t r = WriteKey(layout::kSsf33UserKeyHeader, cfg::kSsf33UserKey)) return r;
  } else if (probe == kStatusUnknownInstruction) {  // what a card without SSF33 says
    WriteDiagnostic(kNoSsf33Notice);
  } else {
    return EndAsRefused(ERR_CARD_COMMAND);
  }

  const std::uint8_t pinPadding[2] = {0x00, 0x00};
  return WriteKey(layout::kUserPinHeader, cfg::kDefaultUserPin, pinPadding);
}

std::int32_t BuildStoreFiles() {
  if (CreatePublicKeyFile(FileId::Of(0x0001)) != 0 ||
      CreatePrivateKeyFile(FileId::Of(0x0002)) != 0 ||
      CreatePublicKeyFile(FileId::Of(0x0003)) != 0 ||
      CreatePrivateKeyFile(FileId::Of(0x0004)) != 0) {
    return ERR_CREATE_KEY_FILE;
  }
  if (std::int32_t r = CreateFile(FileId::Of(filestore::kRecordsEf), layout::kRecordsEfHeader)) {
    return r;
  }
  return CreateFile(FileId::Of(filestore::kDataEf), layout::kDataEfHeader);
}

std::int32_t FormatCard() {
  return RunCardExport(FrameStart::kOpenOnly, [](ExportFrame& f) -> std::int32_t {
    if (f.openResult() != 0) return f.Fail(ERR_FORMAT_OPEN);
    // Without a recognised card there is no store DF identifier, and the first stage would
    // already have wiped the card before the second could fail: stop before any command.
    const std::optional<FileId> store = StoreDf();
    if (!store) return f.Return(ERR_FORMAT_OPEN);

    if (std::int32_t r = f.Step(BuildMasterFile(), ERR_FORMAT_MF)) return r;
    if (std::int32_t r = f.Step(BuildStoreDf(layout::kStoreName, &*store), ERR_FORMAT_STORE)) {
      return r;
    }
    if (std::int32_t r = f.Step(BuildStoreFiles())) return r;
    if (std::int32_t r = f.Step(SelectFile(layout::kMasterFile), ERR_CARD_COMMAND)) return r;
    if (std::int32_t r = f.Step(SelectFile(*store), ERR_CARD_COMMAND)) return r;
    return f.Step(filestore::WriteFsRecord(filestore::FsRecord{}));
  });
}

}  // namespace qv
