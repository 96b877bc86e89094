#include "support/lock_waiters.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace qv::test {

bool LockRequestsWaiting(const std::string& image, int n) {
  struct stat st {};
  if (stat((image + ".lock").c_str(), &st) != 0) return false;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  do {
    std::ifstream locks("/proc/locks");
    int blocked = 0;
    for (std::string line; std::getline(locks, line);) {
      blocked += line.find("->") != std::string::npos && line.find(inode) != std::string::npos;
    }
    if (blocked >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

}  // namespace qv::test
