// The protected authentication path, off unless the module's setting turns it on: with it the
// token says CKF_PROTECTED_AUTHENTICATION_PATH, and C_Login and C_SetPIN without PINs have the
// module ask for them itself (clients/pin_source.h: the terminal, else pinentry). The library
// is never left to ask, since where its dialog cannot be shown it presents its preset PIN.
#pragma once

#include "pin_source.h"
// Last: Cryptoki's compatibility macros.
#include "cryptoki.h"

namespace qvp11 {

// Reads QVP11_PROTECTED_AUTH ("1" turns the path on); called by C_Initialize.
void ReadProtectedPathSetting();
bool ProtectedPath();

// The user PIN, or a PIN change (current and new), typed by the user: CKR_OK, or
// CKR_FUNCTION_CANCELED with the cause on stderr when none could be obtained.
CK_RV AskUserPin(qv::clients::Pin& pin);
CK_RV AskPinChange(qv::clients::Pin& current, qv::clients::Pin& next);

}  // namespace qvp11
