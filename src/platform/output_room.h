// The one rule for an output buffer and its capacity, as CryptoAPI answers a short buffer:
//
//   - a null output is the size query: the needed length is stored, the result is 0;
//   - an output whose capacity is below the needed length is refused: the needed length is
//     stored, the result is ERR_PARAM and nothing is written;
//   - otherwise the work goes on.
//
// So a result of 0 with an output given always means the output holds a real result, and a
// caller that never set the capacity gets a failure, never an unwritten buffer taken for one.
#pragma once

#include <cstdint>
#include <optional>

#include "quorvane.h"

namespace qv {

// How a capacity field is read: as unsigned, or as a signed 32-bit number (the file exports,
// where a capacity of 2^31 or more counts as negative, below every size).
enum class Capacity { kUnsigned, kSigned };

// The answer when out lacks room for needed bytes (with *length updated to needed), or
// nothing when the work may go on. *length is the capacity on entry.
[[nodiscard]] inline std::optional<std::int32_t> AnswerWithoutRoom(
    const void* out, std::uint32_t* length, std::uint32_t needed,
    Capacity how = Capacity::kUnsigned) {
  const bool shortOfRoom = how == Capacity::kSigned
                               ? static_cast<std::int64_t>(static_cast<std::int32_t>(*length)) <
                                     static_cast<std::int64_t>(needed)
                               : *length < needed;
  if (out != nullptr && !shortOfRoom) return std::nullopt;
  *length = needed;
  return out == nullptr ? 0 : ERR_PARAM;
}

}  // namespace qv
