// A client of a pinentry program, the PIN dialog GnuPG and the desktop keyrings use: the
// program is started with its standard input and output as the two ends of an Assuan pipe,
// spoken to one command at a time, and always reaped.
//
// The program is found on PATH when its name has no slash (an empty PATH element is the
// current directory), and started with no argument but its name and the caller's own
// environment: nothing secret is ever on its command line or in its environment. Texts sent
// are percent-escaped, data received is percent-decoded, and every buffer that held a PIN is
// wiped. A program that cannot be started, dies, closes the pipe, breaks the protocol or stays
// silent past its bound is gone; a program that is gone is asked nothing more.
//
// This room knows nothing of PIN policy or of the library: the library's dialogs and the
// clients' PIN acquisition both build their flows on it. POSIX only (Windows has no
// pinentry).
#pragma once

#if !defined(_WIN32)

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::pinentry {

// Assuan lines are at most 1000 bytes including the line feed.
inline constexpr std::size_t kMaxLine = 1000;
// Bytes of an answer's data that are kept; any more are counted, not stored.
inline constexpr std::size_t kTextCapacity = 64;
// Bytes of an ERR line's message that are kept (printable ASCII only).
inline constexpr std::size_t kMessageCapacity = 96;

enum class ReplyKind {
  kOk,
  kErr,
  kGone,  // died, closed the pipe, broke the protocol or stayed silent too long
};

// One answer of the program. The data of its D lines is percent-decoded up to the first zero
// byte; kTextCapacity bytes of it are kept and the rest is counted.
struct Reply {
  ReplyKind kind = ReplyKind::kGone;
  unsigned long error = 0;  // the number of an ERR line
  bool pinRepeated = false;
  std::uint8_t text[kTextCapacity] = {};
  std::size_t textLength = 0;  // characters before the first zero byte, kept or not
  bool textEnded = false;
  char message[kMessageCapacity] = {};  // an ERR line's text after its number

  Reply() = default;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void Clear();
  void AddData(std::uint8_t byte);
  // The user pressed Cancel (libgpg-error's canceled or fully-canceled code).
  [[nodiscard]] bool cancelled() const;
  // How many bytes of the text are stored, and so may be read from text.
  [[nodiscard]] std::size_t stored() const {
    return textLength < kTextCapacity ? textLength : kTextCapacity;
  }
};

enum class Started {
  kOk,
  kNotFound,    // the program could not be started (none of that name, not executable)
  kNoGreeting,  // it started but ended, or said something else, before its greeting
};

// How a request for a PIN ended (AskNonEmpty).
enum class Asked {
  kPin,      // a non-empty text is in the reply
  kEmpty,    // every request allowed was answered with an empty text
  kRefused,  // the program answered ERR (reply.cancelled() tells Cancel from a failure)
  kGone,     // the program is gone
};

class Pinentry {
 public:
  // commandTimeoutMs bounds the wait for the greeting and for each answer but a PIN's.
  explicit Pinentry(int commandTimeoutMs) : command_timeout_ms_(commandTimeoutMs) {}
  Pinentry(const Pinentry&) = delete;
  Pinentry& operator=(const Pinentry&) = delete;
  ~Pinentry() { Stop(); }

  // Starts the program and takes its greeting. On any other result the child has been
  // reaped.
  Started Start(const char* program);

  // Sends one command and reads its answer.
  void Transact(std::string_view command, Reply& reply, int timeoutMs);

  // A command whose refusal is of no consequence (a text or option the program lacks).
  // False only when the program is gone.
  bool Set(const char* command, std::string_view text);
  // An option taken from the caller's environment. A value that would need escaping (option
  // values are taken literally) is left out rather than sent altered.
  bool Option(const char* name, const char* value);
  // The caller's terminal and display: GPG_TTY (else the terminal on standard input), TERM
  // and DISPLAY, each when set. False only when the program is gone.
  bool PassCallersDisplay();

  // GETPIN until a non-empty text comes back, showing emptyError after each empty one; at
  // most `asks` requests, none for no limit. `answered` is set once any request was answered
  // with OK.
  Asked AskNonEmpty(Reply& reply, std::string_view emptyError, int pinTimeoutMs, int asks,
                    bool& answered);

  [[nodiscard]] bool gone() const { return gone_; }

 private:
  bool Send(std::string_view line);
  bool ReadLine(const struct timespec& deadline);
  void HandleData(Reply& reply) const;
  void Stop();
  void Lose() { gone_ = true; }

  int command_timeout_ms_;
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool gone_ = false;
  bool silent_ = false;  // stopped answering: ended without waiting for it
  char in_[2 * kMaxLine] = {};
  std::size_t in_length_ = 0;
  char line_[kMaxLine + 1] = {};
  std::size_t line_length_ = 0;
};

}  // namespace qv::pinentry

#endif  // !_WIN32
