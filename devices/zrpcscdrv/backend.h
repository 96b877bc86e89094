// What the driver needs from a reader with a card in it. The emulator backend holds an
// emulated card; the PC/SC backend a card in a pcsc-lite or WinSCard reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "settings.h"

namespace zrpcscdrv {

// The most data one answer can carry to the library: lengths cross the interface as one byte.
inline constexpr std::size_t kMaxAnswerData = 255;

struct CardAnswer {
  std::vector<std::uint8_t> data;  // response data without the status word
  std::uint16_t sw = 0x6F00;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Resets the card; false when no card answered.
  virtual bool Reset(std::vector<std::uint8_t>* atr) = 0;

  // Sends one command APDU to the card.
  virtual CardAnswer Transmit(std::span<const std::uint8_t> apdu) = 0;

  // Whether the card in this open reader is the one identity names (the bytes ICC_identity
  // answers, identity.h). Asked after the open and after each reset while the driver is bound
  // to one card (ICC_bind_card).
  virtual bool Holds(const std::vector<std::uint8_t>& identity) = 0;
};

// Opens the reader the settings choose on the named port. nullptr with an empty *error means
// no reader answers on that port; nullptr with a message means the reader failed to open.
std::unique_ptr<Backend> OpenEmulatorBackend(const Settings& settings, std::string_view port,
                                             std::string* error);

#if defined(ZRPCSCDRV_HAVE_PCSC)
// A card in a PC/SC reader; it answers on USB1 only.
std::unique_ptr<Backend> OpenPcscBackend(const Settings& settings, std::string_view port,
                                         std::string* error);
#endif

inline std::unique_ptr<Backend> OpenBackend(const Settings& settings, std::string_view port,
                                            std::string* error) {
  error->clear();
  if (settings.reader == "emulator") {
    return OpenEmulatorBackend(settings, port, error);
  }
#if defined(ZRPCSCDRV_HAVE_PCSC)
  if (settings.reader == "pcsc" || settings.reader.starts_with("pcsc:")) {
    return OpenPcscBackend(settings, port, error);
  }
#endif
  *error = "reader '" + settings.reader + "' is not available";
  return nullptr;
}

}  // namespace zrpcscdrv
