// The one card session of the process: reader handle, command and response buffers, the last
// status word, the session error code and the key-store DF identifier. Opening recognises the
// card by its answer to reset and tells a changed card by it (card_change.h); closing records
// ERR_READER_CLOSE whenever a reader was open and wipes both buffers.
//
// Private to src/transport/: the rest of the library sends commands through apdu.h and
// primitives.h, whose calls return values, and runs its exports through frame.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transport/apdu.h"

namespace qv {

inline constexpr std::size_t kSessionBufferSize = 500;
// The driver reports an answer to reset's length in one byte.
inline constexpr std::size_t kMaxAnswerToReset = 255;

struct CardSession {
  std::int32_t reader = 0;
  std::uint8_t command[kSessionBufferSize] = {};
  std::uint8_t response[kSessionBufferSize] = {};
  std::uint8_t responseLength = 0;
  std::uint32_t statusWord = 0;
  std::int32_t errorCode = 0;
  bool storeDfKnown = false;  // StoreDfId: none until a card is recognised
  std::uint8_t storeDfId[2] = {0, 0};
  // The answer to reset of the card the session answered last (none since load: cardSeen
  // false), whole: its bytes and its length.
  bool cardSeen = false;
  std::uint8_t cardAtrLength = 0;
  std::uint8_t cardAtr[kMaxAnswerToReset] = {};
};

CardSession& Session();

// Closes a reader left open, opens USB1 or else COM1/COM2, resets and recognises the card.
// A card whose answer to reset differs from the last card's runs the card change hooks before
// OpenSession returns. Returns 0, ERR_NO_READER or ERR_CARD_COMMAND.
std::int32_t OpenSession();

// Closes an open reader (recording ERR_READER_CLOSE) and wipes the command and response
// buffers. Returns 0 or ERR_READER_CLOSE when the driver keeps refusing to close.
std::int32_t CloseSession();

// Sends length bytes of the command buffer and records the status word without judging it.
void ExchangeCommand(std::size_t length);

// ExchangeCommand; 0 on status 0x9000, otherwise closes the session and returns ERR_CARD_COMMAND.
std::int32_t SendCommand(std::size_t length);

// Wipes the response buffer (an answer that carried key material has been taken).
void WipeResponse();

}  // namespace qv
