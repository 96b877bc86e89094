// Card behaviour the emulated card never shows (short answers, a driver that will not close),
// through a scripted reader driver defined in this test binary in place of the real one.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "quorvane.h"
#include "transport/frame.h"
#include "transport/primitives.h"
#include "transport/session.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace {

struct Answer {
  std::vector<unsigned char> data;
  int sw;
};

std::deque<Answer> g_answers;
int g_close_failures = 0;  // how many CT_close calls fail before one succeeds
int g_close_calls = 0;
int g_commands = 0;

const std::vector<unsigned char> kAtr = {0x3B, 0x6D, 0x00, 0x00, 0x52, 0x56, 0x29, 0x32, 0x01};

}  // namespace

extern "C" {

int CT_open(const char* port, int /*baud*/, int /*flags*/) {
  return std::strcmp(port, "USB1") == 0 ? 7 : 0;
}
int CT_close(int /*handle*/) {
  ++g_close_calls;
  if (g_close_failures > 0) {
    --g_close_failures;
    return 1;
  }
  return 0;
}
int ICC_reset(int /*handle*/, unsigned char* length, unsigned char* buffer) {
  std::memcpy(buffer, kAtr.data(), kAtr.size());
  *length = static_cast<unsigned char>(kAtr.size());
  return 0x9000;
}
int ICC_set_NAD(int /*handle*/, unsigned char /*nad*/) {
  return 0;
}
int ICC_tsi_api(int /*handle*/, unsigned char /*length*/, const unsigned char* /*command*/,
                unsigned char* response_length, unsigned char* response) {
  ++g_commands;
  if (g_answers.empty()) {
    *response_length = 0;
    return 0x9000;
  }
  const Answer a = g_answers.front();
  g_answers.pop_front();
  std::memcpy(response, a.data.data(), a.data.size());
  *response_length = static_cast<unsigned char>(a.data.size());
  return a.sw;
}
int TripleDES(int, const unsigned char*, int, const unsigned char*, unsigned char*) {
  return -1;
}

}  // extern "C"

namespace {

TEST(ScriptedCard, ShortReadAnswerIsARefusalNotData) {
  ASSERT_EQ(qv::OpenSession(), 0);
  // The first chunk comes back whole, the second one 10 bytes short of what was asked.
  g_answers = {{std::vector<unsigned char>(128, 0x11), 0x9000},
               {std::vector<unsigned char>(62, 0x22), 0x9000}};
  std::vector<std::uint8_t> out(200, 0xEE);
  EXPECT_EQ(qv::ReadBinary(0, out.data(), 200), ERR_CARD_COMMAND);
  EXPECT_EQ(qv::Session().reader, 0);
  EXPECT_EQ(out[0], 0x11);
  EXPECT_EQ(out[127], 0x11);
  EXPECT_EQ(out[128], 0xEE);  // nothing of the short answer, nor of any stale response
  EXPECT_EQ(out[199], 0xEE);
}

TEST(ScriptedCard, CloseIsRetriedThenReportedAsReaderClose) {
  ASSERT_EQ(qv::OpenSession(), 0);
  g_close_calls = 0;
  g_close_failures = 100;
  EXPECT_EQ(qv::CloseSession(), ERR_READER_CLOSE);
  EXPECT_EQ(g_close_calls, 3);
  EXPECT_NE(qv::Session().reader, 0);  // the driver never let go of it

  g_close_calls = 0;
  g_close_failures = 1;
  EXPECT_EQ(qv::CloseSession(), 0);
  EXPECT_EQ(g_close_calls, 2);
  EXPECT_EQ(qv::Session().reader, 0);
  EXPECT_EQ(qv::Session().errorCode, ERR_READER_CLOSE);
}

TEST(ScriptedCard, StoreNameOfSixteenCharactersWithoutZero) {
  std::vector<unsigned char> select = {0x38, 0x00, 0x01, 0x10};
  for (char c : std::string("ABCDEFGHIJKLMNOP")) select.push_back(static_cast<unsigned char>(c));
  select.push_back('Z');  // a byte after the field is never taken
  g_answers = {{select, 0x9000}};
  std::uint8_t name[40];
  std::memset(name, 0xAA, sizeof name);
  std::uint32_t length = 32;
  ASSERT_EQ(QVCA_EnumCerstoreName(name, &length), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(name[17], 0xAA);
}

}  // namespace
