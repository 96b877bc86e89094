// The fault rule parser and matcher on their own.
#include <gtest/gtest.h>

#include "faults.h"

namespace zrpcscdrv {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(zrpcscdrvFaultRules, ParsesEveryKindInEitherCase) {
  FaultRules rules;
  std::string error;
  ASSERT_TRUE(ParseFaultRules("12=6a82;prefix=80d4/6985;atr=3B6d0000;007=9000", &rules, &error))
      << error;
  ASSERT_EQ(rules.nth.size(), 2u);
  EXPECT_EQ(rules.nth[0].ordinal, 12u);
  EXPECT_EQ(rules.nth[0].sw, 0x6A82);
  EXPECT_EQ(rules.nth[1].ordinal, 7u);
  EXPECT_EQ(rules.nth[1].sw, 0x9000);
  ASSERT_EQ(rules.prefixes.size(), 1u);
  EXPECT_EQ(rules.prefixes[0].bytes, (Bytes{0x80, 0xD4}));
  EXPECT_EQ(rules.prefixes[0].sw, 0x6985);
  ASSERT_TRUE(rules.atr.has_value());
  EXPECT_EQ(*rules.atr, (Bytes{0x3B, 0x6D, 0x00, 0x00}));
}

TEST(zrpcscdrvFaultRules, EmptyTextIsNoRules) {
  FaultRules rules;
  std::string error;
  ASSERT_TRUE(ParseFaultRules("", &rules, &error));
  const Bytes apdu = {0x00, 0xA4};
  EXPECT_FALSE(rules.Match(1, apdu).has_value());
  EXPECT_FALSE(rules.atr.has_value());
}

TEST(zrpcscdrvFaultRules, ErrorNamesTheRule) {
  FaultRules rules;
  rules.nth.push_back({5, 0x6A82});
  std::string error;
  EXPECT_FALSE(ParseFaultRules("1=6A82;prefix=00A4", &rules, &error));
  EXPECT_NE(error.find("rule 2"), std::string::npos) << error;
  EXPECT_NE(error.find("prefix=00A4"), std::string::npos) << error;
  // A refused text leaves the previous rules alone.
  ASSERT_EQ(rules.nth.size(), 1u);
  EXPECT_EQ(rules.nth[0].ordinal, 5u);
}

TEST(zrpcscdrvFaultRules, LongestAllowedValuesAreAccepted) {
  FaultRules rules;
  std::string error;
  const std::string bytes(510, 'A');
  EXPECT_TRUE(ParseFaultRules(
      "prefix=" + bytes + "/6A82;atr=" + bytes + ";18446744073709551615=6A82", &rules, &error))
      << error;
  EXPECT_FALSE(ParseFaultRules("atr=" + bytes + "AA", &rules, &error));
  EXPECT_FALSE(ParseFaultRules("18446744073709551616=6A82", &rules, &error));
}

TEST(zrpcscdrvFaultRules, NumberedRulesComeBeforePrefixesAndPrefixesInOrder) {
  FaultRules rules;
  std::string error;
  ASSERT_TRUE(ParseFaultRules("prefix=00/6D00;2=6A81;prefix=0084/6A86", &rules, &error));
  const Bytes challenge = {0x00, 0x84, 0x00, 0x00, 0x08};
  const Bytes other = {0x80, 0x84, 0x00, 0x00, 0x08};
  const Bytes one_byte = {0x00};
  EXPECT_EQ(rules.Match(1, challenge), 0x6D00);
  EXPECT_EQ(rules.Match(2, challenge), 0x6A81);
  EXPECT_EQ(rules.Match(2, other), 0x6A81);
  EXPECT_EQ(rules.Match(3, other), std::nullopt);
  EXPECT_EQ(rules.Match(3, one_byte), 0x6D00);
}

}  // namespace
}  // namespace zrpcscdrv
