#include "assuan_pinentry.h"

#if !defined(_WIN32)

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char** environ;

namespace qv::pinentry {
namespace {

// libgpg-error codes, in the low 16 bits of the number on an ERR line.
constexpr unsigned long kGpgErrCodeMask = 0xFFFF;
constexpr unsigned long kGpgErrCanceled = 99;
constexpr unsigned long kGpgErrFullyCanceled = 198;

void Wipe(void* p, std::size_t n) {
  explicit_bzero(p, n);
}

int Remaining(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ms =
      (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000LL;
  return ms <= 0 ? 0 : static_cast<int>(std::min<long long>(ms, 1 << 30));
}

timespec DeadlineIn(int ms) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += ms / 1000;
  t.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (t.tv_nsec >= 1000000000L) {
    t.tv_sec += 1;
    t.tv_nsec -= 1000000000L;
  }
  return t;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Assuan escaping of text in a command: '%', CR, LF and the other control bytes as %XX.
void AppendEscaped(std::string& line, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c < 0x20 || c == 0x7F) {
      line.push_back('%');
      line.push_back(kHex[c >> 4]);
      line.push_back(kHex[c & 0x0F]);
    } else {
      line.push_back(ch);
    }
  }
}

// Writes all of p; a reader that went away gives false, never SIGPIPE to the caller's process.
bool WriteAll(int fd, const char* p, std::size_t n) {
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &before);
  sigset_t pending;
  sigpending(&pending);
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  bool ok = true;
  bool broken = false;
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      ok = false;
      break;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  if (broken && !already_pending) {
    // Take the SIGPIPE this thread just raised before unblocking it again.
    const timespec zero{0, 0};
    while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

// Moves a descriptor above the standard ones, so that the child's dup2 never meets itself.
int AboveStandardFds(int fd) {
  if (fd > 2) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// The text of an ERR line after its number, printable ASCII only, without the trailing
// "<source>" tag libgpg-error adds.
void KeepMessage(std::string_view rest, char (&out)[kMessageCapacity]) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.ends_with('>')) {
    if (const auto open = rest.rfind('<'); open != std::string_view::npos) {
      rest = rest.substr(0, open);
    }
  }
  while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
  std::size_t n = 0;
  for (char c : rest) {
    if (n + 1 >= kMessageCapacity) break;
    out[n++] = c >= 0x20 && c < 0x7F ? c : '?';
  }
  out[n] = 0;
}

}  // namespace

Reply::~Reply() {
  Wipe(text, sizeof text);
}

void Reply::Clear() {
  Wipe(text, sizeof text);
  kind = ReplyKind::kGone;
  error = 0;
  pinRepeated = false;
  textLength = 0;
  textEnded = false;
  message[0] = 0;
}

void Reply::AddData(std::uint8_t byte) {
  if (textEnded) return;
  if (byte == 0) {
    textEnded = true;
    return;
  }
  if (textLength < kTextCapacity) text[textLength] = byte;
  ++textLength;
}

bool Reply::cancelled() const {
  const unsigned long code = error & kGpgErrCodeMask;
  return kind == ReplyKind::kErr && (code == kGpgErrCanceled || code == kGpgErrFullyCanceled);
}

Started Pinentry::Start(const char* program) {
  int to[2] = {-1, -1};
  int from[2] = {-1, -1};
  if (pipe2(to, O_CLOEXEC) != 0) return Started::kNotFound;
  if (pipe2(from, O_CLOEXEC) != 0) {
    close(to[0]);
    close(to[1]);
    return Started::kNotFound;
  }
  for (int* fd : {&to[0], &to[1], &from[0], &from[1]}) *fd = AboveStandardFds(*fd);
  const bool fds_ok = to[0] >= 0 && to[1] >= 0 && from[0] >= 0 && from[1] >= 0;

  int rc = -1;
  if (fds_ok) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, to[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from[1], STDOUT_FILENO);
    // The child starts with no blocked signal and SIGPIPE at its default.
    sigset_t none;
    sigemptyset(&none);
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &pipe_only);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(program), nullptr};
    pid_t pid = -1;
    rc = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    if (rc == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  for (int fd : {to[0], from[1]}) {
    if (fd >= 0) close(fd);
  }
  to_child_ = to[1];
  from_child_ = from[0];
  if (rc != 0) {
    Lose();
    Stop();
    return Started::kNotFound;
  }
  const timespec deadline = DeadlineIn(command_timeout_ms_);
  while (!gone_ && ReadLine(deadline)) {
    if (std::strncmp(line_, "OK", 2) == 0) return Started::kOk;
    if (line_[0] != '#') break;  // anything but a comment before the greeting is not pinentry
  }
  Lose();
  Stop();
  return Started::kNoGreeting;
}

bool Pinentry::Send(std::string_view line) {
  if (gone_) return false;
  std::string out(line);
  out.push_back('\n');
  if (out.size() > kMaxLine || !WriteAll(to_child_, out.data(), out.size())) {
    Lose();
    return false;
  }
  return true;
}

// The next line (without its line feed) into line_; false when the program is gone.
bool Pinentry::ReadLine(const timespec& deadline) {
  Wipe(line_, sizeof line_);
  line_length_ = 0;
  for (;;) {
    if (void* nl = std::memchr(in_, '\n', in_length_)) {
      const auto n = static_cast<std::size_t>(static_cast<char*>(nl) - in_);
      if (n > kMaxLine) break;
      std::memcpy(line_, in_, n);
      line_[n] = 0;
      line_length_ = n;
      std::memmove(in_, in_ + n + 1, in_length_ - n - 1);
      in_length_ -= n + 1;
      Wipe(in_ + in_length_, sizeof in_ - in_length_);
      return true;
    }
    if (in_length_ == sizeof in_) break;  // a line longer than the protocol allows
    pollfd p{from_child_, POLLIN, 0};
    const int ready = poll(&p, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {  // silent past its bound, or poll failed
      silent_ = true;
      break;
    }
    const ssize_t r = read(from_child_, in_ + in_length_, sizeof in_ - in_length_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;  // closed the pipe or died
    in_length_ += static_cast<std::size_t>(r);
  }
  Lose();
  return false;
}

void Pinentry::HandleData(Reply& reply) const {
  for (std::size_t i = 2; i < line_length_; ++i) {
    const char c = line_[i];
    if (c == '%' && i + 2 < line_length_) {
      const int hi = HexValue(line_[i + 1]);
      const int lo = HexValue(line_[i + 2]);
      if (hi >= 0 && lo >= 0) {
        reply.AddData(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    reply.AddData(static_cast<std::uint8_t>(c));
  }
}

void Pinentry::Transact(std::string_view command, Reply& reply, int timeoutMs) {
  reply.Clear();
  if (!Send(command)) return;
  const timespec deadline = DeadlineIn(timeoutMs);
  while (ReadLine(deadline)) {
    const std::string_view line(line_, line_length_);
    if (line == "OK" || line.starts_with("OK ")) {
      reply.kind = ReplyKind::kOk;
      break;
    }
    if (line == "ERR" || line.starts_with("ERR ")) {
      reply.kind = ReplyKind::kErr;
      char* end = nullptr;
      reply.error = std::strtoul(line_ + 3, &end, 10);
      KeepMessage(std::string_view(end, line_ + line_length_ - end), reply.message);
      break;
    }
    if (line.starts_with("D ")) {
      HandleData(reply);
    } else if (line == "S PIN_REPEATED" || line.starts_with("S PIN_REPEATED ")) {
      reply.pinRepeated = true;
    } else if (line.starts_with("INQUIRE")) {
      // Nothing is offered to inquiries (such as a quality bar); the command then fails.
      if (!Send("CAN")) break;
    }
    // Status lines and comments are of no interest.
  }
  Wipe(line_, sizeof line_);
  line_length_ = 0;
}

bool Pinentry::Set(const char* command, std::string_view text) {
  std::string line(command);
  line.push_back(' ');
  AppendEscaped(line, text);
  Reply reply;
  Transact(line, reply, command_timeout_ms_);
  return reply.kind != ReplyKind::kGone;
}

bool Pinentry::Option(const char* name, const char* value) {
  if (value == nullptr || *value == 0) return true;
  std::string line = std::string("OPTION ") + name + "=";
  for (const char* p = value; *p != 0; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '%') return true;
    line.push_back(*p);
  }
  if (line.size() >= kMaxLine) return true;
  Reply reply;
  Transact(line, reply, command_timeout_ms_);
  return reply.kind != ReplyKind::kGone;
}

bool Pinentry::PassCallersDisplay() {
  const char* tty = std::getenv("GPG_TTY");
  if ((tty == nullptr || *tty == 0) && isatty(STDIN_FILENO) == 1) tty = ttyname(STDIN_FILENO);
  return Option("ttyname", tty) && Option("ttytype", std::getenv("TERM")) &&
         Option("display", std::getenv("DISPLAY"));
}

Asked Pinentry::AskNonEmpty(Reply& reply, std::string_view emptyError, int pinTimeoutMs, int asks,
                            bool& answered) {
  for (int asked = 0; asks <= 0 || asked < asks; ++asked) {
    Transact("GETPIN", reply, pinTimeoutMs);
    if (reply.kind == ReplyKind::kErr) return Asked::kRefused;
    if (reply.kind != ReplyKind::kOk) return Asked::kGone;
    answered = true;
    if (reply.textLength != 0) return Asked::kPin;
    if (!Set("SETERROR", emptyError)) return Asked::kGone;
  }
  return Asked::kEmpty;
}

void Pinentry::Stop() {
  if (!gone_ && to_child_ >= 0) {
    Reply bye;
    Transact("BYE", bye, std::min(command_timeout_ms_, 2000));
  }
  if (to_child_ >= 0) close(to_child_);
  if (from_child_ >= 0) close(from_child_);
  to_child_ = from_child_ = -1;
  Wipe(in_, sizeof in_);
  Wipe(line_, sizeof line_);
  in_length_ = line_length_ = 0;
  if (pid_ <= 0) return;
  // With its pipes closed a pinentry ends by itself; one that does not, or that stopped
  // answering, is ended.
  const pid_t pid = pid_;
  pid_ = -1;
  int status = 0;
  for (int signal_to_send : {0, SIGTERM, SIGKILL}) {
    if (signal_to_send == 0 && silent_) continue;
    if (signal_to_send != 0) kill(pid, signal_to_send);
    for (int i = 0; i < 200; ++i) {
      const pid_t w = waitpid(pid, &status, WNOHANG);
      if (w == pid || (w < 0 && errno != EINTR)) return;  // reaped, or reaped by someone else
      const timespec pause{0, 10L * 1000 * 1000};
      nanosleep(&pause, nullptr);
    }
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace qv::pinentry

#endif  // !_WIN32
