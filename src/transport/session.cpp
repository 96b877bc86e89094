#include "transport/session.h"

#include <cstdio>
#include <cstring>

#include "platform/platform.h"
#include "quorvane.h"
#include "transport/apdu.h"
#include "transport/card_change.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace qv {
namespace {

CardSession g_session;

constexpr int kOpenFlags = 0x45;
constexpr unsigned char kSerialNodeAddress = 0x12;
constexpr int kCloseAttempts = 3;

struct AtrPattern {
  std::uint8_t bytes[9];
  std::size_t length;
};

// Answers to reset of the cards the library knows, compared from the first byte.
constexpr AtrPattern kKnownAtrs[] = {
    {{0x3B, 0x6D, 0x00, 0x00, 0x52, 0x56, 0x29, 0x32}, 8},
    {{0x3B, 0x6D, 0x00, 0x00, 0x52, 0x56, 0x37, 0x59}, 8},
    {{0x3B, 0x6D, 0x00, 0x00, 0x52, 0x56, 0x35, 0x2B}, 8},
    {{0x3B, 0x6D, 0x00, 0x00, 0x52, 0x56, 0x37, 0x5B}, 8},
    {{0x3B, 0x7D, 0x94, 0x00, 0x00, 0x52, 0x56, 0x35, 0x16}, 9},
    {{0x3B, 0x7D, 0x94, 0x00, 0x00, 0x52, 0x56, 0x37, 0x51}, 9},
};

void RecogniseCard() {
  g_session.storeDfKnown = true;
  g_session.storeDfId[0] = 0x00;
  g_session.storeDfId[1] = 0x01;
}

// Registered at static initialisation, before any thread runs; read only afterwards.
constexpr std::size_t kMaxCardChangeHooks = 8;
CardChangeHook g_cardChangeHooks[kMaxCardChangeHooks] = {};
std::size_t g_cardChangeHookCount = 0;

// The card that answered the reset now in the response buffer: when its answer differs from
// the last card's, the hooks forget what belonged to that card. Either way it becomes the card
// the session answered last.
void NoteAnsweringCard() {
  CardSession& s = g_session;
  const bool same = s.cardSeen && s.cardAtrLength == s.responseLength &&
                    std::memcmp(s.cardAtr, s.response, s.responseLength) == 0;
  if (same) return;
  if (s.cardSeen) {
    for (std::size_t i = 0; i < g_cardChangeHookCount; ++i) g_cardChangeHooks[i]();
  }
  s.cardSeen = true;
  s.cardAtrLength = s.responseLength;
  std::memset(s.cardAtr, 0, sizeof s.cardAtr);
  std::memcpy(s.cardAtr, s.response, s.responseLength);
}

void ResetSession() {
  SecureWipe(&g_session, sizeof g_session);
  g_session = CardSession{};
}

const bool g_registered = RegisterStateHooks(ResetSession, nullptr);

}  // namespace

CardSession& Session() {
  (void)g_registered;
  return g_session;
}

bool RegisterCardChangeHook(CardChangeHook hook) {
  if (hook == nullptr || g_cardChangeHookCount == kMaxCardChangeHooks) return false;
  g_cardChangeHooks[g_cardChangeHookCount++] = hook;
  return true;
}

std::int32_t OpenSession() {
  CardSession& s = Session();
  if (s.reader != 0) CT_close(s.reader);

  s.reader = CT_open("USB1", 1, kOpenFlags);
  if (s.reader > 0) {
    // USB reader: the driver resets the card and hands back its answer to reset.
    WipeResponse();
    s.statusWord = static_cast<std::uint32_t>(ICC_reset(s.reader, &s.responseLength, s.response));
    if (s.statusWord != kStatusOk) {
      CloseSession();
      return ERR_CARD_COMMAND;
    }
    NoteAnsweringCard();
    for (const auto& p : kKnownAtrs) {
      if (std::memcmp(s.response, p.bytes, p.length) == 0) {
        RecogniseCard();
        break;
      }
    }
    return 0;
  }

  s.reader = CT_open("COM1", 9600, kOpenFlags);
  if (s.reader == 0) s.reader = CT_open("COM2", 9600, kOpenFlags);
  if (s.reader == 0) {
    CT_close(0);
    WriteDiagnostic("Open Reader Error\n");
    return ERR_NO_READER;
  }

  // Serial reader: the reset is a command whose response data is the answer to reset. Only
  // the first pattern is known on this path, and only in an answer longer than its 8 bytes.
  ICC_set_NAD(s.reader, kSerialNodeAddress);
  if (Transmit(Apdu(0x00, 0x12, 0x00, 0x00).Le(0x00)).result != 0) return ERR_CARD_COMMAND;
  NoteAnsweringCard();
  if (s.responseLength > 8 &&
      std::memcmp(s.response, kKnownAtrs[0].bytes, kKnownAtrs[0].length) == 0) {
    RecogniseCard();
  }
  return 0;
}

std::int32_t CloseSession() {
  CardSession& s = Session();
  // Whatever the card was sent or answered last (a challenge, a key block) goes with the session.
  SecureWipe(s.command, sizeof s.command);
  WipeResponse();
  if (s.reader == 0) return 0;
  // A driver that refuses to close is asked again a few times before giving up.
  for (int attempt = 0; attempt < kCloseAttempts; ++attempt) {
    const int result = CT_close(s.reader);
    s.errorCode = ERR_READER_CLOSE;
    if (result == 0) {
      s.reader = 0;
      return 0;
    }
  }
  return s.errorCode;
}

void ExchangeCommand(std::size_t length) {
  CardSession& s = Session();
  if (length > 255) length = 255;
  s.responseLength = 0;  // only what the card answers to this command is its answer
  s.statusWord = static_cast<std::uint32_t>(ICC_tsi_api(
      s.reader, static_cast<unsigned char>(length), s.command, &s.responseLength, s.response));
  // Commands carry PINs and keys: nothing of them stays in the buffer after the exchange.
  SecureWipe(s.command, sizeof s.command);
}

std::int32_t SendCommand(std::size_t length) {
  ExchangeCommand(length);
  if (Session().statusWord == kStatusOk) return 0;
  CloseSession();
  return ERR_CARD_COMMAND;
}

void WipeResponse() {
  CardSession& s = Session();
  SecureWipe(s.response, sizeof s.response);
  s.responseLength = 0;
}

}  // namespace qv
