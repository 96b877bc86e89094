// What the module asks of the library about the card: its store name, the objects kept on
// it, and the container's key pairs with their private-key operations.
#pragma once

#include "clients/card_status.h"
#include "objects.h"

namespace qvp11 {

// The result a library code gives a Cryptoki caller, with `otherwise` for codes that only
// the call itself can name.
CK_RV FromLibrary(std::int32_t rc, CK_RV otherwise);

// The key store's name as the library reads it; empty with *rc set when the store does not
// answer.
std::string ReadStoreName(std::int32_t* rc);

// The certificates and labelled files on the card, as token objects (handles not yet given),
// with the keys of the key files (key_files.h); only those with onlyKeyFiles.
CK_RV ReadFileObjects(std::vector<ObjectPtr>* objects, bool onlyKeyFiles = false);

// The library's key handle paths of the container's key files, "<store>\0N" with N the file
// (01 and 02 the exchange pair, 03 and 04 the signature pair): they follow from the store's name
// and the card's layout (formatting makes the same files again), so no card is asked for them.
// Beside them the public keys as the card-status probe read them in its own reader session
// (clients/card_status.h), kept for the card they were read from.
inline constexpr std::size_t kKeyPathSize = 32;
struct KeyPaths {
  std::string store;  // the store they were made for; empty while not made
  std::array<char, kKeyPathSize> sigPub{}, sigPriv{}, exchPub{}, exchPriv{};
  std::optional<qv::clients::PublicKeyFile> probedSig, probedExch;  // unset: not probed
};

// The container's key pairs whose public key is on the card, a public and a private key object
// each: both pairs, or only that of keySpec (AT_SIGNATURE, AT_KEYEXCHANGE) when it is not 0.
// A public key the probe read is taken from *paths; one it could not read is read through the
// library.
CK_RV ReadCardKeys(const std::string& storeName, std::uint32_t keySpec, KeyPaths* paths,
                   std::vector<ObjectPtr>* objects);

// The card's key pairs are of 1024 or 2048 bits; each key's size is read from its public key.
inline constexpr CK_ULONG kCardMinBits = 1024;
inline constexpr CK_ULONG kCardMaxBits = 2048;
constexpr bool IsCardKeyBits(CK_ULONG bits) {
  return bits == kCardMinBits || bits == kCardMaxBits;
}

// The card's private-key operation on one block of the key's modulus size: a signature block
// (sign) or a type-2 block to open (decrypt). The user PIN must be cached in the library.
// CKR_KEY_CHANGED when the card's pair is no longer of the key's size.
CK_RV CardPrivate(const Object& key, bool sign, const Bytes& block, Bytes* out);

// Installs the 1024- or 2048-bit RSA key of the template's values (CKA_MODULUS,
// CKA_PUBLIC_EXPONENT 65537, CKA_PRIVATE_EXPONENT and the five CRT values) as the container's
// pair of keySpec, after libcrypto has found them one consistent key. CKR_TEMPLATE_INCOMPLETE
// without the CRT values, CKR_ATTRIBUTE_VALUE_INVALID for another size or exponent, or an
// inconsistent key.
CK_RV CardImportKeyPair(const std::string& storeName, std::uint32_t keySpec, const Template& t);

// Has the card make the key pair of keySpec, of `bits` (kCardMinBits or kCardMaxBits).
CK_RV CardGenerateKeyPair(const std::string& storeName, std::uint32_t keySpec, CK_ULONG bits);

// Erases the key pair of keySpec (card_erase.cpp): afterwards its public key reads as none and
// the card refuses its private key; a generation or an import makes a pair there again.
CK_RV CardErasePair(const std::string& storeName, std::uint32_t keySpec);

}  // namespace qvp11
