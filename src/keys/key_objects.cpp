// Algorithm identifiers, symmetric key generation and import, the key registry and the key
// properties of card key handles. Nothing here talks to the card.
#include "keys/key_objects.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "keys/key_helpers.h"
#include "platform/export_guard.h"
#include "platform/immortal.h"
#include "platform/output_room.h"
#include "platform/platform.h"

namespace qv::keys {
namespace {

// What QV_GetSupportedAlgId lists, in this order.
constexpr std::array<std::uint32_t, 7> kSupportedAlgIds = {
    CALG_MD5, CALG_SHA1, CALG_RSA_SIGN, CALG_RSA_KEYX, CALG_3DES, CALG_RC4, CALG_SSF33};

// The 12-byte header of a session key blob, skipped on import.
constexpr std::uint32_t kSessionBlobHeader = 12;
// Triple-DES keys are drawn in three 8-byte parts.
constexpr std::uint32_t kTdesDrawLength = 8;

constexpr std::uint32_t kPkcs5Padding = PKCS5_PADDING;
constexpr std::uint32_t kPermissions = CRYPT_ENCRYPT | CRYPT_DECRYPT | CRYPT_EXPORT;
constexpr std::uint32_t kBlockBits = 1024;

void ClearRegistry() {
  KeyRegistry::Instance().Clear();
}

[[maybe_unused]] const bool g_registryHooks = RegisterStateHooks(ClearRegistry, ClearRegistry);

// Fills out with length bytes drawn from the random generator, at most 16 per draw.
std::int32_t DrawRandom(std::uint8_t* out, std::uint32_t length, std::uint32_t drawLength) {
  for (std::uint32_t done = 0; done < length; done += drawLength) {
    ByteBlob request{std::min(drawLength, length - done), out + done};
    if (std::int32_t r = QV_GenRandom(&request)) return r;
  }
  return 0;
}

// Writes the generated key into the caller's buffer and registers the handle. A handle that
// cannot be registered leaves no key behind.
void DeliverKey(const Secret<std::uint8_t[]>& key, ByteBlob* handle, std::uint32_t recorded) {
  std::memcpy(handle->data, key.data(), key.size());
  try {
    KeyRegistry::Instance().Append(ByteBlob{recorded, handle->data});
  } catch (...) {
    SecureWipe(handle->data, key.size());
    throw;
  }
}

// The key path held by a card key handle, as zero-terminated text of at most 31 characters:
// the handle's bytes up to its first zero, never more than its length. False when the
// handle holds no such text.
bool KeyPathOf(const ByteBlob& key, std::array<char, kKeyPathSize>* path) {
  if (key.data == nullptr) return false;
  const std::size_t limit = std::min<std::size_t>(key.length, kKeyPathSize);
  const char* text = reinterpret_cast<const char*>(key.data);
  const std::size_t n = strnlen(text, limit);
  if (n == kKeyPathSize) return false;  // no terminator within a handle's 32 bytes
  path->fill('\0');
  std::memcpy(path->data(), text, n);
  return true;
}

}  // namespace

KeyRegistry& KeyRegistry::Instance() {
  // Never destroyed: the unload hook clears it after the static destructors have run.
  static Immortal<KeyRegistry> registry;
  return registry.get();
}

void KeyRegistry::Append(const ByteBlob& key) {
  Secret<std::uint8_t[]> copy(key.data != nullptr ? key.length : 0);
  if (copy.size() != 0) std::memcpy(copy.data(), key.data, copy.size());
  std::lock_guard<std::mutex> guard(lock_);
  entries_.push_back(Entry{key.data, static_cast<std::uint32_t>(copy.size()), std::move(copy)});
}

bool KeyRegistry::Remove(const ByteBlob& key) {
  const std::uint32_t n = key.length;
  std::lock_guard<std::mutex> guard(lock_);
  const auto match = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    if (e.length < n) return false;
    if (n == 0 || e.data == key.data) return true;
    return key.data != nullptr && std::memcmp(e.bytes.data(), key.data, n) == 0;
  });
  if (match == entries_.end()) return false;
  entries_.erase(match);
  return true;
}

std::size_t KeyRegistry::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return entries_.size();
}

void KeyRegistry::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

}  // namespace qv::keys

using qv::keys::KeyRegistry;

extern "C" QV_API int32_t QV_CALL QV_GetSupportedAlgId(uint32_t* algIds, uint32_t* count) {
  if (count == nullptr) return ERR_PARAM;
  const auto& ids = qv::keys::kSupportedAlgIds;
  if (auto r = qv::AnswerWithoutRoom(algIds, count, static_cast<std::uint32_t>(ids.size()))) {
    return *r;
  }
  std::copy(ids.begin(), ids.end(), algIds);
  *count = static_cast<std::uint32_t>(ids.size());
  return 0;
}

extern "C" QV_API int32_t QV_CALL QV_GenSymmetricKey(uint32_t algId, ByteBlob* key,
                                                     uint32_t /*reserved*/) {
  if (key == nullptr || key->data == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    std::uint32_t length = 0;
    std::uint32_t drawLength = qv::keys::kMaxDrawLength;
    switch (algId) {
      case CALG_3DES:
        // 24 bytes, into a handle with room for them; the registry records the key written.
        length = qv::keys::kTdesKeyLength;
        drawLength = qv::keys::kTdesDrawLength;
        if (auto r = qv::AnswerWithoutRoom(key->data, &key->length, length)) return *r;
        break;
      case CALG_RC4:
      case CALG_SSF33:
        length = key->length;
        if (length == 0 || length > qv::keys::kMaxDrawLength) return ERR_PARAM;
        break;
      default:
        return ERR_PARAM;
    }
    qv::Secret<std::uint8_t[]> drawn(length);
    if (std::int32_t r = qv::keys::DrawRandom(drawn.data(), length, drawLength)) return r;
    qv::keys::DeliverKey(drawn, key, length);
    return 0;
  });
}

extern "C" QV_API int32_t QV_CALL QV_ImportSymmetricKey(const ByteBlob* keyBlob, uint32_t algId,
                                                        ByteBlob* key) {
  if (keyBlob == nullptr || keyBlob->data == nullptr ||
      keyBlob->length <= qv::keys::kSessionBlobHeader) {
    return ERR_PARAM;
  }
  if (algId != CALG_RC4 && algId != CALG_3DES && algId != CALG_SSF33) return ERR_PARAM;
  if (key == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    const std::uint32_t n = keyBlob->length - qv::keys::kSessionBlobHeader;
    // A null buffer is the size query; one with room for fewer bytes than the key is refused.
    if (auto r = qv::AnswerWithoutRoom(key->data, &key->length, n)) return *r;
    std::memcpy(key->data, keyBlob->data + qv::keys::kSessionBlobHeader, n);
    key->length = n;
    try {
      KeyRegistry::Instance().Append(*key);
    } catch (...) {
      qv::SecureWipe(key->data, n);
      throw;
    }
    return 0;
  });
}

extern "C" QV_API int32_t QV_CALL QV_DestroyKey(const ByteBlob* key) {
  if (key == nullptr || (key->length != 0 && key->data == nullptr)) return ERR_PARAM;
  return KeyRegistry::Instance().Remove(*key) ? 0 : ERR_PARAM;
}

extern "C" QV_API int32_t QV_CALL QV_GetKeyProperty(const ByteBlob* key, uint32_t property,
                                                    uint32_t* value, uint32_t* valueLength) {
  if (key == nullptr) return ERR_PARAM;
  std::array<char, qv::keys::kKeyPathSize> path{};
  std::array<char, qv::keys::kStorePartSize> store{};
  std::array<char, qv::keys::kKeyNameSize> name{};
  if (!qv::keys::KeyPathOf(*key, &path) || qv::keys::SplitKeyPath(path.data(), store, name) != 0) {
    return ERR_PARAM;
  }
  std::uint32_t answer = 0;
  switch (property) {
    case KP_PADDING:
      answer = qv::keys::kPkcs5Padding;
      break;
    case KP_PERMISSIONS:
      answer = qv::keys::kPermissions;
      break;
    case KP_ALGID:
      break;  // chosen by the key number once the answer buffer is known to have room
    case KP_BLOCKLEN:
      answer = qv::keys::kBlockBits;
      break;
    default:
      return 0;
  }
  if (valueLength == nullptr) return ERR_PARAM;
  if (auto r = qv::AnswerWithoutRoom(value, valueLength, sizeof(std::uint32_t))) return *r;
  if (property == KP_ALGID) {
    switch (name[1]) {
      case '1':
      case '2':
        answer = CALG_RSA_KEYX;
        break;
      case '3':
      case '4':
        answer = CALG_RSA_SIGN;
        break;
      default:
        return ERR_PARAM;
    }
  }
  *value = answer;
  return 0;
}
