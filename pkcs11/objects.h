// The objects the module shows: attributes held as bytes, and what each object stands for on
// the card (a certificate role, a labelled file, one of the container's key pairs) or in
// memory (a session object).
#pragma once

#include "rsa.h"

namespace qvp11 {

// kKeyFile: a key of a token pair kept in the card's file store (key_files.h).
enum class Origin { kCertificate, kDataFile, kCardKey, kKeyFile, kSession };

// The five certificate roles of the card's store.
struct CertRole {
  const char* label;    // the file label the library keeps the role under
  std::uint8_t id;      // CKA_ID
  std::uint32_t kind;   // QVCERT kind
  std::uint32_t usage;  // QVCERT usage (user certificates)
  CK_ULONG category;    // CKA_CERTIFICATE_CATEGORY
};
const std::vector<CertRole>& CertRoles();
const CertRole* RoleByLabel(std::string_view label);
const CertRole* RoleById(const Bytes& id);

// CKA_ID of the container's key pairs: the exchange pair goes with the user encryption
// certificate, the signature pair with the user signature certificate.
inline constexpr std::uint8_t kExchangeId = 0x01;
inline constexpr std::uint8_t kSignatureId = 0x02;

// The labelled file kinds 0 to 3 show as CKA_APPLICATION "quorvane file kind N".
std::string ApplicationOfKind(std::uint32_t kind);
std::optional<std::uint32_t> KindOfApplication(const Bytes& application);

struct Object {
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  Object(Object&&) = default;
  Object& operator=(Object&&) = default;
  ~Object();  // wipes the private values a key showed because it was asked to

  CK_OBJECT_HANDLE handle = 0;
  Origin origin = Origin::kSession;
  CK_OBJECT_CLASS klass = CKO_DATA;
  std::map<CK_ATTRIBUTE_TYPE, Bytes> attributes;
  std::vector<CK_ATTRIBUTE_TYPE> sensitive;  // present but never revealed
  CK_SESSION_HANDLE owner = 0;               // session objects: the session that made them

  // Token files: the label and kind the file is stored under.
  std::string fileLabel;
  std::uint32_t fileKind = 0;
  // Card keys: AT_SIGNATURE or AT_KEYEXCHANGE and the library's key handle path.
  std::uint32_t keySpec = 0;
  std::string keyPath;
  // RSA keys: libcrypto's key (software keys hold the private half too).
  std::shared_ptr<EVP_PKEY> pkey;
  std::size_t modulusBytes = 0;
  // Secret keys (session objects only): the key's value, shared by copies, wiped when the last
  // copy goes.
  std::shared_ptr<const SecretBytes> secret;

  [[nodiscard]] bool IsPrivate() const;  // CKA_PRIVATE
  [[nodiscard]] bool Flag(CK_ATTRIBUTE_TYPE type) const;
  [[nodiscard]] const Bytes* Find(CK_ATTRIBUTE_TYPE type) const;
  [[nodiscard]] bool IsSensitive(CK_ATTRIBUTE_TYPE type) const;
  void Set(CK_ATTRIBUTE_TYPE type, Bytes bytes) { attributes[type] = std::move(bytes); }
  void SetFlag(CK_ATTRIBUTE_TYPE type, bool on);
  void SetUlong(CK_ATTRIBUTE_TYPE type, CK_ULONG n);
  void SetText(CK_ATTRIBUTE_TYPE type, std::string_view text);
};

using ObjectPtr = std::shared_ptr<Object>;

Bytes UlongBytes(CK_ULONG n);
Bytes TextBytes(std::string_view text);

// The attributes of a template, read safely.
struct Template {
  const CK_ATTRIBUTE* attrs = nullptr;
  CK_ULONG n = 0;
  [[nodiscard]] const CK_ATTRIBUTE* Get(CK_ATTRIBUTE_TYPE type) const;
  [[nodiscard]] std::optional<Bytes> GetBytes(CK_ATTRIBUTE_TYPE type) const;
  // nullopt when absent; CKR_ATTRIBUTE_VALUE_INVALID via *bad when of the wrong size.
  [[nodiscard]] std::optional<bool> GetBool(CK_ATTRIBUTE_TYPE type, bool* bad) const;
  [[nodiscard]] std::optional<CK_ULONG> GetUlong(CK_ATTRIBUTE_TYPE type, bool* bad) const;
};

// True when every attribute of the template is present in the object with the same bytes.
bool Matches(const Object& object, const Template& tmpl);

// Fills the attribute values the caller asked for, as C_GetAttributeValue does.
CK_RV CopyAttributes(const Object& object, CK_ATTRIBUTE* attrs, CK_ULONG n);

// Certificate objects and their parsed fields; false when the bytes are not an X.509
// certificate.
bool CertificateObject(const Bytes& der, Object* object);

// The common attributes of an RSA public or private key with the given modulus and exponent.
void RsaKeyObject(CK_OBJECT_CLASS klass, const Bytes& modulus, const Bytes& exponent,
                  Object* object);

}  // namespace qvp11
