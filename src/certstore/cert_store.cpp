// The certificate store: five roles, one certificate each, kept as labelled files of kind 1
// under fixed labels. The bytes are stored and returned as they are, never parsed. Outside
// the card a certificate is named "<store name>\<label>"; only the label is ever used to find
// it, the certificates always live in the key store the session selects.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "card/key_path.h"
#include "filestore/file_store.h"
#include "platform/export_guard.h"
#include "platform/output_room.h"
#include "platform/platform.h"
#include "quorvane.h"
#include "transport/card_change.h"
#include "transport/frame.h"

namespace fs = qv::filestore;

namespace {

constexpr FileKind kCertFileKind = 1;

constexpr const char* kLabelUserEnc = "LAB_USERCERT_ENC";
constexpr const char* kLabelUserSig = "LAB_USERCERT_SIG";
constexpr const char* kLabelOther = "OTHER_CERT";
constexpr const char* kLabelCa = "CA_CERT";
constexpr const char* kLabelRootCa = "ROOTCA_CERT";

// The certificate name built by an import (handed out zero-filled) and by an enumeration step.
constexpr std::uint32_t kImportNameArea = 48;
constexpr std::uint32_t kEnumNameArea = 44;

// What an export handle may hold: a store part of at most 16 bytes, a backslash, a label of
// at most 32 bytes.
constexpr std::size_t kHandleLabelSize = 32;
constexpr std::size_t kHandleNameLimit = qv::layout::kStorePartSize + 1 + kHandleLabelSize;

constexpr char kPropertyStoreName[] = {'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e'};

enum : std::uint32_t {
  kUsageEncryption = 1,
  kUsageSignature = 2,
};

// The label of a role: kind 1 with its usage, or kinds 2 to 4. nullptr when there is none.
const char* RoleLabel(std::uint32_t kind, std::uint32_t usage) {
  switch (kind) {
    case 1:
      return usage == kUsageEncryption  ? kLabelUserEnc
             : usage == kUsageSignature ? kLabelUserSig
                                        : nullptr;
    case 2:
      return kLabelOther;
    case 3:
      return kLabelCa;
    case 4:
      return kLabelRootCa;
    default:
      return nullptr;
  }
}

// Whether "<store>\<label>" and its terminator fit an area of the given size.
bool NameFits(const char* store, const char* label, std::uint32_t area) {
  const std::size_t room = area;
  const std::size_t storeLength = strnlen(store, room);
  return storeLength + 1 + std::strlen(label) + 1 <= room;
}

// Writes "<store>\<label>" into a zeroed area (the caller has checked that it fits).
void BuildName(char* area, std::uint32_t size, const char* store, const char* label) {
  std::memset(area, 0, size);
  std::snprintf(area, size, "%s\\%s", store, label);
}

// The process-wide enumeration cursor: 1 the encryption certificate comes next, 2 the
// signature certificate, 3 or more the walk has ended. Each step reads and moves it under
// the lock, so two threads walking at once still see each position once.
std::mutex g_cursorLock;
std::uint32_t g_cursor = 1;

void ResetCursor() {
  const std::lock_guard<std::mutex> lock(g_cursorLock);
  g_cursor = 1;
}

[[maybe_unused]] const bool g_cursorHooks = qv::RegisterStateHooks(ResetCursor, nullptr);
// A walk names one card's certificates: another card in the reader starts it over.
[[maybe_unused]] const bool g_cursorCardHook = qv::RegisterCardChangeHook(ResetCursor);

// The certificate name a handle holds, read as key handles are read: its bytes up to the first
// zero or up to the handle's length, whichever comes first, and never past either. A name
// longer than the longest one (a 16-byte store part, a backslash, a 32-byte label) is no name.
// False when the handle holds no such name (no data, a length of 0, or too long); a handle
// whose first byte is its zero holds the empty name.
bool HandleName(const ByteBlob* handle, std::string_view* name) {
  if (handle == nullptr || handle->data == nullptr) return false;
  const std::size_t bound = std::min<std::size_t>(handle->length, kHandleNameLimit + 1);
  const void* end = std::memchr(handle->data, 0, bound);
  const std::size_t n =
      end != nullptr
          ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - handle->data)
          : bound;
  if ((end == nullptr && n == 0) || n > kHandleNameLimit) return false;
  *name = std::string_view(reinterpret_cast<const char*>(handle->data), n);
  return true;
}

// The label of a certificate handle, checked before any card access: ERR_PARAM for a handle
// whose name is longer than any name can be, or whose store part is over 16 bytes or whose
// label is over 32. A handle without data, and other malformed names, are left to
// SplitKeyPath inside the frame.
std::int32_t CheckHandleName(const ByteBlob* handle) {
  if (handle == nullptr || handle->data == nullptr) return 0;
  std::string_view text;
  if (!HandleName(handle, &text)) return ERR_PARAM;
  const std::size_t length = text.size();
  const std::size_t slash = text.rfind('\\');
  if (slash == std::string_view::npos) return 0;
  if (slash > qv::layout::kStorePartSize || length - slash - 1 > kHandleLabelSize) return ERR_PARAM;
  return 0;
}

// Reads the certificate under label into out with the file store's size protocol.
std::int32_t LoadCertificate(qv::ExportFrame& f, const char* label, ByteBlob* out) {
  return fs::LoadFile(f, label, kCertFileKind, out->data, &out->length);
}

}  // namespace

extern "C" QV_API int32_t QV_CALL QVCERT_ImportCert(const char* storeName, const ByteBlob* cert,
                                                    uint32_t type, uint32_t kind, ByteBlob* name,
                                                    uint32_t usage) {
  if (type != 1 && type != 2) return CERT_ERR_TYPE;
  if (cert == nullptr || (cert->data == nullptr && cert->length != 0)) return ERR_PARAM;
  const char* label = RoleLabel(kind, usage);
  if (name != nullptr && name->data != nullptr) {
    // The name is copied out of a 48-byte area: it must fit it, and so must the request.
    if (name->length > kImportNameArea) return ERR_PARAM;
    if (storeName != nullptr && label != nullptr) {
      if (!NameFits(storeName, label, kImportNameArea)) return ERR_PARAM;
      // Room for the whole name and its terminator, or nothing is stored.
      const auto needed =
          static_cast<std::uint32_t>(std::strlen(storeName) + 1 + std::strlen(label) + 1);
      if (auto r = qv::AnswerWithoutRoom(name->data, &name->length, needed)) return *r;
    }
  }
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport(qv::FrameStart::kOpenOnly, [&](qv::ExportFrame& f) -> std::int32_t {
      if (storeName == nullptr) return f.Fail(ERR_CARD_COMMAND);
      if (std::int32_t r = f.SelectStore()) return r;
      if (kind < 1 || kind > 4) return f.Return(CERT_ERR_KIND);
      if (label == nullptr) return f.Return(CERT_ERR_USAGE);
      if (name != nullptr && name->data == nullptr) {
        name->length = kImportNameArea;  // size query: nothing is stored
        return 0;
      }
      if (std::int32_t r = f.Step(fs::StoreFile(label, kCertFileKind, cert->data, cert->length))) {
        return r;
      }
      if (name != nullptr) {
        char area[kImportNameArea];
        BuildName(area, sizeof area, storeName, label);
        std::memcpy(name->data, area, name->length);
      }
      return 0;
    });
  });
}

extern "C" QV_API int32_t QV_CALL QVCERT_ExportCert(ByteBlob* out, uint32_t type,
                                                    const ByteBlob* certHandle) {
  if (type != 1) return CERT_ERR_TYPE;
  if (out == nullptr) return ERR_PARAM;
  if (std::int32_t r = CheckHandleName(certHandle)) return r;
  const char* handleName =
      certHandle != nullptr ? reinterpret_cast<const char*>(certHandle->data) : nullptr;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport(qv::FrameStart::kOpenOnly, [&](qv::ExportFrame& f) -> std::int32_t {
      char store[qv::layout::kStorePartSize];
      char label[kHandleLabelSize + 1] = {};  // the label and its terminator
      if (std::int32_t r = f.Step(
              qv::layout::SplitKeyPath(handleName, store, std::span(label, kHandleLabelSize)))) {
        return r;
      }
      if (std::int32_t r = f.SelectStore()) return r;
      return LoadCertificate(f, label, out);
    });
  });
}

extern "C" QV_API int32_t QV_CALL QVCERT_GetUserCert(uint32_t selector, uint32_t usage,
                                                     ByteBlob* out) {
  if (selector == 0) return CERT_ERR_SELECTOR;
  if (out == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
      const char* label = usage == kUsageEncryption  ? kLabelUserEnc
                          : usage == kUsageSignature ? kLabelUserSig
                                                     : nullptr;
      if (label == nullptr) return f.Return(CERT_ERR_SELECTOR);
      return LoadCertificate(f, label, out);
    });
  });
}

extern "C" QV_API int32_t QV_CALL QVCERT_EnumCertInStore(const char* storeName, uint32_t kind,
                                                         ByteBlob* name, uint32_t flag) {
  if (kind == 1 && flag == 0) {
    // The step writes a name of up to 43 characters into name->data.
    if (name == nullptr || storeName == nullptr) return ERR_PARAM;
    if (name->data != nullptr && name->length < kEnumNameArea) {
      name->length = kImportNameArea;  // what the size query answers
      return ERR_PARAM;
    }
    if (!NameFits(storeName, kLabelUserEnc, kEnumNameArea)) return ERR_PARAM;
  }
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
      if (kind >= 2 && kind <= 4) return f.Return(CERT_END);
      if (kind != 1) return f.Return(CERT_ERR_KIND);
      if (flag != 0) return 0;

      const std::lock_guard<std::mutex> lock(g_cursorLock);
      if (g_cursor >= 3) {
        g_cursor = 1;
        return f.Return(CERT_END);
      }
      const char* label = g_cursor == 1 ? kLabelUserEnc : kLabelUserSig;
      std::uint16_t offset = 0;
      std::uint32_t length = 0;
      if (std::int32_t r = fs::FindFile(label, kCertFileKind, &offset, &length)) {
        // A missing certificate is this step's answer (-1); the walk goes on with the next.
        ++g_cursor;
        return f.Return(r);
      }
      if (name->data == nullptr) {
        name->length = kImportNameArea;
        return 0;
      }
      char area[kEnumNameArea];
      BuildName(area, sizeof area, storeName, label);
      std::memcpy(name->data, area, std::strlen(area));
      ++g_cursor;
      return 0;
    });
  });
}

extern "C" QV_API int32_t QV_CALL QVCERT_GetCertProperty(const ByteBlob* certHandle,
                                                         uint32_t propertyId, uint8_t* buffer,
                                                         uint32_t* length) {
  if (propertyId != 0 && propertyId != 1 && propertyId != 5) return CERT_ERR_PROPERTY;
  if (length == nullptr) return ERR_PARAM;
  switch (propertyId) {
    case 0:
      if (auto r = qv::AnswerWithoutRoom(buffer, length, sizeof kPropertyStoreName)) return *r;
      std::memcpy(buffer, kPropertyStoreName, sizeof kPropertyStoreName);
      return 0;
    case 1:
      if (buffer == nullptr) *length = 0;
      return 0;
    default: {
      std::string_view handleName;
      if (!HandleName(certHandle, &handleName)) return ERR_PARAM;
      const std::uint32_t usage = handleName.find(kLabelUserEnc) != std::string_view::npos
                                      ? kUsageEncryption
                                      : kUsageSignature;
      if (auto r = qv::AnswerWithoutRoom(buffer, length, sizeof usage)) return *r;
      *length = sizeof usage;
      std::memcpy(buffer, &usage, sizeof usage);
      return 0;
    }
  }
}

extern "C" QV_API int32_t QV_CALL QVCERT_FindCertStore(uint32_t /*reserved*/) {
  ResetCursor();
  return 0;
}

extern "C" QV_API int32_t QV_CALL QVCERT_SetCertProperty(uint32_t /*reserved1*/,
                                                         uint32_t /*reserved2*/,
                                                         uint32_t /*reserved3*/,
                                                         uint32_t /*reserved4*/) {
  return 0;
}
