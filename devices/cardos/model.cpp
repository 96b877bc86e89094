// The file tree and the key store: lookups, file creation and key installation.
#include <openssl/crypto.h>

#include <algorithm>

#include "image.h"

namespace cardos {

void Wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

CardState::~CardState() = default;

const char* FileTypeName(FileType t) {
  switch (t) {
    case FileType::kDf:
      return "DF";
    case FileType::kKeyFile:
      return "key file";
    case FileType::kRsaPublic:
      return "RSA public key";
    case FileType::kRsaPrivate:
      return "RSA private key";
    case FileType::kTransparent:
      return "transparent EF";
  }
  return "unknown";
}

std::size_t RsaFileModulusBytes(FileType type, std::size_t size) {
  for (const std::size_t m : {kRsa1024ModulusBytes, kRsa2048ModulusBytes}) {
    if ((type == FileType::kRsaPrivate && size == RsaPrivateFileSize(m)) ||
        (type == FileType::kRsaPublic && size == RsaPublicFileSize(m))) {
      return m;
    }
  }
  return 0;
}

const char* KeyTypeName(std::uint8_t type) {
  switch (type) {
    case keytype::kMaster:
      return "master key";
    case keytype::kMaintenance:
      return "maintenance key";
    case keytype::kPinUnlock:
      return "PIN unlock key";
    case keytype::kPinReload:
      return "PIN reload key";
    case keytype::kUnlock:
      return "unlock key presented by PIN reload";
    case keytype::kSsf33:
      return "SSF33 user key";
    case keytype::kPin:
      return "user PIN";
    default:
      return nullptr;
  }
}

std::size_t KeyValueLength(std::uint8_t type) {
  switch (type) {
    case keytype::kMaster:
    case keytype::kMaintenance:
    case keytype::kPinUnlock:
    case keytype::kPinReload:
    case keytype::kSsf33:
      return 16;
    case keytype::kUnlock:
    case keytype::kPin:
      return 8;
    default:
      return 0;
  }
}

bool KeyHasTryCounter(std::uint8_t type) {
  return type == keytype::kPin || type == keytype::kMaster || type == keytype::kUnlock;
}

std::uint8_t Key::MaxTries() const {
  if (type == keytype::kPin) return header[3] >> 4;
  return HasTryCounter() ? kKeyTryLimit : 0;
}

File* File::Child(std::uint16_t id) const {
  for (const auto& c : children) {
    if (c->fid == id) return c.get();
  }
  return nullptr;
}

File* File::KeyFile() const {
  for (const auto& c : children) {
    if (c->type == FileType::kKeyFile) return c.get();
  }
  return nullptr;
}

Key* File::FindKey(std::uint8_t key_type) {
  for (auto& k : keys) {
    if (k.type == key_type) return &k;
  }
  return nullptr;
}

const Key* File::FindKey(std::uint8_t key_type) const {
  return const_cast<File*>(this)->FindKey(key_type);
}

std::size_t File::KeyBytesUsed() const {
  std::size_t n = 0;
  for (const auto& k : keys) n += k.StoredSize();
  return n;
}

std::array<std::uint8_t, kDfNameSize> File::Name() const {
  std::array<std::uint8_t, kDfNameSize> name{};
  constexpr std::size_t kAccessBytes = 5;
  for (std::size_t i = 0; i < kDfNameSize && kAccessBytes + i < attributes.size(); ++i) {
    name[i] = attributes[kAccessBytes + i];
  }
  return name;
}

std::size_t CountFiles(const File& f) {
  std::size_t n = 1;
  for (const auto& c : f.children) n += CountFiles(*c);
  return n;
}

namespace {

int DepthOf(const File& root, const File* target, int depth) {
  if (&root == target) return depth;
  for (const auto& c : root.children) {
    const int d = DepthOf(*c, target, depth + 1);
    if (d >= 0) return d;
  }
  return -1;
}

bool KnownFileType(std::uint8_t t) {
  switch (static_cast<FileType>(t)) {
    case FileType::kDf:
    case FileType::kKeyFile:
    case FileType::kRsaPublic:
    case FileType::kRsaPrivate:
    case FileType::kTransparent:
      return true;
  }
  return false;
}

}  // namespace

std::uint16_t CreateCardFile(CardState& card, File* parent_df, std::uint16_t fid,
                             std::span<const std::uint8_t> data) {
  if (data.size() < 3) return sw::kWrongLength;
  if (!KnownFileType(data[0])) return sw::kWrongData;
  const auto type = static_cast<FileType>(data[0]);
  const auto size = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  const auto further = data.subspan(3);
  if (further.size() > kMaxAttributes) return sw::kWrongLength;

  auto file = std::make_unique<File>();
  file->fid = fid;
  file->type = type;
  file->size = size;
  file->attributes.assign(further.begin(), further.end());

  if (fid == kMfFid) {
    if (type != FileType::kDf) return sw::kWrongData;
    if (card.mf != nullptr) return sw::kExists;
    card.mf = std::move(file);
    return sw::kOk;
  }
  if (parent_df == nullptr || card.mf == nullptr) return sw::kNotFound;
  if (!parent_df->IsDf()) return sw::kIncompatibleFile;
  if (parent_df->Child(fid) != nullptr) return sw::kExists;
  if (type == FileType::kKeyFile && parent_df->KeyFile() != nullptr) return sw::kExists;
  if (CountFiles(*card.mf) >= kMaxFiles) return sw::kNoSpace;
  if (type == FileType::kDf && DepthOf(*card.mf, parent_df, 0) + 1 > kMaxDepth) {
    return sw::kNoSpace;
  }
  if (file->IsEf()) {
    if (size == 0) return sw::kWrongData;
    // An RSA key file has the size of a key it can hold, and no other.
    if ((type == FileType::kRsaPrivate || type == FileType::kRsaPublic) &&
        RsaFileModulusBytes(type, size) == 0) {
      return sw::kWrongData;
    }
    file->data.assign(size, 0);
  }
  parent_df->children.push_back(std::move(file));
  return sw::kOk;
}

std::uint16_t InstallKey(const CardState& card, File& key_file,
                         std::span<const std::uint8_t> data) {
  if (key_file.type != FileType::kKeyFile) return sw::kIncompatibleFile;
  if (data.size() < 1 + kKeyHeaderSize) return sw::kWrongLength;
  const std::uint8_t type = data[0];
  const std::size_t value_length = KeyValueLength(type);
  if (value_length == 0) return sw::kWrongData;
  if (type == keytype::kSsf33 && !card.hasSsf33) return sw::kWrongData;
  const auto value = data.subspan(1 + kKeyHeaderSize);
  if (value.size() != value_length) return sw::kWrongLength;

  Key key;
  key.type = type;
  std::copy_n(data.begin() + 1, kKeyHeaderSize, key.header.begin());
  key.value.assign(value.begin(), value.end());
  if (type == keytype::kPin) {
    // The header's last byte carries the try limit (high nibble) and the tries the PIN
    // starts with (low nibble).
    if (key.MaxTries() == 0) return sw::kWrongData;
    key.triesLeft = std::min<std::uint8_t>(key.header[3] & 0x0F, key.MaxTries());
  } else {
    key.triesLeft = key.MaxTries();
  }

  Key* existing = key_file.FindKey(type);
  const std::size_t used =
      key_file.KeyBytesUsed() - (existing != nullptr ? existing->StoredSize() : 0);
  if (used + key.StoredSize() > key_file.size) return sw::kNoSpace;
  if (existing != nullptr) {
    *existing = std::move(key);
  } else {
    key_file.keys.push_back(std::move(key));
  }
  return sw::kOk;
}

}  // namespace cardos
