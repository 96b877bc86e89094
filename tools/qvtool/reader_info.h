// What the reader driver reports about the reader and the card, for `qvtool info`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtool {

struct ReaderInfo {
  std::string port;               // USB1, COM1 or COM2; empty when no reader opened
  std::vector<std::uint8_t> atr;  // the card's answer to reset
  bool cardAnswered = false;
};

// Opens the reader the way the library does (USB1, then COM1, COM2), resets the card, reads
// its answer to reset and closes the reader again.
ReaderInfo ProbeReader();

}  // namespace qvtool
