// The transport details a real reader leaves to the application, so the library sees plain
// command/response pairs: on T=0 a command with data and Le goes without its Le byte, 61 xx
// is followed by GET RESPONSE until the card has given all its data, and 6C xx (wrong Le) has
// the command sent once more with the Le the card asked for. What the caller cannot take in
// one answer stays with the card: once the data would pass the caller's limit, the card's
// 61 xx is the answer, and the caller asks for the rest with GET RESPONSE itself (a card that
// answers a 256-byte result as 128 bytes and 61 80 does so for a reader of 255-byte answers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "backend.h"

namespace zrpcscdrv {

// Sends one command to the card and fills *response with its answer, status word last. false
// when the reader could not exchange it.
using RawExchange =
    std::function<bool(std::span<const std::uint8_t> command, std::vector<std::uint8_t>* response)>;

// The card's whole answer to apdu, or as much of it as fits limit bytes of data followed by
// 61 xx for the rest; nullopt when an exchange failed or the card answered fewer than two
// bytes. Buffers that held answers are wiped.
std::optional<CardAnswer> ExchangeApdu(std::span<const std::uint8_t> apdu, bool t0,
                                       const RawExchange& exchange, std::size_t limit = SIZE_MAX);

}  // namespace zrpcscdrv
