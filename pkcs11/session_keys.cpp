// RSA keys from the caller's values as session objects, and how a session private key is
// protected.
#include "session_keys.h"

#include <openssl/core_names.h>

#include "clients/rsa_records.h"
#include "module.h"

namespace qvp11 {
namespace {

// The private values with their attribute and libcrypto's name, in the order libcrypto takes
// them after n and e.
struct PrivateValue {
  CK_ATTRIBUTE_TYPE type;
  const char* name;
};
constexpr PrivateValue kPrivateValues[] = {
    {CKA_PRIVATE_EXPONENT, OSSL_PKEY_PARAM_RSA_D},
    {CKA_PRIME_1, OSSL_PKEY_PARAM_RSA_FACTOR1},
    {CKA_PRIME_2, OSSL_PKEY_PARAM_RSA_FACTOR2},
    {CKA_EXPONENT_1, OSSL_PKEY_PARAM_RSA_EXPONENT1},
    {CKA_EXPONENT_2, OSSL_PKEY_PARAM_RSA_EXPONENT2},
    {CKA_COEFFICIENT, OSSL_PKEY_PARAM_RSA_COEFFICIENT1},
};

}  // namespace

ObjectPtr SessionKeyObject(CK_SESSION_HANDLE h, CK_OBJECT_CLASS klass, const Bytes& modulus,
                           const Bytes& exponent, std::shared_ptr<EVP_PKEY> key, const Template& t,
                           bool* bad) {
  auto object = std::make_shared<Object>();
  RsaKeyObject(klass, modulus, exponent, object.get());
  object->origin = Origin::kSession;
  object->owner = h;
  object->pkey = std::move(key);
  object->SetFlag(CKA_TOKEN, false);
  object->Set(CKA_LABEL, t.GetBytes(CKA_LABEL).value_or(Bytes{}));
  object->Set(CKA_ID, t.GetBytes(CKA_ID).value_or(Bytes{}));
  object->SetFlag(CKA_PRIVATE, t.GetBool(CKA_PRIVATE, bad).value_or(false));
  for (CK_ATTRIBUTE_TYPE use : klass == CKO_PUBLIC_KEY
                                   ? std::vector<CK_ATTRIBUTE_TYPE>{CKA_VERIFY, CKA_ENCRYPT}
                                   : std::vector<CK_ATTRIBUTE_TYPE>{CKA_SIGN, CKA_DECRYPT}) {
    object->SetFlag(use, t.GetBool(use, bad).value_or(true));
  }
  return object;
}

CK_RV SessionRsaKey(CK_SESSION_HANDLE h, const Template& t, CK_OBJECT_CLASS klass, ObjectPtr* out) {
  bool bad = false;
  const std::optional<CK_ULONG> type = t.GetUlong(CKA_KEY_TYPE, &bad);
  if (bad || (type && *type != CKK_RSA)) return CKR_ATTRIBUTE_VALUE_INVALID;
  const std::optional<Bytes> n = t.GetBytes(CKA_MODULUS);
  const std::optional<Bytes> e = t.GetBytes(CKA_PUBLIC_EXPONENT);
  if (!type || !n || !e) return CKR_TEMPLATE_INCOMPLETE;
  const Bytes modulus = StripZeros(n->data(), n->size());
  const Bytes exponent = StripZeros(e->data(), e->size());
  std::vector<std::pair<const char*, Bytes>> values = {{OSSL_PKEY_PARAM_RSA_N, modulus},
                                                       {OSSL_PKEY_PARAM_RSA_E, exponent}};
  const bool secret = klass == CKO_PRIVATE_KEY;
  if (secret) {
    // d alone, or d with all five CRT values.
    std::size_t given = 0;
    for (const PrivateValue& v : kPrivateValues) {
      if (std::optional<Bytes> value = t.GetBytes(v.type); value) {
        values.emplace_back(v.name, std::move(*value));
        ++given;
      }
    }
    const bool complete = given == std::size(kPrivateValues);
    if (!t.GetBytes(CKA_PRIVATE_EXPONENT) || (given != 1 && !complete)) {
      for (auto& [name, value] : values) Wipe(&value);
      return CKR_TEMPLATE_INCOMPLETE;
    }
  }
  Pkey key = KeyFromValues(values, secret);
  for (auto& [name, value] : values) Wipe(&value);
  if (!key || EVP_PKEY_get_bits(key.get()) < 512) return CKR_ATTRIBUTE_VALUE_INVALID;
  ObjectPtr object = SessionKeyObject(
      h, klass, modulus, exponent, std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree{}), t, &bad);
  object->SetFlag(CKA_LOCAL, false);
  object->SetUlong(CKA_KEY_GEN_MECHANISM, CK_UNAVAILABLE_INFORMATION);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  if (secret) {
    if (const CK_RV rv = ProtectSessionKey(t, true, object.get()); rv != CKR_OK) return rv;
  }
  *out = std::move(object);
  return CKR_OK;
}

CK_RV SoftwarePairRecords(CK_ULONG bits, Bytes* pubRecord, SecretBytes* privRecord) {
  if (bits < kMinBits || bits > kMaxBits) return CKR_KEY_SIZE_RANGE;
  pubRecord->assign(qv::clients::kRsaPublicRecordSize, 0);
  privRecord->bytes.assign(qv::clients::kRsaPrivateRecordSize, 0);
  ByteBlob pubBlob{static_cast<std::uint32_t>(pubRecord->size()), pubRecord->data()};
  ByteBlob privBlob{static_cast<std::uint32_t>(privRecord->bytes.size()), privRecord->bytes.data()};
  const std::int32_t rc = QVCA_GetKeyPairDer(static_cast<std::uint32_t>(bits), &pubBlob, &privBlob);
  if (rc == CRYPTO_ERR_MODULUS_LEN) return CKR_KEY_SIZE_RANGE;
  if (rc != 0) return rc == ERR_PARAM ? CKR_HOST_MEMORY : CKR_FUNCTION_FAILED;
  return CKR_OK;
}

CK_RV ProtectSessionKey(const Template& t, bool fromOutside, Object* object) {
  bool bad = false;
  const bool sensitive = t.GetBool(CKA_SENSITIVE, &bad).value_or(true);
  const bool extractable = t.GetBool(CKA_EXTRACTABLE, &bad).value_or(false);
  if (bad) return CKR_ATTRIBUTE_VALUE_INVALID;
  object->SetFlag(CKA_SENSITIVE, sensitive);
  object->SetFlag(CKA_EXTRACTABLE, extractable);
  object->SetFlag(CKA_ALWAYS_SENSITIVE, !fromOutside && sensitive);
  object->SetFlag(CKA_NEVER_EXTRACTABLE, !fromOutside && !extractable);
  if (sensitive || !extractable) return CKR_OK;
  // Asked for in the clear: the values are shown as libcrypto holds them.
  for (const PrivateValue& v : kPrivateValues) {
    Bytes value = KeyValue(object->pkey.get(), v.name);
    if (!value.empty()) object->Set(v.type, std::move(value));
  }
  std::erase_if(object->sensitive, [&](CK_ATTRIBUTE_TYPE type) { return object->Find(type); });
  return CKR_OK;
}

}  // namespace qvp11
