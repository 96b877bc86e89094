// RSA keys a caller gives as values, kept as session objects, and the protection of a session
// private key as the caller asked for it.
#pragma once

#include "objects.h"

namespace qvp11 {

// An RSA key of the session: the key's attributes and those the template may set (label,
// CKA_ID, CKA_PRIVATE, its uses); *bad set for a template value of the wrong size.
ObjectPtr SessionKeyObject(CK_SESSION_HANDLE h, CK_OBJECT_CLASS klass, const Bytes& modulus,
                           const Bytes& exponent, std::shared_ptr<EVP_PKEY> key, const Template& t,
                           bool* bad);

// A session object of an RSA public or private key from the template's values
// (CKA_MODULUS and CKA_PUBLIC_EXPONENT; a private key also CKA_PRIVATE_EXPONENT, with or
// without the CRT values).
CK_RV SessionRsaKey(CK_SESSION_HANDLE h, const Template& t, CK_OBJECT_CLASS klass, ObjectPtr* out);

// A key pair of `bits` bits (508 to 2048, else CKR_KEY_SIZE_RANGE) made by the library in
// software: its 516-byte public and 1412-byte private key records.
CK_RV SoftwarePairRecords(CK_ULONG bits, Bytes* pubRecord, SecretBytes* privRecord);

// CKA_SENSITIVE and CKA_EXTRACTABLE of a session private key as the template asks (sensitive
// and not extractable where it does not say), CKA_ALWAYS_SENSITIVE and CKA_NEVER_EXTRACTABLE
// to match (both false for a key that came from outside).
// A key that is not sensitive and is extractable shows its private values.
CK_RV ProtectSessionKey(const Template& t, bool fromOutside, Object* object);

}  // namespace qvp11
