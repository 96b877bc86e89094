// Small helpers shared by the PIN suites: the configured PINs and keys as the trace shows them,
// the policy state as a value, and a card export frame around VerifyUserPin.
#pragma once

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "fixtures/card_env.h"
#include "pin/pin_policy.h"
#include "pin/pin_state.h"
#include "quorvane.h"
#include "qv_config.h"
#include "transport/frame.h"

namespace qv::test {

inline std::string DefaultPin() {
  return std::string(reinterpret_cast<const char*>(qv::config::kDefaultUserPin), 6);
}

// Upper-case hex of text, as Commands() shows bytes.
inline std::string HexOf(const std::string& text) {
  return Hex(std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::string UnlockKeyHex() {
  return Hex(std::vector<std::uint8_t>(std::begin(qv::config::kUnlockKey),
                                       std::end(qv::config::kUnlockKey)));
}

// A PIN field of a PIN command or VERIFY: its six bytes and two zero bytes.
inline std::string PinFieldHex(const std::string& pin) {
  return HexOf(pin) + "0000";
}

inline std::string VerifyHex(const std::string& pin) {
  return "0020000008" + PinFieldHex(pin);
}

inline int CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

inline int Verifies(const CardEnv& env) {
  return CountStartingWith(env.Commands(), "00200000");
}

// Card resets in the trace (each opening of the session).
inline int Resets(const CardEnv& env) {
  int n = 0;
  for (const auto& l : env.TraceLines()) n += l.rfind("# reset", 0) == 0 ? 1 : 0;
  return n;
}

struct PolicySnapshot {
  std::int32_t pvkEnabled;
  std::int32_t pinAvailable;
  std::int32_t pinLocked;
  std::string cachedPin;  // all 8 bytes

  bool operator==(const PolicySnapshot&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const PolicySnapshot& s) {
  os << "{pvk " << s.pvkEnabled << ", available " << s.pinAvailable << ", locked " << s.pinLocked
     << ", cached ";
  for (char c : s.cachedPin) {
    if (c == 0) {
      os << "\\0";
    } else {
      os << c;
    }
  }
  return os << "}";
}

inline PolicySnapshot Snapshot() {
  const auto& st = qv::pin::State();
  return {st.pvkEnabled, st.pinAvailable, st.pinLocked,
          std::string(reinterpret_cast<const char*>(st.cachedPin), 8)};
}

inline std::string Field(const std::string& text) {
  std::string f = text;
  f.resize(8, '\0');
  return f;
}

inline bool AllZero(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// A PIN descriptor over a text, with length given or the text's own.
struct PinBlob {
  std::string text;
  ByteBlob blob;
  explicit PinBlob(std::string t, std::uint32_t length)
      : text(std::move(t)), blob{length, reinterpret_cast<std::uint8_t*>(text.data())} {}
  explicit PinBlob(const std::string& t) : PinBlob(t, static_cast<std::uint32_t>(t.size())) {}
  [[nodiscard]] const ByteBlob* get() const { return &blob; }
};

// VerifyUserPin inside an export frame, as a PIN-guarded operation runs it.
inline std::int32_t VerifyInFrame(const ByteBlob* pin, std::uint32_t mode) {
  qv::ExportFrame frame;
  if (frame.SelectStore() != 0) return ERR_SELECT_STORE;
  const std::int32_t r = qv::pin::VerifyUserPin("quorvane", pin, mode);
  frame.Finish();
  return r;
}

}  // namespace qv::test
