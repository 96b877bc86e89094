#include "t0.h"

#include "util.h"

namespace zrpcscdrv {
namespace {

// More data than any short command can ask for, and more rounds than any card needs for it.
constexpr std::size_t kMaxData = 65536;
constexpr int kMaxRounds = 300;

}  // namespace

std::optional<CardAnswer> ExchangeApdu(std::span<const std::uint8_t> apdu, bool t0,
                                       const RawExchange& exchange, std::size_t limit) {
  if (apdu.size() < 4) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> command(apdu.begin(), apdu.end());
  // Case 4 (header, Lc, data, Le): T=0 carries it as case 3 and answers 61 xx for the data.
  if (t0 && command.size() > 5 && command.size() == 6u + command[4]) {
    command.pop_back();
  }
  // The class byte of GET RESPONSE: the command's logical channel for an interindustry class.
  const std::uint8_t get_response_cla = (apdu[0] & 0x80) == 0 ? (apdu[0] & 0x03) : 0x00;

  CardAnswer answer;
  std::vector<std::uint8_t> response;
  bool resent = false;
  for (int round = 0; round < kMaxRounds; ++round) {
    response.clear();
    if (!exchange(command, &response) || response.size() < 2) {
      Wipe(response);
      Wipe(answer.data);
      Wipe(command);
      return std::nullopt;
    }
    const std::uint8_t sw1 = response[response.size() - 2];
    const std::uint8_t sw2 = response[response.size() - 1];
    if (sw1 == 0x6C && command.size() == 5 && !resent) {
      // Wrong Le on a command without data: once more with the length the card offers.
      command[4] = sw2;
      resent = true;
      continue;
    }
    answer.data.insert(answer.data.end(), response.begin(), response.end() - 2);
    if (answer.data.size() > kMaxData) {
      break;
    }
    const std::size_t offered = sw2 == 0 ? 256 : sw2;
    if (sw1 == 0x61 && answer.data.size() + offered <= limit) {
      Wipe(command);
      command = {get_response_cla, 0xC0, 0x00, 0x00, sw2};
      resent = false;
      continue;
    }
    answer.sw = static_cast<std::uint16_t>(sw1 << 8 | sw2);
    Wipe(response);
    Wipe(command);
    return answer;
  }
  // A card that never stops offering more data.
  Wipe(response);
  Wipe(answer.data);
  Wipe(command);
  return std::nullopt;
}

}  // namespace zrpcscdrv
