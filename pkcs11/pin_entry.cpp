#include "pin_entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qvp11 {
namespace {

// Read under the module's lock, at C_Initialize.
bool gProtectedPath = false;

CK_RV Refused(const qv::clients::Result& r) {
  std::fprintf(stderr, "libquorvane-pkcs11: no PIN was obtained: %s\n", r.cause.c_str());
  return CKR_FUNCTION_CANCELED;
}

}  // namespace

void ReadProtectedPathSetting() {
  const char* value = std::getenv("QVP11_PROTECTED_AUTH");
  gProtectedPath = value != nullptr && std::strcmp(value, "1") == 0;
}

bool ProtectedPath() {
  return gProtectedPath;
}

CK_RV AskUserPin(qv::clients::Pin& pin) {
  const qv::clients::Result r = qv::clients::ObtainUserPin(pin);
  return r.obtained() ? CKR_OK : Refused(r);
}

CK_RV AskPinChange(qv::clients::Pin& current, qv::clients::Pin& next) {
  const qv::clients::Result r = qv::clients::ObtainPinChange(current, next);
  return r.obtained() ? CKR_OK : Refused(r);
}

}  // namespace qvp11
