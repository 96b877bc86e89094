// PIN acquisition of the shipped programs: what each ending of the pinentry gives, a line of
// standard input, the terminal (a pseudo-terminal here), and qvtool and the module asking at
// a real controlling terminal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/card_env.h"
#include "pin/scripted_pinentry.h"
#include "pin_source.h"

namespace {

using qv::clients::Pin;
using qv::clients::Reason;
using qv::clients::Result;
using qv::clients::Settings;
using qv::test::NoChildren;
using qv::test::ScriptedPinentry;

// The pinentry only: no terminal is tried, whatever this test was started from.
Settings PinentryOnly() {
  Settings s;
  s.terminal = nullptr;
  s.commandTimeoutMs = 2000;
  s.pinTimeoutMs = 2000;
  return s;
}

struct PinentryCase {
  std::vector<std::string> script;
  Reason reason;
  const char* pin;    // obtained
  const char* cause;  // part of the cause
};

class ClientsPinentry : public ::testing::TestWithParam<PinentryCase> {
 protected:
  void SetUp() override {
    if (!pinentry_.usable()) GTEST_SKIP() << "the build starts its pinentry by path";
    unsetenv("GPG_TTY");
    unsetenv("DISPLAY");
  }
  ScriptedPinentry pinentry_;
};

TEST_P(ClientsPinentry, UserPin) {
  const PinentryCase& c = GetParam();
  pinentry_.Script(c.script);
  Settings s = PinentryOnly();
  s.commandTimeoutMs = s.pinTimeoutMs = 300;  // for the program that never answers
  Pin pin;
  const Result r = qv::clients::ObtainUserPin(pin, s);
  EXPECT_EQ(r.reason, c.reason) << r.cause;
  EXPECT_EQ(std::string(pin.c_str()), c.pin);
  EXPECT_NE(r.cause.find(c.cause), std::string::npos) << r.cause;
  EXPECT_EQ(r.cause.find('\n'), std::string::npos);
  EXPECT_EQ(pinentry_.Starts(), 1);
  EXPECT_TRUE(NoChildren());
}

const std::string k63(63, 'a');

std::string CaseName(const ::testing::TestParamInfo<PinentryCase>& info) {
  std::string name;
  for (char c : info.param.script.front().substr(0, info.param.script.front().find(' '))) {
    if (std::isalnum(static_cast<unsigned char>(c)) != 0) name.push_back(c);
  }
  return std::to_string(info.index) + "_" + name;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, ClientsPinentry,
    ::testing::Values(
        PinentryCase{{"pin 4321"}, Reason::kObtained, "4321", ""},
        PinentryCase{{"pin %31%32%25"}, Reason::kObtained, "12%", ""},
        PinentryCase{{"empty", "pin 99"}, Reason::kObtained, "99", ""},
        PinentryCase{{"pin " + k63}, Reason::kObtained, k63.c_str(), ""},
        PinentryCase{{"pin " + k63 + "b"}, Reason::kTooLong, "", "longer than 63"},
        PinentryCase{{"empty", "empty", "empty"}, Reason::kNotTyped, "", "no PIN was typed"},
        PinentryCase{{"cancel"}, Reason::kCancelled, "", "cancelled"},
        PinentryCase{{"error"}, Reason::kPinentryFailed, "", "could not ask for the PIN: Timeout"},
        PinentryCase{{"die"}, Reason::kPinentryFailed, "", "exited or stopped answering"},
        PinentryCase{{"hang"}, Reason::kPinentryFailed, "", "exited or stopped answering"},
        PinentryCase{{"die-at-start"}, Reason::kPinentryFailed, "", "gave no greeting"},
        PinentryCase{{"silent-at-start"}, Reason::kPinentryFailed, "", "gave no greeting"}),
    CaseName);

TEST(ClientsNoPinentry, IsARefusalOfItsOwn) {
  ScriptedPinentry pinentry;
  pinentry.Remove();
  Pin pin;
  const Result r = qv::clients::ObtainUserPin(pin, PinentryOnly());
  EXPECT_EQ(r.reason, Reason::kNoPinentry);
  EXPECT_NE(r.cause.find("cannot be started"), std::string::npos) << r.cause;
  Pin next;
  EXPECT_EQ(qv::clients::ObtainPinChange(pin, next, PinentryOnly()).reason, Reason::kNoPinentry);
}

TEST(ClientsPinChange, ThroughPinentry) {
  ScriptedPinentry pinentry;
  if (!pinentry.usable()) GTEST_SKIP() << "the build starts its pinentry by path";
  const struct {
    std::vector<std::string> script;
    Reason reason;
    const char* next;
  } kCases[] = {
      {{"pin 111111", "repeated 222222"}, Reason::kObtained, "222222"},
      // Not confirmed by the program itself: asked for a second time.
      {{"pin 111111", "pin 222222", "pin 222222"}, Reason::kObtained, "222222"},
      {{"pin 111111", "pin 222222", "pin 333333"}, Reason::kMismatch, ""},
      {{"pin 111111", "pin 222222", "cancel"}, Reason::kCancelled, ""},
      {{"pin 111111", "cancel"}, Reason::kCancelled, ""},
      {{"pin 111111", "die"}, Reason::kPinentryFailed, ""},
      {{"cancel"}, Reason::kCancelled, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.script.back());
    pinentry.Script(c.script);
    Pin current;
    Pin next;
    const Result r = qv::clients::ObtainPinChange(current, next, PinentryOnly());
    EXPECT_EQ(r.reason, c.reason) << r.cause;
    EXPECT_EQ(std::string(next.c_str()), c.next);
    // Nothing is kept of a change that was not completed.
    EXPECT_EQ(std::string(current.c_str()), r.obtained() ? "111111" : "");
    EXPECT_EQ(pinentry.Starts(), 1);
    EXPECT_TRUE(NoChildren());
  }
}

TEST(ClientsStdin, OneLineAtATime) {
  const struct {
    std::string input;
    std::vector<std::pair<Reason, std::string>> reads;
  } kCases[] = {
      {"123456\nrest\n", {{Reason::kObtained, "123456"}, {Reason::kObtained, "rest"}}},
      {"123456\r\n654321", {{Reason::kObtained, "123456"}, {Reason::kObtained, "654321"}}},
      {"\n", {{Reason::kObtained, ""}, {Reason::kNotTyped, ""}}},
      {"", {{Reason::kNotTyped, ""}}},
      // Too long: refused whole, and the next line is still the next one read.
      {std::string(64, '1') + "\nnext\n", {{Reason::kTooLong, ""}, {Reason::kObtained, "next"}}},
      {std::string(63, '1') + "\n", {{Reason::kObtained, std::string(63, '1')}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    close(fds[1]);
    for (const auto& [reason, text] : c.reads) {
      Pin pin;
      EXPECT_EQ(qv::clients::ReadPinLine(fds[0], pin).reason, reason);
      EXPECT_EQ(std::string(pin.c_str()), text);
    }
    close(fds[0]);
  }
}

// A pseudo-terminal standing for the controlling terminal (Settings::terminal names it).
class ClientsTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    name_ = name;
    ASSERT_EQ(tcgetattr(slave_, &before_), 0);
    settings_.terminal = name_.c_str();
    settings_.pinTimeoutMs = 2000;
  }
  void TearDown() override {
    close(master_);
    close(slave_);
  }

  // Reads what the terminal shows; at each prompt (text ending in ": ") notes whether echo
  // is off and types the next of `typed`. A bound of 30 seconds on each wait only ends a run
  // that would otherwise hang.
  void Answer(const std::vector<std::string>& typed) {
    typist_ = std::thread([this, typed] {
      for (const std::string& line : typed) {
        while (shown_.size() < 2 || shown_.compare(shown_.size() - 2, 2, ": ") != 0) {
          pollfd p{master_, POLLIN, 0};
          if (poll(&p, 1, 30 * 1000) != 1) return;
          char buf[256];
          const ssize_t n = read(master_, buf, sizeof buf);
          if (n <= 0) return;
          shown_.append(buf, static_cast<std::size_t>(n));
        }
        termios now{};
        tcgetattr(slave_, &now);
        echoOffAtPrompt_.push_back((now.c_lflag & ECHO) == 0);
        shown_ += "|";  // the next prompt is looked for after this one
        if (write(master_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
      }
    });
  }
  void Finish() {
    typist_.join();
    termios after{};
    ASSERT_EQ(tcgetattr(slave_, &after), 0);
    EXPECT_EQ(after.c_lflag, before_.c_lflag);
  }

  int master_ = -1;
  int slave_ = -1;
  std::string name_;
  termios before_{};
  Settings settings_;
  std::thread typist_;
  std::string shown_;
  std::vector<bool> echoOffAtPrompt_;
};

TEST_F(ClientsTerminal, ThePinTypedIsTakenWithEchoOffAndTheTerminalRestored) {
  ScriptedPinentry pinentry;  // at hand, and never asked while there is a terminal
  pinentry.Script({"pin 999999"});
  Answer({"4321\n"});
  Pin pin;
  const Result r = qv::clients::ObtainUserPin(pin, settings_);
  Finish();
  EXPECT_TRUE(r.obtained()) << r.cause;
  EXPECT_EQ(std::string(pin.c_str()), "4321");
  EXPECT_EQ(echoOffAtPrompt_, std::vector<bool>{true});
  EXPECT_EQ(shown_.find("4321"), std::string::npos) << shown_;
  EXPECT_EQ(pinentry.Starts(), 0);
}

TEST_F(ClientsTerminal, RefusalsAtTheTerminal) {
  const struct {
    const char* typed;
    Reason reason;
  } kCases[] = {
      {"\n", Reason::kNotTyped},
      {"\x04", Reason::kNotTyped},  // end of input (Ctrl-D) on an empty line
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    shown_.clear();
    echoOffAtPrompt_.clear();
    Answer({c.typed});
    Pin pin;
    const Result r = qv::clients::ObtainUserPin(pin, settings_);
    Finish();
    EXPECT_EQ(r.reason, c.reason) << r.cause;
    EXPECT_TRUE(pin.empty());
  }
  // Nobody types: the bound ends the request.
  settings_.pinTimeoutMs = 200;
  Pin pin;
  const Result r = qv::clients::ObtainUserPin(pin, settings_);
  EXPECT_EQ(r.reason, Reason::kNotTyped);
  EXPECT_NE(r.cause.find("within"), std::string::npos) << r.cause;
  termios after{};
  ASSERT_EQ(tcgetattr(slave_, &after), 0);
  EXPECT_EQ(after.c_lflag, before_.c_lflag);
}

TEST_F(ClientsTerminal, PinChangeAsksThreeTimesAndComparesTheNewOnes) {
  Answer({"111111\n", "222222\n", "222222\n"});
  Pin current;
  Pin next;
  Result r = qv::clients::ObtainPinChange(current, next, settings_);
  Finish();
  EXPECT_TRUE(r.obtained()) << r.cause;
  EXPECT_EQ(std::string(current.c_str()), "111111");
  EXPECT_EQ(std::string(next.c_str()), "222222");
  EXPECT_EQ(echoOffAtPrompt_, (std::vector<bool>{true, true, true}));

  shown_.clear();
  Answer({"111111\n", "222222\n", "333333\n"});
  r = qv::clients::ObtainPinChange(current, next, settings_);
  Finish();
  EXPECT_EQ(r.reason, Reason::kMismatch);
  EXPECT_TRUE(current.empty());
  EXPECT_TRUE(next.empty());
}

// qvtool and the module at a real controlling terminal (a pty made so by at_terminal.py):
// the PIN comes from the terminal though standard input is /dev/null, echo is off while it is
// typed, and the terminal is as it was afterwards, also when the user interrupts or stops the
// program at the prompt.
class AtTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    qv::test::CardEnv::ShowSecrets(true);
    ASSERT_EQ(env_.RunQvtool("set-pin --pin-stdin", "123456\n654321\n").status, 0);
    ASSERT_EQ(env_.RunQvtool("keypair --signature").status, 0);
    std::ofstream(env_.dir() + "/file") << "typed at the terminal\n";
  }

  // What at_terminal.py found.
  std::string Run(const char* scenario, const std::string& pin, const std::string& command) {
    env_.ClearTrace();
    const std::string report = env_.dir() + "/report";
    const std::string line = "python3 " + std::string(QV_SOURCE_DIR) +
                             "/tests/clients/at_terminal.py " + scenario + " " + pin + " " +
                             env_.dir() + "/out " + env_.dir() + "/err " + command + " >" + report +
                             " 2>&1";
    EXPECT_EQ(qv::test::ShellInOwnSession(line), 0);
    return qv::test::Slurp(report);
  }
  std::vector<std::string> PinVerifies() const {
    std::vector<std::string> out;
    for (const std::string& c : env_.Commands()) {
      if (c.rfind("0020000008", 0) == 0) out.push_back(c);
    }
    return out;
  }
  static std::string Qvtool(const std::string& args) {
    return std::string(QV_BUILD_DIR) + "/qvtool " + args;
  }

  const std::string kVerify =
      "0020000008"
      "363534333231"
      "0000";
  qv::test::CardEnv env_;
};

TEST_F(AtTerminal, QvtoolTakesThePinTypedThere) {
  EXPECT_EQ(Run("type", "654321", Qvtool("login")), "echo off\nexit 0\necho restored\n");
  EXPECT_EQ(qv::test::Slurp(env_.dir() + "/out"), "PIN verified\n");
  EXPECT_EQ(PinVerifies(), std::vector<std::string>{kVerify});

  const std::string sig = env_.dir() + "/sig";
  EXPECT_EQ(Run("type", "654321", Qvtool("sign " + env_.dir() + "/file -o " + sig)),
            "echo off\nexit 0\necho restored\n");
  EXPECT_EQ(qv::test::Slurp(sig).size(), 128u);
  for (const std::string& v : PinVerifies()) EXPECT_EQ(v, kVerify);

  // A change: the current PIN and the new one twice, each with echo off.
  EXPECT_EQ(Run("type", "654321,135790,135790", Qvtool("set-pin")),
            "echo off\necho off\necho off\nexit 0\necho restored\n");
  EXPECT_EQ(qv::test::Slurp(env_.dir() + "/out"), "PIN changed\n");
  EXPECT_EQ(env_.RunQvtool("login --pin-stdin", "135790\n").status, 0);
  ASSERT_EQ(env_.RunQvtool("set-pin --pin-stdin", "135790\n654321\n").status, 0);

  // A wrong PIN typed is the one sent, once.
  EXPECT_EQ(Run("type", "111111", Qvtool("login")), "echo off\nexit 1\necho restored\n");
  EXPECT_EQ(PinVerifies().size(), 1u);
}

TEST_F(AtTerminal, InterruptedOrStoppedAtThePrompt) {
  EXPECT_EQ(Run("interrupt", "654321", Qvtool("login")),
            "echo off\nsignal " + std::to_string(SIGINT) + "\necho restored\n");
  EXPECT_EQ(PinVerifies(), std::vector<std::string>{});
  EXPECT_EQ(Run("stop", "654321", Qvtool("login")),
            "echo off\nprompted again\necho off\nexit 0\necho restored\n");
  EXPECT_EQ(PinVerifies(), std::vector<std::string>{kVerify});
}

TEST_F(AtTerminal, TheModulesProtectedPathAsksThere) {
  const std::string sign = "env QVP11_PROTECTED_AUTH=1 pkcs11-tool --module " +
                           std::string(QV_PKCS11_MODULE) +
                           " --login --sign --mechanism SHA256-RSA-PKCS --id 02 -i " + env_.dir() +
                           "/file -o " + env_.dir() + "/sig";
  EXPECT_EQ(Run("type", "654321", sign), "echo off\nexit 0\necho restored\n")
      << qv::test::Slurp(env_.dir() + "/err");
  EXPECT_EQ(qv::test::Slurp(env_.dir() + "/sig").size(), 128u);
  for (const std::string& v : PinVerifies()) EXPECT_EQ(v, kVerify);
  EXPECT_FALSE(PinVerifies().empty());
}

}  // namespace
