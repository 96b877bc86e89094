// Which command and response bytes the trace masks, on their own.
#include <gtest/gtest.h>

#include <string>

#include "support/vectors.h"
#include "trace.h"

namespace zrpcscdrv {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes H(const std::string& hex) {
  return qv::test::HexDecode(hex);
}

std::string MaskedCommand(const SecretFilter& f, const std::string& hex) {
  const Bytes apdu = H(hex);
  return FormatTraceLine('>', apdu, f.CommandSecret(apdu), nullptr);
}

struct CommandCase {
  const char* command;
  const char* line;
};

void PrintTo(const CommandCase& c, std::ostream* os) {
  *os << c.command;
}

class zrpcscdrvSecretCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(zrpcscdrvSecretCommands, KeepHeaderAndMaskSecretData) {
  const SecretFilter fresh;
  EXPECT_EQ(MaskedCommand(fresh, GetParam().command), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, zrpcscdrvSecretCommands,
    ::testing::Values(
        CommandCase{"00 20 00 00 08 31 32 33 34 35 36 00 00",
                    "> 00 20 00 00 08 ** ** ** ** ** ** ** **"},
        CommandCase{"80 D4 01 00 0D 3A F0 EF 0E 99 31 32 33 34 35 36 00 00",
                    "> 80 D4 01 00 0D 3A F0 EF 0E 99 ** ** ** ** ** ** ** **"},
        CommandCase{"80 D4 33 00 04 01 02 03 04", "> 80 D4 33 00 04 ** ** ** **"},
        CommandCase{"80 24 00 00 04 31 32 33 34", "> 80 24 00 00 04 ** ** ** **"},
        CommandCase{"80 2C 00 00 04 51 76 55 6E", "> 80 2C 00 00 04 ** ** ** **"},
        CommandCase{"00 D6 82 00 04 71 40 AA BB", "> 00 D6 82 00 04 ** ** ** **"},
        CommandCase{"00 D6 84 C6 04 50 40 AA BB", "> 00 D6 84 C6 04 ** ** ** **"},
        // Public key files, ordinary files and other commands stay readable.
        CommandCase{"00 D6 81 00 04 6E 80 AA BB", "> 00 D6 81 00 04 6E 80 AA BB"},
        CommandCase{"00 D6 00 10 02 AA BB", "> 00 D6 00 10 02 AA BB"},
        CommandCase{"00 82 00 00 02 AA BB", "> 00 82 00 00 02 AA BB"},
        CommandCase{"80 C8 00 02 02 AA BB 00", "> 80 C8 00 02 02 AA BB 00"},
        // Le after the data stays visible; data shorter than Lc, or no data, is handled.
        CommandCase{"00 20 00 00 02 31 32 00", "> 00 20 00 00 02 ** ** 00"},
        CommandCase{"00 20 00 00 08 31 32", "> 00 20 00 00 08 ** **"},
        CommandCase{"80 D4 01 00 15 39 F0", "> 80 D4 01 00 15 39 F0"},
        CommandCase{"00 20 00 00", "> 00 20 00 00"}, CommandCase{"00 20", "> 00 20"},
        CommandCase{"", ">"}));

// The last private-key component goes by offset into the current file.
TEST(zrpcscdrvSecretFilter, FollowsWhetherAPrivateKeyFileIsCurrent) {
  SecretFilter f;
  const std::string write = "00 D6 01 08 02 AA BB";
  const std::string masked = "> 00 D6 01 08 02 ** **";
  const std::string clear = "> 00 D6 01 08 02 AA BB";
  struct Step {
    const char* command;
    std::uint16_t sw;
    bool private_after;
  };
  const Step steps[] = {
      {"00 D6 82 00 02 AA BB", 0x9000, true},                 // private file by short identifier
      {"00 D6 81 00 02 AA BB", 0x9000, false},                // public file by short identifier
      {"00 D6 84 00 02 AA BB", 0x6982, true},                 // named, even when refused
      {"00 A4 00 00 02 00 06", 0x6A82, true},                 // a failed selection changes nothing
      {"00 A4 00 00 02 00 06", 0x9000, false},                // records file selected
      {"00 A4 00 00 02 00 04", 0x9000, true},                 // private file selected
      {"00 B0 83 00 10", 0x9000, false},                      // read of a public file
      {"80 E0 00 02 07 3D 01 4A F1 F0 FF EF", 0x9000, true},  // private file created
  };
  for (const Step& s : steps) {
    const Bytes apdu = H(s.command);
    f.Observe(apdu, s.sw);
    EXPECT_EQ(MaskedCommand(f, write), s.private_after ? masked : clear) << s.command;
  }
  f.CardReset();
  EXPECT_EQ(MaskedCommand(f, write), clear);
}

TEST(zrpcscdrvSecretFilter, MasksDecryptedAndPrivateFileResponses) {
  SecretFilter f;
  EXPECT_TRUE(f.ResponseSecret(H("80 C8 00 02 80")));
  EXPECT_TRUE(f.ResponseSecret(H("80 C2 00 04 80")));
  EXPECT_TRUE(f.ResponseSecret(H("00 B0 82 00 40")));
  EXPECT_FALSE(f.ResponseSecret(H("00 B0 81 00 40")));
  EXPECT_FALSE(f.ResponseSecret(H("00 B0 00 00 87")));
  EXPECT_FALSE(f.ResponseSecret(H("80 CE 00 02 00")));
  EXPECT_FALSE(f.ResponseSecret(H("00 84 00 00 08")));
  EXPECT_TRUE(f.ResponseSecret(H("80 78 01 00 10")));   // a decrypted block
  EXPECT_FALSE(f.ResponseSecret(H("80 78 00 00 10")));  // an encrypted one
  f.Observe(H("00 A4 00 00 02 00 02"), 0x9000);
  EXPECT_TRUE(f.ResponseSecret(H("00 B0 00 00 40")));
  EXPECT_FALSE(f.ResponseSecret(H("80")));
}

TEST(zrpcscdrvSecretFilter, FormatsStatusWordAfterTheData) {
  const Bytes data = {0x01, 0xAB};
  const std::uint16_t sw = 0x6A82;
  EXPECT_EQ(FormatTraceLine('<', data, {}, &sw), "< 01 AB 6A 82");
  EXPECT_EQ(FormatTraceLine('<', data, {0, 2}, &sw), "< ** ** 6A 82");
  EXPECT_EQ(FormatTraceLine('<', {}, {}, &sw), "< 6A 82");
}

}  // namespace
}  // namespace zrpcscdrv
