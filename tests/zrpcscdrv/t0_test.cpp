// The transport details of a real reader, against a scripted card: T=0 case 4 without Le,
// 61 xx answered with GET RESPONSE, 6C xx with the command again, and failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "t0.h"

namespace zrpcscdrv::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Step {
  Bytes expect;  // the command the reader must send
  Bytes answer;  // the card's answer, status word last; empty: the exchange fails
};

struct T0Case {
  const char* name;
  bool t0;
  Bytes apdu;
  std::vector<Step> steps;
  bool ok;
  Bytes data;
  std::uint16_t sw;
  std::size_t limit = SIZE_MAX;  // the most data the caller takes in one answer
};

class ExchangeApduTest : public ::testing::TestWithParam<T0Case> {};

TEST_P(ExchangeApduTest, GivesTheLibraryOnePlainAnswer) {
  const T0Case& c = GetParam();
  std::size_t step = 0;
  const RawExchange exchange = [&](std::span<const std::uint8_t> command, Bytes* response) {
    if (step >= c.steps.size()) {
      ADD_FAILURE() << "unexpected command " << step;
      return false;
    }
    EXPECT_EQ(Bytes(command.begin(), command.end()), c.steps[step].expect) << "step " << step;
    *response = c.steps[step].answer;
    return !c.steps[step++].answer.empty();
  };
  const auto answer = ExchangeApdu(c.apdu, c.t0, exchange, c.limit);
  EXPECT_EQ(step, c.steps.size());
  ASSERT_EQ(answer.has_value(), c.ok);
  if (c.ok) {
    EXPECT_EQ(answer->data, c.data);
    EXPECT_EQ(answer->sw, c.sw);
  }
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kCase4 = {0x80, 0xC2, 0x00, 0x04, 0x02, 0xAA, 0xBB, 0x80};

INSTANTIATE_TEST_SUITE_P(
    Cases, ExchangeApduTest,
    ::testing::Values(
        T0Case{"PlainAnswerPassesThrough",
               true,
               {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01},
               {{{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01}, {0x6F, 0x10, 0x90, 0x00}}},
               true,
               {0x6F, 0x10},
               0x9000},
        T0Case{"T0Case4GoesWithoutLeAndCollectsGetResponse",
               true,
               kCase4,
               {{{0x80, 0xC2, 0x00, 0x04, 0x02, 0xAA, 0xBB}, {0x61, 0x03}},
                {{0x00, 0xC0, 0x00, 0x00, 0x03}, {0x01, 0x02, 0x61, 0x01}},
                {{0x00, 0xC0, 0x00, 0x00, 0x01}, {0x03, 0x90, 0x00}}},
               true,
               {0x01, 0x02, 0x03},
               0x9000},
        // A 256-byte result for a reader of 255-byte answers: the first 128 bytes and the
        // card's 61 80, for the caller to ask the rest itself; a result that fits is collected.
        T0Case{"DataPastTheLimitStaysWithTheCard",
               true,
               kCase4,
               {{{0x80, 0xC2, 0x00, 0x04, 0x02, 0xAA, 0xBB}, {0x61, 0x80}},
                {{0x00, 0xC0, 0x00, 0x00, 0x80}, Concat(Bytes(128, 0x11), {0x61, 0x80})}},
               true,
               Bytes(128, 0x11),
               0x6180,
               255},
        T0Case{"DataUpToTheLimitIsCollected",
               true,
               kCase4,
               {{{0x80, 0xC2, 0x00, 0x04, 0x02, 0xAA, 0xBB}, {0x61, 0x7F}},
                {{0x00, 0xC0, 0x00, 0x00, 0x7F}, Concat(Bytes(127, 0x22), {0x61, 0x80})},
                {{0x00, 0xC0, 0x00, 0x00, 0x80}, Concat(Bytes(128, 0x33), {0x90, 0x00})}},
               true,
               Concat(Bytes(127, 0x22), Bytes(128, 0x33)),
               0x9000,
               255},
        T0Case{
            "T1Case4KeepsLe", false, kCase4, {{kCase4, {0x05, 0x90, 0x00}}}, true, {0x05}, 0x9000},
        T0Case{"WrongLeIsSentAgainWithTheCardsLength",
               true,
               {0x00, 0xB0, 0x00, 0x00, 0x10},
               {{{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x6C, 0x02}},
                {{0x00, 0xB0, 0x00, 0x00, 0x02}, {0xDE, 0xAD, 0x90, 0x00}}},
               true,
               {0xDE, 0xAD},
               0x9000},
        T0Case{"SecondWrongLeIsTheAnswer",
               true,
               {0x00, 0xB0, 0x00, 0x00, 0x10},
               {{{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x6C, 0x02}},
                {{0x00, 0xB0, 0x00, 0x00, 0x02}, {0x6C, 0x03}}},
               true,
               {},
               0x6C03},
        T0Case{"GetResponseKeepsTheLogicalChannel",
               true,
               {0x01, 0xCA, 0x00, 0x00, 0x00},
               {{{0x01, 0xCA, 0x00, 0x00, 0x00}, {0x61, 0x01}},
                {{0x01, 0xC0, 0x00, 0x00, 0x01}, {0x07, 0x90, 0x00}}},
               true,
               {0x07},
               0x9000},
        T0Case{"RefusalIsPassedOn",
               true,
               {0x00, 0x20, 0x00, 0x00, 0x01, 0x31},
               {{{0x00, 0x20, 0x00, 0x00, 0x01, 0x31}, {0x63, 0xC2}}},
               true,
               {},
               0x63C2},
        T0Case{"FailedExchangeIsNoAnswer",
               true,
               {0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01},
               {{{0x00, 0xA4, 0x00, 0x00, 0x02, 0x00, 0x01}, {}}},
               false,
               {},
               0},
        T0Case{"AnswerWithoutStatusWordIsNoAnswer",
               true,
               {0x00, 0xA4, 0x00, 0x00},
               {{{0x00, 0xA4, 0x00, 0x00}, {0x90}}},
               false,
               {},
               0},
        T0Case{
            "FailureDuringGetResponseIsNoAnswer",
            true,
            {0x00, 0xCA, 0x00, 0x00, 0x00},
            {{{0x00, 0xCA, 0x00, 0x00, 0x00}, {0x61, 0x10}}, {{0x00, 0xC0, 0x00, 0x00, 0x10}, {}}},
            false,
            {},
            0}),
    [](const ::testing::TestParamInfo<T0Case>& info) { return std::string(info.param.name); });

TEST(ExchangeApdu, CardThatNeverStopsOfferingDataIsCutOff) {
  int rounds = 0;
  const RawExchange endless = [&](std::span<const std::uint8_t>, Bytes* response) {
    ++rounds;
    *response = Bytes(255, 0x11);
    response->push_back(0x61);
    response->push_back(0x00);
    return true;
  };
  const Bytes apdu = {0x00, 0xCA, 0x00, 0x00, 0x00};
  EXPECT_FALSE(ExchangeApdu(apdu, true, endless).has_value());
  EXPECT_LT(rounds, 400);
}

}  // namespace
}  // namespace zrpcscdrv::test
