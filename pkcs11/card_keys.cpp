#include "card.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>

namespace qvp11 {
namespace {

// A PUBLICKEYBLOB of a 1024-bit key: 8-byte header, "RSA1", bit length, public exponent
// (32-bit little-endian each), then the modulus little-endian.
constexpr std::size_t kPublicBlobSize = 148;
constexpr std::size_t kModulusBytes = 128;
constexpr std::size_t kMaxStoreName = 16;

// The key paths as the library writes them (QV_FindContainerAndKeypair, QV_GenAsymmetricKey):
// the store's name, a backslash and the file's two digits. The library's own look-up only
// selects the four files, which every formatted store has; a key file the card lacks shows when
// its key is read or used.
void MakePaths(const std::string& storeName, KeyPaths* paths) {
  if (!paths->store.empty() && paths->store == storeName) return;
  paths->store = storeName;
  for (auto [path, file] : {std::pair{&paths->exchPub, '1'}, std::pair{&paths->exchPriv, '2'},
                            std::pair{&paths->sigPub, '3'}, std::pair{&paths->sigPriv, '4'}}) {
    const std::string text = storeName + "\\0" + file;
    path->fill(0);
    std::memcpy(path->data(), text.data(), std::min(text.size(), path->size() - 1));
  }
}

// The public key on the card for a key path; false when the key file holds no key yet.
bool ReadPublicKey(const char* path, Bytes* modulus, Bytes* exponent, CK_RV* rv) {
  std::array<std::uint8_t, kKeyPathSize> handle{};
  std::memcpy(handle.data(), path, strnlen(path, kKeyPathSize - 1));
  ByteBlob key{kKeyPathSize, handle.data()};
  std::array<std::uint8_t, kPublicBlobSize> blob{};
  ByteBlob out{kPublicBlobSize, blob.data()};
  const std::int32_t rc = QV_ExportPublicKey(&key, &out);
  *rv = FromLibrary(rc, CKR_DEVICE_ERROR);
  if (rc != 0) return false;
  std::uint32_t e = 0;
  std::memcpy(&e, blob.data() + 16, 4);  // little-endian on every platform this runs on
  Bytes big(kModulusBytes);
  std::reverse_copy(blob.begin() + 20, blob.begin() + 20 + kModulusBytes, big.begin());
  *modulus = StripZeros(big.data(), big.size());
  const Bytes eBytes = {static_cast<std::uint8_t>(e >> 24), static_cast<std::uint8_t>(e >> 16),
                        static_cast<std::uint8_t>(e >> 8), static_cast<std::uint8_t>(e)};
  *exponent = StripZeros(eBytes.data(), eBytes.size());
  // A key file never written holds zeros: no key pair there yet.
  return modulus->size() == kModulusBytes && (*modulus)[0] != 0 && e != 0;
}

// The public key as the probe read it from the card's file (big-endian numbers); false for a
// file that holds zeros where the key goes.
bool ProbedPublicKey(const qv::clients::PublicKeyFile& file, Bytes* modulus, Bytes* exponent) {
  *modulus = StripZeros(file.modulus.data(), file.modulus.size());
  *exponent = StripZeros(file.exponent.data(), file.exponent.size());
  return modulus->size() == kModulusBytes && (*modulus)[0] != 0 && (*exponent)[0] != 0;
}

}  // namespace

CK_RV ReadCardKeys(const std::string& storeName, std::uint32_t keySpec, KeyPaths* cached,
                   std::vector<ObjectPtr>* objects) {
  // A store name of more than 16 characters is no store the library's key paths can name.
  if (storeName.size() > kMaxStoreName) return CKR_OK;
  MakePaths(storeName, cached);
  struct Pair {
    std::uint32_t spec;
    const char* pub;
    const char* priv;
    std::uint8_t id;
    const char* label;
    const std::optional<qv::clients::PublicKeyFile>& probed;
  };
  const KeyPaths& paths = *cached;
  for (const Pair& pair : {Pair{AT_SIGNATURE, paths.sigPub.data(), paths.sigPriv.data(),
                                kSignatureId, "signature key", paths.probedSig},
                           Pair{AT_KEYEXCHANGE, paths.exchPub.data(), paths.exchPriv.data(),
                                kExchangeId, "exchange key", paths.probedExch}}) {
    if (keySpec != 0 && pair.spec != keySpec) continue;
    Bytes modulus, exponent;
    CK_RV rv = CKR_OK;
    using State = qv::clients::PublicKeyFile::State;
    const State probed = pair.probed ? pair.probed->state : State::kNotRead;
    if (probed == State::kNoKey) continue;
    if (probed == State::kKey ? !ProbedPublicKey(*pair.probed, &modulus, &exponent)
                              : !ReadPublicKey(pair.pub, &modulus, &exponent, &rv)) {
      if (rv == CKR_TOKEN_NOT_PRESENT) return rv;
      continue;
    }
    // libcrypto's key for the public operations is made when one is first asked for: in a
    // process where an engine has taken over RSA it may not be made at all, and the card's
    // own operations never need it.
    for (CK_OBJECT_CLASS klass : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
      auto object = std::make_shared<Object>();
      RsaKeyObject(klass, modulus, exponent, object.get());
      object->origin = Origin::kCardKey;
      object->keySpec = pair.spec;
      object->keyPath = klass == CKO_PUBLIC_KEY ? pair.pub : pair.priv;
      object->SetFlag(CKA_TOKEN, true);
      object->SetFlag(CKA_PRIVATE, klass == CKO_PRIVATE_KEY);
      object->SetFlag(CKA_LOCAL, false);  // generated on the card or installed: not told apart
      object->SetUlong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
      object->SetText(CKA_LABEL, pair.label);
      object->Set(CKA_ID, Bytes{pair.id});
      objects->push_back(std::move(object));
    }
  }
  return CKR_OK;
}

CK_RV CardPrivate(const Object& key, bool sign, const Bytes& block, Bytes* out) {
  if (block.size() != kModulusBytes) return CKR_DATA_LEN_RANGE;
  // The card computes with the key as it stands; a block at or above the modulus is refused
  // here, as libcrypto would.
  const Bytes* modulus = key.Find(CKA_MODULUS);
  if (modulus == nullptr || modulus->size() != kModulusBytes ||
      !std::lexicographical_compare(block.begin(), block.end(), modulus->begin(), modulus->end())) {
    return CKR_DATA_INVALID;
  }
  std::array<std::uint8_t, kKeyPathSize> handle{};
  std::memcpy(handle.data(), key.keyPath.data(), std::min(key.keyPath.size(), kKeyPathSize - 1));
  ByteBlob keyBlob{kKeyPathSize, handle.data()};
  out->assign(kModulusBytes, 0);
  std::uint32_t n = kModulusBytes;
  const std::int32_t rc = sign ? QV_AsymmetricSignData(&keyBlob, block.data(), kModulusBytes,
                                                       out->data(), &n, CALG_RSA_SIGN)
                               : QV_AsymmetricDecrypt(&keyBlob, 0, 0, out->data(), &n, block.data(),
                                                      kModulusBytes, CALG_RSA_KEYX);
  if (rc != 0 || n != kModulusBytes) {
    Wipe(out);
    if (rc == ERR_PIN) return CKR_USER_NOT_LOGGED_IN;
    return FromLibrary(rc, CKR_DEVICE_ERROR);
  }
  return CKR_OK;
}

CK_RV CardImportKeyPair(const std::string& storeName, std::uint32_t keySpec, const Template& t) {
  // Where each value goes in the card's record, and libcrypto's name for it.
  struct Field {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
    std::size_t offset, size;
  };
  static constexpr std::size_t kHalf = kModulusBytes / 2;
  static constexpr Field kFields[] = {
      {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N, CARD_RSA_OFFSET_MODULUS, kModulusBytes},
      {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1, CARD_RSA_OFFSET_PRIME_P, kHalf},
      {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2, CARD_RSA_OFFSET_PRIME_Q, kHalf},
      {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, CARD_RSA_OFFSET_COEFF, kHalf},
      {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1, CARD_RSA_OFFSET_EXP_DP, kHalf},
      {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2, CARD_RSA_OFFSET_EXP_DQ, kHalf},
  };
  const std::optional<Bytes> e = t.GetBytes(CKA_PUBLIC_EXPONENT);
  const std::optional<Bytes> d = t.GetBytes(CKA_PRIVATE_EXPONENT);
  if (!e || !d) return CKR_TEMPLATE_INCOMPLETE;
  // The card's public key file always holds the exponent 65537.
  if (StripZeros(e->data(), e->size()) != Bytes{0x01, 0x00, 0x01}) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  std::vector<std::pair<const char*, Bytes>> values = {{OSSL_PKEY_PARAM_RSA_E, *e},
                                                       {OSSL_PKEY_PARAM_RSA_D, *d}};
  CardRsaComponents components{};
  CK_RV rv = CKR_OK;
  for (const Field& f : kFields) {
    std::optional<Bytes> value = t.GetBytes(f.type);
    if (!value) {
      rv = CKR_TEMPLATE_INCOMPLETE;
      break;
    }
    Bytes stripped = StripZeros(value->data(), value->size());
    Wipe(&*value);
    if (stripped.size() > f.size || (f.type == CKA_MODULUS && stripped.size() != f.size)) {
      Wipe(&stripped);
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    }
    std::memcpy(components.bytes + f.offset + f.size - stripped.size(), stripped.data(),
                stripped.size());
    values.emplace_back(f.name, std::move(stripped));
  }
  // One key, as libcrypto checks it: the values belong together.
  if (rv == CKR_OK) {
    Pkey key = KeyFromValues(values, true);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr, EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_check(ctx.get()) != 1) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  }
  for (auto& [name, value] : values) Wipe(&value);
  if (rv != CKR_OK) {
    OPENSSL_cleanse(components.bytes, sizeof components.bytes);
    return rv;
  }
  std::array<std::uint8_t, kKeyPathSize> pub{}, priv{};
  ByteBlob pubBlob{kKeyPathSize, pub.data()};
  ByteBlob privBlob{kKeyPathSize, priv.data()};
  const std::int32_t rc =
      QV_ImportPrivateKeyEx(storeName.c_str(), 0, keySpec, &pubBlob, &privBlob, components);
  OPENSSL_cleanse(components.bytes, sizeof components.bytes);
  return FromLibrary(rc, CKR_DEVICE_ERROR);
}

CK_RV CardGenerateKeyPair(const std::string& storeName, std::uint32_t keySpec) {
  std::array<std::uint8_t, kKeyPathSize> pub{}, priv{};
  ByteBlob pubBlob{kKeyPathSize, pub.data()};
  ByteBlob privBlob{kKeyPathSize, priv.data()};
  const std::int32_t rc =
      QV_GenAsymmetricKey(storeName.c_str(), &pubBlob, &privBlob, 0, 0, keySpec);
  return FromLibrary(rc, CKR_DEVICE_ERROR);
}

}  // namespace qvp11
