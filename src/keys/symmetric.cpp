// QV_SymmetricEncrypt and QV_SymmetryDecrypt.
//
// Every argument is checked before anything is written or sent: a key shorter than its
// algorithm reads is refused, so no cipher reads past the caller's key buffer, and an SSF33
// length that is not a whole number of blocks is refused before the reader is opened.
#include "keys/symmetric.h"

#include <cstring>
#include <limits>
#include <span>

#include "crypto/rc4.h"
#include "crypto/tdes.h"
#include "keys/key_objects.h"
#include "platform/export_guard.h"
#include "platform/output_room.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "quorvane.h"
#include "transport/cipher_commands.h"
#include "transport/frame.h"

namespace qv::keys {
namespace {

enum class Direction { kEncrypt, kDecrypt };

constexpr std::uint32_t kTdesBlock = 8;
constexpr std::int32_t kNoKeystreamLeft = 8;

std::int32_t RunTdes(Direction direction, ByteBlob& key, const std::uint8_t* in,
                     std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength,
                     std::uint32_t mode) {
  if (key.length < kTdesMinKeyLength) return ERR_PARAM;
  // 24 bytes give three keys; any other length uses the first 16 with K3 = K1. The parity
  // bits of the caller's key bytes are corrected in place.
  const auto keyLength =
      static_cast<std::int32_t>(key.length == kTdesKeyLength ? kTdesKeyLength : kTdesMinKeyLength);
  Secret<TdesKeySet> keys;
  if (std::int32_t r = TdesPrepareKey(key.data, keyLength, &keys.get())) return r;
  if (mode < CRYPT_MODE_CBC || mode > CRYPT_MODE_CFB) return ERR_PARAM;
  const bool blockMode = mode == CRYPT_MODE_CBC || mode == CRYPT_MODE_ECB;
  if (blockMode && length % kTdesBlock != 0) return TDES_ERR_LENGTH;

  if (length != 0) std::memmove(out, in, length);
  *outLength = length;
  const auto n = static_cast<std::int32_t>(length);
  Secret<std::uint8_t[kTdesBlock]> chain;  // all zero: every call starts afresh
  std::int32_t position = kNoKeystreamLeft;
  const bool encrypt = direction == Direction::kEncrypt;
  switch (mode) {
    case CRYPT_MODE_CBC:
      return encrypt ? TdesCbcEncrypt(keys.get(), chain.get(), out, n)
                     : TdesCbcDecrypt(keys.get(), chain.get(), out, n);
    case CRYPT_MODE_ECB:
      return encrypt ? TdesEcbEncrypt(keys.get(), out, n) : TdesEcbDecrypt(keys.get(), out, n);
    case CRYPT_MODE_OFB:
      return TdesOfb(keys.get(), chain.get(), &position, out, n);
    default:  // CRYPT_MODE_CFB
      return encrypt ? TdesCfbEncrypt(keys.get(), chain.get(), &position, out, n)
                     : TdesCfbDecrypt(keys.get(), chain.get(), &position, out, n);
  }
}

std::int32_t RunRc4(const ByteBlob& key, const std::uint8_t* in, std::uint32_t length,
                    std::uint8_t* out, std::uint32_t* outLength) {
  if (key.length < kRc4MinKeyLength ||
      key.length > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return ERR_PARAM;
  }
  Secret<Rc4State> state;
  if (std::int32_t r = Rc4Init(&state.get(), static_cast<std::int32_t>(key.length), key.data)) {
    return r;
  }
  Rc4Process(&state.get(), static_cast<std::int32_t>(length), in, out);
  *outLength = length;
  return 0;
}

std::int32_t RunSsf33(Direction direction, const ByteBlob& key, const std::uint8_t* in,
                      std::uint32_t length, std::uint8_t* out, std::uint32_t* outLength) {
  if (key.length < kSsf33KeyLength || length % kSsf33BlockSize != 0) return ERR_PARAM;
  Secret<std::uint8_t[kSsf33KeySize]> keyArea;
  std::memcpy(keyArea.data(), key.data, kSsf33KeySize);
  // The frame holds CardLock from the key load to the last block, so no other thread's key
  // or block commands fall between them.
  return RunCardExport([&](ExportFrame& f) -> std::int32_t {
    if (std::int32_t r = f.Step(LoadSsf33Key(keyArea.get()), ERR_SSF33_KEY)) return r;
    const int mode = direction == Direction::kEncrypt ? kSsf33Encrypt : 0;
    return f.Step(Ssf33Transform(out, outLength, in, length, mode), ERR_SSF33_CIPHER);
  });
}

std::int32_t Symmetric(Direction direction, ByteBlob* key, const std::uint8_t* in,
                       std::uint32_t inLength, std::uint8_t* out, std::uint32_t* outLength,
                       std::uint32_t algId, std::uint32_t mode) {
  if (algId != CALG_3DES && algId != CALG_RC4 && algId != CALG_SSF33) {
    return direction == Direction::kEncrypt ? ERR_PARAM : ERR_CARD_COMMAND;
  }
  if (outLength == nullptr) return ERR_PARAM;
  if (auto r = AnswerWithoutRoom(out, outLength, inLength)) return *r;
  if (key == nullptr || key->data == nullptr || (in == nullptr && inLength != 0) ||
      inLength > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    return ERR_PARAM;
  }
  return GuardExport([&]() -> std::int32_t {
    switch (algId) {
      case CALG_3DES:
        return RunTdes(direction, *key, in, inLength, out, outLength, mode);
      case CALG_RC4:
        return RunRc4(*key, in, inLength, out, outLength);
      default:
        return RunSsf33(direction, *key, in, inLength, out, outLength);
    }
  });
}

}  // namespace

std::int32_t Ssf33Transform(std::uint8_t* out, std::uint32_t* outLength, const std::uint8_t* in,
                            std::uint32_t inLength, int direction) {
  if (inLength % kSsf33BlockSize != 0 || (inLength != 0 && (in == nullptr || out == nullptr))) {
    return ERR_PARAM;
  }
  CardLockGuard lock(CardLock());
  *outLength = inLength;
  const Ssf33Direction d =
      direction == kSsf33Encrypt ? Ssf33Direction::kEncrypt : Ssf33Direction::kDecrypt;
  for (std::uint32_t at = 0; at < inLength; at += kSsf33BlockSize) {
    if (Ssf33Block(d, std::span<const std::uint8_t, kSsf33BlockSize>(in + at, kSsf33BlockSize),
                   std::span<std::uint8_t, kSsf33BlockSize>(out + at, kSsf33BlockSize)) != 0) {
      return ERR_CARD_COMMAND;
    }
  }
  return 0;
}

}  // namespace qv::keys

extern "C" QV_API int32_t QV_CALL QV_SymmetricEncrypt(ByteBlob* key, uint32_t /*reserved1*/,
                                                      uint32_t /*reserved2*/, const uint8_t* in,
                                                      uint32_t inLength, uint8_t* out,
                                                      uint32_t* outLength, uint32_t algId,
                                                      uint32_t mode) {
  return qv::keys::Symmetric(qv::keys::Direction::kEncrypt, key, in, inLength, out, outLength,
                             algId, mode);
}

extern "C" QV_API int32_t QV_CALL QV_SymmetryDecrypt(ByteBlob* key, uint32_t /*reserved1*/,
                                                     uint32_t /*reserved2*/, const uint8_t* in,
                                                     uint32_t inLength, uint8_t* out,
                                                     uint32_t* outLength, uint32_t algId,
                                                     uint32_t mode) {
  return qv::keys::Symmetric(qv::keys::Direction::kDecrypt, key, in, inLength, out, outLength,
                             algId, mode);
}
