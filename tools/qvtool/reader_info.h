// What the reader driver reports about the reader and the card, for `qvtool info`: the
// clients' probe (clients/reader_info.h) under the names qvtool uses.
#pragma once

#include "clients/reader_info.h"

namespace qvtool {

using qv::clients::CardStatus;
using qv::clients::kPinTries;
using qv::clients::PinState;
using qv::clients::ProbeReader;

}  // namespace qvtool
