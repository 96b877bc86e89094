#include "card/key_path.h"

#include <algorithm>
#include <cstring>

#include "quorvane.h"

namespace qv::layout {

std::int32_t SplitKeyPath(const char* path, std::span<char> store, std::span<char> name) {
  std::fill(store.begin(), store.end(), '\0');
  std::fill(name.begin(), name.end(), '\0');
  if (path == nullptr || path[0] == '\0') return ERR_PARAM;
  const char* slash = std::strrchr(path, '\\');
  if (slash == nullptr) return ERR_PARAM;
  const auto storeLength = static_cast<std::size_t>(slash - path);
  const std::size_t nameLength = std::strlen(slash + 1);
  if (storeLength > store.size() || nameLength > name.size()) return ERR_PARAM;
  std::memcpy(store.data(), path, storeLength);
  std::memcpy(name.data(), slash + 1, nameLength);
  return 0;
}

}  // namespace qv::layout
