// The callers a cron job or a service runs, with no terminal (a session of their own, standard
// input /dev/null) and a pinentry that cannot show a dialog: a program that exits at once, or
// Debian's pinentry-curses, which answers ERR without a terminal. The card's PIN was changed
// first, so the library's preset PIN presented in the user's place would show as a VERIFY and
// cost a try. None of them sends a PIN the user did not give; p11tool with GNUTLS_PIN logs in
// with that PIN and signs.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros
#include "pin/scripted_pinentry.h"
#include "qv_config.h"

namespace qvp11test {
namespace {

using qv::test::CardEnv;

constexpr char kCardPin[] = "654321";
constexpr char kCurses[] = "/usr/bin/pinentry-curses";

enum class Pinentry { kExitsAtOnce, kCurses };

std::string HexOf(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// The VERIFY commands that carried a PIN, as the unmasked trace shows them.
std::vector<std::string> PinVerifies(const CardEnv& env) {
  std::vector<std::string> out;
  for (const std::string& c : env.Commands()) {
    if (c.rfind("0020000008", 0) == 0) out.push_back(c);
  }
  return out;
}

std::string TriesLine(const CardEnv& env) {
  std::istringstream dump(env.Dump());
  std::string line;
  while (std::getline(dump, line)) {
    if (line.find("user PIN") != std::string::npos && line.find("tries") != std::string::npos) {
      return line;
    }
  }
  return "";
}

class Unattended : public ::testing::TestWithParam<Pinentry> {
 protected:
  void SetUp() override {
    if (GetParam() == Pinentry::kCurses) {
      if (access(kCurses, X_OK) != 0) GTEST_SKIP() << kCurses << " is not installed";
      // The build's pinentry name, first on PATH, is Debian's curses one.
      ASSERT_TRUE(scripted_.usable());
      const std::string dir = env_.dir() + "/curses";
      std::filesystem::create_directory(dir);
      std::filesystem::create_symlink(kCurses, dir + "/" + qv::config::kPinentryProgram);
      setenv("PATH", (dir + ":" + std::getenv("PATH")).c_str(), 1);
    } else {
      ASSERT_TRUE(scripted_.usable());
      scripted_.Script(std::vector<std::string>(20, "die-at-start"));
    }
    unsetenv("GPG_TTY");
    unsetenv("DISPLAY");
    CardEnv::ShowSecrets(true);
    ASSERT_NE(std::string(kUserPin), kCardPin);
    ASSERT_EQ(Run(Qvtool("set-pin --pin-stdin") + " <" +
                  Input(std::string(kUserPin) + "\n" + kCardPin + "\n"))
                  .status,
              0);
    ASSERT_EQ(Run(Qvtool("keypair --signature")).status, 0);
    WriteFile(Path("file"), "signed by nobody\n");
  }

  std::string Path(const std::string& name) const { return env_.dir() + "/" + name; }
  std::string Input(const std::string& text) const {
    WriteFile(Path("input"), text);
    return Path("input");
  }
  static std::string Qvtool(const std::string& args) {
    return std::string(QV_BUILD_DIR) + "/qvtool " + args;
  }

  // A command line in a session of its own with standard input /dev/null.
  ToolRun Run(const std::string& command) const {
    const std::string out = Path("run.out"), err = Path("run.err");
    const int status =
        qv::test::ShellInOwnSession("(" + command + ") </dev/null >" + out + " 2>" + err);
    return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out), Slurp(err)};
  }

  CardEnv env_;
  qv::test::ScriptedPinentry scripted_;  // restores PATH when the test ends
};

TEST_P(Unattended, NoCallerSendsAPinNobodyGave) {
  const std::string module = kModule;
  const std::string key = "'pkcs11:token=quorvane;id=%02;type=private'";
  const std::string pkcs11Tool = "pkcs11-tool --module " + module +
                                 " --login --sign --mechanism SHA256-RSA-PKCS --id 02 -i " +
                                 Path("file") + " -o " + Path("sig");
  const std::string engine = "PKCS11_MODULE_PATH=" + module +
                             " openssl dgst -engine pkcs11 -keyform engine -sha256 -sign " + key +
                             " -out " + Path("sig") + " " + Path("file");
  const struct {
    const char* name;
    std::string command;
    bool qvtool;
  } kCallers[] = {
      {"qvtool login", Qvtool("login"), true},
      {"qvtool sign", Qvtool("sign " + Path("file") + " -o " + Path("sig")), true},
      {"qvtool set-pin", Qvtool("set-pin"), true},
      {"pkcs11-tool", pkcs11Tool, false},
      {"openssl engine", engine, false},
      // With the protected path on, the module asks itself and is refused the same way.
      {"pkcs11-tool, protected path", "QVP11_PROTECTED_AUTH=1 " + pkcs11Tool, false},
      {"openssl engine, protected path", "QVP11_PROTECTED_AUTH=1 " + engine, false},
  };
  const std::string before = TriesLine(env_);
  ASSERT_NE(before.find("9 of 9 tries left"), std::string::npos) << before;
  for (const auto& caller : kCallers) {
    SCOPED_TRACE(caller.name);
    // Twice: a refusal must not be one that only the first run gets.
    for (int run = 0; run < 2; ++run) {
      env_.ClearTrace();
      const ToolRun r = Run(caller.command);
      EXPECT_NE(r.status, 0) << r.out << r.err;
      EXPECT_EQ(PinVerifies(env_), std::vector<std::string>{});
      if (caller.qvtool) {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.err.rfind("qvtool: ", 0), 0u) << r.err;
      }
    }
  }
  EXPECT_EQ(TriesLine(env_), before);
  if (GetParam() == Pinentry::kExitsAtOnce) {
    // qvtool asked it (twice for each command); the module, with the protected path on, too.
    EXPECT_EQ(scripted_.Starts(), 3 * 2 + 2 * 2);
  }

  // p11tool with GNUTLS_PIN logs in with that PIN (only it reaches the card) and signs.
  env_.ClearTrace();
  const ToolRun p11 = Run(std::string("GNUTLS_PIN=") + kCardPin + " p11tool --provider " + module +
                          " --login --test-sign " + key);
  EXPECT_EQ(p11.status, 0) << p11.out << p11.err;
  EXPECT_NE((p11.out + p11.err).find("Verifying against public key in the token... ok"),
            std::string::npos)
      << p11.out << p11.err;
  const auto verifies = PinVerifies(env_);
  EXPECT_FALSE(verifies.empty());
  for (const std::string& v : verifies) EXPECT_EQ(v, "0020000008" + HexOf(kCardPin) + "0000");
  EXPECT_EQ(TriesLine(env_), before);
}

INSTANTIATE_TEST_SUITE_P(Pinentries, Unattended,
                         ::testing::Values(Pinentry::kExitsAtOnce, Pinentry::kCurses),
                         [](const auto& info) {
                           return info.param == Pinentry::kCurses ? "Curses" : "ExitsAtOnce";
                         });

}  // namespace
}  // namespace qvp11test
