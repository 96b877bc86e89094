// What the reader driver reports about the reader and the card, for `qvtool info`.
#pragma once

#include "clients/card_status.h"

namespace qvtool {

using qv::clients::CardStatus;
using qv::clients::kPinTries;
using qv::clients::PinState;
using qv::clients::ProbeCard;

// The card's status (card_status.h), with the port named as the driver chose it: for a PC/SC
// reader, the reader's name too.
CardStatus ProbeReader();

}  // namespace qvtool
