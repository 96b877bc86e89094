#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include "commands.h"

namespace qvtool {
namespace {

FILE* g_out = nullptr;

#if defined(_WIN32)
// Windows starts no program from the library, so nothing needs close-on-exec there.
int DupOutput() {
  return dup(STDOUT_FILENO);
}
constexpr const char* kNullDevice = "NUL";
constexpr int kCloseOnExec = 0;
#else
int DupOutput() {
  return fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}
constexpr const char* kNullDevice = "/dev/null";
constexpr int kCloseOnExec = O_CLOEXEC;
#endif

}  // namespace

FILE* Out() {
  return g_out != nullptr ? g_out : stdout;
}

bool OutputChannel::SeparateFromLibrary() {
  std::fflush(stdout);
  // Close-on-exec: a pinentry started for a PIN must not hold the document's pipe open.
  const int saved = DupOutput();
  FILE* own = saved >= 0 ? fdopen(saved, "w") : nullptr;
  if (own == nullptr) {
    if (saved >= 0) close(saved);
    std::fprintf(stderr, "qvtool: cannot keep standard output apart for --json\n");
    return false;
  }
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    // No usable stderr: the library's lines are dropped rather than mixed in.
    const int null = open(kNullDevice, O_WRONLY | kCloseOnExec);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0) {
      if (null >= 0) close(null);
      std::fclose(own);
      std::fprintf(stderr, "qvtool: cannot keep standard output apart for --json\n");
      return false;
    }
    close(null);
  }
  own_ = own;
  g_out = own;
  return true;
}

int OutputChannel::Close(int status) {
  // First the library's buffered lines, while fd 1 still leads to stderr.
  std::fflush(stdout);
  if (own_ == nullptr) return status;
  // fd 1 is left pointing at stderr: the library may still print while it unloads.
  const bool ok = std::ferror(own_) == 0 && std::fclose(own_) == 0;
  own_ = nullptr;
  g_out = nullptr;
  if (!ok && status == kExitOk) {
    std::fprintf(stderr, "qvtool: cannot write the output\n");
    return kExitFailure;
  }
  return status;
}

OutputChannel::~OutputChannel() {
  if (own_ != nullptr) Close(kExitOk);
}

}  // namespace qvtool
