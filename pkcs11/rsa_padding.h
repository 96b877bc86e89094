// RSA-PSS signatures and RSA-OAEP encryption over the raw RSA transform: the mechanisms'
// parameters as the caller gives them, and the encodings (libcrypto's digests and padding).
#pragma once

#include "rsa.h"

namespace qvp11 {

// What a PSS or OAEP mechanism's parameter fixes: PSS the message hash, the mask hash and
// the salt's length; OAEP the label's hash, the mask hash and the label.
struct RsaPadding {
  const EVP_MD* hash = nullptr;
  const EVP_MD* mask = nullptr;
  std::size_t saltLength = 0;
  Bytes label;
  void Reset() {
    hash = nullptr;
    mask = nullptr;
    saltLength = 0;
    label.clear();
  }
};

// libcrypto's digest of CKM_SHA_1, CKM_SHA256, CKM_SHA384 or CKM_SHA512; nullptr for another.
const EVP_MD* HashOf(CK_MECHANISM_TYPE hash);

bool IsPss(CK_MECHANISM_TYPE mechanism);
bool IsOaep(CK_MECHANISM_TYPE mechanism);

// The parameter of a PSS or OAEP mechanism, checked against the mechanism (a hash-and-sign
// mechanism names its own hash) and against the key's modulus (the salt, or the two hashes,
// must leave room in the block): CKR_OK, or CKR_MECHANISM_PARAM_INVALID.
CK_RV ReadPadding(const CK_MECHANISM& mechanism, const Bytes& modulus, RsaPadding* out);

// The block a PSS signature is made from: EMSA-PSS of the message (its hash for
// CKM_RSA_PKCS_PSS) for a modulus of the given value, as long as the modulus.
// CKR_DATA_LEN_RANGE for a hash of the wrong size.
CK_RV PssBlock(CK_MECHANISM_TYPE mechanism, const RsaPadding& padding, const Bytes& modulus,
               const Bytes& data, Bytes* block);

// CKR_OK when the signature is a PSS signature of the message by the public key, else
// CKR_SIGNATURE_INVALID (CKR_DATA_LEN_RANGE for a hash of the wrong size).
CK_RV PssVerify(CK_MECHANISM_TYPE mechanism, const RsaPadding& padding, EVP_PKEY* key,
                const Bytes& data, const Bytes& signature);

// OAEP encryption with the public key; CKR_DATA_LEN_RANGE for a message that does not fit.
CK_RV OaepEncrypt(const RsaPadding& padding, EVP_PKEY* key, const Bytes& message, Bytes* out);

// The message of a decrypted OAEP block (as long as the modulus); false when the block is not
// one. The check takes the same time whatever is wrong with the block.
bool OaepDecode(const RsaPadding& padding, const Bytes& block, Bytes* message);

}  // namespace qvp11
