// The container: the key store DF with its two RSA key pairs in four key files, the card
// generating a pair, and the card key handles that name the four keys.
//
//   key 01  EF 0001  exchange public key, 135 bytes    written by the library
//   key 02  EF 0002  exchange private key, 330 bytes   kept by the card
//   key 03  EF 0003  signature public key, 135 bytes   written by the library
//   key 04  EF 0004  signature private key, 330 bytes  kept by the card
//
// A pair holds a 1024-bit or a 2048-bit key, and its files have the size of the key:
//
//   public key file   135 bytes: 6E 80, the 128-byte modulus, 65 03, the 3-byte exponent
//                     265 bytes: 6E 82 01 00, the 256-byte modulus, 65 03, the exponent
//   private key file  330 bytes (five 66-byte records) or 650 bytes (five 130-byte records)
//
// The card sets a key file to the size whose header a write at its offset 0 begins with
// (zeroing all the write does not cover), so each size's writes work whatever the file held
// before. While the card holds a private key that the public file does not match (a
// generation or an import under way), the public file's tags are not whole: readers refuse
// such a file, so no public key is ever handed out for a private key it does not belong to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "quorvane.h"

namespace qv::keys {

inline constexpr std::size_t kPublicKeyFileSize = 135;  // 1024 bits; and the first read
inline constexpr std::size_t kPublicKeyFileSize2048 = 265;
inline constexpr std::size_t kModulusOffset = 2;  // in the public key file
inline constexpr std::size_t kExponentOffset = 132;
inline constexpr std::size_t kModulusSize = 128;
inline constexpr std::size_t kExponentSize = 3;
// Longest container name a key path holds: the store part SplitKeyPath accepts, so that every
// handle made for the container names it again (a longer name would fit a 32-byte handle but
// no key operation would take it).
inline constexpr std::size_t kMaxContainerName = 16;

// True when bytes start with a whole public key file: 6E 80 at 0 and 65 03 at 130.
bool PublicKeyFileValid(std::span<const std::uint8_t> bytes);

// The public key a card public key file holds.
struct CardPublicKey {
  std::uint32_t bits = 0;          // 1024 or 2048; 0: the file holds no whole public key
  std::uint8_t modulus[256] = {};  // big-endian, its first bits / 8 bytes
  std::uint8_t exponent[kExponentSize] = {};
  [[nodiscard]] std::size_t modulusSize() const { return bits / 8; }
};

// Reads a public key file in the open session: 00 B0 p1 00 87 (p1 0x00 for the file selected
// last, or 0x80 + its short identifier) gives a 1024-bit file whole and a 2048-bit file's
// first 135 bytes; for the latter 00 B0 00 87 82 reads the other 130. Returns 0 with *key
// filled (bits 0 when the file holds no whole key: tags missing, a generation or import
// under way; the reader still open), or ERR_CARD_COMMAND for a refused read (the reader is
// then closed).
std::int32_t ReadPublicKeyFile(std::uint8_t p1, CardPublicKey* key);

// True when name is given and its key path fits a handle.
bool ContainerNameFits(const char* name);

// Sets handle->length to 32 and, where handle->data is given, writes "<name>\0N" there.
void WriteKeyPath(ByteBlob* handle, const char* name, char keyNumber);

// Handles given with data must hold a whole key path (32 bytes). ERR_PARAM when one does not
// (every handle's length is then set to 32, nothing is written), else 0. Handles without data
// are size queries and pass.
std::int32_t CheckHandleRoom(std::initializer_list<ByteBlob*> handles);

// Selects the key store DF: ERR_CARD_COMMAND for a null name (nothing sent),
// ERR_SELECT_STORE for a failed selection (the reader is then closed), else 0. The name
// selects nothing: the card holds one container.
std::int32_t SelectKeyStore(const char* containerName);

// Has the card generate the pair chosen by keySpec (bit 1: exchange, keys 01/02; else bit 2:
// signature, keys 03/04) and writes its public key file. The size travels as CryptGenKey's
// dwFlags carries it, in the upper 16 bits of sizeFlags: 2048 there asks for a 2048-bit pair
// (the card writes both files itself); any other value gives a 1024-bit pair. Both handle lengths
// become 32 and the paths are written where data is given; with either data null nothing is sent
// (size query). Returns 0; ERR_CARD_COMMAND for a keySpec with neither bit, a refused write or a
// generation the card failed every attempt of (the reader is then closed); ERR_SELECT_STORE
// when the signature pair's re-selection failed. Runs inside a card export's frame.
std::int32_t GenerateCardKeyPair(const char* containerName, ByteBlob* publicKey,
                                 ByteBlob* privateKey, std::uint32_t sizeFlags,
                                 std::uint32_t reserved2, std::uint32_t keySpec);

// The modulus size a generation's sizeFlags asks for: 2048 or 1024.
std::uint32_t RequestedKeyBits(std::uint32_t sizeFlags);

}  // namespace qv::keys
