#include "card.h"

namespace qvp11 {
namespace {

// The file store keeps at most 51 files; a certificate or a file of the data store is never
// larger than the store itself, so one read of this size always holds it.
constexpr std::uint32_t kReadBuffer = 64 * 1024;
constexpr std::uint32_t kLabelListBytes = 300;
// The encrypted private-key file of the software key transfer: never shown as an object.
constexpr std::string_view kPrivateKeyFile = "LBL_KEY";

CK_RV ReadFile(const std::string& label, std::uint32_t kind, Bytes* out) {
  out->assign(kReadBuffer, 0);
  std::uint32_t n = kReadBuffer;
  const std::int32_t rc = QVCA_ExportFile(label.c_str(), kind, out->data(), &n);
  if (rc != 0) return FromLibrary(rc, CKR_DEVICE_ERROR);
  if (n > kReadBuffer) {  // larger than any store: only the size came back
    out->assign(n, 0);
    if (const std::int32_t again = QVCA_ExportFile(label.c_str(), kind, out->data(), &n);
        again != 0) {
      return FromLibrary(again, CKR_DEVICE_ERROR);
    }
  }
  out->resize(n);
  return CKR_OK;
}

}  // namespace

CK_RV FromLibrary(std::int32_t rc, CK_RV otherwise) {
  switch (rc) {
    case 0:
      return CKR_OK;
    case ERR_SELECT_STORE:
    case ERR_NO_READER:
    case ERR_FORMAT_OPEN:
      return CKR_TOKEN_NOT_PRESENT;
    case ERR_STORE_INVALID:
      return CKR_TOKEN_NOT_RECOGNIZED;
    case ERR_PARAM:
      return otherwise == CKR_DEVICE_ERROR ? CKR_HOST_MEMORY : otherwise;
    default:
      return otherwise;
  }
}

std::string ReadStoreName(std::int32_t* rc) {
  std::array<std::uint8_t, 33> name{};
  std::uint32_t n = 32;
  *rc = QVCA_EnumCerstoreName(name.data(), &n);
  if (*rc != 0) return {};
  return std::string(reinterpret_cast<const char*>(name.data()),
                     strnlen(reinterpret_cast<const char*>(name.data()), 32));
}

CK_RV ReadFileObjects(std::vector<ObjectPtr>* objects) {
  for (std::uint32_t kind = 0; kind <= 3; ++kind) {
    std::array<std::uint8_t, kLabelListBytes + 1> list{};
    std::uint32_t labels = 0;
    if (const std::int32_t rc = QVCA_ReadLabelList(kind, list.data(), &labels); rc != 0) {
      return FromLibrary(rc, CKR_DEVICE_ERROR);
    }
    std::size_t at = 0;
    for (std::uint32_t i = 0; i < labels && at < kLabelListBytes; ++i) {
      const char* start = reinterpret_cast<const char*>(list.data() + at);
      const std::string label(start, strnlen(start, kLabelListBytes - at));
      at += label.size() + 1;
      if (kind == 2 && label == kPrivateKeyFile) continue;
      Bytes contents;
      if (const CK_RV rv = ReadFile(label, kind, &contents); rv != CKR_OK) return rv;
      auto object = std::make_shared<Object>();
      object->fileLabel = label;
      object->fileKind = kind;
      object->SetFlag(CKA_TOKEN, true);
      object->SetFlag(CKA_MODIFIABLE, false);
      object->SetText(CKA_LABEL, label);
      const CertRole* role = kind == 1 ? RoleByLabel(label) : nullptr;
      if (role != nullptr && CertificateObject(contents, object.get())) {
        object->origin = Origin::kCertificate;
        object->Set(CKA_ID, Bytes{role->id});
        object->SetUlong(CKA_CERTIFICATE_CATEGORY, role->category);
        object->SetFlag(CKA_MODIFIABLE, true);
      } else {
        // Any other file, and a role's file that does not hold a certificate, is data.
        object->origin = Origin::kDataFile;
        object->klass = CKO_DATA;
        object->SetUlong(CKA_CLASS, CKO_DATA);
        object->SetFlag(CKA_PRIVATE, false);
        object->SetText(CKA_APPLICATION, ApplicationOfKind(kind));
        object->Set(CKA_OBJECT_ID, {});
        object->Set(CKA_VALUE, std::move(contents));
        object->SetFlag(CKA_MODIFIABLE, true);
      }
      objects->push_back(std::move(object));
    }
  }
  return CKR_OK;
}

}  // namespace qvp11
