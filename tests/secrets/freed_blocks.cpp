// Kept in its own file so that no caller sees the allocation functions' bodies (a compiler
// that inlines them would pair the malloc inside with the caller's delete[]).
#include "secrets/freed_blocks.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// operator new[] puts each block's size in front of it so that delete[] knows how much to copy.
constexpr std::size_t kHeader = alignof(std::max_align_t);

struct Freed {
  bool watching = false;
  std::size_t used = 0;
  unsigned char bytes[1 << 16];
};
Freed g_freed;

}  // namespace

void* operator new[](std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, &size, sizeof size);
  return static_cast<unsigned char*>(block) + kHeader;
}

void operator delete[](void* p) noexcept {
  if (p == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(p) - kHeader;
  std::size_t size = 0;
  std::memcpy(&size, block, sizeof size);
  if (g_freed.watching && size <= sizeof g_freed.bytes - g_freed.used) {
    std::memcpy(g_freed.bytes + g_freed.used, p, size);
    g_freed.used += size;
  }
  std::free(block);
}

void operator delete[](void* p, std::size_t) noexcept {
  operator delete[](p);
}

namespace qv::test {

void WatchFreedBlocks() {
  g_freed.used = 0;
  g_freed.watching = true;
}

std::string FreedBlocks() {
  g_freed.watching = false;
  return std::string(reinterpret_cast<const char*>(g_freed.bytes), g_freed.used);
}

}  // namespace qv::test
