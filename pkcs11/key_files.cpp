// A key file: "QVK1", the key's class (0 public, 1 private), its two uses as bits (a public
// key's CKA_ENCRYPT and CKA_VERIFY, a private key's CKA_DECRYPT and CKA_SIGN), CKA_LABEL and
// CKA_ID each as a length byte and the bytes, then the library's RSA record of the key (516
// bytes public, 1412 private). The file is the key: it is written once, whole (the library's
// store keeps a file old or new), and deleted with C_DestroyObject of its object.
#include "key_files.h"

#include "card.h"
#include "clients/rsa_records.h"
#include "module.h"
#include "session_keys.h"

namespace qvp11 {
namespace {

constexpr std::uint32_t kKeyFileKind = 3;
constexpr std::string_view kPrefix = "QVP11 RSA ";
constexpr std::string_view kMagic = "QVK1";
constexpr std::size_t kNameBytes = 6;  // random bytes in a pair's name, 12 hex digits

struct Uses {
  CK_ATTRIBUTE_TYPE first, second;
};
Uses UsesOf(CK_OBJECT_CLASS klass) {
  return klass == CKO_PUBLIC_KEY ? Uses{CKA_ENCRYPT, CKA_VERIFY} : Uses{CKA_DECRYPT, CKA_SIGN};
}

// The file of one key, from its template and record; false for a label or ID over 255 bytes.
bool Contents(CK_OBJECT_CLASS klass, const Template& t, const Bytes& record, Bytes* out,
              bool* bad) {
  const Uses uses = UsesOf(klass);
  const Bytes label = t.GetBytes(CKA_LABEL).value_or(Bytes{});
  const Bytes id = t.GetBytes(CKA_ID).value_or(Bytes{});
  if (label.size() > 255 || id.size() > 255) return false;
  out->assign(kMagic.begin(), kMagic.end());
  out->push_back(klass == CKO_PUBLIC_KEY ? 0 : 1);
  out->push_back(static_cast<std::uint8_t>((t.GetBool(uses.first, bad).value_or(true) ? 1 : 0) |
                                           (t.GetBool(uses.second, bad).value_or(true) ? 2 : 0)));
  for (const Bytes* field : {&label, &id}) {
    out->push_back(static_cast<std::uint8_t>(field->size()));
    out->insert(out->end(), field->begin(), field->end());
  }
  out->insert(out->end(), record.begin(), record.end());
  return true;
}

CK_RV Write(const std::string& label, const Bytes& contents) {
  const std::int32_t rc = QVCA_ImportFile(label.c_str(), kKeyFileKind, contents.data(),
                                          static_cast<std::uint32_t>(contents.size()));
  if (rc == ERR_READER_CLOSE || rc == ERR_WRITE_STORE_EF) return CKR_DEVICE_MEMORY;
  return FromLibrary(rc, CKR_DEVICE_ERROR);
}

}  // namespace

bool IsKeyFile(std::uint32_t kind, const std::string& label) {
  return kind == kKeyFileKind && label.starts_with(kPrefix);
}

void KeyFileObject(const std::string& label, const Bytes& contents,
                   std::vector<ObjectPtr>* objects) {
  // Magic, class, uses, and the two length bytes at least.
  if (contents.size() < kMagic.size() + 4 ||
      !std::equal(kMagic.begin(), kMagic.end(), contents.begin()) || contents[4] > 1) {
    return;
  }
  const CK_OBJECT_CLASS klass = contents[4] == 0 ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
  const std::uint8_t uses = contents[5];
  std::size_t at = 6;
  Bytes fields[2];
  for (Bytes& field : fields) {
    if (at >= contents.size() || contents.size() - at - 1 < contents[at]) return;
    field.assign(contents.begin() + static_cast<std::ptrdiff_t>(at + 1),
                 contents.begin() + static_cast<std::ptrdiff_t>(at + 1 + contents[at]));
    at += 1 + contents[at];
  }
  const std::uint8_t* record = contents.data() + at;
  const std::size_t length = contents.size() - at;
  Bytes modulus, exponent;
  Pkey key;
  if (klass == CKO_PUBLIC_KEY) {
    if (length != qv::clients::kRsaPublicRecordSize ||
        !ValuesFromPublicRecord(record, length, &modulus, &exponent)) {
      return;
    }
    key = PublicKeyFromValues(modulus, exponent);
  } else if (length == qv::clients::kRsaPrivateRecordSize) {
    key = PrivateKeyFromRecord(record, length, &modulus, &exponent);
  }
  if (!key) return;
  // As a session key of the same values, then what the file makes of it: a token object,
  // public, whose private values anyone with the card can read.
  CK_BBOOL no = CK_FALSE, yes = CK_TRUE;
  CK_BBOOL first = (uses & 1) != 0 ? CK_TRUE : CK_FALSE,
           second = (uses & 2) != 0 ? CK_TRUE : CK_FALSE;
  const Uses names = UsesOf(klass);
  CK_ATTRIBUTE attrs[] = {{CKA_LABEL, fields[0].data(), fields[0].size()},
                          {CKA_ID, fields[1].data(), fields[1].size()},
                          {names.first, &first, sizeof first},
                          {names.second, &second, sizeof second},
                          {CKA_SENSITIVE, &no, sizeof no},
                          {CKA_EXTRACTABLE, &yes, sizeof yes}};
  const Template t{attrs, std::size(attrs)};
  bool bad = false;
  ObjectPtr object = SessionKeyObject(
      0, klass, modulus, exponent, std::shared_ptr<EVP_PKEY>(key.release(), PkeyFree{}), t, &bad);
  if (klass == CKO_PRIVATE_KEY && ProtectSessionKey(t, false, object.get()) != CKR_OK) return;
  object->origin = Origin::kKeyFile;
  object->fileLabel = label;
  object->fileKind = kKeyFileKind;
  object->SetFlag(CKA_TOKEN, true);
  object->SetFlag(CKA_LOCAL, true);
  object->SetUlong(CKA_KEY_GEN_MECHANISM, CKM_RSA_PKCS_KEY_PAIR_GEN);
  objects->push_back(std::move(object));
}

namespace {

// The pair's two files written; *pubLabel and *privLabel name them.
CK_RV WritePair(CK_ULONG bits, const Template& pub, const Template& priv, std::string* pubLabel,
                std::string* privLabel) {
  bool bad = false;
  // Whatever is in the card's files is public: so are both keys, readable and in the clear.
  if (pub.GetBool(CKA_PRIVATE, &bad).value_or(false) ||
      priv.GetBool(CKA_SENSITIVE, &bad).value_or(false) ||
      !priv.GetBool(CKA_EXTRACTABLE, &bad).value_or(true)) {
    return bad ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_TEMPLATE_INCONSISTENT;
  }
  for (const Template* t : {&pub, &priv}) {
    if (const std::optional<Bytes> id = t->GetBytes(CKA_ID);
        id && (*id == Bytes{kExchangeId} || *id == Bytes{kSignatureId})) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
  }
  std::array<std::uint8_t, kNameBytes> random{};
  if (!RandomBytes(random.data(), random.size())) return CKR_FUNCTION_FAILED;
  std::string name(kPrefix);
  for (const std::uint8_t b : random) {
    static constexpr char kHex[] = "0123456789abcdef";
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  Bytes pubRecord;
  SecretBytes privRecord;
  if (const CK_RV rv = SoftwarePairRecords(bits, &pubRecord, &privRecord); rv != CKR_OK) return rv;
  Bytes pubFile;
  SecretBytes privFile;
  if (!Contents(CKO_PUBLIC_KEY, pub, pubRecord, &pubFile, &bad) ||
      !Contents(CKO_PRIVATE_KEY, priv, privRecord.bytes, &privFile.bytes, &bad) || bad) {
    return CKR_ATTRIBUTE_VALUE_INVALID;
  }
  *privLabel = name + " private";
  *pubLabel = name + " public";
  if (const CK_RV rv = Write(*privLabel, privFile.bytes); rv != CKR_OK) return rv;
  if (const CK_RV rv = Write(*pubLabel, pubFile); rv != CKR_OK) {
    QVCA_DeleteFile(privLabel->c_str(), kKeyFileKind);  // no half pair left behind
    return rv;
  }
  return CKR_OK;
}

}  // namespace

CK_RV GenerateKeyFilePair(Session& s, CK_ULONG bits, const Template& pub, const Template& priv,
                          CK_OBJECT_HANDLE* pubOut, CK_OBJECT_HANDLE* privOut) {
  if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY;
  std::string pubLabel, privLabel;
  if (const CK_RV rv = WritePair(bits, pub, priv, &pubLabel, &privLabel); rv != CKR_OK) {
    return InSession(rv);
  }
  if (const CK_RV rv = Refresh({false, false, 0, true}); rv != CKR_OK) return InSession(rv);
  const auto pubIt = gModule.tokenHandles.find("file:3:" + pubLabel);
  const auto privIt = gModule.tokenHandles.find("file:3:" + privLabel);
  if (pubIt == gModule.tokenHandles.end() || privIt == gModule.tokenHandles.end()) {
    return CKR_DEVICE_ERROR;
  }
  *pubOut = pubIt->second;
  *privOut = privIt->second;
  return CKR_OK;
}

}  // namespace qvp11
