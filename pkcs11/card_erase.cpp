// Erasing one of the container's key pairs.
//
// The library keeps a container's key files until the card is formatted again and has no call
// that empties one. What it has is the import, which writes a key's modulus into the public key
// file and its five CRT components into the private key file, in this order (seven commands):
//   1. the private key's q record: from here the card refuses the old private key (a key file
//      written in part is refused until each of its five records has been written again), while
//      the old public key is still on the card;
//   2. the public key file's modulus: from here the pair is listed by no module;
//   3. to 7. the public exponent, then dQ, p, dP and qInv: nothing of the old key is left.
// The erase imports a pair that is no key at all:
//   - a modulus of zeros, which the module reads as a public key file that holds no key, as
//     one never written (card_keys.cpp), so neither object of the pair is listed any more;
//   - p = q = 65539 with dP = dQ = 65537 (65537 is -1 modulo 65538, its own inverse), which
//     passes the library's check that the key is one of exponent 65537, and qInv = 0: the
//     components do not agree (a 33-bit modulus, qInv q not 1 modulo p), and the card refuses
//     every use of such a key.
// A refusal or a dead process at command 2 leaves the old public key listed beside a private
// key the card refuses: C_DestroyObject again finishes the erase. From command 3 on the pair
// is gone for every reader. A new generation or import into the place writes a whole key again.
#include "card.h"

namespace qvp11 {
namespace {

constexpr std::size_t kComponentSize = 64;
constexpr std::uint32_t kNoPrime = 65539;
constexpr std::uint32_t kItsExponent = 65537;

// A number at the end of a component's 64-byte big-endian field.
void Put(CardRsaComponents* c, std::size_t offset, std::uint32_t value) {
  std::uint8_t* field = c->bytes + offset + kComponentSize - 4;
  for (int i = 3; i >= 0; --i) {
    field[i] = static_cast<std::uint8_t>(value);
    value >>= 8;
  }
}

}  // namespace

CK_RV CardErasePair(const std::string& storeName, std::uint32_t keySpec) {
  CardRsaComponents components{};
  Put(&components, CARD_RSA_OFFSET_PRIME_P, kNoPrime);
  Put(&components, CARD_RSA_OFFSET_PRIME_Q, kNoPrime);
  Put(&components, CARD_RSA_OFFSET_EXP_DP, kItsExponent);
  Put(&components, CARD_RSA_OFFSET_EXP_DQ, kItsExponent);
  std::array<std::uint8_t, kKeyPathSize> pub{}, priv{};
  ByteBlob pubBlob{kKeyPathSize, pub.data()};
  ByteBlob privBlob{kKeyPathSize, priv.data()};
  const std::int32_t rc =
      QV_ImportPrivateKeyEx(storeName.c_str(), 0, keySpec, &pubBlob, &privBlob, components);
  return FromLibrary(rc, CKR_DEVICE_ERROR);
}

}  // namespace qvp11
