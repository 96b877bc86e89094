#include "objects.h"

#include <openssl/x509.h>

namespace qvp11 {

const std::vector<CertRole>& CertRoles() {
  static const std::vector<CertRole> roles = {
      {"LAB_USERCERT_ENC", kExchangeId, 1, 1, 1},  // token user
      {"LAB_USERCERT_SIG", kSignatureId, 1, 2, 1},
      {"OTHER_CERT", 0x03, 2, 0, 3},  // other entity
      {"CA_CERT", 0x04, 3, 0, 2},     // authority
      {"ROOTCA_CERT", 0x05, 4, 0, 2},
  };
  return roles;
}

const CertRole* RoleByLabel(std::string_view label) {
  for (const CertRole& role : CertRoles()) {
    if (label == role.label) return &role;
  }
  return nullptr;
}

const CertRole* RoleById(const Bytes& id) {
  if (id.size() != 1) return nullptr;
  for (const CertRole& role : CertRoles()) {
    if (id[0] == role.id) return &role;
  }
  return nullptr;
}

namespace {
constexpr std::string_view kApplicationPrefix = "quorvane file kind ";
}

std::string ApplicationOfKind(std::uint32_t kind) {
  return std::string(kApplicationPrefix) + std::to_string(kind);
}

std::optional<std::uint32_t> KindOfApplication(const Bytes& application) {
  const std::string text(application.begin(), application.end());
  for (std::uint32_t kind = 0; kind <= 3; ++kind) {
    if (text == ApplicationOfKind(kind)) return kind;
  }
  return std::nullopt;
}

Bytes UlongBytes(CK_ULONG n) {
  Bytes bytes(sizeof n);
  std::memcpy(bytes.data(), &n, sizeof n);
  return bytes;
}

Bytes TextBytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

const Bytes* Object::Find(CK_ATTRIBUTE_TYPE type) const {
  auto it = attributes.find(type);
  return it == attributes.end() ? nullptr : &it->second;
}

bool Object::Flag(CK_ATTRIBUTE_TYPE type) const {
  const Bytes* b = Find(type);
  return b != nullptr && b->size() == 1 && (*b)[0] != 0;
}

Object::~Object() {
  if (klass != CKO_PRIVATE_KEY && klass != CKO_SECRET_KEY) return;
  for (CK_ATTRIBUTE_TYPE type : {CKA_VALUE, CKA_PRIVATE_EXPONENT, CKA_PRIME_1, CKA_PRIME_2,
                                 CKA_EXPONENT_1, CKA_EXPONENT_2, CKA_COEFFICIENT}) {
    if (auto it = attributes.find(type); it != attributes.end()) Wipe(&it->second);
  }
}

bool Object::IsPrivate() const {
  return Flag(CKA_PRIVATE);
}

bool Object::IsSensitive(CK_ATTRIBUTE_TYPE type) const {
  return std::find(sensitive.begin(), sensitive.end(), type) != sensitive.end();
}

void Object::SetFlag(CK_ATTRIBUTE_TYPE type, bool on) {
  attributes[type] = Bytes{static_cast<std::uint8_t>(on ? CK_TRUE : CK_FALSE)};
}

void Object::SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG n) {
  attributes[type] = UlongBytes(n);
}

void Object::SetText(CK_ATTRIBUTE_TYPE type, std::string_view text) {
  attributes[type] = TextBytes(text);
}

const CK_ATTRIBUTE* Template::Get(CK_ATTRIBUTE_TYPE type) const {
  for (CK_ULONG i = 0; i < n; ++i) {
    if (attrs[i].type == type) return &attrs[i];
  }
  return nullptr;
}

std::optional<Bytes> Template::GetBytes(CK_ATTRIBUTE_TYPE type) const {
  const CK_ATTRIBUTE* a = Get(type);
  if (a == nullptr) return std::nullopt;
  if (a->pValue == nullptr || a->ulValueLen == 0) return Bytes{};
  const auto* p = static_cast<const std::uint8_t*>(a->pValue);
  return Bytes(p, p + a->ulValueLen);
}

std::optional<bool> Template::GetBool(CK_ATTRIBUTE_TYPE type, bool* bad) const {
  const CK_ATTRIBUTE* a = Get(type);
  if (a == nullptr) return std::nullopt;
  if (a->pValue == nullptr || a->ulValueLen != sizeof(CK_BBOOL)) {
    *bad = true;
    return std::nullopt;
  }
  return *static_cast<const CK_BBOOL*>(a->pValue) != CK_FALSE;
}

std::optional<CK_ULONG> Template::GetUlong(CK_ATTRIBUTE_TYPE type, bool* bad) const {
  const CK_ATTRIBUTE* a = Get(type);
  if (a == nullptr) return std::nullopt;
  if (a->pValue == nullptr || a->ulValueLen != sizeof(CK_ULONG)) {
    *bad = true;
    return std::nullopt;
  }
  CK_ULONG n = 0;
  std::memcpy(&n, a->pValue, sizeof n);
  return n;
}

bool Matches(const Object& object, const Template& tmpl) {
  for (CK_ULONG i = 0; i < tmpl.n; ++i) {
    const CK_ATTRIBUTE& a = tmpl.attrs[i];
    if (object.IsSensitive(a.type)) return false;
    const Bytes* have = object.Find(a.type);
    if (have == nullptr || have->size() != a.ulValueLen) return false;
    if (a.ulValueLen > 0 &&
        (a.pValue == nullptr || std::memcmp(have->data(), a.pValue, a.ulValueLen) != 0)) {
      return false;
    }
  }
  return true;
}

CK_RV CopyAttributes(const Object& object, CK_ATTRIBUTE* attrs, CK_ULONG n) {
  CK_RV rv = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ATTRIBUTE& a = attrs[i];
    if (object.IsSensitive(a.type)) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      rv = CKR_ATTRIBUTE_SENSITIVE;
      continue;
    }
    const Bytes* have = object.Find(a.type);
    if (have == nullptr) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_ATTRIBUTE_TYPE_INVALID;
      continue;
    }
    if (a.pValue == nullptr) {
      a.ulValueLen = have->size();
    } else if (a.ulValueLen < have->size()) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      if (rv == CKR_OK) rv = CKR_BUFFER_TOO_SMALL;
    } else {
      if (!have->empty()) std::memcpy(a.pValue, have->data(), have->size());
      a.ulValueLen = have->size();
    }
  }
  return rv;
}

namespace {

template <typename T, int (*Encode)(const T*, unsigned char**)>
Bytes Der(const T* item) {
  const int n = Encode(item, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<std::size_t>(n));
  unsigned char* p = out.data();
  Encode(item, &p);
  return out;
}

}  // namespace

bool CertificateObject(const Bytes& der, Object* object) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  const bool whole = p == der.data() + der.size();
  if (whole) {
    object->klass = CKO_CERTIFICATE;
    object->SetUlong(CKA_CLASS, CKO_CERTIFICATE);
    object->SetUlong(CKA_CERTIFICATE_TYPE, CKC_X_509);
    object->Set(CKA_VALUE, der);
    object->Set(CKA_SUBJECT, Der<X509_NAME, i2d_X509_NAME>(X509_get_subject_name(cert)));
    object->Set(CKA_ISSUER, Der<X509_NAME, i2d_X509_NAME>(X509_get_issuer_name(cert)));
    object->Set(CKA_SERIAL_NUMBER,
                Der<ASN1_INTEGER, i2d_ASN1_INTEGER>(X509_get0_serialNumber(cert)));
    object->SetFlag(CKA_TRUSTED, false);
    object->SetFlag(CKA_PRIVATE, false);
    object->Set(CKA_START_DATE, {});
    object->Set(CKA_END_DATE, {});
  }
  X509_free(cert);
  return whole;
}

void RsaKeyObject(CK_OBJECT_CLASS klass, const Bytes& modulus, const Bytes& exponent,
                  Object* object) {
  object->klass = klass;
  object->SetUlong(CKA_CLASS, klass);
  object->SetUlong(CKA_KEY_TYPE, CKK_RSA);
  object->Set(CKA_MODULUS, modulus);
  object->Set(CKA_PUBLIC_EXPONENT, exponent);
  object->SetFlag(CKA_DERIVE, false);
  object->Set(CKA_START_DATE, {});
  object->Set(CKA_END_DATE, {});
  object->Set(CKA_SUBJECT, {});
  object->SetFlag(CKA_MODIFIABLE, false);
  object->modulusBytes = modulus.size();
  if (klass == CKO_PUBLIC_KEY) {
    object->SetUlong(CKA_MODULUS_BITS, modulus.size() * 8);
    object->SetFlag(CKA_PRIVATE, false);
    object->SetFlag(CKA_ENCRYPT, true);
    object->SetFlag(CKA_VERIFY, true);
    object->SetFlag(CKA_VERIFY_RECOVER, false);
    object->SetFlag(CKA_WRAP, false);
    object->SetFlag(CKA_TRUSTED, false);
  } else {
    object->SetFlag(CKA_SIGN, true);
    object->SetFlag(CKA_DECRYPT, true);
    object->SetFlag(CKA_SIGN_RECOVER, false);
    object->SetFlag(CKA_UNWRAP, false);
    object->SetFlag(CKA_SENSITIVE, true);
    object->SetFlag(CKA_ALWAYS_SENSITIVE, true);
    object->SetFlag(CKA_EXTRACTABLE, false);
    object->SetFlag(CKA_NEVER_EXTRACTABLE, true);
    object->SetFlag(CKA_ALWAYS_AUTHENTICATE, false);
    object->SetFlag(CKA_WRAP_WITH_TRUSTED, false);
    object->sensitive = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,     CKA_PRIME_2, CKA_EXPONENT_1,
                         CKA_EXPONENT_2,       CKA_COEFFICIENT, CKA_VALUE};
  }
}

}  // namespace qvp11
