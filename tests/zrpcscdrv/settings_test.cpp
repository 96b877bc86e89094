// ZRPCSCDRV_READER, ZRPCSCDRV_PCSC_TIMEOUT and ZRPCSCDRV_CARD_WAIT as the driver reads them
// at each CT_open.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "settings.h"

namespace zrpcscdrv::test {
namespace {

struct ReaderCase {
  const char* reader;   // ZRPCSCDRV_READER
  const char* timeout;  // ZRPCSCDRV_PCSC_TIMEOUT, nullptr unset
  bool ok;
  const char* name_part;  // for a PC/SC reader
  int timeout_ms;
  const char* message;  // part of the error
};

class ReaderSettingTest : public ::testing::TestWithParam<ReaderCase> {
 protected:
  void TearDown() override {
    unsetenv("ZRPCSCDRV_READER");
    unsetenv("ZRPCSCDRV_PCSC_TIMEOUT");
  }
};

TEST_P(ReaderSettingTest, IsReadOrRefusedWithTheReason) {
  const ReaderCase& c = GetParam();
  setenv("ZRPCSCDRV_READER", c.reader, 1);
  if (c.timeout != nullptr) setenv("ZRPCSCDRV_PCSC_TIMEOUT", c.timeout, 1);
  Settings s;
  std::string error;
  const bool pcsc_reader = std::string(c.reader).starts_with("pcsc");
  const bool ok = ReadSettings(&s, &error);
  if (pcsc_reader && c.ok && !HavePcsc()) {
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("not supported by this build"), std::string::npos);
    return;
  }
  ASSERT_EQ(ok, c.ok) << error;
  if (c.ok) {
    EXPECT_EQ(s.reader, c.reader);
    EXPECT_EQ(s.pcsc.name_part, c.name_part);
    EXPECT_EQ(s.pcsc_timeout_ms, c.timeout_ms);
  } else {
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ReaderSettingTest,
    ::testing::Values(ReaderCase{"emulator", nullptr, true, "", 60000, ""},
                      ReaderCase{"pcsc", nullptr, true, "", 60000, ""},
                      ReaderCase{"pcsc:Virtual PCD", "5", true, "Virtual PCD", 5000, ""},
                      ReaderCase{"pcsc:", nullptr, false, "", 0, "needs a part of a reader name"},
                      ReaderCase{"PCSC", nullptr, false, "", 0, "unknown reader 'PCSC'"},
                      ReaderCase{"pcscd", nullptr, false, "", 0, "unknown reader"},
                      ReaderCase{"emulator", "0", false, "", 0, "ZRPCSCDRV_PCSC_TIMEOUT"},
                      ReaderCase{"emulator", "3601", false, "", 0, "from 1 to 3600"},
                      ReaderCase{"emulator", "99999999999", false, "", 0, "from 1 to 3600"},
                      ReaderCase{"emulator", "5s", false, "", 0, "from 1 to 3600"},
                      ReaderCase{"emulator", "-1", false, "", 0, "from 1 to 3600"}));

// The emulated card's wait for another session: 0 (do not wait) is allowed, unlike the PC/SC
// time limit.
// ZRPCSCDRV_LATENCY: off unless asked for, the defaults with "ccid", single figures changed
// after it, anything else refused with the reason.
TEST(LatencySetting, IsReadOrRefusedWithTheReason) {
  struct Case {
    const char* value;  // nullptr unset
    bool ok;
    bool on;
    std::int64_t rsa_us, byte_us;
    const char* error;
  };
  const Case cases[] = {
      {nullptr, true, false, 30000, 93, ""},
      {"off", true, false, 30000, 93, ""},
      {"ccid", true, true, 30000, 93, ""},
      {"ccid,rsa=120,byte=372", true, true, 120000, 372, ""},
      {"fast", false, false, 0, 0, "use off, ccid"},
      {"ccid,rsa", false, false, 0, 0, "'rsa' is not NAME=NUMBER"},
      {"ccid,rsa=-1", false, false, 0, 0, "'rsa=-1' is not NAME=NUMBER"},
      {"ccid,speed=1", false, false, 0, 0, "unknown figure 'speed'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    if (c.value != nullptr) {
      setenv("ZRPCSCDRV_LATENCY", c.value, 1);
    } else {
      unsetenv("ZRPCSCDRV_LATENCY");
    }
    Settings s;
    std::string error;
    EXPECT_EQ(ReadSettings(&s, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(s.latency.on, c.on);
      EXPECT_EQ(s.latency.rsa_us, c.rsa_us);
      EXPECT_EQ(s.latency.byte_us, c.byte_us);
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
  unsetenv("ZRPCSCDRV_LATENCY");
}

// The modelled time of a command: the reader's overhead, every byte on the line (command, a
// procedure byte, the answer, its status word), the EEPROM pages it writes and the
// coprocessor's work; nothing at all with the model off.
TEST(LatencySetting, ModelsEachCommandByWhatItDoes) {
  Latency model;
  std::string error;
  ASSERT_TRUE(ParseLatency("ccid,command=2,byte=100,rsa=30,write=5,keygen=3000", &model, &error))
      << error;
  const std::vector<std::uint8_t> select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01};
  std::vector<std::uint8_t> verify = {0x00, 0x20, 0x00, 0x00, 0x08};
  verify.resize(13, 0x31);
  std::vector<std::uint8_t> sign = {0x80, 0xC2, 0x00, 0x04, 0x80};
  sign.resize(5 + 128 + 1, 0x01);
  std::vector<std::uint8_t> update = {0x00, 0xD6, 0x00, 0x00, 0xC8};
  update.resize(5 + 200, 0x00);
  const std::vector<std::uint8_t> generate = {0x80, 0xCE, 0x00, 0x02, 0x00};
  const std::vector<std::uint8_t> loadSsf33 = {0x80, 0xD4, 0x33, 0x00, 0x10};
  struct Case {
    const char* what;
    std::span<const std::uint8_t> apdu;
    std::size_t answer;
    std::int64_t us;
  };
  const Case cases[] = {
      {"select", select, 20, 2000 + (7 + 1 + 20 + 2) * 100},
      {"verify: a try and its outcome", verify, 0, 2000 + (13 + 3) * 100 + 2 * 5000},
      {"sign", sign, 128, 2000 + (134 + 1 + 128 + 2) * 100 + 30000},
      {"update of 200 bytes: four pages", update, 0, 2000 + (205 + 3) * 100 + 4 * 5000},
      {"key generation", generate, 138, 2000 + (5 + 1 + 138 + 2) * 100 + 6 * 5000 + 3000000},
      {"the SSF33 key goes to RAM", loadSsf33, 0, 2000 + (5 + 3) * 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(model.CommandMicroseconds(c.apdu, c.answer), c.us) << c.what;
  }
  EXPECT_EQ(Latency{}.CommandMicroseconds(sign, 128), 0);
}

// A 2048-bit private-key operation takes its own figure over its two chained commands (the
// first part carries what it takes beyond a 1024-bit one), and a 2048-bit generation its own
// figure and the pages of both key files.
TEST(LatencySetting, A2048BitKeyTakesItsOwnFigures) {
  Latency model;
  std::string error;
  ASSERT_TRUE(ParseLatency("ccid,command=2,byte=100,rsa=30,rsa2048=150,write=5,keygen2048=20000",
                           &model, &error))
      << error;
  std::vector<std::uint8_t> first = {0x90, 0xC2, 0x00, 0x04, 0x80};
  first.resize(5 + 128, 0x01);
  std::vector<std::uint8_t> second = {0x80, 0xC2, 0x00, 0x04, 0x80};
  second.resize(5 + 128 + 1, 0x01);
  const std::vector<std::uint8_t> get_response = {0x00, 0xC0, 0x00, 0x00, 0x80};
  const std::int64_t lines = 2000 * 3 + ((133 + 3) + (134 + 1 + 128 + 2) + (5 + 1 + 128 + 2)) * 100;
  EXPECT_EQ(model.CommandMicroseconds(first, 0) + model.CommandMicroseconds(second, 128) +
                model.CommandMicroseconds(get_response, 128),
            lines + 150000);
  const std::vector<std::uint8_t> generate = {0x80, 0xCE, 0x01, 0x04, 0x00};
  EXPECT_EQ(model.CommandMicroseconds(generate, 0), 2000 + 8 * 100 + 15 * 5000 + 20000000);
  EXPECT_FALSE(ParseLatency("ccid,rsa4096=1", &model, &error));
}

TEST(CardWaitSetting, IsReadOrRefusedWithTheReason) {
  struct Case {
    const char* value;  // nullptr unset
    int wait_ms;        // -1: refused
  };
  const Case cases[] = {{nullptr, 60000}, {"0", 0},    {"1", 1000}, {"3600", 3600000},
                        {"3601", -1},     {"1.5", -1}, {"-1", -1},  {"00001", -1},
                        {" 5", -1},       {"5s", -1}};
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      setenv("ZRPCSCDRV_CARD_WAIT", c.value, 1);
    } else {
      unsetenv("ZRPCSCDRV_CARD_WAIT");
    }
    Settings s;
    std::string error;
    const bool ok = ReadSettings(&s, &error);
    const std::string shown = c.value != nullptr ? c.value : "(unset)";
    EXPECT_EQ(ok, c.wait_ms >= 0) << shown << ": " << error;
    if (ok) {
      EXPECT_EQ(s.card_wait_ms, c.wait_ms) << shown;
    } else {
      EXPECT_NE(error.find("ZRPCSCDRV_CARD_WAIT: '" + shown +
                           "' is not a number of seconds from 0 "
                           "to 3600"),
                std::string::npos)
          << error;
    }
  }
  unsetenv("ZRPCSCDRV_CARD_WAIT");
}

}  // namespace
}  // namespace zrpcscdrv::test
