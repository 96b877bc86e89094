// A private PC/SC stack for one test process: its own mount and network namespaces (pcscd
// 1.9 puts its socket at the fixed path /run/pcscd/pcscd.comm, so a private /run/pcscd is the
// only way to keep a system pcscd undisturbed), its own pcscd in the foreground with a
// reader.conf.d pointing vpcd at a private port, and `qvcard serve` as the card in it.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace qv::test {

struct ProgramRun {
  int status = -1;  // exit status; -1 when it did not exit normally or in time
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with the arguments and standard input, at most timeout long.
ProgramRun RunProgram(const std::vector<std::string>& argv, const std::string& input = "",
                      std::chrono::seconds timeout = std::chrono::seconds(60));

// A program on PATH or in /usr/sbin, /sbin; empty when missing.
std::string FindProgram(const std::string& name);

class PcscLab {
 public:
  // The reader vpcd offers on the lab's port, and the time limit the driver gets.
  static constexpr const char* kReader = "Virtual PCD 00 00";
  static constexpr int kTimeoutSeconds = 4;

  // Enters the private namespaces and writes the reader configuration. Empty on success,
  // else why the lab cannot run here (the test then skips, or fails under CI=true).
  std::string Prepare();
  ~PcscLab();

  // pcscd in the foreground; false when it did not come up.
  bool StartPcscd(bool with_vpcd = true);
  void StopPcscd();

  // qvcard serve on the image; waits until pcscd sees the card (false if it never does).
  bool StartServe(const std::string& image);
  void KillServe(int signal);  // SIGKILL ends it and waits; SIGSTOP/SIGCONT pause it
  [[nodiscard]] pid_t serve_pid() const { return serve_; }

  // Points the driver at PC/SC (ZRPCSCDRV_READER=pcsc) with the lab's time limit and a trace.
  void UsePcscReader(const char* reader = "pcsc") const;

  // Waits until a reader holds a card (true) or holds none (false) as pcscd reports it.
  bool WaitForCard(bool present, std::chrono::milliseconds limit) const;

  [[nodiscard]] const std::string& dir() const { return dir_; }
  [[nodiscard]] std::string trace() const { return dir_ + "/trace.txt"; }
  [[nodiscard]] std::string Logs() const;  // pcscd's and serve's output, for failure messages

  // A new card image in the lab's folder (qvcard create --blank or --formatted).
  std::string CreateImage(const std::string& name, bool formatted) const;

 private:
  std::string dir_;
  std::string vpcd_driver_;
  pid_t pcscd_ = -1;
  pid_t serve_ = -1;
  int port_ = 0;
};

// The build folder's programs.
std::string BuildProgram(const std::string& name);

// A file's bytes; empty when it cannot be read.
std::string ReadText(const std::string& path);

// A test with a lab of its own and its pcscd running. Without pcscd or vpcd the test skips
// with the reason; under CI=true (CI installs everything the suite needs) it fails instead.
class PcscLabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = lab_.Prepare();
    if (!why.empty()) {
      if (std::getenv("CI") != nullptr) FAIL() << why;
      GTEST_SKIP() << why;
    }
    ASSERT_TRUE(lab_.StartPcscd()) << lab_.Logs();
  }

  PcscLab lab_;
};

}  // namespace qv::test
