// RC4 over libcrypto's RC4_set_key and RC4.
#include "crypto/rc4.h"

#include "platform/platform.h"
#include "quorvane.h"

// libcrypto 3 marks the RC4 interface deprecated; the calls below are the only users of it.
#define QV_RC4_LEGACY_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wdeprecated-declarations\"")
#define QV_RC4_LEGACY_END _Pragma("GCC diagnostic pop")

namespace qv {

std::int32_t Rc4Init(Rc4State* state, std::int32_t keyLength, const std::uint8_t* key) {
  if (state == nullptr) return TDES_ERR_KEY;
  // The key set-up cycles through the key bytes; with no key byte it would read past them.
  if (key == nullptr || keyLength < 1) {
    SecureWipe(state, sizeof *state);
    return TDES_ERR_KEY;
  }
  QV_RC4_LEGACY_BEGIN
  RC4_set_key(state, keyLength, key);
  QV_RC4_LEGACY_END
  return 0;
}

void Rc4Process(Rc4State* state, std::int32_t length, const std::uint8_t* input,
                std::uint8_t* output) {
  if (state == nullptr || length <= 0 || input == nullptr || output == nullptr) return;
  QV_RC4_LEGACY_BEGIN
  RC4(state, static_cast<std::size_t>(length), input, output);
  QV_RC4_LEGACY_END
}

}  // namespace qv
