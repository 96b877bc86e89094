// The cards qvcard makes: a blank card, and a card already in the library's formatted layout.
#pragma once

#include "cardos/image.h"

namespace qvcard {

// A blank card: no file system, the configured transport key, a new random serial. False only
// when no random serial could be had.
bool BlankCard(bool has_ssf33, cardos::CardState* out);

// The library's layout with the configured keys and default PIN and an empty file store,
// built from the same CREATE FILE and WRITE KEY data the format sequence sends, so the result
// is the card that sequence leaves (with a serial of its own). False only if the card refused
// a step (a build fault) or no random serial could be had.
bool FormattedCard(bool has_ssf33, cardos::CardState* out);

}  // namespace qvcard
