// Opening readers, resets, handles and the card image, through the C interface and the real
// card emulator.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "cardos/cardos.h"
#include "driver_fixture.h"
#include "qv_config.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace zrpcscdrv::test {
namespace {

constexpr int kNoReader = 0x6F00;
constexpr int kBadArguments = 0x6700;

using zrpcscdrvDriver = DriverTest;

struct PortCase {
  const char* setting;  // ZRPCSCDRV_PORT, nullptr for unset
  bool usb1, com1, com2;
};

void PrintTo(const PortCase& c, std::ostream* os) {
  *os << (c.setting != nullptr ? c.setting : "unset");
}

class zrpcscdrvPortSelection : public DriverTest, public ::testing::WithParamInterface<PortCase> {};

TEST_P(zrpcscdrvPortSelection, ReaderAnswersOnlyOnItsPort) {
  const PortCase& c = GetParam();
  SetEnv("ZRPCSCDRV_PORT", c.setting);
  const std::pair<const char*, bool> opens[] = {
      {"USB1", c.usb1}, {"COM1", c.com1}, {"COM2", c.com2}};
  for (const auto& [port, expected] : opens) {
    const int handle = CT_open(port, std::string_view(port) == "USB1" ? 1 : 9600, 0x45);
    EXPECT_EQ(handle > 0, expected) << port;
    if (handle > 0) {
      EXPECT_EQ(CT_close(handle), 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ports, zrpcscdrvPortSelection,
                         ::testing::Values(PortCase{nullptr, true, false, false},
                                           PortCase{"USB1", true, false, false},
                                           PortCase{"COM1", false, true, false},
                                           PortCase{"COM2", false, false, true},
                                           PortCase{"none", false, false, false}));

TEST_F(zrpcscdrvDriver, SerialResetCommandAnswersTheAnswerToReset) {
  const Bytes atr = CreateImage();
  ASSERT_FALSE(atr.empty());
  SetEnv("ZRPCSCDRV_PORT", "COM2");
  const int handle = CT_open("COM2", 9600, 0x45);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(ICC_set_NAD(handle, 0x12), 0);

  const Answer reset = Send(handle, H("00 12 00 00 00"));
  EXPECT_EQ(reset.sw, 0x9000);
  EXPECT_EQ(reset.data, atr);

  // The serial reader is reset by that command only.
  unsigned char buffer[500];
  unsigned char length = 0x55;
  EXPECT_EQ(ICC_reset(handle, &length, buffer), kNoReader);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(CT_close(handle), 0);
}

TEST_F(zrpcscdrvDriver, UsbResetAnswersTheAnswerToReset) {
  const Bytes atr = CreateImage();
  ASSERT_FALSE(atr.empty());
  const int handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  unsigned char buffer[500] = {};
  unsigned char length = 0;
  EXPECT_EQ(ICC_reset(handle, &length, buffer), 0x9000);
  EXPECT_EQ(Bytes(buffer, buffer + length), atr);

  // The USB reader takes no node address.
  EXPECT_NE(ICC_set_NAD(handle, 0x12), 0);
  EXPECT_EQ(CT_close(handle), 0);
}

TEST_F(zrpcscdrvDriver, CallsOnClosedOrUnknownHandlesAreRefused) {
  EXPECT_NE(CT_close(0), 0);
  EXPECT_NE(CT_close(7), 0);
  const int handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  ASSERT_EQ(CT_close(handle), 0);

  const Bytes select = H("00 A4 00 00 02 3F 00");
  for (int h : {0, handle, handle + 1, -1}) {
    unsigned char response[500];
    unsigned char length = 0x55;
    EXPECT_EQ(
        ICC_tsi_api(h, static_cast<unsigned char>(select.size()), select.data(), &length, response),
        kNoReader)
        << h;
    EXPECT_EQ(length, 0);
    length = 0x55;
    EXPECT_EQ(ICC_reset(h, &length, response), kNoReader) << h;
    EXPECT_EQ(length, 0);
    EXPECT_NE(ICC_set_NAD(h, 0x12), 0) << h;
    EXPECT_NE(CT_close(h), 0) << h;
  }
}

TEST_F(zrpcscdrvDriver, MissingBuffersAndEmptyCommandsAreRefused) {
  const int handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  const Bytes cmd = H("00 84 00 00 08");
  unsigned char response[500];
  unsigned char length = 0x55;
  EXPECT_EQ(ICC_tsi_api(handle, 5, nullptr, &length, response), kBadArguments);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ICC_tsi_api(handle, 5, cmd.data(), nullptr, response), kBadArguments);
  length = 0x55;
  EXPECT_EQ(ICC_tsi_api(handle, 5, cmd.data(), &length, nullptr), kBadArguments);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(ICC_tsi_api(handle, 0, cmd.data(), &length, response), kBadArguments);
  EXPECT_EQ(ICC_reset(handle, nullptr, response), kBadArguments);
  EXPECT_EQ(ICC_reset(handle, &length, nullptr), kBadArguments);
  EXPECT_EQ(CT_open(nullptr, 1, 0x45), 0);
  // The refused calls did not disturb the reader (the open above closed it, though).
  const int again = CT_open("USB1", 1, 0x45);
  ASSERT_GT(again, 0);
  EXPECT_EQ(Send(again, cmd).sw, 0x9000);
  EXPECT_EQ(CT_close(again), 0);
}

TEST_F(zrpcscdrvDriver, OpeningAgainClosesThePreviousReader) {
  const int first = CT_open("USB1", 1, 0x45);
  ASSERT_GT(first, 0);
  const int second = CT_open("USB1", 1, 0x45);
  ASSERT_GT(second, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(Send(first, H("00 84 00 00 08")).sw, kNoReader);
  EXPECT_EQ(Send(second, H("00 84 00 00 08")).sw, 0x9000);
  EXPECT_NE(CT_close(first), 0);
  EXPECT_EQ(CT_close(second), 0);

  // Closed for good: the image is free for another holder.
  std::string error;
  auto card = cardos::Card::Open(image(), false, {}, &error);
  EXPECT_NE(card, nullptr) << error;
}

struct HomeCase {
  bool use_xdg;
};

void PrintTo(const HomeCase& c, std::ostream* os) {
  *os << (c.use_xdg ? "XDG_DATA_HOME" : "HOME");
}

class zrpcscdrvFirstUse : public DriverTest, public ::testing::WithParamInterface<HomeCase> {};

// A card that was never used is created blank, keyed with the configured transport key.
TEST_P(zrpcscdrvFirstUse, CreatesBlankCardInThePerUserDataDirectory) {
  SetEnv("ZRPCSCDRV_CARD", nullptr);
  std::string data_dir;
  if (GetParam().use_xdg) {
    data_dir = dir() + "/xdg";
    SetEnv("XDG_DATA_HOME", data_dir.c_str());
  } else {
    SetEnv("XDG_DATA_HOME", nullptr);
    SetEnv("HOME", dir().c_str());
    data_dir = dir() + "/.local/share";
  }
  const int handle = OpenAndReset("USB1");
  ASSERT_GT(handle, 0);

  const Answer challenge = Send(handle, H("00 84 00 00 08"));
  ASSERT_EQ(challenge.sw, 0x9000);
  ASSERT_EQ(challenge.data.size(), 8u);
  unsigned char cryptogram[8];
  ASSERT_EQ(TripleDES(1, qv::config::kTransportKey, 8, challenge.data.data(), cryptogram), 0);
  EXPECT_EQ(Send(handle, Concat({H("00 82 00 00 08"), Bytes(cryptogram, cryptogram + 8)})).sw,
            0x9000);
  EXPECT_EQ(CT_close(handle), 0);

  const std::string store = data_dir + "/quorvane";
  EXPECT_TRUE(std::filesystem::is_regular_file(store + "/card.img"));
  struct stat st {};
  ASSERT_EQ(stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

INSTANTIATE_TEST_SUITE_P(Homes, zrpcscdrvFirstUse,
                         ::testing::Values(HomeCase{true}, HomeCase{false}));

TEST_F(zrpcscdrvDriver, CorruptImageIsRefusedAndKept) {
  ASSERT_FALSE(CreateImage().empty());
  const Bytes good = ReadFile(image());
  Bytes garbage(good.size(), 0xA5);
  for (const Bytes& content : {Bytes(good.begin(), good.begin() + good.size() / 2), garbage}) {
    {
      std::ofstream out(image(), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(content.data()),
                static_cast<std::streamsize>(content.size()));
    }
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(CT_open("USB1", 1, 0x45), 0);
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("zrpcscdrv:"), std::string::npos) << message;
    EXPECT_EQ(ReadFile(image()), content);
  }
}

struct BadSetting {
  const char* name;
  const char* value;  // "@" is replaced by the test directory
};

void PrintTo(const BadSetting& c, std::ostream* os) {
  *os << c.name << "=" << c.value;
}

class zrpcscdrvBadSettings : public DriverTest, public ::testing::WithParamInterface<BadSetting> {};

TEST_P(zrpcscdrvBadSettings, RefuseToOpenWithAMessage) {
  std::string value = GetParam().value;
  if (const auto at = value.find('@'); at != std::string::npos) value.replace(at, 1, dir());
  SetEnv(GetParam().name, value.c_str());
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(CT_open("USB1", 1, 0x45), 0);
  const std::string message = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(message.rfind("zrpcscdrv: ", 0), 0u) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

INSTANTIATE_TEST_SUITE_P(Settings, zrpcscdrvBadSettings,
                         ::testing::Values(BadSetting{"ZRPCSCDRV_READER", "pcsc"},
                                           BadSetting{"ZRPCSCDRV_READER", "smartcard"},
                                           BadSetting{"ZRPCSCDRV_PORT", "USB2"},
                                           BadSetting{"ZRPCSCDRV_PORT", "usb1"},
                                           BadSetting{"ZRPCSCDRV_TRACE", "@/missing/trace.log"},
                                           BadSetting{"ZRPCSCDRV_CARD", "@/missing/card.img"}));

TEST_F(zrpcscdrvDriver, EmulatorIsTheDefaultReader) {
  for (const char* reader : {"emulator", static_cast<const char*>(nullptr)}) {
    SetEnv("ZRPCSCDRV_READER", reader);
    const int handle = CT_open("USB1", 1, 0x45);
    EXPECT_GT(handle, 0);
    EXPECT_EQ(CT_close(handle), 0);
  }
}

}  // namespace
}  // namespace zrpcscdrv::test
