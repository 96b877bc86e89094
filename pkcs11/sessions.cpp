// Sessions and the login: C_OpenSession, C_CloseSession, C_CloseAllSessions, C_GetSessionInfo,
// C_Login and C_Logout.
#include "clients/card_status.h"
#include "entry_points.h"
#include "module.h"
#include "pin_entry.h"

namespace qvp11 {

void EndLogin() {
  QVCA_Logout();
  gModule.login = Login::kPublic;
  for (auto& [h, session] : gModule.sessions) {
    for (Operation* op : {&session.sign, &session.verify, &session.encrypt, &session.decrypt}) {
      if (op->active && op->key && op->key->IsPrivate()) op->Reset();
    }
  }
}

namespace {

void CloseSessionLocked(CK_SESSION_HANDLE h) {
  for (auto it = gModule.objects.begin(); it != gModule.objects.end();) {
    const bool mine = it->second->origin == Origin::kSession && it->second->owner == h;
    it = mine ? gModule.objects.erase(it) : std::next(it);
  }
  gModule.sessions.erase(h);
  // The login belongs to the application's sessions: it ends with the last of them.
  if (gModule.sessions.empty()) EndLogin();
}

}  // namespace

// ---- sessions -----------------------------------------------------------------------------

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* /*application*/, CK_NOTIFY /*notify*/,
                  CK_SESSION_HANDLE* out) {
  return WithModule(Follow::kCard, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    if (out == nullptr) return CKR_ARGUMENTS_BAD;
    if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    if (gModule.login == Login::kSecurityOfficer && (flags & CKF_RW_SESSION) == 0) {
      return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
    if (const CK_RV rv = TokenState(); rv != CKR_OK) return rv;
    const CK_SESSION_HANDLE h = gModule.nextSession++;
    gModule.sessions[h].flags = flags & (CKF_SERIAL_SESSION | CKF_RW_SESSION);
    *out = h;
    return CKR_OK;
  });
}

CK_RV CloseSession(CK_SESSION_HANDLE h) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    CloseSessionLocked(h);
    return CKR_OK;
  });
}

CK_RV CloseAllSessions(CK_SLOT_ID slot) {
  return WithModule(Follow::kNone, [&] {
    if (slot != kSlot) return CKR_SLOT_ID_INVALID;
    while (!gModule.sessions.empty()) CloseSessionLocked(gModule.sessions.begin()->first);
    return CKR_OK;
  });
}

CK_RV GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
  return WithSession(h, Follow::kCard, [&](Session& s) {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    const bool rw = (s.flags & CKF_RW_SESSION) != 0;
    info->slotID = kSlot;
    info->flags = s.flags;
    info->ulDeviceError = 0;
    switch (gModule.login) {
      case Login::kUser:
        info->state = rw ? CKS_RW_USER_FUNCTIONS : CKS_RO_USER_FUNCTIONS;
        break;
      case Login::kSecurityOfficer:
        info->state = CKS_RW_SO_FUNCTIONS;
        break;
      default:
        info->state = rw ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
  });
}

CK_RV Login_(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG length) {
  return WithSession(h, Follow::kCard, [&](Session& /*session*/) {
    if (user == CKU_CONTEXT_SPECIFIC) return CKR_OPERATION_NOT_INITIALIZED;
    if (user != CKU_USER && user != CKU_SO) return CKR_USER_TYPE_INVALID;
    const Login wanted = user == CKU_SO ? Login::kSecurityOfficer : Login::kUser;
    if (gModule.login == wanted) return CKR_USER_ALREADY_LOGGED_IN;
    if (gModule.login != Login::kPublic) return CKR_USER_ANOTHER_ALREADY_LOGGED_IN;
    if (user == CKU_SO) {
      for (const auto& [sh, s] : gModule.sessions) {
        if ((s.flags & CKF_RW_SESSION) == 0) return CKR_SESSION_READ_ONLY_EXISTS;
      }
      if (pin == nullptr) return CKR_ARGUMENTS_BAD;
      if (!IsSoPin(pin, length)) return CKR_PIN_INCORRECT;
      gModule.login = Login::kSecurityOfficer;
      return CKR_OK;
    }
    // Without the protected path a login names its PIN; with it the PIN is asked for here,
    // never left to the library (which presents its default PIN where it cannot ask).
    qv::clients::Pin typed;
    if (pin == nullptr) {
      if (!ProtectedPath()) return CKR_ARGUMENTS_BAD;
      // Nobody is asked for a PIN the card cannot take any more.
      if (Probe().pin == qv::clients::PinState::kBlocked) return CKR_PIN_LOCKED;
      if (const CK_RV rv = AskUserPin(typed); rv != CKR_OK) return rv;
      pin = reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(typed.c_str()));
      length = typed.size();
    }
    // Only the first six bytes would reach the card: any other length is never the PIN.
    // C_Login has no code for a PIN of a length the token never takes: it is an incorrect one.
    const std::optional<SecretBytes> text = PinText(pin, length);
    if (!text) {
      gModule.wrongPinUnsent = true;
      return CKR_PIN_INCORRECT;
    }
    const std::int32_t rc = QVCA_Login(1, reinterpret_cast<const char*>(text->bytes.data()));
    ForgetPin();  // a try spent, or all of them back
    if (rc == 0) {
      gModule.login = Login::kUser;
      gModule.wrongPinUnsent = false;
      return CKR_OK;
    }
    QVCA_Logout();
    if (rc == ERR_PIN) return PinRefused();
    return InSession(FromLibrary(rc, CKR_DEVICE_ERROR));
  });
}

CK_RV Logout(CK_SESSION_HANDLE h) {
  return WithSession(h, Follow::kNone, [&](Session& /*session*/) {
    if (gModule.login == Login::kPublic) return CKR_USER_NOT_LOGGED_IN;
    EndLogin();
    return CKR_OK;
  });
}

}  // namespace qvp11
