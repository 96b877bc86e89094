// The PC/SC reader: a card in a reader of pcsc-lite or WinSCard. It answers on the USB reader's
// port only (COM ports are not opened by this backend). The T=0 details are handled in t0.h.
#include <chrono>

#include "backend.h"
#include "identity.h"
#include "pcsc_reader.h"
#include "t0.h"
#include "util.h"

namespace zrpcscdrv {
namespace {

class PcscBackend final : public Backend {
 public:
  explicit PcscBackend(std::unique_ptr<PcscCard> card) : card_(std::move(card)) {}

  bool Reset(std::vector<std::uint8_t>* atr) override {
    if (broken_) {
      return false;
    }
    std::string error;
    if (!card_->Reset(atr, &error)) {
      Fail(error);
      return false;
    }
    return true;
  }

  CardAnswer Transmit(std::span<const std::uint8_t> apdu) override {
    CardAnswer refused;  // 6F00, no data: the reader did not carry the command
    if (broken_) {
      return refused;
    }
    std::string error;
    const auto exchange = [&](std::span<const std::uint8_t> command,
                              std::vector<std::uint8_t>* response) {
      return card_->Exchange(command, response, &error);
    };
    std::optional<CardAnswer> answer = ExchangeApdu(apdu, card_->t0(), exchange, kMaxAnswerData);
    if (!answer.has_value()) {
      Fail(error.empty() ? "PC/SC: the card answered without a status word (removed?)" : error);
      return refused;
    }
    return std::move(*answer);
  }

  // The reader's card events, answer to reset and name as the service tells them once the
  // card is connected: a card taken out or put in since the client looked differs, and one
  // taken out after the connection ends it (the card's calls fail from then on). Told once.
  bool Holds(const std::vector<std::uint8_t>& identity) override {
    if (!looked_) {
      CardIdentity now;
      std::string error;
      holds_ = ReadCardIdentity(&now, &error) && now.identity == identity;
      looked_ = true;
    }
    return holds_ && !broken_;
  }

 private:
  // A card that failed once (removed, silent, its service gone) is not asked again: every
  // later command of this reader is refused at once, and the next CT_open starts afresh.
  void Fail(const std::string& error) {
    if (!broken_) {
      Complain(error);
    }
    broken_ = true;
  }

  std::unique_ptr<PcscCard> card_;
  bool broken_ = false;
  bool looked_ = false, holds_ = false;
};

}  // namespace

std::unique_ptr<Backend> OpenPcscBackend(const Settings& settings, std::string_view port,
                                         std::string* error) {
  if (port != "USB1") {
    return nullptr;
  }
  std::unique_ptr<PcscCard> card =
      PcscCard::Open(settings.pcsc, std::chrono::milliseconds(settings.pcsc_timeout_ms), error);
  if (card == nullptr) {
    return nullptr;
  }
  return std::make_unique<PcscBackend>(std::move(card));
}

}  // namespace zrpcscdrv
