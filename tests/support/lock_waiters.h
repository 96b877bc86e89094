// Waits, for tests, until another thread or process is blocked on a card image's lock file.
#pragma once

#include <string>

namespace qv::test {

// Whether at least n lock requests on the lock file of the image at path are blocked (as
// /proc/locks lists them), within a few seconds.
bool LockRequestsWaiting(const std::string& image, int n = 1);

}  // namespace qv::test
