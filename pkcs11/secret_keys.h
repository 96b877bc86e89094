// Secret keys of a session: generated or given, never written to the card, and HMAC with
// them (libcrypto).
#pragma once

#include "objects.h"

namespace qvp11 {

// C_GenerateKey's mechanisms: CKM_DES3_KEY_GEN, CKM_AES_KEY_GEN, CKM_GENERIC_SECRET_KEY_GEN.
bool IsSecretKeyGeneration(CK_MECHANISM_TYPE mechanism);
CK_RV GenerateSecretKey(CK_SESSION_HANDLE h, CK_MECHANISM_TYPE mechanism, const Template& t,
                        ObjectPtr* out);

// C_CreateObject of a CKO_SECRET_KEY: CKK_DES3, CKK_AES or CKK_GENERIC_SECRET with CKA_VALUE.
CK_RV CreateSecretKey(CK_SESSION_HANDLE h, const Template& t, ObjectPtr* out);

// CKM_SHA_1_HMAC, CKM_SHA256_HMAC, CKM_SHA384_HMAC, CKM_SHA512_HMAC: the MAC's length (0 for
// another mechanism), and the MAC of data with a secret key.
std::size_t HmacLength(CK_MECHANISM_TYPE mechanism);
CK_RV Hmac(CK_MECHANISM_TYPE mechanism, const Object& key, const Bytes& data, Bytes* out);

}  // namespace qvp11
