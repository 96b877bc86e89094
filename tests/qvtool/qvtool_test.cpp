// qvtool as a user runs it: exit codes, messages and results, on an emulated card.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/card_env.h"
#include "pin/scripted_pinentry.h"
#include "qv_config.h"

namespace {

using qv::test::CardEnv;
using qv::test::Slurp;
using qv::test::ToolRun;

// Runs qvtool with args (shell words) and the given standard input.
ToolRun Qvtool(const CardEnv& env, const std::string& args, const std::string& input = "") {
  return env.RunQvtool(args, input);
}

// A shell word that expands to exactly these bytes (none of them zero, the last not a line
// feed): printf with every byte in octal.
std::string ShellBytes(const std::string& bytes) {
  std::string word = "\"$(printf '";
  char buf[8];
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "\\%03o", c);
    word += buf;
  }
  return word + "')\"";
}

// Runs python3 on a file with the program given: the file is decoded as strict UTF-8 and
// parsed as JSON into `doc`; the program prints its findings. Returns what it printed, or
// "INVALID: ..." when the file is not one valid JSON document.
std::string InspectJson(const CardEnv& env, const std::string& json, const std::string& program) {
  const std::string file = env.dir() + "/doc.json", script = env.dir() + "/inspect.py",
                    result = env.dir() + "/inspect.out";
  std::ofstream(file, std::ios::binary) << json;
  std::ofstream(script) << "import json, sys\n"
                           "try:\n"
                           "    doc = json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'))\n"
                           "except Exception as e:\n"
                           "    print('INVALID: %s' % e)\n"
                           "    sys.exit(0)\n"
                        << program << "\n";
  const std::string cmd = "python3 " + script + " " + file + " >" + result + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return "python3 failed: " + Slurp(result);
  return Slurp(result);
}

struct UsageCase {
  const char* args;
  int status;
  const char* out_contains;  // on stdout (status 0) or stderr
};

void PrintTo(const UsageCase& c, std::ostream* os) {
  *os << "qvtool " << c.args;
}

class Usage : public ::testing::TestWithParam<UsageCase> {};

// A PIN of another length than the card's six characters is refused before anything reaches
// the card: the library presents only the first six characters of what it is given, so
// "1234567" would have logged in as "123456", and a shorter one can never be the PIN.
TEST(QvtoolPins, APinOfAnotherLengthIsRefusedAndNothingIsSent) {
  CardEnv env;
  const std::string pin(reinterpret_cast<const char*>(qv::config::kDefaultUserPin), 6);
  const std::string message = env.dir() + "/m.txt";
  std::ofstream(message) << "message\n";
  struct Case {
    std::string command;
    std::string input;
    const char* which;
  };
  const Case cases[] = {
      {"login --pin-stdin", pin + "7\n", "PIN has 7"},
      {"login --pin-stdin", pin.substr(0, 5) + "\n", "PIN has 5"},
      {"login --pin-stdin", "\n", "PIN has 0"},
      {"sign " + message + " --pin-stdin -o " + message + ".sig", pin + "789\n", "PIN has 9"},
      {"set-pin --pin-stdin", pin + "1\n654321\n", "current PIN has 7"},
      {"set-pin --pin-stdin", pin + "\n6543210\n", "new PIN has 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.which);
    env.ClearTrace();
    const ToolRun r = Qvtool(env, c.command, c.input);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("the ") + c.which + " characters; a PIN has 6"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(env.Commands().empty());
  }
  EXPECT_NE(Qvtool(env, "info").out.find("PIN: 9 of 9 tries left"), std::string::npos);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", pin + "\n").status, 0);
}

// A signature with a 1024-bit key is two reader sessions, from the driver's trace: the login
// (selection, VERIFY) and the signature (selection, the card's own VERIFY, its RSA). Nothing
// reads the public key first; the signature verifies.
TEST(QvtoolSign, IsTheLoginAndTheSignatureFiveCommands) {
  CardEnv env;
  const std::string pin(reinterpret_cast<const char*>(qv::config::kDefaultUserPin), 6);
  ASSERT_EQ(Qvtool(env, "keypair --signature").status, 0);
  const std::string message = env.dir() + "/m.txt";
  std::ofstream(message) << "one card, one signature\n";
  env.ClearTrace();
  const ToolRun r =
      Qvtool(env, "sign " + message + " --pin-stdin -o " + message + ".sig", pin + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::vector<std::string>> expected = {
      {"00A40000", "00200000"},              // the login
      {"00A40000", "00200000", "80C20004"},  // the signature
  };
  EXPECT_EQ(env.SessionCommandHeads(), expected);
  EXPECT_EQ(Qvtool(env, "verify " + message + " " + message + ".sig").status, 0);
}

TEST_P(Usage, ExitsWithItsCodeAndSaysWhy) {
  CardEnv env(qv::test::CardKind::kNone);
  const UsageCase& c = GetParam();
  const ToolRun r = Qvtool(env, c.args);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  const std::string& text = c.status == 0 ? r.out : r.err;
  EXPECT_NE(text.find(c.out_contains), std::string::npos) << text;
  if (c.status == 2) {
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Usage,
    ::testing::Values(
        UsageCase{"--help", 0, "commands:"}, UsageCase{"info --help", 0, "usage: qvtool info"},
        UsageCase{"format --help", 0, "usage: qvtool format"},
        UsageCase{"login --help", 0, "--pin-stdin"},
        UsageCase{"logout --help", 0, "usage: qvtool logout"},
        UsageCase{"set-pin --help", 0, "--admin"},
        UsageCase{"unlock --help", 0, "usage: qvtool unlock"},
        UsageCase{"file --help", 0, "file put"}, UsageCase{"file ls --help", 0, "--kind"},
        UsageCase{"file put --help", 0, "usage: qvtool file put"},
        UsageCase{"file get --help", 0, "-o FILE"},
        UsageCase{"file rm --help", 0, "usage: qvtool file rm"},
        UsageCase{"digest --help", 0, "md5|sha1"},
        UsageCase{"random --help", 0, "usage: qvtool random"},
        UsageCase{"frobnicate", 2, "unknown command"},
        UsageCase{"info --bogus", 2, "unknown option"},
        UsageCase{"login --pin 123456", 2, "unknown option"},
        UsageCase{"file", 2, "ls, put, get, rm"}, UsageCase{"file put onlylabel", 2, "needs"},
        UsageCase{"file get", 2, "needs"}, UsageCase{"file ls --kind", 2, "--kind"},
        UsageCase{"file ls --kind x", 2, "--kind"}, UsageCase{"digest sha256", 2, "md5 or sha1"},
        UsageCase{"random", 2, "needs"}, UsageCase{"random -5", 2, "unknown option"},
        UsageCase{"random 12x", 2, "byte count"}, UsageCase{"random 1 2", 2, "too many"},
        UsageCase{"set-pin --admin", 2, "--pin-stdin"}));

TEST(Qvtool, NoArgumentsIsUsage) {
  CardEnv env(qv::test::CardKind::kNone);
  EXPECT_EQ(Qvtool(env, "").status, 2);
}

TEST(Qvtool, InfoShowsReaderAtrAndStore) {
  CardEnv env;
  const ToolRun r = Qvtool(env, "info");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("reader: USB1"), std::string::npos);
  EXPECT_NE(r.out.find("answer to reset: 3b6d000052562932"), std::string::npos);
  EXPECT_NE(r.out.find("key store: quorvane"), std::string::npos);
  const ToolRun j = Qvtool(env, "info --json");
  EXPECT_NE(j.out.find("\"store\": \"quorvane\""), std::string::npos) << j.out;
}

// The card's status as the card reports it, without a PIN sent: a blank card is not
// formatted (the library still fails to read a store), a formatted one shows its PIN's tries,
// down to blocked.
TEST(Qvtool, InfoShowsWhetherTheCardIsFormattedAndThePinsTries) {
  CardEnv blank(qv::test::CardKind::kBlank);
  ToolRun r = Qvtool(blank, "info");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("key store: none (the card is not formatted"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PIN:"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("ERR_SELECT_STORE"), std::string::npos) << r.err;
  r = Qvtool(blank, "info --json");
  EXPECT_EQ(InspectJson(blank, r.out,
                        "print(doc['store'], doc['formatted'], doc['pin'], doc['error']['name'])"),
            "None False None ERR_SELECT_STORE\n");

  CardEnv env;
  EXPECT_NE(Qvtool(env, "info").out.find("PIN: 9 of 9 tries left"), std::string::npos);
  env.ClearTrace();
  for (int left = 8; left >= 0; --left) {
    ASSERT_EQ(Qvtool(env, "login --pin-stdin", "000000\n").status, 1);
    r = Qvtool(env, "info");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pin = left > 0 ? std::to_string(left) + " of 9 tries left" : "blocked";
    EXPECT_NE(r.out.find("PIN: " + pin), std::string::npos) << r.out;
  }
  // Only the logins sent a PIN.
  const std::vector<std::string> commands = env.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.starts_with("0020000008"); }),
            9);
  r = Qvtool(env, "info --json");
  EXPECT_EQ(InspectJson(env, r.out,
                        "p = doc['pin']; print(doc['formatted'], p['blocked'], p['tries_left'], "
                        "p['tries'])"),
            "True True 0 9\n");
  ASSERT_EQ(Qvtool(env, "unlock").status, 0);
  EXPECT_NE(Qvtool(env, "info").out.find("PIN: 9 of 9 tries left"), std::string::npos);
}

TEST(Qvtool, LibraryFailureExitsOneWithTheCodeName) {
  CardEnv env;
  CardEnv::SetPort("none");
  const ToolRun r = Qvtool(env, "info");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERR_NO_READER"), std::string::npos) << r.err;

  CardEnv::SetPort("USB1");
  const ToolRun missing = Qvtool(env, "file get nothing --kind 0");
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("ERR_READER_CLOSE (-11003)"), std::string::npos) << missing.err;
}

TEST(Qvtool, FileRoundTrip) {
  CardEnv env;
  const std::string sample = env.dir() + "/sample.bin", back = env.dir() + "/back.bin";
  std::string bytes(300, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(sample, std::ios::binary) << bytes;

  EXPECT_EQ(Qvtool(env, "file put doc --kind 5 " + sample).status, 0);
  EXPECT_EQ(Qvtool(env, "file put other --kind 5 -", "abc").status, 0);
  const ToolRun ls = Qvtool(env, "file ls --kind 5");
  EXPECT_EQ(ls.out, "doc\nother\n");
  EXPECT_EQ(Qvtool(env, "file ls --kind 5 --json").out,
            "{\"kind\": 5, \"count\": 2, \"labels\": [\"doc\", \"other\"]}\n");
  EXPECT_EQ(Qvtool(env, "file get other --kind 5").out, "616263\n");
  ASSERT_EQ(Qvtool(env, "file get doc --kind 5 -o " + back).status, 0);
  EXPECT_EQ(Slurp(back), bytes);
  EXPECT_EQ(Qvtool(env, "file rm doc --kind 5").status, 0);
  EXPECT_EQ(Qvtool(env, "file ls --kind 5").out, "other\n");
  EXPECT_EQ(Qvtool(env, "file rm doc --kind 5").status, 1);
}

TEST(Qvtool, DigestAndRandomNeedNoCard) {
  CardEnv env(qv::test::CardKind::kNone);
  CardEnv::SetPort("none");
  EXPECT_EQ(Qvtool(env, "digest md5", "abc").out, "900150983cd24fb0d6963f7d28e17f72\n");
  EXPECT_EQ(Qvtool(env, "digest sha1", "abc").out, "a9993e364706816aba3e25717850c26c9cd0d89d\n");
  const ToolRun r = Qvtool(env, "random 40");
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 81u);
  EXPECT_EQ(Qvtool(env, "random 0").out, "\n");
  const std::string raw = env.dir() + "/random.bin";
  ASSERT_EQ(Qvtool(env, "random 1000 -o " + raw).status, 0);
  EXPECT_EQ(Slurp(raw).size(), 1000u);
}

TEST(Qvtool, PinCommands) {
  CardEnv env;
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "123456\n").status, 0);
  const ToolRun wrong = Qvtool(env, "login --pin-stdin", "000000\n");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.err.find("ERR_PIN"), std::string::npos);
  EXPECT_EQ(wrong.err.find("000000"), std::string::npos);
  EXPECT_EQ(Qvtool(env, "set-pin --pin-stdin", "123456\n654321\n").status, 0);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "654321\n").status, 0);
  EXPECT_EQ(Qvtool(env, "set-pin --admin --pin-stdin", "111111\n").status, 0);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "111111\n").status, 0);
  EXPECT_EQ(Qvtool(env, "unlock").status, 0);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "123456\n").status, 0);
  EXPECT_EQ(Qvtool(env, "logout").status, 0);
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "").status, 2);
}

TEST(Qvtool, FormatBlankCard) {
  CardEnv env(qv::test::CardKind::kBlank);
  const ToolRun r = Qvtool(env, "format");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(Qvtool(env, "info").out.find("key store: quorvane"), std::string::npos);
}

// The card's PIN is changed first, so a default PIN presented by mistake would be refused and
// cost a try.
class PinPrompt : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pinentry_.usable()) GTEST_SKIP() << "the build starts its pinentry by path";
    ASSERT_EQ(Qvtool(env_, "set-pin --admin --pin-stdin", kCardPin + "\n").status, 0);
    ASSERT_NE(TriesLine(), "");
    env_.ClearTrace();
  }

  // The dump's line about the user PIN, with its tries left.
  std::string TriesLine() const {
    std::istringstream dump(env_.Dump());
    std::string line;
    while (std::getline(dump, line)) {
      if (line.find("user PIN") != std::string::npos && line.find("tries") != std::string::npos) {
        return line;
      }
    }
    return "";
  }

  // A fresh directory under the test's own, made the whole of PATH.
  std::string PathOnly(const std::string& name) const {
    std::string dir = env_.dir() + "/" + name;
    std::filesystem::create_directory(dir);
    setenv("PATH", dir.c_str(), 1);
    return dir;
  }

  const std::string kCardPin = "654321";
  CardEnv env_;
  qv::test::ScriptedPinentry pinentry_;  // restores PATH when the test ends
};

// No terminal and no pinentry to run: each command that needs the PIN sends nothing at all,
// however often it is run, and says what to do.
TEST_F(PinPrompt, WithoutAPinentryNothingIsSent) {
  ASSERT_NE(std::string(qv::config::kDefaultUserPin, qv::config::kDefaultUserPin + 6), kCardPin);
  const std::string before = TriesLine();
  const std::string program = qv::config::kPinentryProgram;
  const struct {
    const char* path;
    void (*fill)(const std::string& dir, const std::string& program);
  } kPaths[] = {
      {"empty", [](const std::string&, const std::string&) {}},
      {"not-executable",
       [](const std::string& dir, const std::string& p) {
         std::ofstream(dir + "/" + p) << "#!/bin/sh\n";
       }},
      {"a-directory",
       [](const std::string& dir, const std::string& p) {
         std::filesystem::create_directory(dir + "/" + p);
       }},
  };
  for (const auto& path : kPaths) {
    path.fill(PathOnly(path.path), program);
    // More runs than the card has tries.
    for (int run = 0; run < 10; ++run) {
      for (const char* command : {"login", "set-pin"}) {
        SCOPED_TRACE(std::string(path.path) + ": " + command);
        const ToolRun r = Qvtool(env_, command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "no pinentry program found: install one, or use --pin-stdin\n");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(env_.TraceLines(), std::vector<std::string>{});
      }
    }
  }
  EXPECT_EQ(TriesLine(), before);
  // Reading the PIN from standard input needs no pinentry.
  const ToolRun login = Qvtool(env_, "login --pin-stdin", kCardPin + "\n");
  EXPECT_EQ(login.status, 0) << login.err;
  const auto commands = env_.Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("0020", 0) == 0; }),
            1);
  EXPECT_EQ(TriesLine(), before);
  EXPECT_EQ(Qvtool(env_, "set-pin --pin-stdin", kCardPin + "\n111111\n").status, 0);
  EXPECT_EQ(Qvtool(env_, "login --pin-stdin", "111111\n").status, 0);
}

// With a pinentry on PATH qvtool asks it, and only what the user typed reaches the card.
TEST_F(PinPrompt, WithAPinentryQvtoolAsks) {
  pinentry_.Script({"pin " + kCardPin});
  const ToolRun r = Qvtool(env_, "login");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "PIN verified\n");
  EXPECT_EQ(pinentry_.Starts(), 1);
  // An empty PATH element is the current directory.
  pinentry_.Script({"pin " + kCardPin});
  const std::string dir = PathOnly("cwd");
  std::filesystem::create_symlink(QV_FAKE_PINENTRY,
                                  dir + "/" + std::string(qv::config::kPinentryProgram));
  setenv("PATH", (":" + env_.dir() + "/none").c_str(), 1);
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const ToolRun here = Qvtool(env_, "login");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(here.status, 0) << here.err;
  EXPECT_EQ(pinentry_.Starts(), 1);
}

// The PIN is read with read(2): nothing after its line is taken from standard input (a pipe,
// which cannot be rewound), so a second reader of the same input gets the rest.
TEST(Qvtool, PinStdinTakesOnlyItsLine) {
  CardEnv env;
  const std::string in = env.dir() + "/stdin", out = env.dir() + "/stdout";
  const auto piped = [&](const std::string& input, const std::string& args) {
    std::ofstream(in, std::ios::binary) << input;
    const std::string cmd = "cat " + in + " | (" + std::string(QV_BUILD_DIR) + "/qvtool " + args +
                            "; cat) >" + out + " 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return Slurp(out);
  };
  EXPECT_EQ(piped("123456\nrest of the input\n", "login --pin-stdin"),
            "PIN verified\nrest of the input\n");
  EXPECT_EQ(piped("123456\r\n654321\nrest\n", "set-pin --pin-stdin"), "PIN changed\nrest\n");
  EXPECT_EQ(Qvtool(env, "login --pin-stdin", "654321").status, 0);
  // A line far too long for a PIN is refused whole, and nothing of it is sent.
  env.ClearTrace();
  EXPECT_EQ(piped(std::string(500, '1') + "\nrest\n", "login --pin-stdin"),
            "qvtool: no PIN on standard input\nrest\n");
  EXPECT_EQ(env.TraceLines(), std::vector<std::string>{});
}

// With no reader the library prints "Open Reader Error" itself, on standard error; with --json
// standard output is one JSON document, with the error in it.
TEST(Qvtool, JsonStaysJsonWhateverTheLibraryPrints) {
  CardEnv env;
  CardEnv::SetPort("none");
  const struct {
    const char* args;
    const char* expect;  // what the inspection prints
  } kCases[] = {
      {"file ls --json", "ERR_SELECT_STORE listing the files"},
      {"file ls --kind 3 --json", "ERR_SELECT_STORE listing the files"},
      {"info --json", "ERR_NO_READER opening the reader"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args);
    const ToolRun r = Qvtool(env, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(InspectJson(env, r.out, "print(doc['error']['name'], doc['error']['operation'])"),
              std::string(c.expect) + "\n");
  }
  const ToolRun ls = Qvtool(env, "file ls --json");
  EXPECT_NE(ls.err.find("Open Reader Error"), std::string::npos) << ls.err;
  EXPECT_NE(ls.err.find("ERR_SELECT_STORE"), std::string::npos) << ls.err;
  // Without --json the library's line is on standard error too, never on standard output.
  const ToolRun text = Qvtool(env, "file ls");
  EXPECT_NE(text.err.find("Open Reader Error"), std::string::npos) << text.err;
  EXPECT_EQ(text.out.find("Open Reader Error"), std::string::npos) << text.out;

  CardEnv::SetPort("USB1");
  const ToolRun ok = Qvtool(env, "info --json");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(InspectJson(env, ok.out, "print(doc['reader'], doc['store'], 'error' in doc)"),
            "USB1 quorvane False\n");
}

// Labels come from the card: in text every control character, DEL and stray byte is shown
// as \xNN (and the backslash doubled); in JSON the document is valid UTF-8 whatever the bytes.
TEST(Qvtool, LabelsAreEscaped) {
  CardEnv env;
  const struct {
    std::string label;
    std::string text;
    std::string json;  // the parsed string, as Python's ASCII-only JSON shows it
  } kCases[] = {
      {"esc\x1b[2Jhome", R"(esc\x1b[2Jhome)", R"("esc\u001b[2Jhome")"},
      {"bell\x07tab\tcr\r", R"(bell\x07tab\x09cr\x0d)", R"("bell\u0007tab\tcr\r")"},
      {"line\nfeed", R"(line\x0afeed)", R"("line\nfeed")"},
      {"del\x7f", R"(del\x7f)", R"("del\u007f")"},
      {"c1\xc2\x9b"
       "31m",
       R"(c1\xc2\x9b31m)", R"("c1\u009b31m")"},
      {"stray\xff\xfe", R"(stray\xff\xfe)", R"("stray\u00ff\u00fe")"},
      {"overlong\xc0\xaf", R"(overlong\xc0\xaf)", R"("overlong\u00c0\u00af")"},
      {"surrogate\xed\xa0\x80", R"(surrogate\xed\xa0\x80)", R"("surrogate\u00ed\u00a0\u0080")"},
      {"cut\xe2\x82", R"(cut\xe2\x82)", R"("cut\u00e2\u0082")"},
      {"back\\slash \"q\"", R"(back\\slash "q")", R"("back\\slash \"q\"")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
       R"("caf\u00e9 \u20ac \ud83d\udd11")"},
  };
  const std::string content = env.dir() + "/content";
  std::ofstream(content) << "x";
  std::string text, json = "[";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const ToolRun put = Qvtool(env, "file put " + ShellBytes(c.label) + " --kind 7 " + content);
    ASSERT_EQ(put.status, 0) << put.err;
    EXPECT_EQ(put.out, "stored " + c.text + " (kind 7, 1 bytes)\n");
    text += c.text + "\n";
    json += std::string(json.size() > 1 ? ", " : "") + c.json;
  }
  json += "]";
  EXPECT_EQ(Qvtool(env, "file ls --kind 7").out, text);
  const ToolRun ls = Qvtool(env, "file ls --kind 7 --json");
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_EQ(InspectJson(env, ls.out, "print(json.dumps(doc['labels']))"), json + "\n");
  // The stored bytes are the label as given: each one reads back under its own bytes.
  EXPECT_EQ(Qvtool(env, "file get " + ShellBytes(kCases[5].label) + " --kind 7").out, "78\n");
}

}  // namespace
