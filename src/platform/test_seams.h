// Test seams: replace the clock and the entropy source, and reset the library's process-wide
// state between tests. Internal: the shared library does not export these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/platform.h"

namespace qv::testing {

// Fix the clock to a given time; nullptr restores the real clock.
void SetFixedClock(const SystemTime* time);

// Replace the OS entropy source; an empty function restores the real one. The function
// returns 0 on success and -1 on failure, as OsEntropy does.
void SetEntropySource(std::function<int(std::uint8_t*, std::size_t)> source);

// Reset every registered subsystem to its load-time state (as if the library were reloaded).
void ResetProcessState();

}  // namespace qv::testing
