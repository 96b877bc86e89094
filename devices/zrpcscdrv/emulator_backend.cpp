// The emulated reader: one port, one card image, held from the reader's open to its close as a
// PC/SC transaction holds a card (the image's session lock, see cardos.h): another process's
// reader waits for it, at most ZRPCSCDRV_CARD_WAIT, and then does not open.
#include <openssl/crypto.h>

#include <chrono>
#include <cstring>

#include "backend.h"
#include "cardos/cardos.h"
#include "identity.h"
#include "latency.h"
#include "qv_config.h"
#include "util.h"

namespace zrpcscdrv {
namespace {

class EmulatorBackend final : public Backend {
 public:
  EmulatorBackend(std::unique_ptr<cardos::SessionLock> session, std::unique_ptr<cardos::Card> card,
                  const Latency& latency)
      : session_(std::move(session)), card_(std::move(card)), latency_(latency) {}

  bool Reset(std::vector<std::uint8_t>* atr) override {
    *atr = card_->Reset();
    Wait(latency_, latency_.reset_us);
    return true;
  }

  CardAnswer Transmit(std::span<const std::uint8_t> apdu) override {
    cardos::Response r = card_->Transmit(apdu);
    Wait(latency_, latency_.CommandMicroseconds(apdu, r.data.size()));
    CardAnswer answer;
    answer.data = std::move(r.data);
    answer.sw = r.sw;
    return answer;
  }

  // The card as it last read its image: at the open, and after a reset (which reads an image
  // another program replaced) the card that reset answered for.
  bool Holds(const std::vector<std::uint8_t>& identity) override {
    return EmulatedCardIdentity(card_->Serial()) == identity;
  }

 private:
  // Declared first, so the card is closed before the session is given up.
  std::unique_ptr<cardos::SessionLock> session_;
  std::unique_ptr<cardos::Card> card_;
  Latency latency_;  // off unless ZRPCSCDRV_LATENCY asks for a real reader's delays
};

}  // namespace

std::unique_ptr<Backend> OpenEmulatorBackend(const Settings& settings, std::string_view port,
                                             std::string* error) {
  // The emulated reader sits on exactly one port; "none" is no port at all.
  if (settings.port == "none" || port != settings.port) {
    return nullptr;
  }

  std::string path = settings.card_path;
  if (path.empty()) {
    path = DefaultCardPath(error);
    if (path.empty()) {
      return nullptr;
    }
  }

  std::string why;
  std::unique_ptr<cardos::SessionLock> session =
      cardos::SessionLock::Acquire(path, std::chrono::milliseconds(settings.card_wait_ms), &why);
  if (session == nullptr) {
    *error = "card image " + Printable(path) + ": " + why;
    return nullptr;
  }

  cardos::BlankCardOptions blank;
  std::memcpy(blank.transportKey, qv::config::kTransportKey, sizeof blank.transportKey);
  blank.hasSsf33 = true;
  // Bound to one card, the driver never puts a blank card where that one's image is missing.
  std::unique_ptr<cardos::Card> card = cardos::Card::Open(*session, !settings.bound, blank, &why);
  OPENSSL_cleanse(blank.transportKey, sizeof blank.transportKey);
  if (card == nullptr) {
    *error = "card image " + Printable(path) + ": " + (why.empty() ? "cannot be opened" : why);
    return nullptr;
  }
  return std::make_unique<EmulatorBackend>(std::move(session), std::move(card), settings.latency);
}

}  // namespace zrpcscdrv
