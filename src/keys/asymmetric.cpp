// The four RSA operations. Private-key operations: the card, after the user PIN, with key
// file 0002 or 0004. Public-key operations: RsaRawPublic with a public key read from the
// card (key 01 or 03) or held in a software public key handle.
#include "keys/asymmetric.h"

#include <algorithm>
#include <cstring>

#include "card/layout.h"
#include "crypto/rsa.h"
#include "keys/containers.h"
#include "pin/pin_policy.h"
#include "platform/export_guard.h"
#include "platform/output_room.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "transport/frame.h"
#include "transport/key_commands.h"
#include "transport/primitives.h"

namespace qv::keys {
namespace {

constexpr std::uint32_t kRecordSize = sizeof(RsaPublicKey);

// The private key file a private-key operation uses: by the key name's second character.
const std::uint8_t* PrivateFileOf(std::span<const char, kKeyNameSize> name) {
  static constexpr std::uint8_t kExchange[2] = {0x00, 0x02};
  static constexpr std::uint8_t kSignature[2] = {0x00, 0x04};
  if (name[1] == '2') return kExchange;
  if (name[1] == '4') return kSignature;
  return nullptr;
}

bool IsCardKey(std::span<const char, kKeyNameSize> name, char number) {
  return name[0] == '0' && name[1] == number;
}

std::uint32_t ModulusBytes(const RsaPublicKey& key) {
  return (key.bits + 7) / 8;
}

// The public-key operation of QV_AsymmetricEncrypt (key 01, CALG_RSA_KEYX; the algorithm
// and the size query judged before the card is read, the size query answered with 0) and of
// QV_AsymmetricVerifySign (key 03, CALG_RSA_SIGN; judged after the read, the size query
// answered with ERR_PARAM).
struct PublicOperation {
  char cardKey;
  std::uint32_t algId;
  bool judgeBeforeRead;
  std::int32_t sizeQueryResult;
};

// *outLength is the capacity of out (not null here): one below the modulus size is refused
// with ERR_PARAM and the size, nothing written. A record whose bit count is out of range goes
// on to the refusal of the arithmetic.
std::int32_t RawPublic(std::uint8_t* out, std::uint32_t* outLength, const std::uint8_t* in,
                       std::uint32_t inLength, const RsaPublicKey& key) {
  if (key.bits <= RSA_MAX_MODULUS_BITS && *outLength < ModulusBytes(key)) {
    *outLength = ModulusBytes(key);
    return ERR_PARAM;
  }
  const CardLockGuard lock(CardLock());
  return RsaRawPublic(out, outLength, in, inLength, &key);
}

std::int32_t CardPublic(const PublicOperation& op, const ByteBlob* key, std::uint8_t* out,
                        std::uint32_t* outLength, const std::uint8_t* in, std::uint32_t inLength,
                        std::uint32_t algId, std::span<const char, kKeyNameSize> name) {
  // The card's keys are 1024 bits: a real output with less room is refused without a session.
  if (out != nullptr && *outLength < kBlockSize) {
    *outLength = kBlockSize;
    return ERR_PARAM;
  }
  return RunCardExport(FrameStart::kOpenOnly, [&](ExportFrame& f) -> std::int32_t {
    if (op.judgeBeforeRead) {
      if (algId != op.algId) return f.Return(ERR_PARAM);
      if (out == nullptr) {
        // Answered without reading the card: a 2048-bit key's block for a 2048-bit input.
        *outLength = inLength == kBlockSize2048 ? kBlockSize2048 : kBlockSize;
        return 0;
      }
    }
    RsaPublicKey record{};
    ByteBlob recordBlob{kRecordSize, reinterpret_cast<std::uint8_t*>(&record)};
    if (std::int32_t r = ReadCardPublicKey(key, &recordBlob, name)) return f.Return(r);
    if (algId != op.algId) return f.Return(ERR_PARAM);
    if (out == nullptr) {
      *outLength = ModulusBytes(record);
      return f.Return(op.sizeQueryResult);
    }
    const std::int32_t r = RawPublic(out, outLength, in, inLength, record);
    return r == 0 ? 0 : f.Return(r);
  });
}

std::int32_t SoftwarePublic(const PublicOperation& op, const ByteBlob* key, std::uint8_t* out,
                            std::uint32_t* outLength, const std::uint8_t* in,
                            std::uint32_t inLength) {
  // The handle's own bytes, never more: a handle shorter than a record reads as one whose
  // remaining bytes are zero.
  RsaPublicKey record{};
  std::memcpy(&record, key->data, std::min<std::uint32_t>(key->length, kRecordSize));
  if (!ModulusWithinBitCount(record)) return ERR_PARAM;
  if (out == nullptr) {
    *outLength = ModulusBytes(record);
    return op.sizeQueryResult;
  }
  return RawPublic(out, outLength, in, inLength, record);
}

// Session, key store, PIN and key path of the two private-key operations, then the card's
// transform; body takes the answer. Codes as the frame gives them.
template <class Take>
std::int32_t PrivateOperation(const ByteBlob* key, const std::uint8_t* in, std::uint32_t inLength,
                              std::uint32_t algId, std::uint32_t expectedAlgId, Take&& take) {
  return RunCardExport([&](ExportFrame& f) -> std::int32_t {
    if (std::int32_t r = f.Step(pin::VerifyUserPin(layout::kStoreName, nullptr, PIN_MODE_PROMPT))) {
      return r;
    }
    char name[kKeyNameSize] = {};
    if (std::int32_t r = f.Step(SplitHandlePath(*key, name))) return r;
    if (algId != expectedAlgId) return f.Return(ERR_PARAM);
    // Any other key sends no command: nothing of an earlier answer can reach the caller.
    const std::uint8_t* file = PrivateFileOf(name);
    if (file == nullptr) return f.Return(ERR_PARAM);
    const CardLockGuard lock(CardLock());
    CardAnswer answer;
    if (CardPrivateKeyOperation(file, in, inLength, &answer) != 0) {
      return f.Step(ERR_CARD_PRIVATE_KEY);
    }
    const std::int32_t r = take(answer.data);
    WipeAnswer();
    return r == 0 ? 0 : f.Return(r);
  });
}

// The same for a 256-byte block, which only a 2048-bit key takes. The key's size is learnt
// from its public key file before the PIN is asked for: a 1024-bit key (ERR_PARAM) or a pair
// without a whole public key (ERR_CARD_PRIVATE_KEY: no usable key, or an install under way)
// is refused without the PIN and without a private-key command. Then the chained transform;
// take gets the whole result or the message the card unpadded.
template <class Take>
std::int32_t PrivateOperation2048(const ByteBlob* key, const std::uint8_t* in, std::uint32_t algId,
                                  std::uint32_t expectedAlgId, Take&& take) {
  return RunCardExport([&](ExportFrame& f) -> std::int32_t {
    char name[kKeyNameSize] = {};
    if (std::int32_t r = f.Step(SplitHandlePath(*key, name))) return r;
    const std::uint8_t* file = PrivateFileOf(name);
    if (file == nullptr) return f.Return(ERR_PARAM);
    CardPublicKey publicKey;
    if (ReadPublicKeyFile(ShortFileP1(static_cast<std::uint8_t>(file[1] - 1)), &publicKey) != 0) {
      return f.Return(ERR_CARD_COMMAND);  // the read was refused
    }
    if (publicKey.bits == 0) return f.Return(ERR_CARD_PRIVATE_KEY);
    if (publicKey.bits != 2048) return f.Return(ERR_PARAM);
    if (std::int32_t r = f.Step(pin::VerifyUserPin(layout::kStoreName, nullptr, PIN_MODE_PROMPT))) {
      return r;
    }
    if (algId != expectedAlgId) return f.Return(ERR_PARAM);
    const CardLockGuard lock(CardLock());
    ChainedAnswer answer =
        ChainedPrivateKeyTransform(file[1], std::span<const std::uint8_t, kBlockSize2048>(in, 256));
    if (answer.result != 0) return f.Step(ERR_CARD_PRIVATE_KEY);
    const std::int32_t r = take(answer);
    return r == 0 ? 0 : f.Return(r);
  });
}

// The output a private-key operation needs for an input of inLength bytes: a 2048-bit block
// for a 256-byte input, otherwise a 1024-bit one (the input is judged after the output).
std::uint32_t PrivateOutputSize(std::uint32_t inLength) {
  return inLength == kBlockSize2048 ? kBlockSize2048 : kBlockSize;
}

bool PrivateInputSize(std::uint32_t inLength) {
  return inLength == kBlockSize || inLength == kBlockSize2048;
}

}  // namespace

bool ModulusWithinBitCount(const RsaPublicKey& key) {
  if (key.bits > RSA_MAX_MODULUS_BITS) return true;             // refused by the arithmetic
  const std::uint32_t above = RSA_MAX_MODULUS_BITS - key.bits;  // leading bits that must be 0
  const std::uint8_t* m = key.modulus;
  for (std::uint32_t i = 0; i < above / 8; ++i) {
    if (m[i] != 0) return false;
  }
  const std::uint32_t partial = above % 8;
  return partial == 0 || (m[above / 8] >> (8 - partial)) == 0;
}

std::int32_t SplitHandlePath(const ByteBlob& handle, std::span<char, kKeyNameSize> name) {
  std::fill(name.begin(), name.end(), '\0');
  if (handle.data == nullptr) return ERR_PARAM;
  // A path ends within the handle's own bytes and within the 32 a card key handle holds: a
  // shorter handle (a symmetric key's raw bytes) is never read past its length.
  const std::size_t bound = std::min<std::size_t>(handle.length, kKeyPathSize);
  if (std::memchr(handle.data, 0, bound) == nullptr) return ERR_PARAM;
  char store[kStorePartSize] = {};
  return SplitKeyPath(reinterpret_cast<const char*>(handle.data), store, name);
}

std::int32_t CardPrivateKeyOperation(const std::uint8_t fileId[2], const std::uint8_t* data,
                                     std::uint32_t length, CardAnswer* answer) {
  if (fileId == nullptr || fileId[0] != 0x00 || (fileId[1] != 0x02 && fileId[1] != 0x04) ||
      data == nullptr || length != kBlockSize || answer == nullptr) {
    return ERR_PARAM;
  }
  *answer = PrivateKeyTransform(fileId[1], std::span<const std::uint8_t, kBlockSize>(data, length));
  return answer->result;
}

std::int32_t ReadCardPublicKey(const ByteBlob* /*handle*/, ByteBlob* record,
                               std::span<const char, kKeyNameSize> keyName) {
  if (record->data == nullptr) {
    record->length = kRecordSize;
    return 0;
  }
  if (SelectStoreDf() != 0) return ERR_SELECT_STORE;
  std::uint16_t ef;
  if (keyName[1] == '1') {
    ef = 0x0001;
  } else if (keyName[1] == '3') {
    ef = 0x0003;
  } else {
    return ERR_PARAM;
  }
  if (SelectFile(FileId::Of(ef)) != 0) return ERR_SELECT_STORE_EF;
  CardPublicKey file;
  if (ReadPublicKeyFile(0x00, &file) != 0 || file.bits == 0) return ERR_CARD_COMMAND;
  RsaPublicKey key{};
  key.bits = file.bits;
  const std::size_t n = file.modulusSize();
  std::memcpy(key.modulus + sizeof key.modulus - n, file.modulus, n);
  std::memcpy(key.exponent + sizeof key.exponent - kExponentSize, file.exponent, kExponentSize);
  std::memcpy(record->data, &key, std::min<std::uint32_t>(record->length, kRecordSize));
  return 0;
}

std::int32_t EncryptWithCardKey(
    const ByteBlob* key, std::span<const char, kKeyNameSize> name,
    const std::function<std::int32_t(std::uint32_t, std::uint8_t*)>& makeBlock, std::uint8_t* out,
    std::uint32_t* outLength) {
  return RunCardExport(FrameStart::kOpenOnly, [&](ExportFrame& f) -> std::int32_t {
    RsaPublicKey record{};
    ByteBlob recordBlob{kRecordSize, reinterpret_cast<std::uint8_t*>(&record)};
    if (std::int32_t r = ReadCardPublicKey(key, &recordBlob, name)) return f.Return(r);
    const std::uint32_t size = ModulusBytes(record);
    Secret<std::uint8_t[kBlockSize2048]> block;
    if (size > kBlockSize2048) return f.Return(ERR_CARD_COMMAND);
    if (std::int32_t r = makeBlock(size, block.data())) return f.Return(r);
    *outLength = size;
    const std::int32_t r = RawPublic(out, outLength, block.data(), size, record);
    return r == 0 ? 0 : f.Return(r);
  });
}

}  // namespace qv::keys

namespace keys = qv::keys;

namespace {

constexpr keys::PublicOperation kEncrypt{'1', CALG_RSA_KEYX, true, 0};
constexpr keys::PublicOperation kVerify{'3', CALG_RSA_SIGN, false, ERR_PARAM};

bool PublicArgumentsGiven(const ByteBlob* key, const uint8_t* out, const uint32_t* outLength,
                          const uint8_t* in) {
  return key != nullptr && key->data != nullptr && outLength != nullptr &&
         (in != nullptr || out == nullptr);
}

}  // namespace

extern "C" QV_API int32_t QV_CALL QV_AsymmetricEncrypt(const ByteBlob* key, uint32_t /*reserved1*/,
                                                       uint32_t /*reserved2*/, uint8_t* out,
                                                       uint32_t* outLength, const uint8_t* in,
                                                       uint32_t inLength, uint32_t algId) {
  if (!PublicArgumentsGiven(key, out, outLength, in)) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    char name[keys::kKeyNameSize] = {};
    if (keys::SplitHandlePath(*key, name) == 0 && keys::IsCardKey(name, kEncrypt.cardKey)) {
      return keys::CardPublic(kEncrypt, key, out, outLength, in, inLength, algId, name);
    }
    // The session is opened whatever the key's form.
    return qv::RunCardExport(qv::FrameStart::kOpenOnly, [&](qv::ExportFrame& f) -> std::int32_t {
      if (algId != kEncrypt.algId) return f.Return(ERR_PARAM);
      const std::int32_t r = keys::SoftwarePublic(kEncrypt, key, out, outLength, in, inLength);
      return r == 0 ? 0 : f.Return(r);
    });
  });
}

extern "C" QV_API int32_t QV_CALL QV_AsymmetricVerifySign(const ByteBlob* key, uint8_t* out,
                                                          uint32_t* outLength, const uint8_t* in,
                                                          uint32_t inLength, uint32_t algId) {
  if (!PublicArgumentsGiven(key, out, outLength, in)) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    char name[keys::kKeyNameSize] = {};
    if (keys::SplitHandlePath(*key, name) == 0 && keys::IsCardKey(name, kVerify.cardKey)) {
      return keys::CardPublic(kVerify, key, out, outLength, in, inLength, algId, name);
    }
    // A software key needs no session.
    if (algId != kVerify.algId) return ERR_PARAM;
    return keys::SoftwarePublic(kVerify, key, out, outLength, in, inLength);
  });
}

extern "C" QV_API int32_t QV_CALL QV_AsymmetricDecrypt(const ByteBlob* key, uint32_t /*reserved1*/,
                                                       uint32_t /*reserved2*/, uint8_t* out,
                                                       uint32_t* outLength, const uint8_t* in,
                                                       uint32_t inLength, uint32_t algId) {
  if (outLength == nullptr) return ERR_PARAM;
  // The output always receives at least one whole block.
  if (auto r = qv::AnswerWithoutRoom(out, outLength, keys::PrivateOutputSize(inLength))) {
    return *r;
  }
  if (key == nullptr || key->data == nullptr || in == nullptr ||
      !keys::PrivateInputSize(inLength)) {
    return ERR_PARAM;
  }
  const std::uint32_t capacity = *outLength;
  return qv::GuardExport([&]() -> std::int32_t {
    if (inLength == keys::kBlockSize2048) {
      return keys::PrivateOperation2048(
          key, in, algId, CALG_RSA_KEYX, [&](qv::ChainedAnswer& answer) -> std::int32_t {
            if (answer.whole) {
              std::memcpy(out, answer.bytes.data(), keys::kBlockSize2048);
              *outLength = keys::kBlockSize2048;
              return 0;
            }
            // The message the card unpadded (the whole answer's length counts): wrapped in a
            // fresh 256-byte block, which the caller unpads.
            std::uint32_t blockLength = 0;
            if (keys::BuildPkcs1Type2BlockOfSize(answer.bytes.data(),
                                                 static_cast<std::uint32_t>(answer.length), out,
                                                 &blockLength, keys::kBlockSize2048) != 1) {
              return ERR_CARD_PRIVATE_KEY;
            }
            *outLength = blockLength;
            return 0;
          });
    }
    return keys::PrivateOperation(
        key, in, inLength, algId, CALG_RSA_KEYX,
        [&](std::span<const std::uint8_t> answer) -> std::int32_t {
          const auto length = static_cast<std::uint8_t>(answer.size());
          if (length >= keys::kBlockSize) {
            // The whole block.
            if (length > capacity) {
              *outLength = length;
              return ERR_PARAM;
            }
            std::memcpy(out, answer.data(), length);
            *outLength = length;
            return 0;
          }
          // The card took the type 2 padding off: wrap the message in a fresh block, so the
          // caller always unpads a whole block itself.
          qv::Secret<std::uint8_t[keys::kBlockSize]> message;
          std::memcpy(message.data(), answer.data(), length);
          qv::WipeAnswer();
          std::uint32_t blockLength = 0;
          if (keys::BuildPkcs1Type2Block(message.data(), length, out, &blockLength) != 1) {
            // Longer than any unpadded message can be (or no random bytes): nothing usable.
            return ERR_CARD_PRIVATE_KEY;
          }
          *outLength = blockLength;
          return 0;
        });
  });
}

extern "C" QV_API int32_t QV_CALL QV_AsymmetricSignData(const ByteBlob* key, const uint8_t* in,
                                                        uint32_t inLength, uint8_t* out,
                                                        uint32_t* outLength, uint32_t algId) {
  if (outLength == nullptr) return ERR_PARAM;
  if (auto r = qv::AnswerWithoutRoom(out, outLength, keys::PrivateOutputSize(inLength))) {
    return *r;
  }
  if (key == nullptr || key->data == nullptr || in == nullptr ||
      !keys::PrivateInputSize(inLength)) {
    return ERR_PARAM;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    if (inLength == keys::kBlockSize2048) {
      return keys::PrivateOperation2048(
          key, in, algId, CALG_RSA_SIGN, [&](const qv::ChainedAnswer& answer) -> std::int32_t {
            if (!answer.whole) return ERR_CARD_PRIVATE_KEY;
            std::memcpy(out, answer.bytes.data(), keys::kBlockSize2048);
            return 0;
          });
    }
    return keys::PrivateOperation(key, in, inLength, algId, CALG_RSA_SIGN,
                                  [&](std::span<const std::uint8_t> answer) -> std::int32_t {
                                    if (answer.size() < keys::kBlockSize) {
                                      return ERR_CARD_PRIVATE_KEY;
                                    }
                                    std::memcpy(out, answer.data(), keys::kBlockSize);
                                    return 0;
                                  });
  });
}
