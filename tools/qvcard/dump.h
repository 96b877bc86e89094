// A readable description of a card image: the file tree, which keys are installed (never
// their values), the PIN's tries, and the library's file-store records.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "cardos/image.h"

namespace qvcard {

// The card's serial as the dump shows it: sixteen upper-case hex digits.
std::string SerialText(const cardos::CardSerial& serial);

// version: the version the image was written in.
void DumpCard(const cardos::CardState& card, std::uint16_t version, std::ostream& out);

}  // namespace qvcard
