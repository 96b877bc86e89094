// A card in a PC/SC reader (pcsc-lite or WinSCard): choosing the reader, connecting, resets
// and exchanges, each bounded by a time limit so that a reader or virtual card that stops
// answering gives an error instead of a hang.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "deadline.h"
#include "settings.h"

namespace zrpcscdrv {

// The name of a PC/SC result code ("SCARD_E_NO_SERVICE") or its hex value.
std::string PcscResultName(long code);

class PcscCard {
 public:
  // Connects to the card of the chosen reader, shared with other applications but inside a
  // transaction of this reader's own. nullptr and a one-line cause in *error otherwise.
  static std::unique_ptr<PcscCard> Open(const PcscChoice& choice, std::chrono::milliseconds timeout,
                                        std::string* error);
  // Ends the transaction and disconnects resetting the card, so nothing this reader was
  // granted (a verified PIN) outlives it for other applications.
  ~PcscCard();
  PcscCard(const PcscCard&) = delete;
  PcscCard& operator=(const PcscCard&) = delete;

  [[nodiscard]] const std::string& reader() const { return reader_; }
  [[nodiscard]] bool t0() const;

  // Resets the card and reads its answer to reset.
  bool Reset(std::vector<std::uint8_t>* atr, std::string* error);

  // One exchange as the reader carries it: the answer ends with the status word.
  bool Exchange(std::span<const std::uint8_t> command, std::vector<std::uint8_t>* response,
                std::string* error);

  struct Handles;  // the PC/SC context and card, owned by the calls that use them

 private:
  PcscCard() = default;

  std::shared_ptr<Handles> handles_;
  std::unique_ptr<DeadlineWorker> worker_;
  std::chrono::milliseconds timeout_{0};
  std::string reader_;
};

// The reader PcscCard::Open would choose now, for display. false and a cause in *error.
bool ChoosePcscReader(const PcscChoice& choice, std::chrono::milliseconds timeout,
                      std::string* reader, std::string* error);

// What the service says of the reader PcscCard::Open would choose now, read without connecting
// to its card (no command, no reset): the reader's name, its card's answer to reset, and the
// reader's event counter, the upper 16 bits of its event state, which pcsc-lite advances at
// every insertion and removal of a card.
struct PcscReaderState {
  std::string reader;
  std::vector<std::uint8_t> atr;
  std::uint32_t events = 0;
};
bool ReadPcscReaderState(const PcscChoice& choice, std::chrono::milliseconds timeout,
                         PcscReaderState* state, std::string* error);

}  // namespace zrpcscdrv
