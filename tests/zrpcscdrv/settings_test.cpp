// ZRPCSCDRV_READER, ZRPCSCDRV_PCSC_TIMEOUT and ZRPCSCDRV_CARD_WAIT as the driver reads them
// at each CT_open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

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
