// The library's format command sequence against the emulated card, and qvcard's formatted
// card compared with what that sequence leaves.
#include <gtest/gtest.h>

#include <ostream>

#include "card_test_util.h"
#include "qv_config.h"

namespace cardos::test {
namespace {

namespace cfg = qv::config;

struct FormatCase {
  const char* name;
  Kind start;
  const char* qvcard_options;  // the matching `qvcard create` card
  bool transport_key;          // whether the card refuses the card master key
};
void PrintTo(const FormatCase& r, std::ostream* os) {
  *os << r.name;
}

class Format : public ::testing::TestWithParam<FormatCase> {};

TEST_P(Format, SequenceLeavesTheCardQvcardCreates) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  const std::string made = dir.Path("made.img");
  WriteCard(path, GetParam().start);
  {
    auto card = OpenCard(path);
    ASSERT_NE(card, nullptr);
    bool used_transport_key = false;
    ASSERT_EQ(RunFormatSequence(*card, &used_transport_key), 0x9000);
    EXPECT_EQ(used_transport_key, GetParam().transport_key);
  }
  ASSERT_EQ(RunQvcard(std::string("create ") + GetParam().qvcard_options + " " + made), 0);
  EXPECT_EQ(Fingerprint(Load(path)), Fingerprint(Load(made)));
  std::string dump_formatted, dump_made;
  ASSERT_EQ(RunQvcard("dump " + path, &dump_formatted), 0);
  ASSERT_EQ(RunQvcard("dump " + made, &dump_made), 0);
  EXPECT_EQ(dump_formatted.substr(dump_formatted.find('\n')),
            dump_made.substr(dump_made.find('\n')));  // all but the path line
}

INSTANTIATE_TEST_SUITE_P(
    cardosFormat, Format,
    ::testing::Values(
        // A blank card refuses the card master key and takes the transport key.
        FormatCase{"Blank", Kind::kBlank, "--formatted", true},
        FormatCase{"BlankWithoutSsf33", Kind::kBlankNoSsf33, "--formatted --no-ssf33", true},
        // A formatted card takes the card master key; its MF is refused and ignored.
        FormatCase{"Formatted", Kind::kFormatted, "--formatted", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(cardosFormatAgain, WipesKeysPinAndFiles) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  const std::string fresh = Fingerprint(Load(path));
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  SelectStore(*card);
  ASSERT_EQ(Tx(*card, "80 CE 00 04 00").sw, 0x9000);
  ASSERT_EQ(Tx(*card, "00 A4 00 00 02 00 07").sw, 0x9000);
  ASSERT_EQ(Tx(*card, "00 D6 00 10 04 DEADBEEF").sw, 0x9000);
  ASSERT_EQ(Tx(*card, "00 20 00 00 08 3939393939390000").sw, 0x63C8);
  ASSERT_NE(Fingerprint(Load(path)), fresh);
  ASSERT_EQ(RunFormatSequence(*card), 0x9000);
  EXPECT_EQ(Fingerprint(Load(path)), fresh);
}

TEST(cardosFormatAuthentication, BlankCardTakesTheTransportKeyNotTheMasterKey) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kBlank);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(Tx(*card, "00 A4 00 00 02 3F 00").sw, 0x6A82);  // no file system yet
  EXPECT_EQ(Authenticate(*card, View(cfg::kCardMasterKey)), 0x6300);
  EXPECT_EQ(Authenticate(*card, View(cfg::kTransportKey)), 0x9000);
}

TEST(cardosFormatRefused, WithoutEitherKey) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  {
    // A blank card whose transport key is not the configured one.
    std::string why;
    BlankCardOptions other;
    other.transportKey[0] = 0x42;
    auto card = Card::Open(path, true, other, &why);
    ASSERT_NE(card, nullptr) << why;
    EXPECT_EQ(RunFormatSequence(*card), 0x6300);
  }
  // The MF a blank card lets anyone create is there; nothing else is.
  const CardState s = Load(path);
  ASSERT_NE(s.mf, nullptr);
  EXPECT_TRUE(s.mf->children.empty());
}

}  // namespace
}  // namespace cardos::test
