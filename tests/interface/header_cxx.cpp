// The public header compiled as C++: declarations have C linkage and the records the
// layout callers rely on.
#include <cstddef>
#include <type_traits>

#include "quorvane.h"

static_assert(offsetof(ByteBlob, length) == 0, "length comes first");
static_assert(sizeof(ByteBlob::length) == 4, "length is 32-bit");
static_assert(std::is_same<decltype(ByteBlob::data), uint8_t*>::value, "data points to bytes");
static_assert(std::is_standard_layout<ByteBlob>::value, "plain record");
static_assert(sizeof(CardRsaComponents) == CARD_RSA_COMPONENTS_SIZE, "2084-byte record");
static_assert(std::is_same<decltype(QV_Digest(nullptr, nullptr, nullptr, 0, 0)), int32_t>::value,
              "exports return a signed 32-bit result");
static_assert(CALG_RSA_KEYX == 0xA400 && AT_SIGNATURE == 2 && KP_ALGID == 7, "CryptoAPI values");
static_assert(TDES_ERR_LENGTH == static_cast<int32_t>(0x86000013u), "signed 32-bit result");

// A C++ caller can take an export's address as a plain function pointer.
using DigestFn = int32_t(QV_CALL*)(uint8_t*, uint32_t*, const uint8_t*, uint32_t, uint32_t);
static_assert(std::is_same<decltype(&QV_Digest), DigestFn>::value, "C-callable signature");

int main() {
  return 0;
}
