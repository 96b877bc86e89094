// Blobs the library owns for the length of one call (random draws, generator states, key
// records), in the ByteBlob of the public interface.
#pragma once

#include <cstdint>

#include "quorvane.h"

namespace qv {

// AllocBlob gives length zeroed bytes (false when memory is short); FreeBlob wipes and frees
// them and zeroes both fields. A null blob or null data is left alone.
bool AllocBlob(ByteBlob* blob, std::uint32_t length);
void FreeBlob(ByteBlob* blob);

}  // namespace qv
