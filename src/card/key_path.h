// A key path names a key on the card by the container (store) it belongs to: the container's
// name, one backslash, a two-digit card key number, a zero. Certificate handles name their
// file the same way (store, backslash, label).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::layout {

// Handle buffers hold 32 bytes; the store part is received in 16 bytes throughout.
inline constexpr std::size_t kKeyPathSize = 32;
inline constexpr std::size_t kStorePartSize = 16;
inline constexpr std::size_t kKeyNameSize = 2;

// Splits path at its last backslash: the text before it goes to store, the text after it to
// name, each without a terminator (the buffers are zeroed first). ERR_PARAM for a null or
// empty path, a path without a backslash, or a part longer than its buffer (nothing is then
// written past either buffer); 0 otherwise.
std::int32_t SplitKeyPath(const char* path, std::span<char> store, std::span<char> name);

}  // namespace qv::layout
