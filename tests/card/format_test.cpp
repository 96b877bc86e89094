// Format: the exact command sequence on a blank and on a formatted card, the fallback to the
// transport key, a card without SSF33, the failure table, and the resulting layout as the
// card itself reports it (qvcard dump).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "card/format.h"
#include "fixtures/captured_output.h"
#include "fixtures/card_env.h"
#include "platform/test_seams.h"
#include "quorvane.h"
#include "qv_config.h"
#include "transport/session.h"

namespace {

using qv::test::CardEnv;
using qv::test::CardKind;
using qv::test::Compact;

namespace cfg = qv::config;

struct Exchanged {
  std::string command;
  std::string response;  // response data then the status word, compact hex
};

// Every command of the trace with the response written after it (the answer to reset,
// which follows no command, is left out).
std::vector<Exchanged> Exchanges(const CardEnv& env) {
  std::vector<Exchanged> out;
  bool waiting = false;
  for (const auto& line : env.TraceLines()) {
    if (line.empty()) continue;
    if (line[0] == '>') {
      out.push_back({Compact(line.substr(1)), ""});
      waiting = true;
    } else if (line[0] == '<' && waiting) {
      out.back().response = Compact(line.substr(1));
      waiting = false;
    }
  }
  return out;
}

std::string HexOf(const unsigned char* p, std::size_t n) {
  return qv::test::Hex(std::vector<std::uint8_t>(p, p + n));
}

std::string StatusOf(const Exchanged& e) {
  return e.response.size() >= 4 ? e.response.substr(e.response.size() - 4) : "";
}

// Two-key triple-DES of the 8-byte challenge (the first 16 hex digits of the response),
// computed by libcrypto as the oracle of the driver's TripleDES.
std::string Cryptogram(const unsigned char key[16], const std::string& challengeResponse) {
  unsigned char in[8];
  for (int i = 0; i < 8; ++i) {
    in[i] = static_cast<unsigned char>(std::stoi(challengeResponse.substr(2 * i, 2), nullptr, 16));
  }
  unsigned char out[16];
  int n = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out, &n, in, 8);
  EVP_CIPHER_CTX_free(ctx);
  return HexOf(out, 8);
}

std::string WriteKey(const std::string& lcAndHeader, const unsigned char* key, std::size_t n,
                     const std::string& padding = "") {
  return "80D40100" + lcAndHeader + HexOf(key, n) + padding;
}

// The commands after the two external authentications, in order, with secrets shown.
std::vector<std::string> LayoutCommands(bool ssf33) {
  std::vector<std::string> c = {
      "800E000000",
      "80E00000073F001C01F0FFFF",
      WriteKey("1539F0F00A66", cfg::kCardMasterKey, 16),
      "80E0000118380A8CEFEFFFFFFF" + HexOf(reinterpret_cast<const unsigned char*>("quorvane"), 8) +
          "0000000000000000",
      "00A4000002000101",
      "80E00000073F0096FFEFFFFF",
      WriteKey("1539F0F00A33", cfg::kApplicationMasterKey, 16),
      WriteKey("1536F0F0FF33", cfg::kCardMasterKey, 16),
      WriteKey("1537F0F0FF33", cfg::kCardMasterKey, 16),
      WriteKey("1538F0F0FF33", cfg::kCardMasterKey, 16),
      WriteKey("0D3BF0F00033", cfg::kUnlockKey, 8),
      "8078040000000000",
  };
  if (ssf33) c.push_back(WriteKey("1533F0F00133", cfg::kSsf33UserKey, 16));
  const std::vector<std::string> rest = {
      WriteKey("0D3AF0EF0E99", cfg::kDefaultUserPin, 6, "0000"),
      "80E00001073E0087F0F0F0EF",
      "80E00002073D014AF1F0FFEF",
      "80E00003073E0087F0F0F0EF",
      "80E00004073D014AF1F0FFEF",
      "80E0000607280800F0F0FFFF",
      "80E0000707282400F0F0FFFF",
      "00A40000023F00",
      "00A40000020001",
      "00A40000020006",
      "00D60000080000000800000000",
  };
  c.insert(c.end(), rest.begin(), rest.end());
  return c;
}

std::vector<std::string> CommandsFrom(const std::vector<Exchanged>& ex, std::size_t first) {
  std::vector<std::string> out;
  for (std::size_t i = first; i < ex.size(); ++i) out.push_back(ex[i].command);
  return out;
}

// The dump without its first line, which names the image file.
std::string Layout(const CardEnv& env) {
  const std::string d = env.Dump();
  const auto eol = d.find('\n');
  return d.starts_with("card image /") && eol != std::string::npos ? d.substr(eol + 1) : d;
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Formats, keeping what the library printed (on standard error; standard output stays empty).
int32_t FormatQuietly(std::string* printed = nullptr) {
  int32_t r = 0;
  const auto captured = qv::test::CaptureOutputs([&] { r = QVCA_Format(0, 0); });
  EXPECT_EQ(captured.out, "");
  if (printed != nullptr) *printed = captured.err;
  return r;
}

constexpr char kNoSsf33Notice[] =
    "\xBF\xA8\xC6\xAC\xB2\xBB\xD6\xA7\xB3\xD6\x33\x33\xCB\xE3\xB7\xA8\n";

TEST(cardFormat, BlankCardFallsBackToTheTransportKeyAndBuildsTheLayout) {
  CardEnv env(CardKind::kBlank);
  CardEnv::ShowSecrets(true);
  std::string printed;
  ASSERT_EQ(FormatQuietly(&printed), 0);
  EXPECT_EQ(printed, "");
  EXPECT_EQ(qv::Session().reader, 0);

  const auto ex = Exchanges(env);
  ASSERT_GE(ex.size(), 5u);
  EXPECT_EQ(ex[0].command, "80E03F000D38FFFFF0F0FFFFFFFFFFFFFFFF");
  // The card master key is refused on a blank card; the same command then goes with the
  // transport key over a fresh challenge.
  EXPECT_EQ(ex[1].command, "0084000008");
  EXPECT_EQ(ex[2].command, "0082000008" + Cryptogram(cfg::kCardMasterKey, ex[1].response));
  EXPECT_NE(StatusOf(ex[2]), "9000");
  EXPECT_EQ(ex[3].command, "0084000008");
  EXPECT_EQ(ex[4].command, "0082000008" + Cryptogram(cfg::kTransportKey, ex[3].response));
  EXPECT_EQ(StatusOf(ex[4]), "9000");
  EXPECT_EQ(CommandsFrom(ex, 5), LayoutCommands(true));
}

TEST(cardFormat, FormattedCardReformatsWithTheMasterKeyIntoAnEmptyStore) {
  CardEnv env(CardKind::kFormatted);
  const uint8_t data[] = {1, 2, 3};
  ASSERT_EQ(QVCA_ImportFile("old", 0, data, sizeof data), 0);
  env.ClearTrace();
  CardEnv::ShowSecrets(true);

  ASSERT_EQ(FormatQuietly(), 0);
  const auto ex = Exchanges(env);
  ASSERT_GE(ex.size(), 3u);
  EXPECT_NE(StatusOf(ex[0]), "9000");  // the MF exists: refused and ignored
  EXPECT_EQ(ex[2].command, "0082000008" + Cryptogram(cfg::kCardMasterKey, ex[1].response));
  EXPECT_EQ(StatusOf(ex[2]), "9000");
  EXPECT_EQ(CommandsFrom(ex, 3), LayoutCommands(true));

  uint32_t count = 99;
  EXPECT_EQ(QVCA_ReadLabelList(0, nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
  uint32_t length = 0;
  EXPECT_EQ(QVCA_ExportFile("old", 0, nullptr, &length), ERR_READER_CLOSE);
}

TEST(cardFormat, SecondFormatOfTheSameCardLeavesAnEmptyStore) {
  CardEnv env(CardKind::kBlank);
  ASSERT_EQ(FormatQuietly(), 0);
  const uint8_t data[] = {9, 9};
  ASSERT_EQ(QVCA_ImportFile("a", 1, data, sizeof data), 0);
  ASSERT_EQ(FormatQuietly(), 0);
  uint32_t count = 99;
  EXPECT_EQ(QVCA_ReadLabelList(1, nullptr, &count), 0);
  EXPECT_EQ(count, 0u);
}

TEST(cardFormat, CardWithoutSsf33GetsNoticeNoSsf33KeyAndStillThePin) {
  CardEnv env(CardKind::kBlankWithoutSsf33);
  CardEnv::ShowSecrets(true);
  std::string printed;
  ASSERT_EQ(FormatQuietly(&printed), 0);
  EXPECT_EQ(printed, kNoSsf33Notice);
  const auto ex = Exchanges(env);
  ASSERT_GE(ex.size(), 5u);
  EXPECT_EQ(CommandsFrom(ex, 5), LayoutCommands(false));
  const std::string d = Layout(env);
  EXPECT_TRUE(Has(d, "SSF33 cipher: not supported")) << d;
  EXPECT_FALSE(Has(d, "SSF33 user key")) << d;
  EXPECT_TRUE(Has(d, "3A  user PIN")) << d;
}

TEST(cardFormat, PartialFormatIsResumedWithTheMasterKey) {
  CardEnv env(CardKind::kBlank);
  CardEnv::SetFaults("prefix=80E0000118/6A84");
  ASSERT_EQ(FormatQuietly(), ERR_FORMAT_STORE);
  CardEnv::SetFaults(nullptr);
  env.ClearTrace();
  ASSERT_EQ(FormatQuietly(), 0);
  const auto ex = Exchanges(env);
  ASSERT_GE(ex.size(), 4u);
  EXPECT_EQ(StatusOf(ex[2]), "9000");  // stage 1 completed once: the master key is installed
  EXPECT_EQ(ex[3].command, "800E000000");
}

// Mended: without a recognised card there is no store DF identifier, so nothing is sent and
// the card keeps everything it held.
TEST(cardFormat, UnrecognisedCardIsLeftUntouched) {
  qv::testing::ResetProcessState();  // no card recognised since load
  CardEnv env(CardKind::kFormatted);
  const std::string before = env.Dump();
  CardEnv::SetFaults("atr=3B0102030405060708");
  env.ClearTrace();
  EXPECT_EQ(FormatQuietly(), ERR_FORMAT_OPEN);
  EXPECT_TRUE(env.Commands().empty());
  EXPECT_EQ(qv::Session().reader, 0);
  EXPECT_EQ(qv::Session().errorCode, ERR_FORMAT_OPEN);
  EXPECT_EQ(env.Dump(), before);
}

TEST(cardFormat, NoReaderOrRefusedResetIsFormatOpen) {
  CardEnv env(CardKind::kBlank);
  CardEnv::SetPort("none");
  std::string printed;
  EXPECT_EQ(FormatQuietly(&printed), ERR_FORMAT_OPEN);
  EXPECT_EQ(printed, "Open Reader Error\n");

  CardEnv::SetPort("COM1");
  CardEnv::SetFaults("prefix=0012000000/6F00");
  EXPECT_EQ(FormatQuietly(), ERR_FORMAT_OPEN);
  EXPECT_EQ(qv::Session().reader, 0);
}

TEST(cardFormat, SerialReaderFormatsToo) {
  CardEnv env(CardKind::kBlank);
  CardEnv::SetPort("COM1");
  EXPECT_EQ(FormatQuietly(), 0);
}

struct FailureCase {
  const char* name;
  const char* faults;
  int32_t expected;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class cardFormatFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(cardFormatFailure, EndsWithTheStageCodeAndTheReaderClosed) {
  CardEnv env(CardKind::kBlank);
  CardEnv::SetFaults(GetParam().faults);
  EXPECT_EQ(FormatQuietly(), GetParam().expected);
  EXPECT_EQ(qv::Session().reader, 0);
}

// Commands of a blank card's format by number (a blank card needs its MF created, so that
// refusal is not ignorable there): 1 CREATE MF, 2-5 the two authentications,
// 6 ERASE, 7-8 MF key file and key, 9-10 store DF, 11-16 its key file and keys, 17 probe,
// 18 SSF33 key, 19 PIN, 20-23 RSA key files, 24-25 EF 0006/0007, 26-27 reselection,
// 28-29 the empty FsRecord.
const FailureCase kFailures[] = {
    {"EraseRefusalIsIgnored", "prefix=800E/6985", 0},
    {"ChallengeRefused", "prefix=0084000008/6985", ERR_FORMAT_MF},
    {"BothAuthenticationsRefused", "prefix=0082000008/6300", ERR_FORMAT_MF},
    {"MfKeyFileRefused", "prefix=80E00000073F001C/6A84", ERR_FORMAT_MF},
    {"MasterKeyRefused", "prefix=80D401001539F0F00A66/6A84", ERR_FORMAT_MF},
    {"StoreDfCreateRefused", "prefix=80E0000118/6A84", ERR_FORMAT_STORE},
    {"StoreDfSelectRefused", "10=6A82", ERR_FORMAT_STORE},
    {"StoreKeyFileRefused", "prefix=80E00000073F0096/6A84", ERR_FORMAT_STORE},
    {"ApplicationKeyRefused", "prefix=80D401001539F0F00A33/6A84", ERR_FORMAT_STORE},
    {"ReloadPresentedKeyRefused", "prefix=80D401000D3B/6A84", ERR_FORMAT_STORE},
    {"Ssf33KeyRefused", "prefix=80D401001533F0F001/6A84", ERR_FORMAT_STORE},
    {"PinRefused", "prefix=80D401000D3A/6A84", ERR_FORMAT_STORE},
    {"PublicKeyFileRefused", "prefix=80E00003073E/6A84", ERR_CREATE_KEY_FILE},
    {"PrivateKeyFileRefused", "prefix=80E00002073D/6A84", ERR_CREATE_KEY_FILE},
    {"RecordsEfRefused", "prefix=80E0000607/6A84", ERR_CARD_COMMAND},
    {"DataEfRefused", "prefix=80E0000707/6A84", ERR_CARD_COMMAND},
    {"MfReselectRefused", "26=6A82", ERR_CARD_COMMAND},
    {"StoreReselectRefused", "27=6A82", ERR_CARD_COMMAND},
    {"RecordsEfSelectRefused", "28=6A82", ERR_SELECT_STORE_EF},
    {"EmptyRecordWriteRefused", "29=6581", ERR_WRITE_STORE_EF},
};

INSTANTIATE_TEST_SUITE_P(Table, cardFormatFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(cardFormat, StoreStageRefusesAnAbsentNameOrIdentifier) {
  CardEnv env(CardKind::kFormatted);
  ASSERT_EQ(qv::OpenSession(), 0);
  const qv::FileId store = qv::FileId::Of(0x0001);
  env.ClearTrace();
  EXPECT_EQ(qv::BuildStoreDf(nullptr, &store), ERR_PARAM);
  EXPECT_EQ(qv::Session().reader, 0);
  ASSERT_EQ(qv::OpenSession(), 0);
  EXPECT_EQ(qv::BuildStoreDf("quorvane", nullptr), ERR_PARAM);
  EXPECT_EQ(qv::Session().reader, 0);
  EXPECT_TRUE(env.Commands().empty());
}

TEST(cardFormat, DumpShowsTheLayoutAndTheRecords) {
  CardEnv env(CardKind::kBlank);
  ASSERT_EQ(FormatQuietly(), 0);
  const uint8_t data[] = {1, 2, 3};
  ASSERT_EQ(QVCA_ImportFile("note", 3, data, sizeof data), 0);
  const std::string d = Layout(env);
  for (const char* part : {
           "external authentication: MF master key",
           "3F00  MF  size FFFF",
           "0000  key file  size 001C (28)  access 01 F0 FF FF",
           "0001  DF \"quorvane\"  size 0A8C (2700)  access EF EF FF FF FF",
           "0000  key file  size 0096 (150)  access FF EF FF FF",
           "33  SSF33 user key  header F0 F0 01 33",
           "3A  user PIN  header F0 EF 0E 99  9 of 9 tries left",
           "0001  RSA public key  size 0087 (135)  access F0 F0 F0 EF  empty",
           "0004  RSA private key  size 014A (330)  access F1 F0 FF EF  empty",
           "0006  transparent EF  size 0800 (2048)  access F0 F0 FF FF",
           "0007  transparent EF  size 2400 (9216)  access F0 F0 FF FF",
           "files 1, next record at 0030, data used 3 of 9216 bytes, reserved 0000",
           "#0 at 0008  label \"note\"  kind code 4  data 0000 length 3",
       }) {
    EXPECT_TRUE(Has(d, part)) << part << "\n" << d;
  }
  EXPECT_FALSE(Has(d, "!")) << d;  // no inconsistency flagged
}

// The layout the library's format builds is the one qvcard creates as a formatted card,
// with and without SSF33.
TEST(cardFormat, BlankCardFormatMatchesTheFactoryFormattedCard) {
  const std::pair<CardKind, const char*> kinds[] = {
      {CardKind::kBlank, "create --formatted "},
      {CardKind::kBlankWithoutSsf33, "create --formatted --no-ssf33 "}};
  for (const auto& [blankKind, factoryArgs] : kinds) {
    CardEnv blank(blankKind);
    ASSERT_EQ(FormatQuietly(), 0);
    const std::string factoryImage = blank.dir() + "/factory.img";
    ASSERT_EQ(CardEnv::RunQvcard(factoryArgs + factoryImage), 0);
    std::string factory;
    CardEnv::RunQvcard("dump " + factoryImage, &factory);
    factory = factory.substr(factory.find('\n') + 1);
    EXPECT_EQ(Layout(blank), factory) << factoryArgs;
  }
}

}  // namespace

namespace {

// Mended: only "instruction not known" means no SSF33. Any other refusal of the probe fails
// the format with the store stage's code, the card keeps nothing half-made unmentioned, and
// the next format installs the SSF33 key.
TEST(cardFormat, RefusedSsf33ProbeFailsTheFormatAndTheNextOneFinishes) {
  for (const char* sw : {"6F00", "6581", "6982"}) {
    CardEnv env(CardKind::kBlank);
    const std::string rule = std::string("prefix=80780400/") + sw;
    CardEnv::SetFaults(rule.c_str());
    std::string printed;
    EXPECT_EQ(FormatQuietly(&printed), ERR_FORMAT_STORE) << sw;
    EXPECT_EQ(printed, "") << sw;
    CardEnv::SetFaults(nullptr);
    EXPECT_FALSE(Has(Layout(env), "SSF33 user key")) << sw;
    ASSERT_EQ(FormatQuietly(), 0) << sw;
    EXPECT_TRUE(Has(Layout(env), "SSF33 user key")) << sw;
  }
}

// Mended: a format stopped after EF 0006 was created leaves a zero header, which no store
// can have. Every file export refuses it before writing anything, and format repairs it.
TEST(cardFormat, HalfFormattedStoreIsRefusedUntilFormattedAgain) {
  CardEnv env(CardKind::kBlank);
  CardEnv::SetFaults("prefix=80E00007/6A84");  // creating EF 0007
  ASSERT_NE(FormatQuietly(), 0);
  CardEnv::SetFaults(nullptr);
  env.ClearTrace();
  const std::uint8_t data[] = {'h'};
  EXPECT_EQ(QVCA_ImportFile("P", 0, data, 1), ERR_STORE_INVALID);
  std::uint32_t length = 0;
  EXPECT_EQ(QVCA_ExportFile("P", 0, nullptr, &length), ERR_STORE_INVALID);
  std::uint32_t count = 7;
  EXPECT_EQ(QVCA_ReadLabelList(0, nullptr, &count), ERR_STORE_INVALID);
  EXPECT_EQ(QVCA_DeleteFile("P", 0), ERR_STORE_INVALID);
  for (const auto& c : env.Commands()) EXPECT_FALSE(c.starts_with("00D6")) << c;
  EXPECT_EQ(qv::Session().reader, 0);

  ASSERT_EQ(FormatQuietly(), 0);
  ASSERT_EQ(QVCA_ImportFile("P", 0, data, 1), 0);
  count = 0;
  ASSERT_EQ(QVCA_ReadLabelList(0, nullptr, &count), 0);
  EXPECT_EQ(count, 1u);
}

}  // namespace
