// Card behaviour the emulated card never shows (short answers, a driver that will not close,
// chained answers in every shape), through a scripted reader driver defined in this test
// binary in place of the real one.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "quorvane.h"
#include "transport/frame.h"
#include "transport/key_commands.h"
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
std::vector<std::vector<unsigned char>> g_sent;  // every command, as sent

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
int ICC_tsi_api(int /*handle*/, unsigned char length, const unsigned char* command,
                unsigned char* response_length, unsigned char* response) {
  ++g_commands;
  g_sent.emplace_back(command, command + length);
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

// The chained private-key transform of a 2048-bit block against every shape of answer: a
// whole block (61 80, GET RESPONSE of 128), a message in one answer (9000) or in two (61 xx,
// GET RESPONSE of xx); and anything else refused with the reader closed and no byte kept.
TEST(ScriptedCard, ChainedTransformTakesEveryAnswerShapeAndRefusesTheRest) {
  using Bytes = std::vector<unsigned char>;
  const Bytes half(128, 0x11);
  const Bytes rest(128, 0x22);
  struct Case {
    const char* what;
    std::deque<Answer> answers;
    std::int32_t result;
    bool whole;
    std::size_t length;
    std::vector<std::string> commands;  // the heads of the commands sent, in hex
  };
  const std::string first = "90C2000480", second = "80C2000480";
  const Case cases[] = {
      {"whole block",
       {{{}, 0x9000}, {half, 0x6180}, {rest, 0x9000}},
       0,
       true,
       256,
       {first, second, "00C0000080"}},
      {"message in one answer",
       {{{}, 0x9000}, {Bytes(200, 0x33), 0x9000}},
       0,
       false,
       200,
       {first, second}},
      {"message in two answers",
       {{{}, 0x9000}, {half, 0x6148}, {Bytes(72, 0x44), 0x9000}},
       0,
       false,
       200,
       {first, second, "00C0000048"}},
      {"first part refused", {{{}, 0x6A88}}, ERR_CARD_COMMAND, false, 0, {first}},
      {"second part refused",
       {{{}, 0x9000}, {{}, 0x6A88}},
       ERR_CARD_COMMAND,
       false,
       0,
       {first, second}},
      {"61 80 with a short first half",
       {{{}, 0x9000}, {Bytes(100, 0x11), 0x6180}},
       ERR_CARD_COMMAND,
       false,
       0,
       {first, second}},
      {"61 00", {{{}, 0x9000}, {half, 0x6100}}, ERR_CARD_COMMAND, false, 0, {first, second}},
      {"61 81", {{{}, 0x9000}, {half, 0x6181}}, ERR_CARD_COMMAND, false, 0, {first, second}},
      {"GET RESPONSE refused",
       {{{}, 0x9000}, {half, 0x6180}, {{}, 0x6F00}},
       ERR_CARD_COMMAND,
       false,
       0,
       {first, second, "00C0000080"}},
      {"GET RESPONSE a byte short",
       {{{}, 0x9000}, {half, 0x6180}, {Bytes(127, 0x22), 0x9000}},
       ERR_CARD_COMMAND,
       false,
       0,
       {first, second, "00C0000080"}},
      {"GET RESPONSE a byte long",
       {{{}, 0x9000}, {half, 0x6180}, {Bytes(129, 0x22), 0x9000}},
       ERR_CARD_COMMAND,
       false,
       0,
       {first, second, "00C0000080"}},
  };
  std::uint8_t block[256];
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<std::uint8_t>(i);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(qv::OpenSession(), 0);
    g_sent.clear();
    g_answers = c.answers;
    const qv::ChainedAnswer a = qv::ChainedPrivateKeyTransform(0x04, block);
    EXPECT_EQ(a.result, c.result);
    EXPECT_EQ(a.whole, c.whole);
    EXPECT_EQ(a.length, c.length);
    EXPECT_EQ(qv::Session().reader != 0, c.result == 0);  // a refusal closes the reader
    EXPECT_EQ(qv::Session().responseLength, 0);           // nothing left in the session
    const qv::Secret<std::uint8_t[256]> none;
    if (c.result != 0) {
      EXPECT_EQ(std::memcmp(a.bytes.data(), none.data(), 256), 0);
    }
    if (c.whole) {
      EXPECT_EQ(std::memcmp(a.bytes.data(), half.data(), 128), 0);
      EXPECT_EQ(std::memcmp(a.bytes.data() + 128, rest.data(), 128), 0);
    }
    std::vector<std::string> heads;
    for (const Bytes& command : g_sent) {
      std::string hex;
      char two[3];
      for (std::size_t i = 0; i < 5 && i < command.size(); ++i) {
        std::snprintf(two, sizeof two, "%02X", command[i]);
        hex += two;
      }
      heads.push_back(hex);
    }
    EXPECT_EQ(heads, c.commands);
    // The block's halves travel in the two parts, the second with Le 00.
    if (g_sent.size() >= 2) {
      EXPECT_EQ(g_sent[0].size(), 5u + 128);
      EXPECT_EQ(std::memcmp(g_sent[0].data() + 5, block, 128), 0);
      ASSERT_EQ(g_sent[1].size(), 5u + 128 + 1);
      EXPECT_EQ(std::memcmp(g_sent[1].data() + 5, block + 128, 128), 0);
      EXPECT_EQ(g_sent[1].back(), 0x00);
    }
    g_answers.clear();
    qv::CloseSession();
  }
}

}  // namespace
