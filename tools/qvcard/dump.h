// A readable description of a card image: the file tree, which keys are installed (never
// their values), the PIN's tries, and the library's file-store records.
#pragma once

#include <ostream>

#include "cardos/image.h"

namespace qvcard {

void DumpCard(const cardos::CardState& card, std::ostream& out);

}  // namespace qvcard
