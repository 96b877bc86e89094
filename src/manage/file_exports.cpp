// Format and the labelled-file exports: each is the frame's list of steps around one
// operation of the card layout or the file store.
#include "card/format.h"
#include "filestore/file_store.h"
#include "platform/export_guard.h"
#include "quorvane.h"
#include "transport/frame.h"

namespace fs = qv::filestore;

extern "C" QV_API int32_t QV_CALL QVCA_Format(uint32_t /*reserved1*/, uint32_t /*reserved2*/) {
  return qv::GuardExport([]() -> std::int32_t { return qv::FormatCard(); });
}

extern "C" QV_API int32_t QV_CALL QVCA_ImportFile(const char* label, FileKind kind,
                                                  const uint8_t* data, uint32_t length) {
  if (!fs::IsValidLabel(label) || (data == nullptr && length != 0)) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
      return f.Step(fs::StoreFile(label, kind, data, length));
    });
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_ExportFile(const char* label, FileKind kind, uint8_t* buffer,
                                                  uint32_t* length) {
  if (!fs::IsValidLabel(label) || length == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
      return fs::LoadFile(f, label, kind, buffer, length);
    });
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_DeleteFile(const char* label, FileKind kind) {
  if (!fs::IsValidLabel(label)) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    // A missing file is found with the reader open, so it reaches the caller as
    // ERR_READER_CLOSE.
    return qv::RunCardExport(
        [&](qv::ExportFrame& f) -> std::int32_t { return f.Step(fs::RemoveFile(label, kind)); });
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_ReadLabelList(FileKind kind, uint8_t* buffer,
                                                     uint32_t* count) {
  if (count == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport([&](qv::ExportFrame& f) -> std::int32_t {
      return f.Step(fs::ListLabels(kind, buffer, count));
    });
  });
}
