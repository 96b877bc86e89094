// The key store's name: the text of the 16-byte name field the card returns when the store
// DF is selected, up to its first zero byte, followed by a terminating zero.
#include <algorithm>
#include <cstring>

#include "card/layout.h"
#include "platform/export_guard.h"
#include "platform/output_room.h"
#include "quorvane.h"
#include "transport/frame.h"

namespace {

constexpr std::uint32_t kNameCapacity = 32;
constexpr std::size_t kNameOffset = 4;  // type, identifier and a length byte come first

}  // namespace

extern "C" QV_API int32_t QV_CALL QVCA_EnumCerstoreName(uint8_t* name, uint32_t* length) {
  if (length == nullptr) return ERR_PARAM;
  // The size query and a short buffer need no card: the reader is not opened.
  if (auto r = qv::AnswerWithoutRoom(name, length, kNameCapacity)) return *r;
  return qv::GuardExport([&]() -> std::int32_t {
    return qv::RunCardExport(qv::FrameStart::kOpenOnly, [&](qv::ExportFrame& f) -> std::int32_t {
      qv::CardAnswer answer;
      if (std::int32_t r = f.SelectStore(&answer)) return r;
      std::uint8_t field[qv::layout::kStoreNameField] = {};
      if (answer.data.size() > kNameOffset) {
        std::memcpy(field, answer.data.data() + kNameOffset,
                    std::min(answer.data.size() - kNameOffset, sizeof field));
      }
      const std::size_t n = strnlen(reinterpret_cast<const char*>(field), sizeof field);
      std::memcpy(name, field, n);
      name[n] = 0;
      return 0;
    });
  });
}

extern "C" QV_API int32_t QV_CALL QVCA_EnumKeyContainerName(uint8_t* name, uint32_t* length)
    __attribute__((alias("QVCA_EnumCerstoreName")));
