// RSA with the container's keys: private-key operations done by the card after the user PIN
// is verified, public-key operations in software with a public key read from the card or
// held in a software public key handle. Whole blocks, no padding applied.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "crypto/rsa.h"
#include "keys/key_helpers.h"
#include "quorvane.h"
#include "transport/apdu.h"

namespace qv::keys {

// Splits a key handle's bytes as a key path and hands back the key name (the two characters
// after the last backslash). The bytes are read up to their terminating zero, which must lie
// within the handle's length or the 32 bytes of a key path buffer: ERR_PARAM otherwise, or
// SplitKeyPath's result. A software public key record never splits into "01" or "03".
std::int32_t SplitHandlePath(const ByteBlob& handle, std::span<char, kKeyNameSize> name);

// The card's private-key transform of one 128-byte block with private key file 00 02 or
// 00 04, in the open session with the key store selected. 0 with *answer holding the card's
// answer (the caller wipes the session's copy with WipeAnswer once taken); ERR_CARD_COMMAND
// when the card refused (the reader is then closed); ERR_PARAM for another file or length,
// nothing sent.
std::int32_t CardPrivateKeyOperation(const std::uint8_t fileId[2], const std::uint8_t* data,
                                     std::uint32_t length, CardAnswer* answer);

// Reads public key 01 or 03 (the second character of keyName), 1024 or 2048 bits (one read,
// or for a 2048-bit file the first 135 bytes and then the rest), into an RsaPublicKey record:
// record->length bytes of it (at most the 516 of a record) are written to record->data; a
// null record->data sets record->length to 516 (size query, nothing sent). Runs in an open
// session. Returns 0; ERR_SELECT_STORE or ERR_SELECT_STORE_EF for a failed selection and
// ERR_CARD_COMMAND for a refused read (the reader is then closed); ERR_PARAM for another key
// name (nothing sent after the store selection) and ERR_CARD_COMMAND for a file that holds
// no whole public key (the reader still open in these two cases).
std::int32_t ReadCardPublicKey(const ByteBlob* handle, ByteBlob* record,
                               std::span<const char, kKeyNameSize> keyName);

// The card's exchange public key (key 01) encrypts a block made for its size: in an export
// frame of its own the key is read (as QV_AsymmetricEncrypt reads it), makeBlock(size, block)
// writes a block of the key's size (128 or 256 bytes) and returns 0 or its own failure,
// and the block is encrypted into out (room for size bytes, as makeBlock has made sure).
// Returns 0 with *outLength the result's length, makeBlock's failure, or a code of the read.
std::int32_t EncryptWithCardKey(
    const ByteBlob* key, std::span<const char, kKeyNameSize> name,
    const std::function<std::int32_t(std::uint32_t, std::uint8_t*)>& makeBlock, std::uint8_t* out,
    std::uint32_t* outLength);

// Whether a software public key record's modulus fits its bit count: no bit of the modulus
// field is set above the count. A record claiming fewer bits than its modulus has would be
// used as a truncated modulus; its users refuse it. (A count out of range passes: the
// arithmetic refuses it.)
bool ModulusWithinBitCount(const RsaPublicKey& key);

}  // namespace qv::keys
