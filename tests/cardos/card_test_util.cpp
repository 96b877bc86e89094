#include "card_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "layout.h"
#include "qv_config.h"
#include "support/vectors.h"

namespace cardos::test {

namespace cfg = qv::config;

ByteVec FromHex(const std::string& hex) {
  return qv::test::HexDecode(hex);
}

std::string ToHex(std::span<const std::uint8_t> b) {
  std::string s;
  char buf[4];
  for (auto c : b) {
    std::snprintf(buf, sizeof buf, "%02X", c);
    s += buf;
  }
  return s;
}

ByteVec Concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  ByteVec out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/cardos-test-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void WriteCard(const std::string& path, Kind kind) {
  const bool ssf33 = kind == Kind::kBlank || kind == Kind::kFormatted;
  CardState card;
  if (kind == Kind::kFormatted || kind == Kind::kFormattedNoSsf33) {
    ASSERT_TRUE(qvcard::FormattedCard(ssf33, &card));
  } else {
    ASSERT_TRUE(qvcard::BlankCard(ssf33, &card));
  }
  std::string why;
  ASSERT_TRUE(WriteImageFile(path, SerializeImage(card), &why)) << why;
}

std::unique_ptr<Card> OpenCard(const std::string& path) {
  std::string why;
  auto card = Card::Open(path, false, BlankCardOptions{}, &why);
  EXPECT_NE(card, nullptr) << why;
  if (card != nullptr) card->Reset();
  return card;
}

Response Tx(Card& card, std::span<const std::uint8_t> apdu) {
  return card.Transmit(apdu);
}
Response Tx(Card& card, const std::string& hex) {
  return card.Transmit(FromHex(hex));
}

std::uint16_t Authenticate(Card& card, std::span<const std::uint8_t> key) {
  const Response challenge = Tx(card, "00 84 00 00 08");
  if (challenge.sw != 0x9000 || challenge.data.size() != 8) return challenge.sw;
  std::uint8_t out[8];
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &n, challenge.data.data(), 8);
  EVP_CIPHER_CTX_free(ctx);
  return Tx(card, Concat({FromHex("00 82 00 00 08"), View(out)})).sw;
}

namespace {

// A command the sequence checks: its failure ends the format.
#define CHECKED(expr)                 \
  do {                                \
    const std::uint16_t sw_ = (expr); \
    if (sw_ != 0x9000) return sw_;    \
  } while (false)

}  // namespace

std::uint16_t RunFormatSequence(Card& card, bool* used_transport_key) {
  card.Reset();
  // Master file: create (refusal ignored), authenticate with the card master key or else the
  // transport key, wipe (refusal ignored), key file and master key.
  Tx(card, "80 E0 3F 00 0D 38 FF FF F0 F0 FF FF FF FF FF FF FF FF");
  const bool master_refused = Authenticate(card, View(cfg::kCardMasterKey)) != 0x9000;
  if (used_transport_key != nullptr) *used_transport_key = master_refused;
  if (master_refused) {
    CHECKED(Authenticate(card, View(cfg::kTransportKey)));
  }
  Tx(card, "80 0E 00 00 00");
  CHECKED(Tx(card, "80 E0 00 00 07 3F 00 1C 01 F0 FF FF").sw);
  CHECKED(
      Tx(card, Concat({FromHex("80 D4 01 00 15 39 F0 F0 0A 66"), View(cfg::kCardMasterKey)})).sw);

  // Key-store DF.
  CHECKED(Tx(card,
             "80 E0 00 01 18 38 0A 8C EF EF FF FF FF 71 75 6F 72 76 61 6E 65 00 00 00 00 00 "
             "00 00 00")
              .sw);
  CHECKED(Tx(card, "00 A4 00 00 02 00 01 01").sw);
  CHECKED(Tx(card, "80 E0 00 00 07 3F 00 96 FF EF FF FF").sw);
  CHECKED(
      Tx(card, Concat({FromHex("80 D4 01 00 15 39 F0 F0 0A 33"), View(cfg::kApplicationMasterKey)}))
          .sw);
  CHECKED(
      Tx(card, Concat({FromHex("80 D4 01 00 15 36 F0 F0 FF 33"), View(cfg::kCardMasterKey)})).sw);
  CHECKED(
      Tx(card, Concat({FromHex("80 D4 01 00 15 37 F0 F0 FF 33"), View(cfg::kCardMasterKey)})).sw);
  CHECKED(
      Tx(card, Concat({FromHex("80 D4 01 00 15 38 F0 F0 FF 33"), View(cfg::kCardMasterKey)})).sw);
  CHECKED(Tx(card, Concat({FromHex("80 D4 01 00 0D 3B F0 F0 00 33"), View(cfg::kUnlockKey)})).sw);
  if (Tx(card, "80 78 04 00 00 00 00 00").sw == 0x9000) {
    CHECKED(
        Tx(card, Concat({FromHex("80 D4 01 00 15 33 F0 F0 01 33"), View(cfg::kSsf33UserKey)})).sw);
  }
  CHECKED(Tx(card, Concat({FromHex("80 D4 01 00 0D 3A F0 EF 0E 99"), DefaultPin()})).sw);

  // Key-pair files and the file store.
  CHECKED(Tx(card, "80 E0 00 01 07 3E 00 87 F0 F0 F0 EF").sw);
  CHECKED(Tx(card, "80 E0 00 02 07 3D 01 4A F1 F0 FF EF").sw);
  CHECKED(Tx(card, "80 E0 00 03 07 3E 00 87 F0 F0 F0 EF").sw);
  CHECKED(Tx(card, "80 E0 00 04 07 3D 01 4A F1 F0 FF EF").sw);
  CHECKED(Tx(card, "80 E0 00 06 07 28 08 00 F0 F0 FF FF").sw);
  CHECKED(Tx(card, "80 E0 00 07 07 28 24 00 F0 F0 FF FF").sw);

  // Reselect and write the empty file-system record.
  CHECKED(Tx(card, "00 A4 00 00 02 3F 00").sw);
  CHECKED(Tx(card, "00 A4 00 00 02 00 01").sw);
  CHECKED(Tx(card, "00 A4 00 00 02 00 06").sw);
  CHECKED(Tx(card, "00 D6 00 00 08 00 00 00 08 00 00 00 00").sw);
  return 0x9000;
}

Response KeyOperation(Card& card, const std::string& ins, std::uint8_t p2,
                      std::span<const std::uint8_t> block) {
  constexpr std::size_t kPart = 128;
  const std::uint8_t head[] = {0x00, p2, static_cast<std::uint8_t>(kPart)};
  const std::uint8_t le[] = {0x00};
  const ByteVec cmd = FromHex(ins);
  if (block.size() == 2 * kPart) {
    Response first = Tx(card, Concat({FromHex("90"), cmd, View(head), block.first(kPart)}));
    if (first.sw != 0x9000) return first;
    block = block.subspan(kPart);
  }
  Response r = Tx(card, Concat({FromHex("80"), cmd, View(head), block, View(le)}));
  if ((r.sw & 0xFF00) == 0x6100) {
    const std::uint8_t get[] = {0x00, 0xC0, 0x00, 0x00, static_cast<std::uint8_t>(r.sw & 0xFF)};
    const Response rest = Tx(card, View(get));
    r.data.insert(r.data.end(), rest.data.begin(), rest.data.end());
    r.sw = rest.sw;
  }
  return r;
}

ByteVec DefaultPin() {
  return Concat({View(cfg::kDefaultUserPin), FromHex("00 00")});
}

namespace {

std::string Slurp(const std::string& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
  }
  return text;
}

}  // namespace

int RunQvcard(const std::string& args, std::string* out, std::string* err) {
  const char* env = std::getenv("QV_BUILD_DIR");
  const std::string build = env != nullptr ? env : QV_BUILD_DIR;
  TempDir tmp;
  const std::string o = tmp.Path("out"), e = tmp.Path("err");
  const std::string cmd = build + "/qvcard " + args + " >" + o + " 2>" + e + " </dev/null";
  const int status = std::system(cmd.c_str());
  if (out != nullptr) *out = Slurp(o);
  if (err != nullptr) *err = Slurp(e);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void SelectStore(Card& card) {
  ASSERT_EQ(Tx(card, "00 A4 00 00 02 00 01").sw, 0x9000);
}

void SelectStoreAndVerify(Card& card) {
  SelectStore(card);
  ASSERT_EQ(Tx(card, Concat({FromHex("00 20 00 00 08"), DefaultPin()})).sw, 0x9000);
}

std::vector<std::uint16_t> WithoutRoomToWrite(
    const std::function<void(std::vector<std::uint16_t>& sws)>& steps) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    close(fds[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    constexpr rlim_t kLimit = 4096;  // the lock file fits, no card image does
    const rlimit limit{kLimit, kLimit};
    std::vector<std::uint16_t> sws;
    if (setrlimit(RLIMIT_FSIZE, &limit) == 0) steps(sws);
    const auto bytes = static_cast<ssize_t>(sws.size() * sizeof(std::uint16_t));
    const bool ok = write(fds[1], sws.data(), static_cast<std::size_t>(bytes)) == bytes;
    _exit(ok ? 0 : 1);
  }
  close(fds[1]);
  std::vector<std::uint16_t> sws;
  std::uint16_t sw = 0;
  while (read(fds[0], &sw, sizeof sw) == static_cast<ssize_t>(sizeof sw)) sws.push_back(sw);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return sws;
}

int InChild(const std::string& path, const std::function<int(Card&)>& body, WriteStepHook hook) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    SetWriteStepHook(hook);
    std::string why;
    auto card = Card::Open(path, false, BlankCardOptions{}, &why);
    if (card == nullptr) _exit(2);
    card->Reset();
    _exit(body(*card));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

ByteVec ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return ByteVec(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, const ByteVec& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

CardState Load(const std::string& path) {
  CardState card;
  std::string why;
  EXPECT_TRUE(LoadImageFile(path, &card, &why)) << why;
  return card;
}

std::string Fingerprint(const CardState& card) {
  // The serial tells two cards apart that are otherwise alike: it is left out.
  CardState copy;
  EXPECT_TRUE(ParseImage(SerializeImage(card), &copy, nullptr));
  copy.serial = {};
  return ToHex(SerializeImage(copy));
}

}  // namespace cardos::test
