// Asking at the controlling terminal with echo off, as ssh and sudo do (the Windows console
// on Windows).
//
// While a line is typed the signals that would end or stop the process are caught: their
// handler puts the terminal's settings back at once (tcsetattr may be called from a handler),
// and once the prompt has been left they are delivered again with the caller's own
// dispositions in place. A stop (Ctrl-Z, a background read) stops the process as usual, and
// the prompt is shown again when it continues; any other signal ends the request as
// interrupted, if it did not end the process. Signals the caller ignores stay ignored.
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>

#include "entry.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace qv::clients::detail {
namespace {

// One prompt at a time in the process: the handlers and the saved settings are shared.
std::mutex g_prompt;

Result FromLine(Line line, int timeoutMs) {
  switch (line) {
    case Line::kRead:
      return Result{};
    case Line::kEnd:
      return Refused(Reason::kNotTyped, "no PIN was typed (the terminal's input ended)");
    case Line::kTooLong:
      return TooLong();
    case Line::kInterrupted:
      return Refused(Reason::kInterrupted, "interrupted while the PIN was typed");
    case Line::kTimedOut:
      return Refused(Reason::kNotTyped,
                     "no PIN was typed within " + std::to_string(timeoutMs / 1000) + " seconds");
    default:
      return Refused(Reason::kFailed,
                     std::string("cannot read the terminal: ") + std::strerror(errno));
  }
}

}  // namespace

#if defined(_WIN32)

namespace {

HANDLE g_console_in = INVALID_HANDLE_VALUE;
DWORD g_console_mode = 0;

// Ctrl-C or Ctrl-Break while echo is off: the mode is put back before the default handling
// ends the process.
BOOL WINAPI RestoreConsole(DWORD) {
  SetConsoleMode(g_console_in, g_console_mode);
  return FALSE;
}

}  // namespace

TerminalEntry::~TerminalEntry() {
  if (in_ != nullptr) CloseHandle(static_cast<HANDLE>(in_));
  if (out_ != nullptr) CloseHandle(static_cast<HANDLE>(out_));
}

bool TerminalEntry::Open(const char* path) {
  HANDLE in = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) return false;
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) {
    CloseHandle(in);
    return false;
  }
  HANDLE out = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  in_ = in;
  out_ = out == INVALID_HANDLE_VALUE ? nullptr : out;
  return true;
}

Result TerminalEntry::Ask(const char* prompt, Pin& pin, int /*timeoutMs*/) {
  const std::lock_guard<std::mutex> lock(g_prompt);
  pin.Wipe();
  HANDLE in = static_cast<HANDLE>(in_);
  DWORD mode = 0;
  if (!GetConsoleMode(in, &mode)) return Refused(Reason::kFailed, "cannot read the console");
  g_console_in = in;
  g_console_mode = mode;
  SetConsoleCtrlHandler(RestoreConsole, TRUE);
  SetConsoleMode(in, (mode | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT) & ~ENABLE_ECHO_INPUT);
  DWORD written = 0;
  if (out_ != nullptr) {
    WriteConsoleA(static_cast<HANDLE>(out_), prompt, static_cast<DWORD>(std::strlen(prompt)),
                  &written, nullptr);
  }
  Line line = Line::kRead;
  bool any = false;
  bool tooLong = false;
  for (;;) {
    char c = 0;
    DWORD got = 0;
    if (!ReadConsoleA(in, &c, 1, &got, nullptr)) {
      line = Line::kFailed;
      break;
    }
    if (got == 0) {
      line = any ? Line::kRead : Line::kEnd;
      break;
    }
    any = true;
    if (c == '\n') break;
    if (!tooLong && !pin.Append(c)) tooLong = true;
    c = 0;
  }
  SetConsoleMode(in, mode);
  SetConsoleCtrlHandler(RestoreConsole, FALSE);
  if (out_ != nullptr) WriteConsoleA(static_cast<HANDLE>(out_), "\r\n", 2, &written, nullptr);
  if (tooLong) line = Line::kTooLong;
  if (line != Line::kRead) {
    pin.Wipe();
    return FromLine(line, 0);
  }
  pin.DropCarriageReturn();
  if (pin.empty()) return Refused(Reason::kNotTyped, "no PIN was typed");
  return Result{};
}

#else

namespace {

constexpr int kCaught[] = {SIGALRM, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU};

volatile std::sig_atomic_t g_signal = 0;
// For the handler: the terminal and the settings to put back while echo is off.
int g_fd = -1;
termios g_saved{};
volatile std::sig_atomic_t g_echo_off = 0;

extern "C" void OnSignal(int signal) {
  if (g_echo_off != 0) tcsetattr(g_fd, TCSANOW, &g_saved);
  g_signal = signal;
}

bool IsStop(int signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// The handlers, installed for as long as it lives (the caller's back afterwards).
class CaughtSignals {
 public:
  CaughtSignals() {
    g_signal = 0;
    for (std::size_t i = 0; i < std::size(kCaught); ++i) {
      struct sigaction ours {};
      ours.sa_handler = OnSignal;
      sigemptyset(&ours.sa_mask);
      ours.sa_flags = 0;  // no SA_RESTART: a read in progress is interrupted
      installed_[i] = sigaction(kCaught[i], nullptr, &before_[i]) == 0 &&
                      before_[i].sa_handler != SIG_IGN &&
                      sigaction(kCaught[i], &ours, nullptr) == 0;
    }
  }
  ~CaughtSignals() {
    for (std::size_t i = 0; i < std::size(kCaught); ++i) {
      if (installed_[i]) sigaction(kCaught[i], &before_[i], nullptr);
    }
  }
  CaughtSignals(const CaughtSignals&) = delete;
  CaughtSignals& operator=(const CaughtSignals&) = delete;

 private:
  struct sigaction before_[std::size(kCaught)]{};
  bool installed_[std::size(kCaught)] = {};
};

// Echo off from construction to destruction, with the settings put back on every way out.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &g_saved) != 0) return;
    termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    quiet.c_lflag |= ICANON;
    g_fd = fd;
    g_echo_off = 1;
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) {
      g_echo_off = 0;
      return;
    }
    fd_ = fd;
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    // With SIGTTOU held back the settings are put back even from the background.
    sigset_t ttou;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &ttou, &before);
    while (tcsetattr(fd_, TCSAFLUSH, &g_saved) != 0 && errno == EINTR) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    g_echo_off = 0;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  int fd_ = -1;
};

void WriteText(int fd, const char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0) {
    const ssize_t w = write(fd, text, n);
    if (w < 0) {
      if (errno == EINTR && g_signal == 0) continue;
      return;
    }
    text += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

TerminalEntry::~TerminalEntry() {
  if (fd_ >= 0) close(fd_);
}

bool TerminalEntry::Open(const char* path) {
  const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  termios t{};
  if (tcgetattr(fd, &t) != 0) {  // not a terminal
    close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

Result TerminalEntry::Ask(const char* prompt, Pin& pin, int timeoutMs) {
  const std::lock_guard<std::mutex> lock(g_prompt);
  for (;;) {
    Line line = Line::kFailed;
    int signal = 0;
    {
      const CaughtSignals caught;
      {
        const EchoOff quiet(fd_);
        WriteText(fd_, prompt);
        line = g_signal != 0 ? Line::kInterrupted : ReadLineFrom(fd_, pin, &g_signal, timeoutMs);
        // The line feed typed was not echoed.
        WriteText(fd_, "\n");
      }
      signal = g_signal;
    }
    if (signal != 0) {
      pin.Wipe();
      // Delivered again with the caller's disposition: a stop stops the process here, and the
      // prompt is shown again when it continues.
      raise(signal);
      if (IsStop(signal)) continue;
      return FromLine(Line::kInterrupted, timeoutMs);
    }
    if (line != Line::kRead) return FromLine(line, timeoutMs);
    if (pin.empty()) return Refused(Reason::kNotTyped, "no PIN was typed");
    return Result{};
  }
}

#endif

}  // namespace qv::clients::detail
