#include "card.h"

#include <openssl/core_names.h>

namespace qvp11 {
namespace {

// The blobs the library speaks: an 8-byte header, the magic ("RSA1" public, "RSA2" private), the
// bit length and the public exponent (32-bit little-endian each), then the numbers
// little-endian. A public blob is 148 bytes for a 1024-bit key, 276 for a 2048-bit one.
constexpr std::size_t kBlobHeader = 20;
constexpr std::size_t kPublicBlobRoom = kBlobHeader + kCardMaxBits / 8;

std::uint32_t ReadLe32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void WriteLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The longest store name a key path holds.
constexpr std::size_t kMaxStoreName = 16;
// The probe reads a public key file in its 1024-bit form only; a 2048-bit file is left to the
// library's read.
constexpr std::size_t kProbedModulusBytes = 128;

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

// The public key on the card for a key path, of either size the card holds; false when the
// key file holds no key yet. The size follows from the key itself: a pair generated or
// installed again may have another.
bool ReadPublicKey(const char* path, Bytes* modulus, Bytes* exponent, CK_RV* rv) {
  std::array<std::uint8_t, kKeyPathSize> handle{};
  std::memcpy(handle.data(), path, strnlen(path, kKeyPathSize - 1));
  ByteBlob key{kKeyPathSize, handle.data()};
  std::array<std::uint8_t, kPublicBlobRoom> blob{};
  ByteBlob out{kPublicBlobRoom, blob.data()};
  const std::int32_t rc = QV_ExportPublicKey(&key, &out);
  *rv = FromLibrary(rc, CKR_DEVICE_ERROR);
  if (rc != 0) return false;
  const std::uint32_t bits = ReadLe32(blob.data() + 12);
  const std::uint32_t e = ReadLe32(blob.data() + 16);
  if (!IsCardKeyBits(bits)) {
    *rv = CKR_DEVICE_ERROR;  // no key the card makes: the library answered something else
    return false;
  }
  const std::size_t k = bits / 8;
  Bytes big(k);
  std::reverse_copy(blob.begin() + kBlobHeader, blob.begin() + kBlobHeader + k, big.begin());
  *modulus = StripZeros(big.data(), big.size());
  const Bytes eBytes = {static_cast<std::uint8_t>(e >> 24), static_cast<std::uint8_t>(e >> 16),
                        static_cast<std::uint8_t>(e >> 8), static_cast<std::uint8_t>(e)};
  *exponent = StripZeros(eBytes.data(), eBytes.size());
  // A key file never written holds zeros: no key pair there yet.
  return modulus->size() == k && (*modulus)[0] != 0 && e != 0;
}

// The public key as the probe read it from the card's file (big-endian numbers); false for a
// file that holds zeros where the key goes.
bool ProbedPublicKey(const qv::clients::PublicKeyFile& file, Bytes* modulus, Bytes* exponent) {
  *modulus = StripZeros(file.modulus.data(), file.modulus.size());
  *exponent = StripZeros(file.exponent.data(), file.exponent.size());
  return modulus->size() == kProbedModulusBytes && (*modulus)[0] != 0 && (*exponent)[0] != 0;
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
  // The key's size is the one its public key was read with (128 or 256 bytes).
  const std::size_t k = key.modulusBytes;
  if (!IsCardKeyBits(k * 8) || block.size() != k) return CKR_DATA_LEN_RANGE;
  // The card computes with the key as it stands; a block at or above the modulus is refused
  // here, as libcrypto would.
  const Bytes* modulus = key.Find(CKA_MODULUS);
  if (modulus == nullptr || modulus->size() != k ||
      !std::lexicographical_compare(block.begin(), block.end(), modulus->begin(), modulus->end())) {
    return CKR_DATA_INVALID;
  }
  std::array<std::uint8_t, kKeyPathSize> handle{};
  std::memcpy(handle.data(), key.keyPath.data(), std::min(key.keyPath.size(), kKeyPathSize - 1));
  ByteBlob keyBlob{kKeyPathSize, handle.data()};
  const auto size = static_cast<std::uint32_t>(k);
  // The exchange key's command (80 C8, file 02) answers a result that carries PKCS #1 type 2
  // padding without it: the library's decryption wraps the message in fresh padding (right for
  // a PKCS #1 decryption, a wrong block for a raw or OAEP one) and its signature refuses it (a
  // signature that fails about once in 650 blocks). So that key's operations, signatures
  // included, go through the decryption, blinded: such a result is seen and tried again with
  // another blinding. The signature key's command (80 C2) answers every block whole.
  const bool exchange = key.keyPath.ends_with("\\02");
  const auto transform = [&](const Bytes& in, Bytes* result) -> CK_RV {
    result->assign(k, 0);
    std::uint32_t n = size;
    const std::int32_t rc =
        sign && !exchange
            ? QV_AsymmetricSignData(&keyBlob, in.data(), size, result->data(), &n, CALG_RSA_SIGN)
            : QV_AsymmetricDecrypt(&keyBlob, 0, 0, result->data(), &n, in.data(), size,
                                   CALG_RSA_KEYX);
    if (rc != 0 || n != size) {
      Wipe(result);
      if (rc == ERR_PIN) return CKR_USER_NOT_LOGGED_IN;
      // The block is whole and the room enough: the library refuses its size only when the
      // card's pair is no longer of this key's size (made again by another program).
      if (rc == ERR_PARAM) return CKR_KEY_CHANGED;
      // An answer of another length is no result, even without an error code.
      return rc == 0 ? CKR_DEVICE_ERROR : FromLibrary(rc, CKR_DEVICE_ERROR);
    }
    return CKR_OK;
  };
  if (!exchange) return transform(block, out);
  const Bytes* exponent = key.Find(CKA_PUBLIC_EXPONENT);
  if (exponent == nullptr) return CKR_DEVICE_ERROR;
  return BlindedPrivate(*modulus, *exponent, block, transform, out);
}

CK_RV CardImportKeyPair(const std::string& storeName, std::uint32_t keySpec, const Template& t) {
  // The numbers in the order the PRIVATEKEYBLOB holds them after its header, with libcrypto's
  // name for each and its size: the modulus and d take k bytes, the CRT values k / 2.
  struct Field {
    CK_ATTRIBUTE_TYPE type;
    const char* name;
    bool half;
  };
  static constexpr Field kFields[] = {
      {CKA_MODULUS, OSSL_PKEY_PARAM_RSA_N, false},
      {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1, true},
      {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2, true},
      {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1, true},
      {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2, true},
      {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, true},
      {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D, false},
  };
  const std::optional<Bytes> e = t.GetBytes(CKA_PUBLIC_EXPONENT);
  const std::optional<Bytes> n = t.GetBytes(CKA_MODULUS);
  if (!e || !n || !t.Get(CKA_PRIVATE_EXPONENT)) return CKR_TEMPLATE_INCOMPLETE;
  // The card's public key file always holds the exponent 65537, and a key of 1024 or 2048 bits.
  if (StripZeros(e->data(), e->size()) != Bytes{0x01, 0x00, 0x01}) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  const std::size_t k = StripZeros(n->data(), n->size()).size();
  if (!IsCardKeyBits(k * 8)) return CKR_ATTRIBUTE_VALUE_INVALID;
  SecretBytes blob(Bytes(kBlobHeader + 2 * k + 5 * (k / 2), 0));
  std::uint8_t* b = blob.bytes.data();
  b[0] = PRIVATEKEYBLOB;
  b[1] = 0x02;
  WriteLe32(b + 4, keySpec == AT_KEYEXCHANGE ? CALG_RSA_KEYX : CALG_RSA_SIGN);
  WriteLe32(b + 8, 0x32415352);  // "RSA2"
  WriteLe32(b + 12, static_cast<std::uint32_t>(k * 8));
  WriteLe32(b + 16, 65537);
  std::vector<std::pair<const char*, Bytes>> values = {{OSSL_PKEY_PARAM_RSA_E, *e}};
  CK_RV rv = CKR_OK;
  std::size_t at = kBlobHeader;
  for (const Field& f : kFields) {
    std::optional<Bytes> value = t.GetBytes(f.type);
    if (!value) {
      rv = CKR_TEMPLATE_INCOMPLETE;
      break;
    }
    Bytes stripped = StripZeros(value->data(), value->size());
    Wipe(&*value);
    const std::size_t size = f.half ? k / 2 : k;
    if (stripped.size() > size) {
      Wipe(&stripped);
      rv = CKR_ATTRIBUTE_VALUE_INVALID;
      break;
    }
    std::reverse_copy(stripped.begin(), stripped.end(), b + at);  // little-endian in its field
    at += size;
    values.emplace_back(f.name, std::move(stripped));
  }
  // One key, as libcrypto checks it: the values belong together.
  if (rv == CKR_OK) {
    Pkey key = KeyFromValues(values, true);
    PkeyCtx ctx(key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr);
    if (!ctx || EVP_PKEY_check(ctx.get()) != 1) rv = CKR_ATTRIBUTE_VALUE_INVALID;
  }
  for (auto& [name, value] : values) Wipe(&value);
  if (rv != CKR_OK) return rv;
  std::array<std::uint8_t, kKeyPathSize> pub{}, priv{};
  ByteBlob pubBlob{kKeyPathSize, pub.data()};
  ByteBlob privBlob{kKeyPathSize, priv.data()};
  const ByteBlob keyBlob{static_cast<std::uint32_t>(blob.bytes.size()), b};
  const std::int32_t rc =
      QV_ImportPrivateKey(storeName.c_str(), &keyBlob, keySpec, &pubBlob, &privBlob);
  return FromLibrary(rc, CKR_DEVICE_ERROR);
}

CK_RV CardGenerateKeyPair(const std::string& storeName, std::uint32_t keySpec, CK_ULONG bits) {
  std::array<std::uint8_t, kKeyPathSize> pub{}, priv{};
  ByteBlob pubBlob{kKeyPathSize, pub.data()};
  ByteBlob privBlob{kKeyPathSize, priv.data()};
  // The size goes in the upper 16 bits of the first argument after the handles, as
  // CryptGenKey takes it in its flags; 0 is the 1024-bit pair.
  const std::uint32_t size = bits == kCardMaxBits ? static_cast<std::uint32_t>(bits) << 16 : 0;
  const std::int32_t rc =
      QV_GenAsymmetricKey(storeName.c_str(), &pubBlob, &privBlob, size, 0, keySpec);
  return FromLibrary(rc, CKR_DEVICE_ERROR);
}

}  // namespace qvp11
