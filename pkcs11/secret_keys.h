// Secret keys of a session: generated or given, never written to the card, and HMAC with
// them (libcrypto).
#pragma once

#include "objects.h"

namespace qvp11 {

// C_GenerateKey's mechanisms: CKM_DES_KEY_GEN, CKM_DES3_KEY_GEN, CKM_AES_KEY_GEN,
// CKM_GENERIC_SECRET_KEY_GEN.
bool IsSecretKeyGeneration(CK_MECHANISM_TYPE mechanism);
CK_RV GenerateSecretKey(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mechanism, const Template& t,
                        ObjectPtr* out);

// C_CreateObject of a CKO_SECRET_KEY: CKK_DES, CKK_DES3, CKK_AES or CKK_GENERIC_SECRET with
// CKA_VALUE.
CK_RV CreateSecretKey(CK_SESSION_HANDLE h, const Template& t, ObjectPtr* out);

// CKR_OK when a secret key's value has a length its type takes (8 bytes for DES, 24 for DES3,
// 16, 24 or 32 for AES, 1 to 512 for a generic secret), else CKR_KEY_SIZE_RANGE: a value given
// to C_CreateObject is judged when the key is used.
CK_RV KeyFits(const Object& key);

// CKM_SHA_1_HMAC, CKM_SHA256_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC: the MAC's length (0 for
// another mechanism), and the MAC of data with a secret key.
std::size_t HmacLength(CK_MECHANISM_TYPE mechanism);
CK_RV Hmac(CK_MECHANISM_TYPE mechanism, const Object& key, const Bytes& data, Bytes* out);

}  // namespace qvp11
