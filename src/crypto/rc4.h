// RC4 (ARCFOUR) driven through libcrypto's key set-up and keystream.
#pragma once

#include <openssl/rc4.h>

#include <cstdint>

namespace qv {

// libcrypto's RC4 state: indices x and y and the 256-entry permutation. Holds key material:
// the owner wipes it after use.
using Rc4State = RC4_KEY;

// Standard RC4 key set-up over keyLength bytes, x = y = 0. Returns 0, or TDES_ERR_KEY for a
// key length below 1 or a null argument (the state is then zeroed and must not be used).
std::int32_t Rc4Init(Rc4State* state, std::int32_t keyLength, const std::uint8_t* key);

// XORs `length` keystream bytes onto input into output (they may be the same buffer). The
// state keeps x and y, so later calls continue the stream. A negative length or null
// pointers do nothing.
void Rc4Process(Rc4State* state, std::int32_t length, const std::uint8_t* input,
                std::uint8_t* output);

}  // namespace qv
