#include "platform/platform.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <span>

#if defined(_WIN32)
#include <windows.h>
// bcrypt.h needs the types windows.h defines.
#include <bcrypt.h>
#else
#include <sys/random.h>
#include <cerrno>
#endif

#include "platform/immortal.h"
#include "platform/test_seams.h"

namespace qv {
namespace {

struct Hooks {
  StateHook reset;
  StateHook unload;
};

// The subsystems' hooks, registered by static initialisers. Constant-initialised and
// trivially destructible, so it is there before the first registration and still there when
// the unload code runs after the static destructors; it owns no heap memory, so a host that
// unloads the library leaves nothing of it behind.
constexpr std::size_t kMaxHooks = 16;
struct HookTable {
  std::array<Hooks, kMaxHooks> entries;
  std::size_t count;
};
constinit HookTable g_hooks{};

std::span<const Hooks> HookList() {
  return {g_hooks.entries.data(), g_hooks.count};
}

void* g_module = nullptr;

bool g_clock_fixed = false;
SystemTime g_fixed_clock{};

std::function<int(std::uint8_t*, std::size_t)>& EntropyOverride() {
  static std::function<int(std::uint8_t*, std::size_t)> source;
  return source;
}

SystemTime RealClock() {
#if defined(_WIN32)
  SYSTEMTIME st;
  ::GetSystemTime(&st);
  return {st.wYear, st.wMonth,  st.wDayOfWeek, st.wDay,
          st.wHour, st.wMinute, st.wSecond,    st.wMilliseconds};
#else
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  gmtime_r(&ts.tv_sec, &tm);
  return {static_cast<std::uint16_t>(tm.tm_year + 1900),
          static_cast<std::uint16_t>(tm.tm_mon + 1),
          static_cast<std::uint16_t>(tm.tm_wday),
          static_cast<std::uint16_t>(tm.tm_mday),
          static_cast<std::uint16_t>(tm.tm_hour),
          static_cast<std::uint16_t>(tm.tm_min),
          static_cast<std::uint16_t>(tm.tm_sec > 59 ? 59 : tm.tm_sec),
          static_cast<std::uint16_t>(ts.tv_nsec / 1000000)};
#endif
}

int RealEntropy(std::uint8_t* out, std::size_t len) {
#if defined(_WIN32)
  while (len > 0) {
    ULONG chunk = len > 0x10000000 ? 0x10000000 : static_cast<ULONG>(len);
    if (BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) return -1;
    out += chunk;
    len -= chunk;
  }
  return 0;
#else
  while (len > 0) {
    ssize_t n = getrandom(out, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    out += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
#endif
}

}  // namespace

std::recursive_mutex& CardLock() {
  // Never destroyed: a thread may still hold it while the process exits.
  static Immortal<std::recursive_mutex> lock;
  return lock.get();
}

SystemTime GetSystemTimeUtc() {
  return g_clock_fixed ? g_fixed_clock : RealClock();
}

int OsEntropy(std::uint8_t* out, std::size_t len) {
  if (out == nullptr && len != 0) return -1;
  if (const auto& source = EntropyOverride()) return source(out, len);
  return RealEntropy(out, len);
}

void SecureWipe(void* p, std::size_t len) {
  if (p == nullptr || len == 0) return;
#if defined(_WIN32)
  SecureZeroMemory(p, len);
#else
  explicit_bzero(p, len);
#endif
}

void WriteDiagnostic(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void* ModuleHandle() {
  return g_module;
}

bool RegisterStateHooks(StateHook reset, StateHook unload) {
  // A fixed number of subsystems register, once each: running out of room is a build fault.
  if (g_hooks.count == kMaxHooks) std::abort();
  g_hooks.entries[g_hooks.count++] = {reset, unload};
  return true;
}

void LibraryLoad(void* module_handle) {
  g_module = module_handle;
  (void)CardLock();
  for (const auto& h : HookList()) {
    if (h.reset != nullptr) h.reset();
  }
}

void LibraryUnload() {
  for (const auto& h : HookList()) {
    if (h.unload != nullptr) h.unload();
  }
}

namespace testing {

void SetFixedClock(const SystemTime* time) {
  g_clock_fixed = time != nullptr;
  if (time != nullptr) g_fixed_clock = *time;
}

void SetEntropySource(std::function<int(std::uint8_t*, std::size_t)> source) {
  EntropyOverride() = std::move(source);
}

void ResetProcessState() {
  for (const auto& h : HookList()) {
    if (h.unload != nullptr) h.unload();
  }
  LibraryLoad(g_module);
}

}  // namespace testing
}  // namespace qv
