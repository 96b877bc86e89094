// Block ciphers with a session's secret keys: CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD and
// their CKM_DES3_* counterparts with the library's triple-DES, CKM_AES_ECB, CKM_AES_CBC and
// CKM_AES_CBC_PAD with libcrypto.
// The chaining and the PKCS #7 padding are done here, block by block, so that a message may
// come in any number of parts.
#pragma once

#include "objects.h"

namespace qvp11 {

bool IsSecretCipher(CK_MECHANISM_TYPE mechanism);
CK_KEY_TYPE CipherKeyType(CK_MECHANISM_TYPE mechanism);

// The state between the parts of one message.
struct CipherState {
  Bytes iv;       // the chaining value (CBC)
  Bytes pending;  // bytes not processed yet: a partial block, or the last block to unpad
  void Reset() {
    Wipe(&iv);
    Wipe(&pending);
  }
};

// The mechanism's parameter (a CBC mechanism's IV, one block) for the key:
// CKR_MECHANISM_PARAM_INVALID for another parameter.
CK_RV CipherStart(const CK_MECHANISM& mechanism, CipherState* state);

// One part of the message: the whole blocks it completes (decrypting with padding, all but
// the last), the rest kept in the state.
CK_RV CipherUpdate(CK_MECHANISM_TYPE mechanism, const Object& key, bool encrypt, CipherState* state,
                   const Bytes& in, Bytes* out);
// The end of the message: the padded last block, or the unpadded one; a partial block
// without padding is CKR_DATA_LEN_RANGE (encrypting) or CKR_ENCRYPTED_DATA_LEN_RANGE.
CK_RV CipherFinal(CK_MECHANISM_TYPE mechanism, const Object& key, bool encrypt, CipherState* state,
                  Bytes* out);

}  // namespace qvp11
