/*
 * Turns each secret into the texts it could appear as and looks for them in captured output. Leaks
 * pairs every place with every secret and calls FindSecret, which slides a window over the
 * secret's bytes and searches for five renderings of each piece. The SecretOf overloads and
 * ConfiguredSecrets build the secrets that go in. Nothing is kept between calls.
 */
#include "secrets/secret_search.h"

#include <algorithm>
#include <iterator>

#include "qv_config.h"

namespace qv::test {
namespace {

// The bytes 0x0A 0xB1 give "0A B1" in upper case with spaces and "0ab1" in lower case without; no
// space leads or trails.
std::string HexForm(std::span<const std::uint8_t> bytes, bool upper, bool spaced) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i != 0) out.push_back(' ');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

// N comes from the array's type, so the whole array is the secret, trailing zeros included.
template <std::size_t N>
WatchedSecret ConfigSecret(const char* name, const unsigned char (&bytes)[N]) {
  return SecretOf(name, std::span<const std::uint8_t>(bytes, N));
}

}  // namespace

WatchedSecret SecretOf(std::string name, const std::string& text) {
  return {std::move(name), std::vector<std::uint8_t>(text.begin(), text.end())};
}

WatchedSecret SecretOf(std::string name, std::span<const std::uint8_t> bytes) {
  return {std::move(name), std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

std::vector<std::string> FindSecret(const std::string& text, const WatchedSecret& secret) {
  std::vector<std::string> found;
  const std::span<const std::uint8_t> all(secret.bytes);
  if (all.empty()) return found;
  // A secret shorter than a window is searched whole: a 6-byte PIN has one piece at offset 0,
  // while a 16-byte key has nine, at offsets 0 to 8.
  const std::size_t window = std::min(all.size(), kSecretWindow);
  for (std::size_t at = 0; at + window <= all.size(); ++at) {
    const auto piece = all.subspan(at, window);
    const struct {
      const char* form;
      std::string needle;
    } kForms[] = {
        {"raw bytes", std::string(piece.begin(), piece.end())},
        {"hex", HexForm(piece, true, false)},
        {"lower-case hex", HexForm(piece, false, false)},
        {"spaced hex", HexForm(piece, true, true)},
        {"spaced lower-case hex", HexForm(piece, false, true)},
    };
    // The order of the forms decides which find comes first, and that is the one Leaks prints.
    for (const auto& f : kForms) {
      if (text.find(f.needle) != std::string::npos) {
        found.push_back(std::string(f.form) + " at byte " + std::to_string(at));
      }
    }
  }
  return found;
}

std::vector<std::string> Leaks(const std::vector<Observed>& places,
                               const std::vector<WatchedSecret>& secrets) {
  std::vector<std::string> leaks;
  for (const auto& place : places) {
    for (const auto& secret : secrets) {
      const auto found = FindSecret(place.text, secret);
      if (found.empty()) continue;
      leaks.push_back(secret.name + " in " + place.place + ": " + found.front() + " (" +
                      std::to_string(found.size()) + " finds)");
    }
  }
  return leaks;
}

std::vector<WatchedSecret> ConfiguredSecrets() {
  using namespace qv::config;
  return {
      ConfigSecret("card master key", kCardMasterKey),
      ConfigSecret("transport key", kTransportKey),
      ConfigSecret("application master key", kApplicationMasterKey),
      ConfigSecret("SSF33 user key", kSsf33UserKey),
      ConfigSecret("unlock key", kUnlockKey),
      ConfigSecret("default user PIN", kDefaultUserPin),
  };
}

}  // namespace qv::test
