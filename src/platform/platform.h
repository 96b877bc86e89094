// What the library takes from the operating system: the card lock, the UTC clock, the OS
// entropy source, a wipe the optimiser keeps, and process start and stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace qv {

// The one recursive lock around card sections (held by a thread, may be taken again by it).
std::recursive_mutex& CardLock();
using CardLockGuard = std::lock_guard<std::recursive_mutex>;

// UTC time with the fields of the Windows SYSTEMTIME record, in its field order.
struct SystemTime {
  std::uint16_t year;
  std::uint16_t month;      // 1..12
  std::uint16_t dayOfWeek;  // 0 = Sunday
  std::uint16_t day;        // 1..31
  std::uint16_t hour;
  std::uint16_t minute;
  std::uint16_t second;
  std::uint16_t milliseconds;
};
SystemTime GetSystemTimeUtc();

// Fills out with len bytes from the operating system's random source. 0 on success, -1 on failure.
int OsEntropy(std::uint8_t* out, std::size_t len);

// Overwrites len bytes at p with zeros in a way the compiler cannot drop.
void SecureWipe(void* p, std::size_t len);

// Writes one of the library's diagnostic lines (text as given, its own line end included) to
// standard error, flushed. Never to standard output: the library runs inside other programs,
// whose standard output is their result (a key list, a DER file, a JSON answer).
void WriteDiagnostic(std::string_view text);

// Module instance handle kept at load for the dialog templates (Windows); null elsewhere.
void* ModuleHandle();

// Library load and unload. Load keeps the module handle and resets the process-wide state;
// unload runs the registered unload hooks (freeing registries, wiping cached secrets).
void LibraryLoad(void* module_handle);
void LibraryUnload();

// A subsystem that owns process-wide state registers how to reset it (at load, and between
// tests) and, optionally, what to release at unload. Call from a static initialiser.
using StateHook = void (*)();
bool RegisterStateHooks(StateHook reset, StateHook unload);

}  // namespace qv
