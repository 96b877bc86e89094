// The container: the key store DF with its two RSA key pairs in four key files, the card
// generating a pair, and the card key handles that name the four keys.
//
//   key 01  EF 0001  exchange public key, 135 bytes    written by the library
//   key 02  EF 0002  exchange private key, 330 bytes   kept by the card
//   key 03  EF 0003  signature public key, 135 bytes   written by the library
//   key 04  EF 0004  signature private key, 330 bytes  kept by the card
//
// A public key file holds 6E 80, the 128-byte modulus, 65 03 and the 3-byte exponent. While
// the card holds a private key that the file does not match (a generation under way), the
// file's first two bytes are 00 00: readers refuse such a file, so no public key is ever
// handed out for a private key it does not belong to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "quorvane.h"

namespace qv::keys {

inline constexpr std::size_t kPublicKeyFileSize = 135;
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
// signature, keys 03/04) and writes its public key file. Both handle lengths become 32 and
// the paths are written where data is given; with either data null nothing is sent (size
// query). Returns 0; ERR_CARD_COMMAND for a keySpec with neither bit, a refused write or a
// generation the card failed every attempt of (the reader is then closed); ERR_SELECT_STORE
// when the signature pair's re-selection failed. Runs inside a card export's frame.
std::int32_t GenerateCardKeyPair(const char* containerName, ByteBlob* publicKey,
                                 ByteBlob* privateKey, std::uint32_t reserved1,
                                 std::uint32_t reserved2, std::uint32_t keySpec);

}  // namespace qv::keys
