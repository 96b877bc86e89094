// Secret keys live in the module's memory only, as session objects: their value is made by
// libcrypto's private random generator (no card command) or given by the caller.
#include "secret_keys.h"

#include "rsa_padding.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace qvp11 {
namespace {

constexpr std::size_t kDesBytes = 8;
constexpr std::size_t kDes3Bytes = 24;
constexpr std::size_t kMaxGenericBytes = 512;

const EVP_MD* HmacHash(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_SHA_1_HMAC    ? HashOf(CKM_SHA_1)
         : mechanism == CKM_SHA256_HMAC ? HashOf(CKM_SHA256)
         : mechanism == CKM_SHA384_HMAC ? HashOf(CKM_SHA384)
         : mechanism == CKM_SHA512_HMAC ? HashOf(CKM_SHA512)
                                        : nullptr;
}

// DES keys carry odd parity in each byte's low bit.
void SetDesParity(Bytes* key) {
  for (std::uint8_t& b : *key) {
    const int ones = __builtin_popcount(b & 0xFEU);
    b = static_cast<std::uint8_t>((b & 0xFEU) | (ones % 2 == 0 ? 1U : 0U));
  }
}

CK_RV CheckLength(CK_KEY_TYPE type, std::size_t length) {
  switch (type) {
    case CKK_DES:
      return length == kDesBytes ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKK_DES3:
      return length == kDes3Bytes ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    case CKK_AES:
      return length == 16 || length == 24 || length == 32 ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
    default:
      return length >= 1 && length <= kMaxGenericBytes ? CKR_OK : CKR_ATTRIBUTE_VALUE_INVALID;
  }
}

// The session object of a secret key with the template's attributes. The value is shown only
// to a caller who asked for a key neither sensitive nor unextractable.
CK_RV SecretKeyObject(CK_SESSION_HANDLE h, CK_KEY_TYPE type, SecretBytes value, const Template& t,
                      CK_MECHANISM_TYPE generatedBy, ObjectPtr* out) {
  bool bad = false;
  if (t.GetBool(CKA_TOKEN, &bad).value_or(false)) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (const std::optional<CK_ULONG> klass = t.GetUlong(CKA_CLASS, &bad);
      klass && *klass != CKO_SECRET_KEY) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  if (const std::optional<CK_ULONG> given = t.GetUlong(CKA_KEY_TYPE, &bad);
      given && *given != type) {
    return CKR_TEMPLATE_INCONSISTENT;
  }
  auto object = std::make_shared<Object>();
  object->origin = Origin::kSession;
  object->owner = h;
  object->klass = CKO_SECRET_KEY;
  object->SetUlong(CKA_CLASS, CKO_SECRET_KEY);
  object->SetUlong(CKA_KEY_TYPE, type);
  object->SetFlag(CKA_TOKEN, false);
  object->SetFlag(CKA_PRIVATE, t.GetBool(CKA_PRIVATE, &bad).value_or(false));
  object->SetFlag(CKA_MODIFIABLE, t.GetBool(CKA_MODIFIABLE, &bad).value_or(true));
  object->Set(CKA_LABEL, t.GetBytes(CKA_LABEL).value_or(Bytes{}));
  object->Set(CKA_ID, t.GetBytes(CKA_ID).value_or(Bytes{}));
  object->Set(CKA_START_DATE, t.GetBytes(CKA_START_DATE).value_or(Bytes{}));
  object->Set(CKA_END_DATE, t.GetBytes(CKA_END_DATE).value_or(Bytes{}));
  for (CK_ATTRIBUTE_TYPE use :
       {CKA_ENCRYPT, CKA_DECRYPT, CKA_SIGN, CKA_VERIFY, CKA_WRAP, CKA_UNWRAP, CKA_DERIVE}) {
    // Wrapping, unwrapping and derivation are not offered: a key never claims them.
    const bool offered = use != CKA_WRAP && use != CKA_UNWRAP && use != CKA_DERIVE;
    const bool asked = t.GetBool(use, &bad).value_or(false);
    if (asked && !offered) return CKR_ATTRIBUTE_VALUE_INVALID;
    object->SetFlag(use, asked);
  }
  object->SetFlag(CKA_LOCAL, generatedBy != CK_UNAVAILABLE_INFORMATION);
  object->SetUlong(CKA_KEY_GEN_MECHANISM, generatedBy);
  const bool sensitive = t.GetBool(CKA_SENSITIVE, &bad).value_or(true);
  const bool extractable = t.GetBool(CKA_EXTRACTABLE, &bad).value_or(false);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  const bool local = generatedBy != CK_UNAVAILABLE_INFORMATION;
  object->SetFlag(CKA_SENSITIVE, sensitive);
  object->SetFlag(CKA_EXTRACTABLE, extractable);
  object->SetFlag(CKA_ALWAYS_SENSITIVE, local && sensitive);
  object->SetFlag(CKA_NEVER_EXTRACTABLE, local && !extractable);
  object->SetUlong(CKA_VALUE_LEN, value.bytes.size());
  if (!sensitive && extractable) {
    object->Set(CKA_VALUE, value.bytes);
  } else {
    object->sensitive = {CKA_VALUE};
  }
  object->secret = std::make_shared<const SecretBytes>(std::move(value));
  *out = std::move(object);
  return CKR_OK;
}

}  // namespace

bool IsSecretKeyGeneration(CK_MECHANISM_TYPE mechanism) {
  return mechanism == CKM_DES_KEY_GEN || mechanism == CKM_DES3_KEY_GEN ||
         mechanism == CKM_AES_KEY_GEN || mechanism == CKM_GENERIC_SECRET_KEY_GEN;
}

CK_RV GenerateSecretKey(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mechanism, const Template& t,
                        ObjectPtr* out) {
  bool bad = false;
  const std::optional<CK_ULONG> length = t.GetUlong(CKA_VALUE_LEN, &bad);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  CK_KEY_TYPE type = CKK_GENERIC_SECRET;
  std::size_t size = 0;
  if (mechanism == CKM_DES_KEY_GEN || mechanism == CKM_DES3_KEY_GEN) {
    // A DES or DES3 key's length is fixed: the template does not name it.
    if (length) return CKR_TEMPLATE_INCONSISTENT;
    type = mechanism == CKM_DES_KEY_GEN ? CKK_DES : CKK_DES3;
    size = type == CKK_DES ? kDesBytes : kDes3Bytes;
  } else {
    if (!length) return CKR_TEMPLATE_INCOMPLETE;
    type = mechanism == CKM_AES_KEY_GEN ? CKK_AES : CKK_GENERIC_SECRET;
    size = *length;
  }
  if (const CK_RV rv = CheckLength(type, size); rv != CKR_OK) return rv;
  SecretBytes value(Bytes(size, 0));
  if (RAND_priv_bytes(value.bytes.data(), static_cast<int>(size)) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  if (type == CKK_DES || type == CKK_DES3) SetDesParity(&value.bytes);
  return SecretKeyObject(h, type, std::move(value), t, mechanism, out);
}

CK_RV CreateSecretKey(CK_SESSION_HANDLE h, const Template& t, ObjectPtr* out) {
  bool bad = false;
  const std::optional<CK_ULONG> type = t.GetUlong(CKA_KEY_TYPE, &bad);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  std::optional<Bytes> value = t.GetBytes(CKA_VALUE);
  if (!type || !value) return CKR_TEMPLATE_INCOMPLETE;
  if (*type != CKK_DES && *type != CKK_DES3 && *type != CKK_AES && *type != CKK_GENERIC_SECRET) {
    Wipe(&*value);
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  SecretBytes secret(std::move(*value));
  // The value is kept as given, of any length: one its type cannot use is refused when the key
  // is used (KeyFits), as other tokens do and as conformance suites expect of C_CreateObject.
  // CKA_VALUE_LEN is the value's own length, never set apart from it.
  if (t.Get(CKA_VALUE_LEN) != nullptr) return CKR_ATTRIBUTE_READ_ONLY;
  return SecretKeyObject(h, *type, std::move(secret), t, CK_UNAVAILABLE_INFORMATION, out);
}

CK_RV KeyFits(const Object& key) {
  const Bytes* type = key.Find(CKA_KEY_TYPE);
  if (!key.secret || type == nullptr || type->size() != sizeof(CK_KEY_TYPE)) {
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  CK_KEY_TYPE t = 0;
  std::memcpy(&t, type->data(), sizeof t);
  return CheckLength(t, key.secret->bytes.size()) == CKR_OK ? CKR_OK : CKR_KEY_SIZE_RANGE;
}

std::size_t HmacLength(CK_MECHANISM_TYPE mechanism) {
  const EVP_MD* md = HmacHash(mechanism);
  return md == nullptr ? 0 : static_cast<std::size_t>(EVP_MD_get_size(md));
}

CK_RV Hmac(CK_MECHANISM_TYPE mechanism, const Object& key, const Bytes& data, Bytes* out) {
  const EVP_MD* md = HmacHash(mechanism);
  if (md == nullptr || !key.secret) return CKR_KEY_TYPE_INCONSISTENT;
  out->assign(EVP_MAX_MD_SIZE, 0);
  unsigned int n = 0;
  static const std::uint8_t kEmpty = 0;
  const Bytes& k = key.secret->bytes;
  if (HMAC(md, k.data(), static_cast<int>(k.size()), data.empty() ? &kEmpty : data.data(),
           data.size(), out->data(), &n) == nullptr) {
    return CKR_FUNCTION_FAILED;
  }
  out->resize(n);
  return CKR_OK;
}

}  // namespace qvp11
