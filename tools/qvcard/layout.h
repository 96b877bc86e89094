// The cards qvcard makes: a blank card, and a card already in the library's formatted layout.
#pragma once

#include "cardos/image.h"

namespace qvcard {

// A blank card: no file system, the configured transport key.
cardos::CardState BlankCard(bool has_ssf33);

// The library's layout with the configured keys and default PIN and an empty file store,
// built from the same CREATE FILE and WRITE KEY data the format sequence sends, so the result
// is the card that sequence leaves. False only if the card refused a step (a build fault).
bool FormattedCard(bool has_ssf33, cardos::CardState* out);

}  // namespace qvcard
