// Token RSA key pairs whose private key is a public object (CKA_PRIVATE false): made in
// software and kept in the card's file store, where files are readable without the PIN, one
// file for each of the two keys.
#pragma once

#include "objects.h"

namespace qvp11 {

// Whether a labelled file is one of these keys (kind 3, "QVP11 RSA ..."): never a data object.
bool IsKeyFile(std::uint32_t kind, const std::string& label);

// The key object a key file holds, added to objects; nothing for a file that holds no key.
void KeyFileObject(const std::string& label, const Bytes& contents,
                   std::vector<ObjectPtr>* objects);

struct Session;

// C_GenerateKeyPair of a token pair whose private key is public: makes a pair of `bits` bits
// (508 to 2048) in a R/W session, with or without a login, and writes its two files, the
// private key's first (a process that dies between them leaves a private key whose public half
// is gone, never a public key without its private key). The private key cannot be kept
// sensitive or unextractable there: a template asking so is CKR_TEMPLATE_INCONSISTENT. CKA_ID
// 01 and 02 name the card's own pairs and are refused.
CK_RV GenerateKeyFilePair(Session& s, CK_ULONG bits, const Template& pub, const Template& priv,
                          CK_OBJECT_HANDLE* pubOut, CK_OBJECT_HANDLE* privOut);

}  // namespace qvp11
