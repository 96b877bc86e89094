// Binary transfers: declared sizes, offsets, short identifiers and which file is current.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>

#include "card_test_util.h"

namespace cardos::test {
namespace {

class cardosFiles : public FormattedCardTest {
 protected:
  void SetUp() override {
    FormattedCardTest::SetUp();
    if (HasFatalFailure()) return;
    SelectStore(*card_);
  }
  const File& OnDisk(std::uint16_t fid) {
    state_ = Load(path_);
    return *state_.mf->Child(0x0001)->Child(fid);
  }

  CardState state_;
};

struct Transfer {
  const char* what;
  std::string select;  // FID to select first, or empty
  std::string apdu;
  std::uint16_t sw;
};
void PrintTo(const Transfer& r, std::ostream* os) {
  *os << r.what;
}

class Sizes : public cardosFiles, public ::testing::WithParamInterface<Transfer> {};

TEST_P(Sizes, TransfersStayInsideTheDeclaredSize) {
  const Transfer& t = GetParam();
  if (!t.select.empty()) {
    ASSERT_EQ(Tx(card(), "00 A4 00 00 02 " + t.select).sw, 0x9000);
  }
  const Response r = Tx(card(), t.apdu);
  EXPECT_EQ(r.sw, t.sw) << t.what;
  if (r.sw != 0x9000) {
    EXPECT_TRUE(r.data.empty()) << t.what;
  }
}

const std::string k8 = " 08 0102030405060708";

INSTANTIATE_TEST_SUITE_P(
    cardosFileSizes, Sizes,
    ::testing::Values(
        // EF 0006: 0x800 bytes.
        Transfer{"last 8 bytes", "00 06", "00 D6 07 F8" + k8, 0x9000},
        Transfer{"one byte past the end", "00 06", "00 D6 07 F9" + k8, 0x6700},
        Transfer{"starting at the end", "00 06", "00 D6 08 00" + k8, 0x6B00},
        Transfer{"far past the end", "00 06", "00 D6 7F 00" + k8, 0x6B00},
        Transfer{"read the last byte", "00 06", "00 B0 07 FF 01", 0x9000},
        Transfer{"read two from the last", "00 06", "00 B0 07 FF 02", 0x6700},
        Transfer{"read at the end", "00 06", "00 B0 08 00 01", 0x6B00},
        // Public key file through its short identifier: 135 bytes.
        Transfer{"public key, all of it", "", "00 B0 81 00 87", 0x9000},
        Transfer{"public key, one more", "", "00 B0 81 00 88", 0x6700},
        Transfer{"public key tail", "", "00 D6 83 82 05 6503010001", 0x9000},
        Transfer{"public key past the tail", "", "00 D6 83 83 05 6503010001", 0x6700},
        // Private key file: 330 bytes, written but never read.
        Transfer{"last private record", "", "00 D6 84 C6 42 5040" + ToHex(ByteVec(64, 7)), 0x9000},
        Transfer{"private key read", "", "00 B0 82 00 10", 0x6982},
        Transfer{"private key read when current", "00 02", "00 B0 00 00 10", 0x6982},
        // The key file is no binary file.
        Transfer{"key file", "00 00", "00 B0 00 00 08", 0x6981},
        Transfer{"key file update", "00 00", "00 D6 00 00" + k8, 0x6981}));

TEST_F(cardosFiles, ReadWithLeZeroAnswersWhatIsLeftUpTo256) {
  ASSERT_EQ(Tx(card(), "00 A4 00 00 02 00 06").sw, 0x9000);
  EXPECT_EQ(Tx(card(), "00 B0 00 00 00").data.size(), 256u);
  EXPECT_EQ(Tx(card(), "00 B0 07 F0 00").data.size(), 16u);
  EXPECT_EQ(Tx(card(), "00 B0 81 00 00").data.size(), 135u);
}

TEST_F(cardosFiles, AShortIdentifierMakesItsFileCurrent) {
  // The private-key write of the library: four records through 0x84, the fifth at offset
  // 0x108 of the file those made current.
  const std::string v = ToHex(ByteVec(64, 0xA5));
  ASSERT_EQ(Tx(card(), "00 D6 84 00 42 7140" + v).sw, 0x9000);
  ASSERT_EQ(Tx(card(), "00 D6 84 42 42 5140" + v).sw, 0x9000);
  ASSERT_EQ(Tx(card(), "00 D6 84 84 42 7040" + v).sw, 0x9000);
  ASSERT_EQ(Tx(card(), "00 D6 84 C6 42 5040" + v).sw, 0x9000);
  ASSERT_EQ(Tx(card(), "00 D6 01 08 42 4940" + v).sw, 0x9000);
  const File& f = OnDisk(0x0004);
  EXPECT_EQ(ToHex(std::span(f.data).subspan(264, 2)), "4940");
  EXPECT_EQ(ToHex(std::span(f.data).subspan(0, 2)), "7140");
  const File& other = OnDisk(0x0002);
  EXPECT_TRUE(
      std::all_of(other.data.begin(), other.data.end(), [](std::uint8_t b) { return b == 0; }));
  // A read through 0x83 leaves 0003 current for offset-addressed reads.
  ASSERT_EQ(Tx(card(), "00 D6 83 00 02 6E80").sw, 0x9000);
  Tx(card(), "00 A4 00 00 02 00 06");
  ASSERT_EQ(Tx(card(), "00 B0 83 00 01").sw, 0x9000);
  EXPECT_EQ(Tx(card(), "00 B0 00 00 02").data, FromHex("6E 80"));
}

TEST_F(cardosFiles, SelectingADfLeavesNoCurrentEf) {
  ASSERT_EQ(Tx(card(), "00 A4 00 00 02 00 06").sw, 0x9000);
  ASSERT_EQ(Tx(card(), "00 A4 00 00 02 3F 00").sw, 0x9000);
  EXPECT_EQ(Tx(card(), "00 B0 00 00 08").sw, 0x6986);
  // Only children of the current DF are found: the store's EFs are not visible from the MF.
  EXPECT_EQ(Tx(card(), "00 A4 00 00 02 00 06").sw, 0x6A82);
}

}  // namespace
}  // namespace cardos::test
