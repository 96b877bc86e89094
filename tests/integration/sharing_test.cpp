// One card used by several processes at once, as users run them: qvtool and pkcs11-tool in
// loops on one emulated card image, and through a private pcscd on one reader. A reader session
// is its process's from open to close, so every signature is good, no run gets an answer that
// is not the card's, and no PIN try is spent; a wait that runs out fails the open, and the
// caller hears of no reader, not of a card fact.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <winscard.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/pcsc_lab.h"
#include "quorvane.h"
#include "qv_config.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace qv::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kPin(reinterpret_cast<const char*>(qv::config::kDefaultUserPin), 6);
constexpr unsigned char kSelectStore[] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01};

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// libcrypto's verdict on a PKCS #1 v1.5 SHA-256 signature of the file under the PEM key.
bool VerifiesSha256(const std::string& pem, const std::string& message, const std::string& sig) {
  FILE* f = std::fopen(pem.c_str(), "r");
  if (f == nullptr) return false;
  EVP_PKEY* key = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (key == nullptr) return false;
  const std::string data = ReadText(message);
  const std::string signature = ReadText(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                       data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// Runs rounds of `round` (one program run, true when good) in each of several threads at once;
// what went wrong, one line per failed round.
std::vector<std::string> RunTogether(int threads, int rounds,
                                     const std::function<std::string(int, int)>& round) {
  std::vector<std::vector<std::string>> failures(threads);
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        if (std::string why = round(t, i); !why.empty()) {
          failures[t].push_back("client " + std::to_string(t) + " round " + std::to_string(i) +
                                ": " + why);
        }
      }
    });
  }
  for (auto& r : running) r.join();
  std::vector<std::string> all;
  for (const auto& f : failures) all.insert(all.end(), f.begin(), f.end());
  return all;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size() && i < 10; ++i) text += lines[i] + "\n";
  return text;
}

// The user PIN's line of qvcard dump (read without a lock, beside a card in use).
std::string PinTries(const std::string& image) {
  const ProgramRun dump = RunProgram({BuildProgram("qvcard"), "dump", image});
  std::stringstream lines(dump.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("user PIN") != std::string::npos) return line.substr(line.rfind("  ") + 2);
  }
  return "(no PIN line) " + dump.err;
}

// qvtool sign of the message with the PIN from standard input: "" when the signature it wrote
// verifies, else what went wrong.
std::string SignWithQvtool(const std::string& message, const std::string& sig,
                           const std::string& pub) {
  const ProgramRun r =
      RunProgram({BuildProgram("qvtool"), "sign", message, "--pin-stdin", "-o", sig}, kPin + "\n");
  if (r.status != 0) return "qvtool sign exit " + std::to_string(r.status) + ": " + r.err;
  return VerifiesSha256(pub, message, sig) ? "" : "the signature does not verify";
}

// The emulated card in an image of a fresh folder: formatted, with a signature key pair whose
// public key is in pub.pem, and the driver (of this process and its children) pointed at it.
class EmulatorSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qv-share-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    image_ = dir_ + "/card.img";
    ASSERT_EQ(RunProgram({BuildProgram("qvcard"), "create", "--formatted", image_}).status, 0);
    setenv("ZRPCSCDRV_READER", "emulator", 1);
    setenv("ZRPCSCDRV_CARD", image_.c_str(), 1);
    setenv("ZRPCSCDRV_TRACE", trace().c_str(), 1);
    for (const char* name :
         {"ZRPCSCDRV_FAULTS", "ZRPCSCDRV_PORT", "ZRPCSCDRV_CARD_WAIT", "ZRPCSCDRV_TRACE_SECRETS"}) {
      unsetenv(name);
    }
    const ProgramRun pair = RunProgram({BuildProgram("qvtool"), "keypair"});
    ASSERT_EQ(pair.status, 0) << pair.err;
    const ProgramRun pub = RunProgram({BuildProgram("qvtool"), "pubkey", "--pem", "-o", pub_pem()});
    ASSERT_EQ(pub.status, 0) << pub.err;
    std::ofstream(message()) << "one card, several programs\n";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  [[nodiscard]] std::string pub_pem() const { return dir_ + "/pub.pem"; }
  [[nodiscard]] std::string message() const { return dir_ + "/message.txt"; }
  [[nodiscard]] std::string trace() const { return dir_ + "/trace.txt"; }
  [[nodiscard]] std::string sig(int client) const { return dir_ + "/sig" + std::to_string(client); }

  std::string dir_;
  std::string image_;
};

// Without a session of its own, one process's reset came between the other's VERIFY and its
// signature (a refused signature in some thirty rounds).
TEST_F(EmulatorSharing, TwoSignersOnOneImageGetEverySignatureAndSpendNoTry) {
  const auto failures = RunTogether(
      2, 150, [&](int client, int) { return SignWithQvtool(message(), sig(client), pub_pem()); });
  EXPECT_TRUE(failures.empty()) << failures.size() << " rounds failed:\n" << Joined(failures);
  EXPECT_EQ(PinTries(image_), "9 of 9 tries left");
}

TEST_F(EmulatorSharing, ASignerBesideAFileWriterGetsEverySignatureAndTheFileStaysWhole) {
  const std::string data[2] = {dir_ + "/a.bin", dir_ + "/b.bin"};
  std::ofstream(data[0]) << std::string(1500, 'a');
  std::ofstream(data[1]) << std::string(700, 'b');
  const int rounds = 150;
  const auto failures = RunTogether(2, rounds, [&](int client, int i) -> std::string {
    if (client == 0) return SignWithQvtool(message(), sig(client), pub_pem());
    const ProgramRun put =
        RunProgram({BuildProgram("qvtool"), "file", "put", "notes", "--kind", "0", data[i % 2]});
    return put.status == 0 ? ""
                           : "qvtool file put exit " + std::to_string(put.status) + ": " + put.err;
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " rounds failed:\n" << Joined(failures);
  const std::string back = dir_ + "/back.bin";
  ASSERT_EQ(RunProgram({BuildProgram("qvtool"), "file", "get", "notes", "--kind", "0", "-o", back})
                .status,
            0);
  EXPECT_EQ(ReadText(back), ReadText(data[(rounds - 1) % 2]));
  EXPECT_EQ(PinTries(image_), "9 of 9 tries left");
}

// A session held elsewhere (here by this process's open reader) keeps another process waiting
// at most ZRPCSCDRV_CARD_WAIT: then its open fails, which it reports as no reader; nothing of it
// reaches the card. Once the session ends the next one gets the card at once.
TEST_F(EmulatorSharing, AWaitThatRunsOutFailsTheOpenAndReachesNothing) {
  fs::remove(trace());
  const int handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  setenv("ZRPCSCDRV_CARD_WAIT", "1", 1);
  const auto start = Clock::now();
  const ProgramRun info = RunProgram({BuildProgram("qvtool"), "info"});
  const double waited = SecondsSince(start);
  EXPECT_EQ(info.status, 1) << info.out << info.err;
  EXPECT_NE(info.out.find("reader: none"), std::string::npos) << info.out;
  EXPECT_NE(info.err.find("ERR_NO_READER"), std::string::npos) << info.err;
  EXPECT_NE(info.err.find("zrpcscdrv: card image " + image_ +
                          ": the card image is in use by another program (waited 1 s)"),
            std::string::npos)
      << info.err;
  EXPECT_GE(waited, 1.0);
  EXPECT_LT(waited, 4.0);

  setenv("ZRPCSCDRV_CARD_WAIT", "0", 1);
  const ProgramRun sign = RunProgram(
      {BuildProgram("qvtool"), "sign", message(), "--pin-stdin", "-o", sig(0)}, kPin + "\n");
  EXPECT_EQ(sign.status, 1);
  EXPECT_NE(sign.err.find("in use by another program"), std::string::npos) << sign.err;
  EXPECT_EQ(sign.err.find("refused"), std::string::npos) << sign.err;
  EXPECT_EQ(sign.err.find("no formatted card"), std::string::npos) << sign.err;
  // The trace holds this process's open only: no command of the other process was sent.
  EXPECT_EQ(ReadText(trace()).find("> "), std::string::npos) << ReadText(trace());
  EXPECT_EQ(PinTries(image_), "9 of 9 tries left");

  EXPECT_EQ(CT_close(handle), 0);
  EXPECT_EQ(SignWithQvtool(message(), sig(0), pub_pem()), "");
}

// The driver keeps one reader open per process: an open while one is open (the library's
// session beside a reader the caller opened, the card-status probe beside the library) closes
// the first and never waits for it, whatever the wait allowed.
TEST_F(EmulatorSharing, OneProcessNeverWaitsForItsOwnSession) {
  setenv("ZRPCSCDRV_CARD_WAIT", "0", 1);
  const int first = CT_open("USB1", 1, 0x45);
  ASSERT_GT(first, 0);
  const int second = CT_open("USB1", 1, 0x45);
  ASSERT_GT(second, 0);
  std::array<std::uint8_t, 33> name{};
  std::uint32_t length = 32;
  EXPECT_EQ(QVCA_EnumCerstoreName(name.data(), &length), 0);
  unsigned char buffer[300];
  unsigned char got = 0;
  EXPECT_EQ(ICC_tsi_api(second, sizeof kSelectStore, kSelectStore, &got, buffer), 0x6F00);
  // Nothing of this process holds the card now.
  EXPECT_EQ(SignWithQvtool(message(), sig(0), pub_pem()), "");
}

// A process killed in the middle of its session (after its VERIFY) lets go of the card with its
// files: the next process gets it without waiting.
TEST_F(EmulatorSharing, AProcessKilledInsideItsSessionLeavesTheCardFree) {
  setenv("ZRPCSCDRV_FAULTS", "3=kill", 1);
  const ProgramRun killed = RunProgram(
      {BuildProgram("qvtool"), "sign", message(), "--pin-stdin", "-o", sig(0)}, kPin + "\n");
  EXPECT_EQ(killed.status, -1) << killed.err;
  EXPECT_NE(ReadText(trace()).find("# kill"), std::string::npos);
  unsetenv("ZRPCSCDRV_FAULTS");
  setenv("ZRPCSCDRV_CARD_WAIT", "0", 1);
  EXPECT_EQ(SignWithQvtool(message(), sig(0), pub_pem()), "");
}

// The same through pcscd: the card served to vpcd, the driver's PC/SC backend in every client.
class PcscSharing : public PcscLabTest {
 protected:
  void SetUp() override {
    PcscLabTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    image_ = lab_.CreateImage("card.img", true);
    ASSERT_FALSE(image_.empty());
    ASSERT_TRUE(lab_.StartServe(image_)) << lab_.Logs();
    lab_.UsePcscReader();
    unsetenv("ZRPCSCDRV_CARD_WAIT");
  }

  [[nodiscard]] std::string path(const std::string& name) const { return lab_.dir() + "/" + name; }

  std::string image_;
};

// Two Cryptoki clients, each signing in a loop through the module, pcscd and the served card.
// Each opens, resets and closes the card many times per run; without transactions held and
// resets acknowledged they broke each other's sessions (objects not found, a token not
// recognised, the right PIN refused, the device removed).
TEST_F(PcscSharing, TwoModuleClientsSigningInLoopsGetEverySignatureAndSpendNoTry) {
  const std::string tool = FindProgram("pkcs11-tool");
  if (tool.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "pkcs11-tool is not installed (opensc)";
    GTEST_SKIP() << "pkcs11-tool is not installed (Debian package opensc)";
  }
  const ProgramRun pair = RunProgram({BuildProgram("qvtool"), "keypair"});
  ASSERT_EQ(pair.status, 0) << pair.err << lab_.Logs();
  const std::string pub = path("pub.pem");
  ASSERT_EQ(RunProgram({BuildProgram("qvtool"), "pubkey", "--pem", "-o", pub}).status, 0);
  const std::string message = path("message.txt");
  std::ofstream(message) << "two clients, one reader\n";
  const std::string module = BuildProgram("libquorvane-pkcs11.so");

  // 1400 rounds each (a minute) ran without a failure by hand; the suite keeps to a few.
  const int rounds = 50;
  const auto failures = RunTogether(2, rounds, [&](int client, int) -> std::string {
    const std::string sig = path("sig" + std::to_string(client));
    const ProgramRun r =
        RunProgram({tool, "--module", module, "--login", "--pin", kPin, "--sign", "--mechanism",
                    "SHA256-RSA-PKCS", "--id", "02", "-i", message, "-o", sig});
    if (r.status != 0) return "pkcs11-tool exit " + std::to_string(r.status) + ": " + r.err;
    return VerifiesSha256(pub, message, sig) ? "" : "the signature does not verify";
  });
  EXPECT_TRUE(failures.empty()) << failures.size() << " rounds failed:\n"
                                << Joined(failures) << lab_.Logs();
  EXPECT_EQ(PinTries(image_), "9 of 9 tries left");
}

// Another application's transaction keeps the driver waiting within its time limit: past it
// the open fails as "no reader" naming the cause. The driver's own resets land inside its own
// transaction; the other application's handle reports them once and then works again.
TEST_F(PcscSharing, AnotherApplicationsTransactionIsWaitedForAndItsHandleSurvivesOurResets) {
  SCARDCONTEXT context = 0;
  ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
  SCARDHANDLE card = 0;
  DWORD protocol = 0;
  ASSERT_EQ(SCardConnect(context, PcscLab::kReader, SCARD_SHARE_SHARED,
                         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
            SCARD_S_SUCCESS);
  ASSERT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);

  const auto start = Clock::now();
  const ProgramRun busy = RunProgram({BuildProgram("qvtool"), "info"});
  const double waited = SecondsSince(start);
  EXPECT_EQ(busy.status, 1) << busy.out << busy.err;
  EXPECT_NE(busy.out.find("reader: none"), std::string::npos) << busy.out;
  EXPECT_NE(busy.err.find("ERR_NO_READER"), std::string::npos) << busy.err;
  EXPECT_NE(busy.err.find("zrpcscdrv: PC/SC: reader 'Virtual PCD 00 00': the card stayed in use "
                          "by another application for 4.0 s"),
            std::string::npos)
      << busy.err;
  EXPECT_GT(waited, PcscLab::kTimeoutSeconds * 0.5);
  EXPECT_LT(waited, PcscLab::kTimeoutSeconds + 2.0);

  // The other application lets go (resetting the card as it does): the driver's next open gets
  // the card, resets it and reads the store.
  ASSERT_EQ(SCardEndTransaction(card, SCARD_RESET_CARD), SCARD_S_SUCCESS);
  const ProgramRun info = RunProgram({BuildProgram("qvtool"), "info"});
  EXPECT_EQ(info.status, 0) << info.out << info.err;
  EXPECT_NE(info.out.find("key store: quorvane"), std::string::npos) << info.out;

  // The other handle was reset by the driver's session: it is told so once, and after it
  // acknowledges (a reconnect leaving the card) it sends commands again.
  BYTE answer[258];
  DWORD length = sizeof answer;
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  EXPECT_EQ(SCardTransmit(card, pci, kSelectStore, sizeof kSelectStore, nullptr, answer, &length),
            SCARD_W_RESET_CARD);
  ASSERT_EQ(SCardReconnect(card, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           SCARD_LEAVE_CARD, &protocol),
            SCARD_S_SUCCESS);
  length = sizeof answer;
  ASSERT_EQ(SCardTransmit(card, pci, kSelectStore, sizeof kSelectStore, nullptr, answer, &length),
            SCARD_S_SUCCESS);
  ASSERT_GE(length, 2u);
  EXPECT_TRUE(answer[length - 2] == 0x90 || answer[length - 2] == 0x61)
      << static_cast<int>(answer[length - 2]);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  SCardReleaseContext(context);
}

}  // namespace
}  // namespace qv::test
