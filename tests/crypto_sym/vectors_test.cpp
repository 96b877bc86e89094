// The vector-file parser: records, sections and their parameters, inheritance, hex decoding.
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace {

using qv::test::HexDecode;
using qv::test::ParseVectors;

TEST(VectorFiles, RecordsSectionsAndParameters) {
  const auto records = ParseVectors(
      "# comment\n"
      "[mod = 1024]\n"
      "[SHA = SHA1]\n"
      "\n"
      "n = 0a0B\r\n"
      "e = 03\n"
      "\n"
      "Msg = 01\n"
      "S = 02\n"
      "Msg = 03\n"  // a repeated name starts a new record
      "S = 04\n"
      "[DECRYPT]\n"
      "COUNT = 7\n"
      "KEY = ff\n",
      "inline");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].Parameter("mod"), "1024");
  EXPECT_EQ(records[0].Parameter("SHA"), "SHA1");
  EXPECT_EQ(records[0].Bytes("n"), (std::vector<std::uint8_t>{0x0a, 0x0b}));
  EXPECT_EQ(records[0].line, 5);
  EXPECT_EQ(records[1].Get("Msg"), "01");
  EXPECT_FALSE(records[1].Has("n"));
  EXPECT_EQ(records[2].Get("S"), "04");
  EXPECT_EQ(records[2].Where(), "inline:10");
  EXPECT_EQ(records[3].section, "DECRYPT");
  EXPECT_EQ(records[3].Parameter("mod"), "");  // a header after records starts a new section
  EXPECT_EQ(records[3].Int("COUNT"), 7);
  EXPECT_THROW(records[3].Get("IV"), std::out_of_range);
  EXPECT_THROW(records[3].Int("KEY"), std::invalid_argument);
}

TEST(VectorFiles, InheritanceStaysWithinASection) {
  const char* text =
      "[mod = 1024]\nn = 01\ne = 03\n\nMsg = aa\n\nMsg = bb\nn = 02\n\nMsg = cc\n"
      "[mod = 2048]\nMsg = dd\n";
  const auto plain = ParseVectors(text);
  ASSERT_EQ(plain.size(), 5u);
  EXPECT_FALSE(plain[1].Has("n"));
  const auto inherited = ParseVectors(text, "t", {.inherit = true});
  ASSERT_EQ(inherited.size(), 5u);
  EXPECT_EQ(inherited[1].Get("n"), "01");
  EXPECT_EQ(inherited[1].Get("e"), "03");
  EXPECT_EQ(inherited[2].Get("n"), "02");  // the record's own value wins
  EXPECT_EQ(inherited[3].Get("n"), "02");  // and is inherited from then on
  EXPECT_FALSE(inherited[4].Has("n"));
}

TEST(VectorFiles, HexDecoding) {
  EXPECT_EQ(HexDecode("00 fF\t10"), (std::vector<std::uint8_t>{0x00, 0xff, 0x10}));
  EXPECT_TRUE(HexDecode("").empty());
  EXPECT_THROW(HexDecode("abc"), std::invalid_argument);
  EXPECT_THROW(HexDecode("zz"), std::invalid_argument);
  EXPECT_EQ(qv::test::HexEncode(HexDecode("0123ABcd")), "0123abcd");
}

TEST(VectorFiles, MissingFileNamesThePackage) {
  try {
    qv::test::LoadVectorFile("no/such/file.rsp");
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.find("no/such/file.rsp") != std::string::npos ||
                what.find("python3-cryptography-vectors") != std::string::npos)
        << what;
  }
}

}  // namespace
