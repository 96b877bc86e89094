// ZRPCSCDRV_FAULTS through the C interface and the real card emulator.
#include <algorithm>
#include <filesystem>

#include "driver_fixture.h"
#include "qv_config.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace zrpcscdrv::test {
namespace {

const Bytes kChallenge = H("00 84 00 00 08");

bool TraceHasFault(const std::vector<std::string>& lines) {
  return std::find(lines.begin(), lines.end(), "# fault") != lines.end();
}

using zrpcscdrvFaults = DriverTest;

TEST_F(zrpcscdrvFaults, NthCommandIsCountedAcrossOpensAndAfreshWhenTheRulesChange) {
  SetEnv("ZRPCSCDRV_FAULTS", "3=6A82");
  int handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Send(handle, kChallenge).sw, 0x9000);
  ASSERT_EQ(CT_close(handle), 0);

  handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Send(handle, kChallenge).sw, 0x9000);
  const Answer third = Send(handle, kChallenge);
  EXPECT_EQ(third.sw, 0x6A82);
  EXPECT_TRUE(third.data.empty());
  EXPECT_EQ(Send(handle, kChallenge).sw, 0x9000);
  ASSERT_EQ(CT_close(handle), 0);

  const auto lines = TraceLines();
  const auto fault = std::find(lines.begin(), lines.end(), "# fault");
  ASSERT_NE(fault, lines.end());
  ASSERT_NE(fault, lines.begin());
  EXPECT_EQ(*(fault - 1), "> 00 84 00 00 08");
  ASSERT_NE(fault + 1, lines.end());
  EXPECT_EQ(*(fault + 1), "< 6A 82");

  SetEnv("ZRPCSCDRV_FAULTS", "1=6A83");
  handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(Send(handle, kChallenge).sw, 0x6A83);
  EXPECT_EQ(Send(handle, kChallenge).sw, 0x9000);
  EXPECT_EQ(CT_close(handle), 0);
}

TEST_F(zrpcscdrvFaults, PrefixRulesTakeMatchingCommandsInOrderAfterNumberedOnes) {
  SetEnv("ZRPCSCDRV_FAULTS",
         "1=6A81;prefix=0084000008/6985;prefix=0084/6a86;"
         "prefix=00A40000023F0000/6A80");
  const int handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  struct Case {
    const char* command;
    int sw;  // 0: not faulted, reaches the card
  };
  const Case cases[] = {
      {"00 84 00 00 08", 0x6A81},   // the first command: the numbered rule wins
      {"00 84 00 00 08", 0x6985},   // first matching prefix
      {"00 84 00 00 04", 0x6A86},   // the shorter prefix
      {"00 A4 00 00 02 3F 00", 0},  // a prefix longer than the command does not match
      {"80 84 00 00 08", 0},        // prefixes match from the first byte
  };
  for (const Case& c : cases) {
    const auto before = static_cast<std::ptrdiff_t>(TraceLines().size());
    const Answer a = Send(handle, H(c.command));
    const auto lines = TraceLines();
    const bool faulted = TraceHasFault({lines.begin() + before, lines.end()});
    if (c.sw != 0) {
      EXPECT_EQ(a.sw, c.sw) << c.command;
      EXPECT_TRUE(a.data.empty()) << c.command;
      EXPECT_TRUE(faulted) << c.command;
    } else {
      EXPECT_FALSE(faulted) << c.command;
    }
  }
  EXPECT_EQ(CT_close(handle), 0);
}

// The image changes when a state-changing command reaches the card, and stays as it was when
// a rule answers the command instead.
TEST_F(zrpcscdrvFaults, FaultedCommandNeverReachesTheCard) {
  const Bytes create_mf = H("80 E0 3F 00 0D 38 FF FF F0 F0 FF FF FF FF FF FF FF FF");
  for (const bool faulted : {true, false}) {
    std::filesystem::remove(image());
    ASSERT_FALSE(CreateImage().empty());
    SetEnv("ZRPCSCDRV_FAULTS", faulted ? "prefix=80E03F00/9000" : nullptr);
    const int handle = OpenAndReset("USB1");
    ASSERT_GT(handle, 0);
    const Answer challenge = Send(handle, kChallenge);
    ASSERT_EQ(challenge.sw, 0x9000);
    unsigned char cryptogram[8];
    ASSERT_EQ(TripleDES(1, qv::config::kTransportKey, 8, challenge.data.data(), cryptogram), 0);
    ASSERT_EQ(Send(handle, Concat({H("00 82 00 00 08"), Bytes(cryptogram, cryptogram + 8)})).sw,
              0x9000);
    const Bytes before = ReadFile(image());
    const Answer a = Send(handle, create_mf);
    EXPECT_EQ(a.sw, 0x9000) << "faulted " << faulted;
    EXPECT_EQ(ReadFile(image()) == before, faulted) << "faulted " << faulted;
    EXPECT_EQ(CT_close(handle), 0);
  }
}

TEST_F(zrpcscdrvFaults, AtrRuleReplacesTheAnswerToResetOnBothReaders) {
  SetEnv("ZRPCSCDRV_FAULTS", "atr=3b0102");
  int handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  unsigned char buffer[500];
  unsigned char length = 0;
  EXPECT_EQ(ICC_reset(handle, &length, buffer), 0x9000);
  EXPECT_EQ(Bytes(buffer, buffer + length), H("3B 01 02"));
  ASSERT_EQ(CT_close(handle), 0);

  SetEnv("ZRPCSCDRV_PORT", "COM1");
  handle = CT_open("COM1", 9600, 0x45);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(ICC_set_NAD(handle, 0x12), 0);
  const Answer reset = Send(handle, H("00 12 00 00 00"));
  EXPECT_EQ(reset.sw, 0x9000);
  EXPECT_EQ(reset.data, H("3B 01 02"));
  EXPECT_EQ(CT_close(handle), 0);
}

class zrpcscdrvMalformedFaults : public DriverTest,
                                 public ::testing::WithParamInterface<const char*> {};

TEST_P(zrpcscdrvMalformedFaults, RefuseToOpenWithAMessage) {
  SetEnv("ZRPCSCDRV_FAULTS", GetParam());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CT_open("USB1", 1, 0x45), 0);
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(message.find("ZRPCSCDRV_FAULTS"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Rules, zrpcscdrvMalformedFaults,
                         ::testing::Values(";", "1=6A82;", ";1=6A82", "0=6A82", "-1=6A82", "x=6A82",
                                           "1=6A8", "1=6A822", "1=6A8G", "1 =6A82", "1=6A82;1=6A83",
                                           "99999999999999999999999=6A82", "prefix=0/6A82",
                                           "prefix=00A4", "prefix=/6A82", "prefix=00A4/",
                                           "prefix=00A4/6A82/1", "prefix=00 A4/6A82",
                                           "PREFIX=00A4/6A82", "atr=", "atr=3B6", "atr=3B;atr=3B",
                                           "atr:3B", "6A82"));

}  // namespace
}  // namespace zrpcscdrv::test
