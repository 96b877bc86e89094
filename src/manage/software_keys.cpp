// Software key pairs, the private-key file and the password-derived key.
//
// QVCA_GetKeyPairDer and QVCA_GenKeyByPassword never touch the card. The private-key file is
// the labelled file "LBL_KEY" of kind 2; QVCA_ImportPrivateKey stores it as given (it is
// already encrypted) and QVCA_ExportPrivateKey reads it back and has the card decrypt it with
// SSF33 under a key made from the password.
#include "manage/software_keys.h"

#include <algorithm>
#include <cstring>

#include "crypto/random.h"
#include "crypto/rsa.h"
#include "filestore/file_store.h"
#include "platform/blob.h"
#include "platform/export_guard.h"
#include "platform/output_room.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "quorvane.h"
#include "qv_config.h"
#include "transport/frame.h"

namespace fs = qv::filestore;

namespace qv::manage {
namespace {

constexpr const char* kKeyFileLabel = "LBL_KEY";
constexpr FileKind kKeyFileKind = 2;
constexpr std::uint32_t kWorkAreaSize = kDigestSize + 128;
static_assert(kMaxPasswordBytes + kSaltSize <= kWorkAreaSize - kDigestSize);

// A blob the library owns for one call, released (wiped) on every way out.
class OwnedBlob {
 public:
  OwnedBlob() = default;
  ~OwnedBlob() { FreeBlob(&blob_); }
  OwnedBlob(const OwnedBlob&) = delete;
  OwnedBlob& operator=(const OwnedBlob&) = delete;
  bool Alloc(std::uint32_t length) { return AllocBlob(&blob_, length); }
  void Free() { FreeBlob(&blob_); }
  [[nodiscard]] std::uint8_t* data() const { return blob_.data; }

 private:
  ByteBlob blob_{0, nullptr};
};

bool IsSixCharacters(const char* password) {
  return password != nullptr && strnlen(password, kPasswordLength + 1) == kPasswordLength;
}

}  // namespace

void BuildPasswordKey(const char* password, std::span<std::uint8_t, kPasswordKeySize> key) {
  std::memcpy(key.data(), password, kPasswordLength);
  constexpr std::size_t kTwice = std::size_t{2} * kPasswordLength;
  std::memcpy(key.data() + kPasswordLength, password, kPasswordLength);
  std::memcpy(key.data() + kTwice, password, kPasswordKeySize - kTwice);
}

std::uint32_t UnpaddedLength(const std::uint8_t* decrypted, std::uint32_t length) {
  if (decrypted == nullptr || length == 0) return 0;
  const std::uint32_t v = decrypted[length - 1];
  if (v > 16 || v > length) return length;
  return length - v;
}

std::int32_t DerivePasswordKey(const char* password, std::uint32_t passwordBytes,
                               std::span<const std::uint8_t, kSaltSize> salt,
                               std::span<std::uint8_t, kDigestSize> digest) {
  if (!IsSixCharacters(password) || passwordBytes > kMaxPasswordBytes) return ERR_PARAM;
  Secret<std::uint8_t[kWorkAreaSize]> area;
  Secret<std::uint8_t[kDigestSize]> d;
  std::uint8_t* const chaining = area.data();
  std::uint8_t* const input = area.data() + kDigestSize;
  // The text and its terminator; any further password bytes stay zero.
  std::memcpy(input, password, std::min<std::uint32_t>(passwordBytes, kPasswordLength + 1));
  std::memcpy(input + passwordBytes, salt.data(), kSaltSize);

  const std::uint32_t n = passwordBytes + kSaltSize;
  std::uint32_t size = kDigestSize;
  if (std::int32_t r = QV_Digest(d.data(), &size, input, n, CALG_SHA1)) return r;
  for (std::uint32_t round = 0; round < kDerivationRounds; ++round) {
    std::memcpy(chaining, d.data(), kDigestSize);
    size = kDigestSize;
    if (std::int32_t r = QV_Digest(d.data(), &size, chaining, n, CALG_SHA1)) return r;
  }
  std::memcpy(digest.data(), d.data(), kDigestSize);
  return 0;
}

}  // namespace qv::manage

using namespace qv::manage;

extern "C" QV_API int32_t QV_CALL QVCA_GetKeyPairDer(uint32_t bits, ByteBlob* publicKey,
                                                     ByteBlob* privateKey) {
  if (publicKey == nullptr || privateKey == nullptr) return ERR_FAILED;
  // Both records are handed out only into buffers that hold them: a pair given with less room
  // is refused before anything is generated, with the two sizes.
  if (publicKey->data != nullptr && privateKey->data != nullptr &&
      (publicKey->length < sizeof(qv::RsaPublicKey) ||
       privateKey->length < sizeof(qv::RsaPrivateKey))) {
    publicKey->length = sizeof(qv::RsaPublicKey);
    privateKey->length = sizeof(qv::RsaPrivateKey);
    return ERR_PARAM;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    const qv::RsaKeyGenParams request{bits, 1};
    OwnedBlob generator, pub, priv;
    if (!generator.Alloc(sizeof(qv::RandomState)) || !pub.Alloc(sizeof(qv::RsaPublicKey)) ||
        !priv.Alloc(sizeof(qv::RsaPrivateKey))) {
      return ERR_PARAM;
    }
    auto* random = reinterpret_cast<qv::RandomState*>(generator.data());
    qv::RandomInit(random);
    if (std::int32_t r = qv::RandomSeedFromClock(random, nullptr)) return r;
    {
      qv::Secret<std::uint8_t[qv::kRandomClockBlockSize]> discard;
      if (std::int32_t r = qv::RandomGenerate(discard.data(), discard.size(), random)) return r;
    }
    // A failed generation is reported; the caller's blobs are then left as they were.
    if (std::int32_t r = qv::RsaGenerateKeyPair(reinterpret_cast<qv::RsaPublicKey*>(pub.data()),
                                                reinterpret_cast<qv::RsaPrivateKey*>(priv.data()),
                                                &request, random)) {
      return r;
    }
    generator.Free();
    publicKey->length = sizeof(qv::RsaPublicKey);
    privateKey->length = sizeof(qv::RsaPrivateKey);
    if (publicKey->data != nullptr && privateKey->data != nullptr) {
      std::memcpy(publicKey->data, pub.data(), sizeof(qv::RsaPublicKey));
      std::memcpy(privateKey->data, priv.data(), sizeof(qv::RsaPrivateKey));
    }
    return 0;
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_ImportPrivateKey(const ByteBlob* key, uint32_t /*reserved1*/,
                                                        uint32_t /*reserved2*/,
                                                        uint32_t /*reserved3*/) {
  if (key == nullptr || (key->data == nullptr && key->length != 0)) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
      return f.Step(fs::StoreFile(kKeyFileLabel, kKeyFileKind, key->data, key->length));
    });
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_ExportPrivateKey(uint32_t /*reserved1*/,
                                                        const char* password,
                                                        uint32_t /*reserved2*/, ByteBlob* out) {
  // The key is made from six password bytes: a shorter text would be read past its end.
  if (password == nullptr || strnlen(password, kPasswordLength) < kPasswordLength ||
      out == nullptr) {
    return ERR_PARAM;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    // The file is read in one frame and decrypted in the cipher's own session afterwards;
    // the whole call holds CardLock, so no other call runs in between.
    const qv::CardLockGuard whole(qv::CardLock());
    if (std::int32_t r = qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
          return fs::LoadFile(f, kKeyFileLabel, kKeyFileKind, out->data, &out->length);
        })) {
      return r;
    }
    const std::uint32_t n = out->length;
    // Only the size was asked for: the size of the stored, encrypted key. (A buffer too small
    // for it was refused above, with that size.)
    if (out->data == nullptr || n == 0) return 0;

    qv::Secret<std::uint8_t[]> encrypted(n);
    std::memcpy(encrypted.data(), out->data, n);
    qv::Secret<std::uint8_t[kPasswordKeySize]> keyBytes;
    BuildPasswordKey(password,
                     std::span<std::uint8_t, kPasswordKeySize>(keyBytes.data(), kPasswordKeySize));
    ByteBlob key{kPasswordKeySize, keyBytes.data()};

    std::uint32_t size = 0;
    if (std::int32_t r = QV_SymmetryDecrypt(&key, 0, 1, encrypted.data(), n, nullptr, &size,
                                            CALG_SSF33, CRYPT_MODE_ECB)) {
      return r;
    }
    if (size < n) return ERR_SSF33_CIPHER;
    qv::Secret<std::uint8_t[]> plain(size);
    std::uint32_t produced = size;
    if (std::int32_t r = QV_SymmetryDecrypt(&key, 0, 1, encrypted.data(), n, plain.data(),
                                            &produced, CALG_SSF33, CRYPT_MODE_ECB)) {
      return r;
    }
    if (produced > n) return ERR_SSF33_CIPHER;  // never more than the caller's room
    const std::uint32_t length = UnpaddedLength(plain.data(), produced);
    std::memcpy(out->data, plain.data(), length);
    out->length = length;
    return 0;
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_GenKeyByPassword(const char* password,
                                                        uint32_t passwordBytes, ByteBlob* out) {
  if (!IsSixCharacters(password) || passwordBytes > kMaxPasswordBytes || out == nullptr) {
    return ERR_PARAM;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    if (auto r =
            qv::AnswerWithoutRoom(out->data, &out->length, kDigestSize, qv::Capacity::kSigned)) {
      return *r;
    }
    qv::Secret<std::uint8_t[kDigestSize]> digest;
    if (std::int32_t r =
            DerivePasswordKey(password, passwordBytes,
                              std::span<const std::uint8_t, kSaltSize>(qv::config::kPasswordSalt),
                              std::span<std::uint8_t, kDigestSize>(digest.data(), kDigestSize))) {
      return r;
    }
    std::memcpy(out->data, digest.data(), kDerivedKeySize);
    out->length = kDerivedKeySize;
    return 0;
  });
}
