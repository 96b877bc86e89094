#include "pin/pin_state.h"

#include <cstring>

#include "platform/platform.h"
#include "transport/card_change.h"

namespace qv::pin {
namespace {

// Trivially destructible static storage: the unload hooks run after static destructors.
PinPolicyState g_state;

void WipeAll() {
  SecureWipe(&g_state, sizeof g_state);
}

const bool registered = RegisterStateHooks(&WipeAll, &WipeAll);
const bool registeredForCardChange = RegisterCardChangeHook(&ForgetPinPolicy);

}  // namespace

PinPolicyState& State() {
  (void)registered;
  (void)registeredForCardChange;
  return g_state;
}

void ForgetCachedPin() {
  SecureWipe(State().cachedPin, kPinBytes);
}

void ForgetEnteredPin() {
  SecureWipe(State().enteredPin, kPinBytes);
}

void ForgetPinPolicy() {
  PinPolicyState& st = State();
  ForgetCachedPin();
  ForgetEnteredPin();
  st.pvkEnabled = 0;
  st.pinAvailable = 0;
  st.pinLocked = 0;
}

void KeepStoreName(const char* name) {
  char* out = State().pvkStoreName;
  const std::size_t n = strnlen(name, kStoreNameBytes - 1);
  std::memcpy(out, name, n);
  std::memset(out + n, 0, kStoreNameBytes - n);
}

}  // namespace qv::pin
