// The key store's name: the text of the 16-byte name field the card returns when the store
// DF is selected, up to its first zero byte, followed by a terminating zero.
#include <cstring>

#include "platform/export_guard.h"
#include "quorvane.h"
#include "transport/frame.h"
#include "transport/session.h"

namespace {

constexpr std::uint32_t kNameCapacity = 32;
constexpr std::size_t kNameOffset = 4;
constexpr std::size_t kNameField = 16;

}  // namespace

extern "C" QV_API int32_t QV_CALL QVCA_EnumCerstoreName(uint8_t* name, uint32_t* length) {
  if (length == nullptr) return ERR_PARAM;
  return qv::GuardExport([&]() -> std::int32_t {
    qv::ExportFrame frame;
    if (name == nullptr || *length < kNameCapacity) {
      *length = kNameCapacity;
      return frame.Finish();
    }
    if (std::int32_t r = frame.SelectStore()) return r;
    const std::uint8_t* field = qv::Session().response + kNameOffset;
    const void* end = std::memchr(field, 0, kNameField);
    const std::size_t n =
        end == nullptr ? kNameField
                       : static_cast<std::size_t>(static_cast<const std::uint8_t*>(end) - field);
    std::memcpy(name, field, n);
    name[n] = 0;
    return frame.Finish();
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_EnumKeyContainerName(uint8_t* name, uint32_t* length)
    __attribute__((alias("QVCA_EnumCerstoreName")));
