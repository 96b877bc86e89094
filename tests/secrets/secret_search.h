// Looks for secrets in what a person or a log reader could see: program output, the driver's
// trace, buffers the library leaves behind. A secret is searched in every form it could take
// there: its raw bytes (text), hex in upper and lower case, and hex with a space between bytes
// as the trace writes it. A secret longer than a window is searched window by window, so a
// part of a key printed or traced (one chunk of a longer write) is found too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv::test {

struct WatchedSecret {
  std::string name;  // what it is, for the failure message ("user PIN 246801", "RSA p")
  std::vector<std::uint8_t> bytes;
};

WatchedSecret SecretOf(std::string name, const std::string& text);
WatchedSecret SecretOf(std::string name, std::span<const std::uint8_t> bytes);

// Windows are this many bytes: long enough that no unrelated bytes match by chance, short
// enough that one chunk of a key written in pieces is still found.
inline constexpr std::size_t kSecretWindow = 8;

// Every form of every window of the secret that occurs in text, each as "<form> at <offset>";
// empty when the secret is not there in any form.
std::vector<std::string> FindSecret(const std::string& text, const WatchedSecret& secret);

// Where each secret showed: "<secret> in <place>: <form> ..." lines, empty when none did.
struct Observed {
  std::string place;  // "stdout", "stderr", "trace", "session command buffer", ...
  std::string text;
};
std::vector<std::string> Leaks(const std::vector<Observed>& places,
                               const std::vector<WatchedSecret>& secrets);

// The card's configured keys and PINs (the build's settings), watched in every flow.
std::vector<WatchedSecret> ConfiguredSecrets();

}  // namespace qv::test
