// No exception crosses the C interface: every export runs its body through GuardExport.
#pragma once

#include <cstdint>

#include "quorvane.h"

namespace qv {

template <class Body>
std::int32_t GuardExport(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    // Only allocation failure can get here; the frame has already closed the reader.
    return ERR_PARAM;
  }
}

}  // namespace qv
