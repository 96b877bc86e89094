// The card's status with the reader named as the driver chose it, for `qvtool info`.
#pragma once

#include "clients/card_status.h"

namespace qv::clients {

// The card's status (card_status.h), with the port named as the driver chose it: for a PC/SC
// reader, the reader's name too.
CardStatus ProbeReader();

}  // namespace qv::clients
