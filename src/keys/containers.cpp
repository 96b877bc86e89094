// The container exports and the card's key-pair generation.
//
// A generation is three commands, each prefix of which leaves a pair that is the old one,
// the new one, or one no reader hands out:
//   1. the public key file's tag bytes 6E 80 become 00 00: from here on the file is refused
//      by every reader (the private key may be about to change under it);
//   2. 80 CE: the card replaces the private key and answers the new public key;
//   3. the whole public key file is written, tags included: the new pair is complete.
// A refusal or a dead process after step 1 leaves a pair whose public key cannot be read;
// generating again (or importing) mends it. The card checks every private key before it uses
// it, so no signature is made with a half-written key.
//
// A 2048-bit generation is one command, 80 CE 01: the card replaces the private key and
// writes the public key file in one change of its own, so the pair is the old one or the new
// one and no marking is needed.
#include "keys/containers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "card/layout.h"
#include "keys/key_helpers.h"
#include "platform/export_guard.h"
#include "platform/platform.h"
#include "transport/frame.h"
#include "transport/key_commands.h"
#include "transport/primitives.h"

namespace qv::keys {
namespace {

// The card may fail a generation now and then; after this many attempts the call gives up.
constexpr int kGenerateAttempts = 3;

// "生成RSA密钥对并写入私钥文件0x000N中失败\n" in GBK: generating the RSA key pair and
// writing it into private key file 0x000N failed.
constexpr char kGenerateFailedHead[] =
    "\xC9\xFA\xB3\xC9"
    "RSA"
    "\xC3\xDC\xD4\xBF\xB6\xD4\xB2\xA2\xD0\xB4\xC8\xEB\xCB\xBD\xD4\xBF\xCE\xC4\xBC\xFE"
    "0x000";
constexpr char kGenerateFailedTail[] = "\xD6\xD0\xCA\xA7\xB0\xDC\n";

struct PairChoice {
  char publicNumber;  // '1' or '3'
  char privateNumber;
  std::uint8_t privateFile;  // P2 of the generate command
};

bool GeneratedAnswerValid(const CardAnswer& answer) {
  return answer.accepted() && PublicKeyFileValid(answer.data);
}

}  // namespace

bool PublicKeyFileValid(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kPublicKeyFileSize && bytes[0] == 0x6E && bytes[1] == 0x80 &&
         bytes[130] == 0x65 && bytes[131] == 0x03;
}

std::int32_t ReadPublicKeyFile(std::uint8_t p1, CardPublicKey* key) {
  *key = CardPublicKey{};
  const CardAnswer head = ReadBinaryRaw(p1, 0x00, static_cast<std::uint8_t>(kPublicKeyFileSize));
  if (head.result != 0) return ERR_CARD_COMMAND;
  const std::span<const std::uint8_t> first = head.data;
  if (PublicKeyFileValid(first)) {
    key->bits = 1024;
    std::memcpy(key->modulus, first.data() + kModulusOffset, kModulusSize);
    std::memcpy(key->exponent, first.data() + kExponentOffset, kExponentSize);
    return 0;
  }
  constexpr std::uint8_t kHeader2048[] = {0x6E, 0x82, 0x01, 0x00};
  if (first.size() < kPublicKeyFileSize || std::memcmp(first.data(), kHeader2048, 4) != 0) {
    return 0;  // no whole key
  }
  // The rest of a 2048-bit file, at offset 135 of the file the first read made current.
  constexpr std::size_t kRest = kPublicKeyFileSize2048 - kPublicKeyFileSize;
  const CardAnswer tail = ReadBinaryRaw(0x00, static_cast<std::uint8_t>(kPublicKeyFileSize),
                                        static_cast<std::uint8_t>(kRest));
  if (tail.result != 0) return ERR_CARD_COMMAND;
  if (tail.data.size() < kRest) return 0;
  std::uint8_t file[kPublicKeyFileSize2048];
  std::memcpy(file, first.data(), kPublicKeyFileSize);
  std::memcpy(file + kPublicKeyFileSize, tail.data.data(), kRest);
  constexpr std::size_t kModulus2048 = 256;
  constexpr std::size_t kExponentTag = 4 + kModulus2048;  // 65 03 at 260
  if (file[kExponentTag] != 0x65 || file[kExponentTag + 1] != 0x03) return 0;
  key->bits = 2048;
  std::memcpy(key->modulus, file + 4, kModulus2048);
  std::memcpy(key->exponent, file + kExponentTag + 2, kExponentSize);
  return 0;
}

std::uint32_t RequestedKeyBits(std::uint32_t sizeFlags) {
  return (sizeFlags >> 16) == 2048 ? 2048 : 1024;
}

bool ContainerNameFits(const char* name) {
  return name != nullptr && strnlen(name, kMaxContainerName + 1) <= kMaxContainerName;
}

void WriteKeyPath(ByteBlob* handle, const char* name, char keyNumber) {
  handle->length = kKeyPathSize;
  if (handle->data == nullptr) return;
  char path[kKeyPathSize] = {};
  std::snprintf(path, sizeof path, "%s\\0%c", name, keyNumber);
  std::memcpy(handle->data, path, std::strlen(path) + 1);
}

std::int32_t CheckHandleRoom(std::initializer_list<ByteBlob*> handles) {
  const bool room = std::all_of(handles.begin(), handles.end(), [](const ByteBlob* h) {
    return h->data == nullptr || h->length >= kKeyPathSize;
  });
  if (room) return 0;
  for (ByteBlob* h : handles) h->length = kKeyPathSize;
  return ERR_PARAM;
}

std::int32_t SelectKeyStore(const char* containerName) {
  if (containerName == nullptr) return ERR_CARD_COMMAND;
  return SelectStoreDf() == 0 ? 0 : ERR_SELECT_STORE;
}

std::int32_t GenerateCardKeyPair(const char* containerName, ByteBlob* publicKey,
                                 ByteBlob* privateKey, std::uint32_t sizeFlags,
                                 std::uint32_t /*reserved2*/, std::uint32_t keySpec) {
  publicKey->length = kKeyPathSize;
  privateKey->length = kKeyPathSize;
  PairChoice pair;
  if ((keySpec & AT_KEYEXCHANGE) != 0) {
    pair = {'1', '2', 0x02};
  } else if ((keySpec & AT_SIGNATURE) != 0) {
    pair = {'3', '4', 0x04};
  } else {
    return ERR_CARD_COMMAND;
  }
  WriteKeyPath(publicKey, containerName, pair.publicNumber);
  WriteKeyPath(privateKey, containerName, pair.privateNumber);
  if (publicKey->data == nullptr || privateKey->data == nullptr) return 0;

  // The generation and the public key write are one card section.
  const CardLockGuard lock(CardLock());
  if (pair.privateFile == 0x04 && SelectStoreDf() != 0) return ERR_SELECT_STORE;
  const std::uint8_t publicP1 = ShortFileP1(static_cast<std::uint8_t>(pair.publicNumber - '0'));
  const auto failedAttempt = [&pair] {
    const char number[] = {pair.privateNumber, '\0'};
    WriteDiagnostic(std::string(kGenerateFailedHead) + number + kGenerateFailedTail);
  };

  if (RequestedKeyBits(sizeFlags) == 2048) {
    // The card writes both files: the answer is the status alone.
    for (int attempt = 0; attempt < kGenerateAttempts; ++attempt) {
      if (GenerateKeyPair2048(pair.privateFile).accepted()) return 0;
      failedAttempt();
    }
    return ERR_CARD_COMMAND;
  }

  constexpr std::uint8_t kNoKeyTags[] = {0x00, 0x00};
  if (UpdateBinaryRaw(publicP1, 0x00, kNoKeyTags).result != 0) return ERR_CARD_COMMAND;
  std::uint8_t file[kPublicKeyFileSize];
  bool generated = false;
  for (int attempt = 0; attempt < kGenerateAttempts && !generated; ++attempt) {
    const CardAnswer answer = GenerateKeyPair(pair.privateFile);
    if (GeneratedAnswerValid(answer)) {
      std::memcpy(file, answer.data.data(), sizeof file);
      generated = true;
    } else {
      failedAttempt();
    }
  }
  if (!generated) return ERR_CARD_COMMAND;
  return UpdateBinaryRaw(publicP1, 0x00, file).result == 0 ? 0 : ERR_CARD_COMMAND;
}

}  // namespace qv::keys

namespace {

using qv::ExportFrame;

std::int32_t SelectStoreStep(ExportFrame& f, const char* containerName) {
  const std::int32_t r = qv::keys::SelectKeyStore(containerName);
  if (r == ERR_SELECT_STORE) return f.Return(r);  // the selection has closed the reader
  return f.Step(r);
}

}  // namespace

extern "C" QV_API int32_t QV_CALL QV_CreateContainer(const char* containerName) {
  if (containerName == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport(qv::FrameStart::kOpenOnly, [&](ExportFrame& f) -> std::int32_t {
      if (std::int32_t r = SelectStoreStep(f, containerName)) return r;
      // The signature pair, under the store's own name: the caller's name plays no part.
      ByteBlob publicKey{};
      ByteBlob privateKey{};
      const char* name = qv::layout::kStoreName;
      qv::keys::GenerateCardKeyPair(name, &publicKey, &privateKey, 0, 0, AT_SIGNATURE);
      std::uint8_t publicPath[qv::keys::kKeyPathSize + 1] = {};
      std::uint8_t privatePath[qv::keys::kKeyPathSize + 1] = {};
      publicKey.data = publicPath;
      privateKey.data = privatePath;
      const std::int32_t r =
          qv::keys::GenerateCardKeyPair(name, &publicKey, &privateKey, 0, 0, AT_SIGNATURE);
      return r == 0 ? 0 : f.Return(r);
    });
  });
}

extern "C" QV_API int32_t QV_CALL QV_FindContainerAndKeypair(const char* containerName,
                                                             ByteBlob* signaturePublicKey,
                                                             ByteBlob* signaturePrivateKey,
                                                             ByteBlob* exchangePublicKey,
                                                             ByteBlob* exchangePrivateKey) {
  if (signaturePublicKey == nullptr || signaturePrivateKey == nullptr ||
      exchangePublicKey == nullptr || exchangePrivateKey == nullptr) {
    return ERR_CARD_COMMAND;
  }
  if (containerName != nullptr && !qv::keys::ContainerNameFits(containerName)) return ERR_PARAM;
  if (std::int32_t r = qv::keys::CheckHandleRoom(
          {signaturePublicKey, signaturePrivateKey, exchangePublicKey, exchangePrivateKey})) {
    return r;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport(qv::FrameStart::kOpenOnly, [&](ExportFrame& f) -> std::int32_t {
      if (std::int32_t r = SelectStoreStep(f, containerName)) return r;
      for (std::uint16_t ef = 1; ef <= 4; ++ef) {
        if (std::int32_t r = f.Step(qv::SelectFile(qv::FileId::Of(ef)), ERR_SELECT_STORE_EF)) {
          return r;
        }
      }
      qv::keys::WriteKeyPath(exchangePublicKey, containerName, '1');
      qv::keys::WriteKeyPath(exchangePrivateKey, containerName, '2');
      qv::keys::WriteKeyPath(signaturePublicKey, containerName, '3');
      qv::keys::WriteKeyPath(signaturePrivateKey, containerName, '4');
      return 0;
    });
  });
}

extern "C" QV_API int32_t QV_CALL QV_GenAsymmetricKey(const char* containerName,
                                                      ByteBlob* publicKey, ByteBlob* privateKey,
                                                      uint32_t sizeFlags, uint32_t reserved2,
                                                      uint32_t keySpec) {
  if (publicKey == nullptr || privateKey == nullptr) return ERR_PARAM;
  if (containerName != nullptr && !qv::keys::ContainerNameFits(containerName)) return ERR_PARAM;
  if (std::int32_t r = qv::keys::CheckHandleRoom({publicKey, privateKey})) return r;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport(qv::FrameStart::kOpenOnly, [&](ExportFrame& f) -> std::int32_t {
      if (std::int32_t r = SelectStoreStep(f, containerName)) return r;
      const std::int32_t r = qv::keys::GenerateCardKeyPair(containerName, publicKey, privateKey,
                                                           sizeFlags, reserved2, keySpec);
      return r == 0 ? 0 : f.Return(r);
    });
  });
}

// Containers are never removed: the key files stay until the card is formatted again. The
// certificate store's create and destroy calls share this function.
extern "C" QV_API int32_t QV_CALL QV_DestroyContainer(uint32_t /*reserved*/) {
  return 0;
}

extern "C" QV_API int32_t QV_CALL QVCERT_CreateCertStore(uint32_t reserved)
    __attribute__((alias("QV_DestroyContainer")));
extern "C" QV_API int32_t QV_CALL QVCERT_DestroyCert(uint32_t reserved)
    __attribute__((alias("QV_DestroyContainer")));
extern "C" QV_API int32_t QV_CALL QVCERT_DestroyCertStore(uint32_t reserved)
    __attribute__((alias("QV_DestroyContainer")));
