#include "platform/blob.h"

#include <cstdlib>

#include "platform/platform.h"

namespace qv {

bool AllocBlob(ByteBlob* blob, std::uint32_t length) {
  if (blob == nullptr) return false;
  blob->length = 0;
  blob->data = nullptr;
  if (length == 0) return true;
  auto* bytes = static_cast<std::uint8_t*>(std::calloc(length, 1));
  if (bytes == nullptr) return false;
  blob->data = bytes;
  blob->length = length;
  return true;
}

void FreeBlob(ByteBlob* blob) {
  if (blob == nullptr || blob->data == nullptr) return;
  SecureWipe(blob->data, blob->length);
  std::free(blob->data);
  blob->data = nullptr;
  blob->length = 0;
}

}  // namespace qv
