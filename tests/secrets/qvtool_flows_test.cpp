// qvtool as a user runs it, with the driver's trace on and masked: no PIN, configured card key
// or key value the flow used shows on standard output, standard error or in the trace, in
// any form. One table row per flow; each row watches the card's configured secrets and the
// ones its own steps use.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "fixtures/card_env.h"
#include "pin/scripted_pinentry.h"
#include "secrets/rsa_secrets.h"
#include "secrets/secret_search.h"

namespace {

using qv::test::CardEnv;
using qv::test::CardKind;
using qv::test::SecretOf;
using qv::test::Slurp;
using qv::test::WatchedSecret;

// One flow's run: every qvtool run's outputs, and the secrets its steps used.
class FlowRun {
 public:
  // The flow starts on a card of the given kind, and the steps that follow share that one card.
  explicit FlowRun(CardKind card) : env_(card) {}

  // Runs qvtool and expects its exit status.
  void Qvtool(const std::string& args, const std::string& input, int status) {
    SCOPED_TRACE("qvtool " + args);
    const qv::test::ToolRun r = env_.RunQvtool(args, input);
    // EXPECT lets the flow go on after a wrong status, so a flow that set card faults still
    // reaches the line that clears them.
    EXPECT_EQ(r.status, status) << r.out << r.err;
    out_ += r.out;
    err_ += r.err;
  }

  // A PIN the flow types (watched, and given as a line of standard input).
  std::string Pin(const std::string& pin) {
    // The PIN is watched without the newline, which belongs only to the input line. Results can be
    // joined for a command that reads two PINs. Using a PIN twice watches it twice, which adds to
    // SecretCount.
    Watch(SecretOf("PIN " + pin, pin));
    return pin + "\n";
  }

  void Watch(WatchedSecret secret) { secrets_.push_back(std::move(secret)); }
  // For a key the tool generated, so call it after the run that writes the file. FindSecret finds
  // nothing for an empty secret, so an empty file would otherwise pass as a key that did not show.
  // The assertion leaves only this method; the flow goes on.
  void WatchFile(const std::string& name, const std::string& path) {
    const std::string bytes = Slurp(path);
    ASSERT_FALSE(bytes.empty()) << path;
    Watch(SecretOf(name, bytes));
  }
  // Writes a key file of the given bytes and watches them.
  std::string KeyFile(const std::string& name, const std::string& bytes) {
    std::string path = Path("key" + std::to_string(++key_files_));
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before qvtool opens the file.
    std::ofstream(path, std::ios::binary) << bytes;
    Watch(SecretOf(name, bytes));
    return path;
  }

  [[nodiscard]] std::string Path(const std::string& file) const { return env_.dir() + "/" + file; }
  [[nodiscard]] const CardEnv& env() const { return env_; }
  [[nodiscard]] std::size_t SecretCount() const { return secrets_.size(); }

  // Reads the trace at the time of the call, so it belongs after the last step. The outputs of all
  // the runs are searched for all the secrets, including those watched after a run had printed.
  [[nodiscard]] std::vector<std::string> Leaks() const {
    return qv::test::Leaks({{"stdout", out_}, {"stderr", err_}, {"trace", Slurp(env_.trace())}},
                           secrets_);
  }

 private:
  CardEnv env_;
  qv::test::ScriptedPinentry pinentry_;  // scripted by the flows that let the library ask
  std::string out_, err_;
  // Starts with the configured secrets, so a flow that watches nothing itself, such as
  // FilesInAndOut, still has something to search for.
  std::vector<WatchedSecret> secrets_ = qv::test::ConfiguredSecrets();
  int key_files_ = 0;

 public:
  const qv::test::ScriptedPinentry& pinentry() const { return pinentry_; }
};

// The steps are a plain function pointer, so the lambdas in the table can capture nothing and work
// only through the FlowRun they are given.
struct Flow {
  const char* name;
  CardKind card;
  bool traced;  // the flow talks to the card, so the trace has commands to look at
  void (*steps)(FlowRun& run);
};

// GoogleTest finds this overload by argument lookup and shows the flow's name; without it a
// failure would dump the struct's bytes.
void PrintTo(const Flow& f, std::ostream* os) {
  *os << f.name;
}

// A 64-byte file to encrypt.
std::string Plain(const FlowRun& run) {
  std::string bytes(64, '\0');
  // 29 is odd, so the 64 values are all different modulo 256: 3, 32, 61 and so on.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 29 + 3);
  std::string path = run.Path("plain.bin");
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// A key of n bytes that differs from every other in the flows.
std::string KeyBytes(std::size_t n, unsigned seed) {
  // The standard fixes the output of mt19937 for a seed, so a key is the same on each platform.
  // Give a new key a seed of its own; the table uses 1 to 7.
  std::mt19937 gen(seed);
  std::string key(n, '\0');
  for (auto& c : key) c = static_cast<char>(gen());
  return key;
}

// Steps within a row build on the card state left by the ones before, so their order matters.
// Qvtool's second argument is the standard input and its last the exit status expected.
const Flow kFlows[] = {
    {"FormatABlankCard", CardKind::kBlank, true,
     [](FlowRun& run) {
       run.Qvtool("format", "", 0);
       run.Qvtool("info", "", 0);
       run.Qvtool("login --pin-stdin", run.Pin("123456"), 0);
     }},
    {"LoginChangeSetUnlock", CardKind::kFormatted, true,
     [](FlowRun& run) {
       const std::string first = "123456", changed = "246801", admin = "135792";
       run.Qvtool("login --pin-stdin", run.Pin(first), 0);
       // A wrong PIN is watched like a right one, since a failed login could show it too.
       run.Qvtool("login --pin-stdin", run.Pin("975310"), 1);
       run.Qvtool("set-pin --pin-stdin", run.Pin(first) + run.Pin(changed), 0);
       run.Qvtool("login --pin-stdin", run.Pin(first), 1);
       run.Qvtool("login --pin-stdin", run.Pin(changed), 0);
       // The first line is not the current PIN, so the change is refused, and the proposed PIN is
       // watched all the same.
       run.Qvtool("set-pin --pin-stdin", run.Pin("864200") + run.Pin("864201"), 1);
       run.Qvtool("set-pin --admin --pin-stdin", run.Pin(admin), 0);
       run.Qvtool("login --pin-stdin", run.Pin(admin), 0);
       // Puts the user PIN back to 123456, as the next login shows.
       run.Qvtool("unlock", "", 0);
       run.Qvtool("login --pin-stdin", run.Pin(first), 0);
       run.Qvtool("logout", "", 0);
     }},
    {"PinsTypedIntoThePinentry", CardKind::kFormatted, true,
     [](FlowRun& run) {
       const std::string set = "864209", next = "208642";
       run.Qvtool("set-pin --admin --pin-stdin", run.Pin(set), 0);
       // Called only to watch the PIN; the input line is dropped because the pinentry supplies the
       // answer.
       run.Pin(next);
       // The answers follow the runs below: one for the login, two for set-pin (the old PIN, then
       // the new one repeated), one for the login with the new PIN and three wrong ones for the
       // last login. A run added in between needs its answers at the same place here.
       run.pinentry().Script({"pin " + set, "pin " + set, "repeated " + next, "pin " + next,
                              "pin 777111", "pin 777111", "pin 777111"});
       run.Pin("777111");
       run.Qvtool("login", "", 0);
       run.Qvtool("set-pin", "", 0);
       run.Qvtool("logout", "", 0);
       run.Qvtool("login", "", 0);
       run.Qvtool("logout", "", 0);
       run.Qvtool("login", "", 1);
     }},
    {"RefusedPinCommands", CardKind::kFormatted, true,
     [](FlowRun& run) {
       // Commands that begin with these bytes are answered with the status after the slash, so
       // even the right PIN is refused and the error messages get searched.
       CardEnv::SetFaults("prefix=0020/6983;prefix=8024/6A80;prefix=802C/6985");
       run.Qvtool("login --pin-stdin", run.Pin("123456"), 1);
       run.Qvtool("set-pin --pin-stdin", run.Pin("123456") + run.Pin("314159"), 1);
       run.Qvtool("set-pin --admin --pin-stdin", run.Pin("271828"), 1);
       run.Qvtool("unlock", "", 1);
       CardEnv::SetFaults("2=6F00");  // the VERIFY after the selection
       run.Qvtool("login --pin-stdin", run.Pin("123456"), 1);
       // Faults are set through a static function, not on this run's card, so clear them before
       // another flow can meet them.
       CardEnv::SetFaults(nullptr);
     }},
    {"SignWithThePin", CardKind::kFormatted, true,
     [](FlowRun& run) {
       run.Qvtool("set-pin --admin --pin-stdin", run.Pin("192837"), 0);
       run.Qvtool("keypair --signature", "", 0);
       const std::string file = Plain(run);
       run.Qvtool("sign " + file + " --pin-stdin -o " + run.Path("sig"), run.Pin("192837"), 0);
       run.Qvtool("sign " + file + " --pin-stdin", run.Pin("918273"), 1);
       run.Qvtool("sign " + file + " --hash sha1 --exchange --pin-stdin", run.Pin("192837"), 1);
       CardEnv::SetFaults("prefix=80C2/6A80");
       run.Qvtool("sign " + file + " --pin-stdin", run.Pin("192837"), 1);
       CardEnv::SetFaults(nullptr);
     }},
    {"TripleDesKeys", CardKind::kFormatted, false,
     [](FlowRun& run) {
       const std::string file = Plain(run);
       run.Qvtool("encrypt 3des-cbc --new-key " + run.Path("new.key") + " " + file + " -o " +
                      run.Path("ct"),
                  "", 0);
       run.WatchFile("generated 3DES key", run.Path("new.key"));
       run.Qvtool("decrypt 3des-cbc --key " + run.Path("new.key") + " " + run.Path("ct"), "", 0);
       const std::string given = run.KeyFile("given 3DES key", KeyBytes(24, 1));
       run.Qvtool("encrypt 3des-ecb --key " + given + " " + file, "", 0);
       run.Qvtool("decrypt 3des-ofb --key " + given + " " + file, "", 0);
       const std::string two = run.KeyFile("two-part 3DES key", KeyBytes(16, 2));
       run.Qvtool("encrypt 3des-cfb --key " + two + " " + file, "", 0);
       const std::string shorter = run.KeyFile("short 3DES key", KeyBytes(10, 3));
       run.Qvtool("encrypt 3des-cbc --key " + shorter + " " + file, "", 2);
       // Eight bytes of 0x01 are a well-known weak DES key. Two ordinary parts bring the length to
       // a full 24 bytes, so the refusal is not about size, which gave status 2 above.
       const std::string weak =
           run.KeyFile("weak 3DES key", std::string(8, '\x01') + KeyBytes(8, 4) + KeyBytes(8, 5));
       run.Qvtool("encrypt 3des-cbc --key " + weak + " " + file, "", 1);
     }},
    {"Ssf33Keys", CardKind::kFormatted, true,
     [](FlowRun& run) {
       const std::string file = Plain(run);
       run.Qvtool(
           "encrypt ssf33 --new-key " + run.Path("new.key") + " " + file + " -o " + run.Path("ct"),
           "", 0);
       run.WatchFile("generated SSF33 key", run.Path("new.key"));
       run.Qvtool("decrypt ssf33 --key " + run.Path("new.key") + " " + run.Path("ct"), "", 0);
       const std::string given = run.KeyFile("given SSF33 key", KeyBytes(16, 6));
       run.Qvtool("encrypt ssf33 --key " + given + " " + file, "", 0);
       // The same key was accepted just above, so this failure comes from the injected status.
       CardEnv::SetFaults("prefix=80D433/6A80");
       run.Qvtool("encrypt ssf33 --key " + given + " " + file, "", 1);
       CardEnv::SetFaults("prefix=8078/6F00");
       run.Qvtool("decrypt ssf33 --key " + given + " " + file, "", 1);
       CardEnv::SetFaults(nullptr);
     }},
    {"Rc4Keys", CardKind::kFormatted, false,
     [](FlowRun& run) {
       const std::string file = Plain(run);
       run.Qvtool("encrypt rc4 --new-key " + run.Path("new.key") + " " + file, "", 0);
       run.WatchFile("generated RC4 key", run.Path("new.key"));
       const std::string given = run.KeyFile("given RC4 key", KeyBytes(40, 7));
       run.Qvtool("decrypt rc4 --key " + given + " " + file, "", 0);
     }},
    {"SoftwareKeyPair", CardKind::kFormatted, false,
     [](FlowRun& run) {
       const std::string pem = run.Path("user.key");
       run.Qvtool("keypair --software --bits 1024 -o " + pem, "", 0);
       FILE* f = std::fopen(pem.c_str(), "r");
       ASSERT_NE(f, nullptr);
       const qv::test::Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
       // Closed before the key is checked, since a failed assertion returns from the lambda at
       // once.
       std::fclose(f);
       ASSERT_NE(key, nullptr);
       // Adds twelve secrets: six components in two byte orders. For 1024 bits d has 128 bytes and
       // the other five 64 each.
       for (auto& s : qv::test::RsaPrivateSecrets(key.get(), 1024)) run.Watch(std::move(s));
       // A file that exists is refused, and its key is not shown in the message either.
       run.Qvtool("keypair --software --bits 1024 -o " + pem, "", 1);
       // Watches the words of the PEM header, so a printed private key is caught whatever its
       // value. Its 11 characters are searched as four windows of 8, from "PRIVATE " to "VATE
       // KEY".
       run.Watch(SecretOf("a PEM private key", "PRIVATE KEY"));
     }},
    {"FilesInAndOut", CardKind::kFormatted, true,
     [](FlowRun& run) {
       const std::string file = Plain(run);
       run.Qvtool("file put doc --kind 2 " + file, "", 0);
       run.Qvtool("file get doc --kind 2 -o " + run.Path("back"), "", 0);
       run.Qvtool("file ls --kind 2", "", 0);
       run.Qvtool("file rm doc --kind 2", "", 0);
     }},
};

class QvtoolSecrets : public ::testing::TestWithParam<Flow> {};

TEST_P(QvtoolSecrets, NoSecretOnStdoutStderrOrInTheMaskedTrace) {
  const Flow& flow = GetParam();
  FlowRun run(flow.card);
  if (!run.pinentry().usable()) GTEST_SKIP() << "the build starts its pinentry by path";
  flow.steps(run);
  if (flow.traced) {
    // An empty trace holds no secret and would let the row pass for nothing.
    const auto commands = run.env().Commands();
    ASSERT_FALSE(commands.empty()) << "the flow sent nothing to the card";
  }
  RecordProperty("secrets_watched", static_cast<int>(run.SecretCount()));
  // Comparing with an empty list, instead of testing empty(), makes a failure print the leak
  // lines.
  EXPECT_EQ(run.Leaks(), std::vector<std::string>{});
}

// The search is not blind: with the trace told to show secrets, the PINs of the same flow are
// found there, in the spaced form the trace writes.
TEST(QvtoolSecretSearch, FindsThePinsOfAnUnmaskedTrace) {
  FlowRun run(CardKind::kFormatted);
  CardEnv::ShowSecrets(true);
  run.Qvtool("set-pin --pin-stdin", run.Pin("123456") + run.Pin("246801"), 0);
  run.Qvtool("login --pin-stdin", run.Pin("975310"), 1);
  CardEnv::ShowSecrets(false);
  const auto leaks = run.Leaks();
  // Leaks shows only the first find, and FindSecret tries raw bytes and unspaced hex before the
  // spaced form. A PIN has six bytes and so one window, at byte 0.
  for (const char* pin : {"PIN 246801 in trace", "PIN 975310 in trace", "PIN 123456 in trace"}) {
    EXPECT_TRUE(std::any_of(leaks.begin(), leaks.end(), [&](const std::string& l) {
      return l.rfind(pin, 0) == 0 && l.find("spaced hex at byte 0") != std::string::npos;
    })) << pin;
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Flows, QvtoolSecrets, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
