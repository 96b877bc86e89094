// The identity of the card in the reader, read beside the card rather than from it: the
// emulated card's serial from its image, a PC/SC card's reader, answer to reset and event
// counter from the service. Nothing here opens a reader, so nothing is traced or counted as a
// command, and no fault rule applies.
#include "identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "cardos/cardos.h"
#include "driver.h"
#include "settings.h"
#if defined(ZRPCSCDRV_HAVE_PCSC)
#include "pcsc_reader.h"
#endif

namespace zrpcscdrv {
namespace {

// Which kind of reader an identity belongs to: the same bytes from the two kinds never match.
constexpr std::uint8_t kEmulated = 'E';
constexpr std::uint8_t kPcsc = 'P';

// The emulated card's answer to reset: the pattern the library recognises, its layout byte,
// then the card's eight-byte serial (devices/cardos/README.md).
constexpr std::uint8_t kEmulatedAtrHead[] = {0x3B, 0x6D, 0x00, 0x00, 0x52, 0x56, 0x29, 0x32, 0x02};

bool EmulatedIdentity(const Settings& settings, CardIdentity* out, std::string* error) {
  // The emulated reader answers on its one port; "none" is no reader anywhere.
  if (settings.port == "none") {
    *error = "no reader";
    return false;
  }
  std::string path = settings.card_path;
  if (path.empty()) {
    path = DefaultCardPath(error);
    if (path.empty()) return false;
  }
  if (!cardos::ReadCardSerial(path, &out->serial, error)) return false;
  out->identity = EmulatedCardIdentity(out->serial);
  return true;
}

#if defined(ZRPCSCDRV_HAVE_PCSC)
std::array<std::uint8_t, kSerialSize> SerialOfAtr(const std::vector<std::uint8_t>& atr) {
  std::array<std::uint8_t, kSerialSize> serial{};
  if (atr.size() == sizeof kEmulatedAtrHead + kSerialSize &&
      std::equal(std::begin(kEmulatedAtrHead), std::end(kEmulatedAtrHead), atr.begin())) {
    std::copy(atr.end() - kSerialSize, atr.end(), serial.begin());
    return serial;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(atr.data(), atr.size(), digest, &length, EVP_sha256(), nullptr) == 1 &&
      length >= kSerialSize) {
    std::copy(digest, digest + kSerialSize, serial.begin());
  }
  return serial;
}

bool PcscIdentity(const Settings& settings, CardIdentity* out, std::string* error) {
  PcscReaderState state;
  if (!ReadPcscReaderState(settings.pcsc, std::chrono::milliseconds(settings.pcsc_timeout_ms),
                           &state, error)) {
    return false;
  }
  out->serial = SerialOfAtr(state.atr);
  // The event counter, then the answer to reset, then as much of the reader's name as fits.
  std::vector<std::uint8_t>& id = out->identity;
  id = {kPcsc, static_cast<std::uint8_t>(state.events >> 8),
        static_cast<std::uint8_t>(state.events & 0xFF),
        static_cast<std::uint8_t>(state.atr.size())};
  id.insert(id.end(), state.atr.begin(), state.atr.end());
  const std::size_t room = kMaxIdentity - std::min(kMaxIdentity, id.size());
  const std::string_view name(state.reader);
  id.insert(id.end(), name.begin(), name.begin() + std::min(room, name.size()));
  return true;
}
#endif

}  // namespace

std::vector<std::uint8_t> EmulatedCardIdentity(
    const std::array<std::uint8_t, kSerialSize>& serial) {
  std::vector<std::uint8_t> identity(1 + kSerialSize, kEmulated);
  std::copy(serial.begin(), serial.end(), identity.begin() + 1);
  return identity;
}

bool ReadCardIdentity(CardIdentity* out, std::string* error) {
  *out = {};
  Settings settings;
  if (!ReadSettings(&settings, error)) return false;
  bool ok = false;
  if (settings.reader == "emulator") {
    ok = EmulatedIdentity(settings, out, error);
#if defined(ZRPCSCDRV_HAVE_PCSC)
  } else if (settings.reader == "pcsc" || settings.reader.starts_with("pcsc:")) {
    ok = PcscIdentity(settings, out, error);
#endif
  } else {
    *error = "reader '" + settings.reader + "' is not available";
  }
  if (!ok) *out = {};
  return ok;
}

int Identify(unsigned char* serial, unsigned char* length, unsigned char* identity) {
  if (length != nullptr) *length = 0;
  if (serial == nullptr || length == nullptr || identity == nullptr) return kBadArguments;
  CardIdentity card;
  std::string error;
  if (!ReadCardIdentity(&card, &error)) return kNoReader;
  std::copy(card.serial.begin(), card.serial.end(), serial);
  std::copy(card.identity.begin(), card.identity.end(), identity);
  *length = static_cast<unsigned char>(card.identity.size());
  return kSwOk;
}

int NameReader(char* name, unsigned char* length) {
  if (name == nullptr || length == nullptr) {
    if (length != nullptr) *length = 0;
    return kBadArguments;
  }
  const std::size_t room = *length;
  *length = 0;
  Settings settings;
  std::string error;
  if (!ReadSettings(&settings, &error)) return kNoReader;
  std::string text;
  if (settings.reader == "emulator") {
    text = "emulator";
#if defined(ZRPCSCDRV_HAVE_PCSC)
  } else if (settings.reader == "pcsc" || settings.reader.starts_with("pcsc:")) {
    // The reader the driver's open would choose, by the same rule.
    if (!ChoosePcscReader(settings.pcsc, std::chrono::milliseconds(settings.pcsc_timeout_ms), &text,
                          &error)) {
      return kNoReader;
    }
#endif
  } else {
    return kNoReader;
  }
  if (room == 0 || text.size() >= room) return kBadArguments;
  std::copy(text.begin(), text.end(), name);
  name[text.size()] = '\0';
  *length = static_cast<unsigned char>(text.size());
  return kSwOk;
}

}  // namespace zrpcscdrv
