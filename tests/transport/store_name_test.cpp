// The key store's name, through the exported functions.
#include <gtest/gtest.h>

#include <cstring>

#include "card/format.h"
#include "fixtures/captured_output.h"
#include "fixtures/card_env.h"
#include "quorvane.h"
#include "transport/primitives.h"
#include "transport/session.h"

namespace {

using qv::test::CardEnv;
using NameFn = int32_t(QV_CALL*)(uint8_t*, uint32_t*);

class StoreName : public ::testing::TestWithParam<NameFn> {};

TEST_P(StoreName, FormattedCardAnswersQuorvane) {
  CardEnv env;
  std::uint8_t buf[40];
  std::memset(buf, 0xAA, sizeof buf);
  std::uint32_t len = 40;
  ASSERT_EQ(GetParam()(buf, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf)), "quorvane");
  EXPECT_EQ(buf[8], 0);
  EXPECT_EQ(buf[9], 0xAA);
  EXPECT_EQ(len, 40u);
  const auto cmds = env.Commands();
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], "00A40000020001");
  bool reset_first = false;
  for (const auto& line : env.TraceLines()) {
    if (line.empty()) continue;
    reset_first = line[0] != '>';
    break;
  }
  EXPECT_TRUE(reset_first);
}

// The size query (no buffer) and a buffer below 32 bytes (refused with 32, nothing written)
// are answered without opening the reader: with no reader, nothing is printed either.
TEST_P(StoreName, SizeQueryAndShortBufferNeedNoCard) {
  CardEnv env;
  CardEnv::SetPort("none");
  std::uint8_t buf[31] = {};
  std::uint32_t len = 31;
  std::int32_t shortResult = 0, queryResult = -1;
  std::uint32_t queried = 0;
  const auto printed = qv::test::CaptureOutputs([&] {
    shortResult = GetParam()(buf, &len);
    queryResult = GetParam()(nullptr, &queried);
  });
  EXPECT_EQ(shortResult, ERR_PARAM);
  EXPECT_EQ(len, 32u);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(queryResult, 0);
  EXPECT_EQ(queried, 32u);
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(printed.err, "");  // the reader was never opened
  EXPECT_TRUE(env.TraceLines().empty());
}

TEST_P(StoreName, NoReaderFailsWithSelectStore) {
  CardEnv env;
  CardEnv::SetPort("none");
  std::uint8_t buf[32] = {};
  std::uint32_t len = 32;
  std::int32_t r = 0;
  const auto printed = qv::test::CaptureOutputs([&] { r = GetParam()(buf, &len); });
  EXPECT_EQ(r, ERR_SELECT_STORE);
  EXPECT_EQ(printed.err, "Open Reader Error\n");
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(buf[0], 0);
}

TEST_P(StoreName, SerialReaderWorks) {
  CardEnv env;
  CardEnv::SetPort("COM1");
  std::uint8_t buf[32] = {};
  std::uint32_t len = 32;
  ASSERT_EQ(GetParam()(buf, &len), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "quorvane");
}

TEST_P(StoreName, NullLengthIsAParameterError) {
  std::uint8_t buf[32];
  EXPECT_EQ(GetParam()(buf, nullptr), ERR_PARAM);
}

INSTANTIATE_TEST_SUITE_P(BothNames, StoreName,
                         ::testing::Values(&QVCA_EnumCerstoreName, &QVCA_EnumKeyContainerName),
                         [](const ::testing::TestParamInfo<NameFn>& info) {
                           return info.index == 0 ? std::string("EnumCerstoreName")
                                                  : std::string("EnumKeyContainerName");
                         });

}  // namespace

namespace {

TEST(StoreNameField, SixteenCharactersAreAllReturned) {
  CardEnv env(qv::test::CardKind::kBlank);
  ASSERT_EQ(qv::OpenSession(), 0);
  const qv::FileId store = qv::FileId::Of(0x0001);
  ASSERT_EQ(qv::BuildMasterFile(), 0);
  ASSERT_EQ(qv::BuildStoreDf("ABCDEFGHIJKLMNOP", &store), 0);
  qv::CloseSession();

  std::uint8_t buf[40];
  std::memset(buf, 0xAA, sizeof buf);
  std::uint32_t len = 32;
  ASSERT_EQ(QVCA_EnumCerstoreName(buf, &len), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 16), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(buf[16], 0);
  EXPECT_EQ(buf[17], 0xAA);
}

}  // namespace
