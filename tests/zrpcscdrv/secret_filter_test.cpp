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

// The allow-list from a fresh filter (no file known to be current).
INSTANTIATE_TEST_SUITE_P(
    Commands, zrpcscdrvSecretCommands,
    ::testing::Values(
        // PINs and unlock values.
        CommandCase{"00 20 00 00 08 31 32 33 34 35 36 00 00",
                    "> 00 20 00 00 08 ** ** ** ** ** ** ** **"},
        CommandCase{"80 24 00 00 04 31 32 33 34", "> 80 24 00 00 04 ** ** ** **"},
        CommandCase{"80 2C 00 00 04 51 76 55 6E", "> 80 2C 00 00 04 ** ** ** **"},
        // Key values: the key header of WRITE KEY shows, the value and any other key write
        // (the SSF33 key load) do not.
        CommandCase{"80 D4 01 00 0D 3A F0 EF 0E 99 31 32 33 34 35 36 00 00",
                    "> 80 D4 01 00 0D 3A F0 EF 0E 99 ** ** ** ** ** ** ** **"},
        CommandCase{"80 D4 33 00 04 01 02 03 04", "> 80 D4 33 00 04 ** ** ** **"},
        CommandCase{"80 D4 02 00 04 01 02 03 04", "> 80 D4 02 00 04 ** ** ** **"},
        // The cryptogram of EXTERNAL AUTHENTICATE; the plain text of SSF33 encryption and the
        // cipher text of decryption (whose answer is plain text).
        CommandCase{"00 82 00 00 02 AA BB", "> 00 82 00 00 02 ** **"},
        CommandCase{"80 78 00 00 04 30 82 02 5C", "> 80 78 00 00 04 ** ** ** **"},
        CommandCase{"80 78 01 00 04 AA BB CC DD", "> 80 78 01 00 04 ** ** ** **"},
        // UPDATE BINARY: private key files by short identifier, and any write by offset while
        // no public file is known to be current.
        CommandCase{"00 D6 82 00 04 71 40 AA BB", "> 00 D6 82 00 04 ** ** ** **"},
        CommandCase{"00 D6 84 C6 04 50 40 AA BB", "> 00 D6 84 C6 04 ** ** ** **"},
        CommandCase{"00 D6 00 10 02 AA BB", "> 00 D6 00 10 02 ** **"},
        // The data store's content is whatever its writer stored: masked too.
        CommandCase{"00 D6 87 20 02 AA BB", "> 00 D6 87 20 02 ** **"},
        // Commands the list does not know, or a known instruction with another class.
        CommandCase{"00 CA 00 00 02 AA BB", "> 00 CA 00 00 02 ** **"},
        CommandCase{"84 A4 00 00 02 00 06", "> 84 A4 00 00 02 ** **"},
        CommandCase{"00 E0 00 02 02 3D 01", "> 00 E0 00 02 02 ** **"},
        // What is known public stays readable: public key files and the file store's records by
        // short identifier, selections, file headers, the probe, the input of a private-key
        // operation (a cipher text or a block to sign).
        CommandCase{"00 D6 81 00 04 6E 80 AA BB", "> 00 D6 81 00 04 6E 80 AA BB"},
        CommandCase{"00 D6 83 00 02 6E 80", "> 00 D6 83 00 02 6E 80"},
        CommandCase{"00 A4 00 00 02 00 06", "> 00 A4 00 00 02 00 06"},
        CommandCase{"80 E0 00 02 07 3D 01 4A F1 F0 FF EF", "> 80 E0 00 02 07 3D 01 4A F1 F0 FF EF"},
        CommandCase{"80 78 04 00 00 00 00 00", "> 80 78 04 00 00 00 00 00"},
        CommandCase{"80 C8 00 02 02 AA BB 00", "> 80 C8 00 02 02 AA BB 00"},
        // Le after the data stays visible; data shorter than Lc, or no data, is handled.
        CommandCase{"00 20 00 00 02 31 32 00", "> 00 20 00 00 02 ** ** 00"},
        CommandCase{"00 20 00 00 08 31 32", "> 00 20 00 00 08 ** **"},
        CommandCase{"80 D4 01 00 15 39 F0", "> 80 D4 01 00 15 39 F0"},
        CommandCase{"00 20 00 00", "> 00 20 00 00"}, CommandCase{"00 20", "> 00 20"},
        CommandCase{"", ">"}));

// Writes and reads by offset show only while a public file of the key store is known to be
// current: the last private-key component goes by offset into private key file 0002 or 0004.
TEST(zrpcscdrvSecretFilter, ShowsFileDataOnlyWhileAPublicFileIsCurrent) {
  SecretFilter f;
  const std::string write = "00 D6 01 08 02 AA BB";
  const std::string masked = "> 00 D6 01 08 02 ** **";
  const std::string clear = "> 00 D6 01 08 02 AA BB";
  const Bytes read = H("00 B0 00 00 40");
  struct Step {
    const char* command;
    std::uint16_t sw;
    bool public_after;
  };
  const Step steps[] = {
      {"00 A4 00 00 02 00 06", 0x9000, true},                  // records file selected
      {"00 A4 00 00 02 00 07", 0x9000, false},                 // data store selected
      {"00 D6 82 00 02 AA BB", 0x9000, false},                 // private file by short identifier
      {"00 D6 81 00 02 AA BB", 0x9000, true},                  // public file by short identifier
      {"00 B0 86 00 10", 0x6B00, false},                       // refused: the card may keep another
      {"00 A4 00 00 02 00 06", 0x9000, true},                  // records file selected
      {"00 A4 00 00 02 00 03", 0x6A82, false},                 // a failed selection
      {"00 A4 00 00 02 00 03", 0x9000, true},                  // public key file selected
      {"00 A4 00 00 02 00 04", 0x9000, false},                 // private file selected
      {"00 A4 00 00 02 00 01", 0x9000, true},                  //
      {"00 A4 00 00 02 00 00", 0x9000, false},                 // key file selected
      {"00 B0 83 00 10", 0x9000, true},                        // read of a public file
      {"80 E0 00 02 07 3D 01 4A F1 F0 FF EF", 0x9000, false},  // a file created
      {"00 A4 00 00 02 00 06", 0x9000, true},                  //
      {"80 0E 00 00 00", 0x9000, false},                       // erased
  };
  for (const Step& s : steps) {
    f.Observe(H(s.command), s.sw);
    EXPECT_EQ(MaskedCommand(f, write), s.public_after ? clear : masked) << s.command;
    EXPECT_EQ(f.ResponseSecret(read), !s.public_after) << s.command;
  }
  f.Observe(H("00 A4 00 00 02 00 06"), 0x9000);
  f.CardReset();
  EXPECT_EQ(MaskedCommand(f, write), masked);
}

// Answers from a fresh filter: which are masked whole.
TEST(zrpcscdrvSecretFilter, MasksEveryAnswerNotKnownPublic) {
  const struct {
    const char* command;
    bool secret;
  } kCases[] = {
      {"80 C8 00 02 80", true},            // decrypted with the exchange key
      {"80 C2 00 04 80", true},            // the signature key can decrypt too
      {"80 78 01 00 10", true},            // a decrypted block: may be a private key
      {"80 78 00 00 10", true},            // an encrypted block under a weak password key
      {"00 B0 82 00 40", true},            // a private key file
      {"00 B0 80 00 40", true},            // key file 0000
      {"00 B0 00 00 40", true},            // by offset, no file known current
      {"00 CA 00 00 10", true},            // not in the list
      {"84 84 00 00 08", true},            // another class
      {"00 B0 87 10 40", true},            // the data store: file contents
      {"00 B0 81 00 40", false},           // public key files, the file store's records
      {"00 B0 83 00 40", false},           //
      {"00 B0 86 00 40", false},           //
      {"80 CE 00 02 00", false},           // a generated public key
      {"00 84 00 00 08", false},           // a challenge
      {"00 A4 00 00 02 00 06", false},     // file control information
      {"00 12 00 00 00", false},           // the answer to reset
      {"80 78 04 00 00 00 00 00", false},  // the probe
      {"80", true},                        // too short to tell
  };
  const SecretFilter f;
  for (const auto& c : kCases) {
    EXPECT_EQ(f.ResponseSecret(H(c.command)), c.secret) << c.command;
  }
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
