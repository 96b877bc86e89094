// Key import and export: PUBLICKEYBLOB in and out, PRIVATEKEYBLOB and the component record
// into the card, session key blobs in plain or wrapped, and the card writes of a key pair.
#include "keys/key_transfer.h"

#include "keys/key_objects.h"

#include <algorithm>
#include <cstring>

#include "crypto/mp.h"
#include "crypto/random.h"
#include "crypto/rsa.h"
#include "keys/asymmetric.h"
#include "keys/containers.h"
#include "keys/key_helpers.h"
#include "keys/key_objects.h"
#include "platform/export_guard.h"
#include "platform/output_room.h"
#include "platform/platform.h"
#include "platform/secret.h"
#include "transport/frame.h"
#include "transport/key_commands.h"

namespace qv::keys {
namespace {

constexpr std::uint32_t kBlobHeader = 20;  // BLOBHEADER, magic, bitlen, pubexp
constexpr std::uint32_t kMaxBlobBits = RSA_MAX_MODULUS_BITS;
constexpr std::uint32_t kCardKeyBits = 1024;
constexpr std::uint32_t kCardKeyBits2048 = 2048;
constexpr std::uint32_t kRsaKeyx = CALG_RSA_KEYX;
// The one public exponent the card's public key files hold.
constexpr std::uint32_t kPublicExponentF4 = 65537;

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// A little-endian number of `length` bytes, turned big-endian at the end of its field.
void PlaceReversed(std::uint8_t* field, std::size_t fieldSize, const std::uint8_t* le,
                   std::size_t length) {
  std::uint8_t* at = field + fieldSize - length;
  std::memcpy(at, le, length);
  ReverseBytes(at, length);
}

// The session key blob header: SIMPLEBLOB, version 2, the key's algorithm, the wrapping one.
void WriteSessionHeader(std::uint8_t* out, std::uint32_t algId, std::uint32_t wrapAlgId) {
  out[0] = SIMPLEBLOB;
  out[1] = 0x02;
  out[2] = 0;
  out[3] = 0;
  WriteLe32(out + 4, algId);
  WriteLe32(out + 8, wrapAlgId);
}

// One tagged record of the private key file: tag, the value's length (40 or 80), the 64- or
// 128-byte value.
std::int32_t WritePrivateRecord(std::uint8_t p1, std::uint8_t p2, std::uint8_t tag,
                                const std::uint8_t* value, std::size_t size = kCrtComponentSize) {
  Secret<std::uint8_t[2 + kCrtComponentSize2048]> record;
  record.get()[0] = tag;
  record.get()[1] = static_cast<std::uint8_t>(size);
  std::memcpy(record.data() + 2, value, size);
  return UpdateBinaryRaw(p1, p2, std::span<const std::uint8_t>(record.data(), 2 + size)).result;
}

// The pair a key specification chooses: the key numbers and the private file's P1.
struct ImportTarget {
  char publicNumber;
  char privateNumber;
  std::uint8_t privateP1;
};

bool TargetOf(std::uint32_t keySpec, ImportTarget* target) {
  if (keySpec == AT_KEYEXCHANGE) {
    *target = {'1', '2', 0x82};
  } else if (keySpec == AT_SIGNATURE) {
    *target = {'3', '4', 0x84};
  } else {
    return false;
  }
  return true;
}

// The components the card takes, big-endian, each in the first bytes of its field: the
// modulus (128 or 256 bytes) and the five CRT values (64 or 128 bytes).
struct CardKey {
  std::uint32_t bits;  // 1024 or 2048
  std::uint8_t modulus[2 * kCrtComponentSize2048];
  std::uint8_t p[kCrtComponentSize2048];
  std::uint8_t q[kCrtComponentSize2048];
  std::uint8_t dP[kCrtComponentSize2048];
  std::uint8_t dQ[kCrtComponentSize2048];
  std::uint8_t qInv[kCrtComponentSize2048];
  [[nodiscard]] std::size_t half() const { return bits / 16; }
};

// Whether crtExponent is the inverse of 65537 modulo prime - 1 (both size bytes), computed in
// software. A key whose CRT exponents are not is a key of another public exponent (or no key
// at all).
bool InvertsF4(const std::uint8_t* prime, const std::uint8_t* crtExponent, std::size_t size) {
  constexpr unsigned kDigits = kCrtComponentSize2048 / sizeof(MpDigit) + 1;
  Secret<MpDigit[kDigits]> m, d, product;
  MpDigit one[kDigits] = {1};
  MpDigit f4[kDigits] = {kPublicExponentF4};
  MpDecode(m.get(), kDigits, prime, static_cast<unsigned>(size));
  MpDecode(d.get(), kDigits, crtExponent, static_cast<unsigned>(size));
  if (MpSub(m.get(), m.get(), one, kDigits) != 0 || MpCompare(m.get(), f4, kDigits) <= 0 ||
      MpCompare(d.get(), m.get(), kDigits) >= 0) {
    return false;
  }
  MpModMul(product.get(), d.get(), f4, m.get(), kDigits);
  return MpCompare(product.get(), one, kDigits) == 0;
}

// Steps shared by both private-key imports. The key is produced by `load` and checked before
// the card is touched: the card's public key file holds the exponent 65537 and nothing else,
// so a key of any other exponent is refused (ERR_PARAM) rather than installed with a public
// key that does not belong to it. Then the store, the paths, the size query, and the writes.
template <class Load>
std::int32_t ImportIntoCard(const char* containerName, std::uint32_t keySpec, ByteBlob* publicKey,
                            ByteBlob* privateKey, Load&& load) {
  ImportTarget target{};
  const bool targetKnown = TargetOf(keySpec, &target);
  const bool writing = publicKey->data != nullptr && privateKey->data != nullptr;
  Secret<CardKey> key;
  if (targetKnown && writing) {
    if (std::int32_t r = load(key.get())) return r;
    const CardKey& k = key.get();
    if (!InvertsF4(k.p, k.dP, k.half()) || !InvertsF4(k.q, k.dQ, k.half())) return ERR_PARAM;
  }
  return RunCardExport(FrameStart::kOpenOnly, [&](ExportFrame& f) -> std::int32_t {
    const std::int32_t selected = SelectKeyStore(containerName);
    if (selected == ERR_SELECT_STORE) return f.Return(selected);
    if (std::int32_t r = f.Step(selected)) return r;
    publicKey->length = kKeyPathSize;
    privateKey->length = kKeyPathSize;
    if (!targetKnown) return f.Return(ERR_PARAM);
    WriteKeyPath(publicKey, containerName, target.publicNumber);
    WriteKeyPath(privateKey, containerName, target.privateNumber);
    if (!writing) return 0;
    const CardKey& k = key.get();
    const std::int32_t r =
        k.bits == 2048
            ? WriteCardRsaKey2048(target.privateP1, k.modulus, k.p, k.q, k.dP, k.dQ, k.qInv)
            : WriteCardRsaKey(target.privateP1, k.modulus, nullptr, k.p, k.q, k.dP, k.dQ, k.qInv);
    return r == 0 ? 0 : f.Return(r);
  });
}

}  // namespace

std::int32_t WriteCardRsaKey(std::uint8_t privateP1, const std::uint8_t* modulus,
                             const void* /*unused*/, const std::uint8_t* p, const std::uint8_t* q,
                             const std::uint8_t* dP, const std::uint8_t* dQ,
                             const std::uint8_t* qInv) {
  const std::uint8_t publicP1 = privateP1 - 1;
  std::uint8_t publicModulus[2 + kModulusSize] = {0x6E, 0x80};
  std::memcpy(publicModulus + 2, modulus, kModulusSize);
  constexpr std::uint8_t kPublicExponent[] = {0x65, 0x03, 0x01, 0x00, 0x01};

  const CardLockGuard lock(CardLock());
  if (WritePrivateRecord(privateP1, 0x00, 0x71, q) != 0 ||
      UpdateBinaryRaw(publicP1, 0x00, publicModulus).result != 0 ||
      UpdateBinaryRaw(publicP1, 0x82, kPublicExponent).result != 0 ||
      WritePrivateRecord(privateP1, 0x42, 0x51, dQ) != 0 ||
      WritePrivateRecord(privateP1, 0x84, 0x70, p) != 0 ||
      WritePrivateRecord(privateP1, 0xC6, 0x50, dP) != 0 ||
      // Offset 264 does not fit a short-identifier P2: it goes to the file the records
      // before it made current.
      WritePrivateRecord(0x01, 0x08, 0x49, qInv) != 0) {
    return ERR_CARD_COMMAND;
  }
  return 0;
}

std::int32_t WriteCardRsaKey2048(std::uint8_t privateP1, const std::uint8_t* modulus,
                                 const std::uint8_t* p, const std::uint8_t* q,
                                 const std::uint8_t* dP, const std::uint8_t* dQ,
                                 const std::uint8_t* qInv) {
  constexpr std::size_t kHalf = kCrtComponentSize2048;
  const std::uint8_t publicP1 = privateP1 - 1;
  // 6E 80 and zeros: the 1024-bit header sets the file to 135 bytes, and 65 03 at 130 is gone.
  std::uint8_t unreadable[2 + kModulusSize + 2] = {0x6E, 0x80};
  std::uint8_t head[4 + kHalf] = {0x6E, 0x82, 0x01, 0x00};
  std::memcpy(head + 4, modulus, kHalf);
  constexpr std::uint8_t kPublicExponent[] = {0x65, 0x03, 0x01, 0x00, 0x01};

  const CardLockGuard lock(CardLock());
  if (UpdateBinaryRaw(publicP1, 0x00, unreadable).result != 0 ||
      WritePrivateRecord(privateP1, 0x00, 0x71, q, kHalf) != 0 ||
      WritePrivateRecord(privateP1, 0x82, 0x51, dQ, kHalf) != 0 ||
      // Offsets 260, 390 and 520 go to the file the records before them made current.
      WritePrivateRecord(0x01, 0x04, 0x70, p, kHalf) != 0 ||
      WritePrivateRecord(0x01, 0x86, 0x50, dP, kHalf) != 0 ||
      WritePrivateRecord(0x02, 0x08, 0x49, qInv, kHalf) != 0 ||
      UpdateBinaryRaw(publicP1, 0x00, head).result != 0 ||
      UpdateBinaryRaw(0x00, 0x84, std::span<const std::uint8_t>(modulus + kHalf, kHalf)).result !=
          0 ||
      UpdateBinaryRaw(0x01, 0x04, kPublicExponent).result != 0) {
    return ERR_CARD_COMMAND;
  }
  return 0;
}

std::int32_t WrapWithPublicKey(const ByteBlob* handle, std::uint8_t* output,
                               std::uint32_t* outputLength, const std::uint8_t* key,
                               std::uint32_t keyLength) {
  if (handle == nullptr || handle->data == nullptr || key == nullptr || keyLength == 0 ||
      outputLength == nullptr) {
    return 0;
  }
  // The handle's own bytes, never more (a shorter handle reads as a record ending in zeros).
  RsaPublicKey copy{};
  std::memcpy(&copy, handle->data, std::min<std::size_t>(handle->length, sizeof copy));
  const RsaPublicKey* record = &copy;
  if (record->bits == 0 || record->bits > RSA_MAX_MODULUS_BITS) return 0;
  if (!ModulusWithinBitCount(*record)) return 0;
  if (output == nullptr) {
    *outputLength = (record->bits + 7) / 8;
    return 1;
  }
  Secret<RandomState> random;
  RandomInit(&random.get());
  if (RandomSeedFromClock(&random.get(), nullptr) != 0) return 0;
  const std::int32_t r =
      RsaEncryptPkcs1(output, outputLength, key, keyLength, record, &random.get());
  return r == 0 ? 1 : 0;
}

}  // namespace qv::keys

namespace keys = qv::keys;

extern "C" QV_API int32_t QV_CALL QV_ImportPublicKey(const ByteBlob* publicKeyBlob, uint32_t flags,
                                                     ByteBlob* key) {
  if (publicKeyBlob == nullptr || publicKeyBlob->data == nullptr || flags == 0 || key == nullptr ||
      key->data == nullptr || publicKeyBlob->length < keys::kBlobHeader) {
    return ERR_PARAM;
  }
  const std::uint8_t* blob = publicKeyBlob->data;
  const std::uint32_t bits = keys::ReadLe32(blob + 12);
  if (bits > keys::kMaxBlobBits || publicKeyBlob->length < keys::kBlobHeader + bits / 8) {
    return ERR_PARAM;
  }
  // The whole record or nothing: a shorter handle would hold a truncated key.
  if (auto r = qv::AnswerWithoutRoom(key->data, &key->length, sizeof(qv::RsaPublicKey))) {
    return *r;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    qv::RsaPublicKey record{};
    record.bits = bits;
    keys::PlaceReversed(record.modulus, sizeof record.modulus, blob + keys::kBlobHeader, bits / 8);
    keys::PlaceReversed(record.exponent, sizeof record.exponent, blob + 16, 4);
    std::memcpy(key->data, &record, sizeof record);
    keys::KeyRegistry::Instance().Append(*key);
    return 0;
  });
}

extern "C" QV_API int32_t QV_CALL QV_ImportPrivateKey(const char* containerName,
                                                      const ByteBlob* privateKeyBlob,
                                                      uint32_t keySpec, ByteBlob* publicKey,
                                                      ByteBlob* privateKey) {
  if (privateKeyBlob == nullptr || privateKeyBlob->data == nullptr || keySpec == 0 ||
      publicKey == nullptr || privateKey == nullptr) {
    return ERR_PARAM;
  }
  if (containerName != nullptr && !keys::ContainerNameFits(containerName)) return ERR_PARAM;
  if (std::int32_t r = keys::CheckHandleRoom({publicKey, privateKey})) return r;
  return qv::GuardExport([&]() -> std::int32_t {
    return keys::ImportIntoCard(
        containerName, keySpec, publicKey, privateKey, [&](keys::CardKey& k) -> std::int32_t {
          const std::uint8_t* blob = privateKeyBlob->data;
          if (privateKeyBlob->length < keys::kBlobHeader) return ERR_PARAM;
          // The card's files hold a 1024-bit or a 2048-bit key of exponent 65537 and nothing
          // else.
          const std::uint32_t bits = keys::ReadLe32(blob + 12) / 8 * 8;
          if (bits != keys::kCardKeyBits && bits != keys::kCardKeyBits2048) return ERR_PARAM;
          if (keys::ReadLe32(blob + 16) != keys::kPublicExponentF4) return ERR_PARAM;
          const std::size_t n = bits / 8;
          const std::size_t h = bits / 16;
          if (privateKeyBlob->length < keys::kBlobHeader + 2 * n + 5 * h) return ERR_PARAM;

          qv::Secret<qv::RsaPrivateKey> record;
          qv::RsaPrivateKey& r = record.get();
          r.bits = bits;
          const std::uint8_t* at = blob + keys::kBlobHeader;
          keys::PlaceReversed(r.publicExponent, sizeof r.publicExponent, blob + 16, 4);
          keys::PlaceReversed(r.modulus, sizeof r.modulus, at, n);
          keys::PlaceReversed(r.prime1, sizeof r.prime1, at + n, h);
          keys::PlaceReversed(r.prime2, sizeof r.prime2, at + n + h, h);
          keys::PlaceReversed(r.exponent1, sizeof r.exponent1, at + n + 2 * h, h);
          keys::PlaceReversed(r.exponent2, sizeof r.exponent2, at + n + 3 * h, h);
          keys::PlaceReversed(r.coefficient, sizeof r.coefficient, at + n + 4 * h, h);
          keys::PlaceReversed(r.privateExponent, sizeof r.privateExponent, at + n + 5 * h, n);

          k.bits = bits;
          const auto tail = [](const std::uint8_t* field, std::size_t size, std::uint8_t* out,
                               std::size_t want) { std::memcpy(out, field + size - want, want); };
          tail(r.modulus, sizeof r.modulus, k.modulus, n);
          tail(r.prime1, sizeof r.prime1, k.p, h);
          tail(r.prime2, sizeof r.prime2, k.q, h);
          tail(r.exponent1, sizeof r.exponent1, k.dP, h);
          tail(r.exponent2, sizeof r.exponent2, k.dQ, h);
          tail(r.coefficient, sizeof r.coefficient, k.qInv, h);
          return 0;
        });
  });
}

extern "C" QV_API int32_t QV_CALL QV_ImportPrivateKeyEx(const char* containerName,
                                                        uint32_t /*reserved*/, uint32_t keySpec,
                                                        ByteBlob* publicKey, ByteBlob* privateKey,
                                                        CardRsaComponents components) {
  // The record came by value: this copy of the key is wiped on every way out.
  struct WipeCopy {
    CardRsaComponents* c;
    ~WipeCopy() { qv::SecureWipe(c, sizeof *c); }
  } wipe{&components};
  if (publicKey == nullptr || privateKey == nullptr) return ERR_PARAM;
  if (containerName != nullptr && !keys::ContainerNameFits(containerName)) return ERR_PARAM;
  if (std::int32_t r = keys::CheckHandleRoom({publicKey, privateKey})) return r;
  return qv::GuardExport([&]() -> std::int32_t {
    return keys::ImportIntoCard(
        containerName, keySpec, publicKey, privateKey, [&](keys::CardKey& k) -> std::int32_t {
          // The record's fields are those of a 1024-bit key.
          const std::uint8_t* c = components.bytes;
          k.bits = keys::kCardKeyBits;
          const std::size_t h = keys::kCrtComponentSize;
          std::memcpy(k.modulus, c + CARD_RSA_OFFSET_MODULUS, keys::kModulusSize);
          std::memcpy(k.p, c + CARD_RSA_OFFSET_PRIME_P, h);
          std::memcpy(k.q, c + CARD_RSA_OFFSET_PRIME_Q, h);
          std::memcpy(k.qInv, c + CARD_RSA_OFFSET_COEFF, h);
          std::memcpy(k.dP, c + CARD_RSA_OFFSET_EXP_DP, h);
          std::memcpy(k.dQ, c + CARD_RSA_OFFSET_EXP_DQ, h);
          return 0;
        });
  });
}

extern "C" QV_API int32_t QV_CALL QV_ExportPublicKey(const ByteBlob* key, ByteBlob* out) {
  if (key == nullptr || key->data == nullptr || out == nullptr) return ERR_PARAM;
  if (auto r = qv::AnswerWithoutRoom(out->data, &out->length, keys::kPublicKeyBlobSize)) return *r;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
      char name[keys::kKeyNameSize] = {};
      if (std::int32_t r = f.Step(keys::SplitHandlePath(*key, name))) return r;
      std::uint8_t p1;
      if (name[1] == '1') {
        p1 = qv::ShortFileP1(1);
      } else if (name[1] == '3') {
        p1 = qv::ShortFileP1(3);
      } else {
        return f.Return(ERR_PARAM);
      }
      keys::CardPublicKey file;
      if (std::int32_t r = f.Step(keys::ReadPublicKeyFile(p1, &file))) return r;
      // A file without its tags holds no key, or one whose install did not finish.
      if (file.bits == 0) return f.Return(ERR_CARD_COMMAND);
      const std::uint32_t size = keys::kBlobHeader + static_cast<std::uint32_t>(file.modulusSize());
      // 148 bytes were enough to come here; a 2048-bit key's blob needs 276.
      if (out->length < size) {
        out->length = size;
        return f.Return(ERR_PARAM);
      }
      std::uint8_t* b = out->data;
      b[0] = PUBLICKEYBLOB;
      b[1] = 0x02;
      b[2] = 0;
      b[3] = 0;
      keys::WriteLe32(b + 4, keys::kRsaKeyx);
      std::memcpy(b + 8, "RSA1", 4);
      keys::WriteLe32(b + 12, file.bits);
      const std::uint8_t* e = file.exponent;
      keys::WriteLe32(b + 16, static_cast<std::uint32_t>(e[0]) << 16 |
                                  static_cast<std::uint32_t>(e[1]) << 8 | e[2]);
      keys::PlaceReversed(b + 20, file.modulusSize(), file.modulus, file.modulusSize());
      return 0;
    });
  });
}

extern "C" QV_API int32_t QV_CALL QV_ExportSymmetricKey(const ByteBlob* sessionKey,
                                                        const ByteBlob* wrappingKey, ByteBlob* out,
                                                        uint32_t algId) {
  if (sessionKey == nullptr || sessionKey->data == nullptr || out == nullptr) {
    return ERR_CARD_COMMAND;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    const std::uint32_t keyLength = sessionKey->length;
    if (wrappingKey == nullptr) {
      if (keyLength > UINT32_MAX - keys::kSessionBlobHeader) return ERR_PARAM;
      const std::uint32_t size = keyLength + keys::kSessionBlobHeader;
      if (auto r = qv::AnswerWithoutRoom(out->data, &out->length, size)) return *r;
      keys::WriteSessionHeader(out->data, algId, 0);
      std::memcpy(out->data + keys::kSessionBlobHeader, sessionKey->data, keyLength);
      out->length = size;
      return 0;
    }

    char name[keys::kKeyNameSize] = {};
    if (wrappingKey->data != nullptr && keys::SplitHandlePath(*wrappingKey, name) == 0 &&
        name[1] == '1') {
      // Under the card's exchange public key: one block of the key's size, 128 bytes (140 in
      // all, the size the size query answers without reading the card) or 256 (268 in all).
      constexpr std::uint32_t kSize = keys::kSessionBlobHeader + keys::kBlockSize;
      if (auto r = qv::AnswerWithoutRoom(out->data, &out->length, kSize)) return *r;
      const std::uint32_t capacity = out->length;
      out->length = kSize;
      // Longer than a 1024-bit block takes: refused before the card, whatever its key.
      if (keyLength > keys::kBlockSize - 11) return ERR_CARD_COMMAND;
      std::uint8_t wrapped[keys::kBlockSize2048] = {};
      std::uint32_t wrappedLength = 0;
      const std::int32_t r = keys::EncryptWithCardKey(
          wrappingKey, name,
          [&](std::uint32_t size, std::uint8_t* block) -> std::int32_t {
            out->length = keys::kSessionBlobHeader + size;
            if (capacity < out->length) return ERR_PARAM;
            std::uint32_t blockLength = 0;
            return keys::BuildPkcs1Type2BlockOfSize(sessionKey->data, keyLength, block,
                                                    &blockLength, size) == 1
                       ? 0
                       : ERR_CARD_COMMAND;
          },
          wrapped, &wrappedLength);
      if (r != 0) return r;
      keys::WriteSessionHeader(out->data, algId, keys::kRsaKeyx);
      std::memcpy(out->data + keys::kSessionBlobHeader, wrapped, wrappedLength);
      return 0;
    }

    // Under a software public key: as many bytes as its modulus.
    std::uint32_t m = 0;
    if (keys::WrapWithPublicKey(wrappingKey, nullptr, &m, sessionKey->data, keyLength) != 1) {
      return ERR_KEY_WRAP;
    }
    if (auto r = qv::AnswerWithoutRoom(out->data, &out->length, m + keys::kSessionBlobHeader)) {
      return *r;
    }
    std::uint8_t wrapped[qv::RSA_MAX_MODULUS_LEN] = {};
    std::uint32_t wrappedLength = m;
    if (keys::WrapWithPublicKey(wrappingKey, wrapped, &wrappedLength, sessionKey->data,
                                keyLength) != 1) {
      return ERR_KEY_WRAP;
    }
    out->length = m + keys::kSessionBlobHeader;
    keys::WriteSessionHeader(out->data, algId, keys::kRsaKeyx);
    std::memcpy(out->data + keys::kSessionBlobHeader, wrapped, m);
    return 0;
  });
}

extern "C" QV_API int32_t QV_CALL QV_ExportPrivateKey(uint32_t /*reserved1*/,
                                                      uint32_t /*reserved2*/,
                                                      uint32_t /*reserved3*/,
                                                      uint32_t /*reserved4*/) {
  return ERR_CARD_COMMAND;
}
