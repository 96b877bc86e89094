// The card's serial: made with the image, shown at the end of the answer to reset and by GET
// DATA, read without a card session by ReadCardSerial, and stable for an older image that had
// none.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <ostream>
#include <set>

#include "card_test_util.h"

namespace cardos::test {
namespace {

namespace fs = std::filesystem;

ByteVec Serial(const std::string& path) {
  std::array<std::uint8_t, 8> serial{};
  std::string why;
  EXPECT_TRUE(ReadCardSerial(path, &serial, &why)) << why;
  return {serial.begin(), serial.end()};
}

ByteVec GetData(Card& card) {
  const Response r = Tx(card, "00 CA 01 00 08");
  EXPECT_EQ(r.sw, 0x9000);
  return r.data;
}

// The length an answer to reset must have by its own interface bytes (ISO/IEC 7816-3): T0 and
// every TDi say which bytes follow and T0 how many historical bytes; TCK is present when any
// protocol other than T=0 is indicated. pcscd takes the answer by these rules.
std::size_t StructuralLength(const ByteVec& atr) {
  if (atr.size() < 2) return 0;
  std::size_t at = 1;
  std::uint8_t y = atr[1] >> 4;
  const std::size_t historical = atr[1] & 0x0F;
  bool tck = false;
  for (;;) {
    std::size_t interface_bytes = 0;
    for (int bit = 0; bit < 4; ++bit) interface_bytes += (y >> bit) & 1;
    if ((y & 0x8) == 0) {
      at += interface_bytes;
      break;
    }
    at += interface_bytes;
    if (at >= atr.size()) return 0;
    if ((atr[at] & 0x0F) != 0) tck = true;
    y = atr[at] >> 4;
  }
  return at + 1 + historical + (tck ? 1 : 0);
}

TEST(cardosSerial, AnswerToResetStaysValidAndEndsWithTheSerial) {
  for (Kind kind : {Kind::kBlank, Kind::kFormatted}) {
    TempDir dir;
    const std::string path = dir.Path("card.img");
    WriteCard(path, kind);
    auto card = OpenCard(path);
    ASSERT_NE(card, nullptr);
    const ByteVec atr = card->Reset();
    // The library's pattern first, then the serial as the last historical bytes.
    EXPECT_EQ(ToHex(std::span(atr).first(8)), "3B6D000052562932");
    EXPECT_EQ(StructuralLength(atr), atr.size()) << ToHex(atr);
    const ByteVec serial = GetData(*card);
    ASSERT_EQ(serial.size(), 8u);
    EXPECT_EQ(ByteVec(atr.end() - 8, atr.end()), serial);
    EXPECT_EQ(Serial(path), serial);
    EXPECT_EQ(Tx(*card, "00 12 00 00 00").data, atr);  // the serial readers' reset
    // The same card after a change and after reopening.
    if (kind == Kind::kFormatted) {
      SelectStore(*card);
      ASSERT_EQ(Tx(*card, "00 A4 00 00 02 00 07").sw, 0x9000);
      ASSERT_EQ(Tx(*card, "00 D6 00 00 02 ABCD").sw, 0x9000);
    }
    card.reset();
    card = OpenCard(path);
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->Reset(), atr);
    EXPECT_EQ(Serial(path), serial);
  }
}

TEST(cardosSerial, EveryNewCardHasItsOwn) {
  TempDir dir;
  // qvcard, the test images, and a blank card made on first use.
  ASSERT_EQ(RunQvcard("create --blank " + dir.Path("a.img")), 0);
  ASSERT_EQ(RunQvcard("create --blank " + dir.Path("b.img")), 0);
  ASSERT_EQ(RunQvcard("create --formatted " + dir.Path("c.img")), 0);
  WriteCard(dir.Path("d.img"), Kind::kFormatted);
  std::string why;
  ASSERT_NE(Card::Open(dir.Path("e.img"), true, BlankCardOptions{}, &why), nullptr) << why;
  std::set<ByteVec> seen;
  for (const char* name : {"a.img", "b.img", "c.img", "d.img", "e.img"}) {
    const ByteVec s = Serial(dir.Path(name));
    EXPECT_NE(s, ByteVec(8, 0)) << name;
    EXPECT_TRUE(seen.insert(s).second) << name;
    std::string out;
    ASSERT_EQ(RunQvcard("dump " + dir.Path(name), &out), 0);
    EXPECT_EQ(out.substr(0, out.find('\n')),
              "card image " + dir.Path(name) + "  serial " + ToHex(s));
  }
}

struct GetDataCase {
  const char* name;
  const char* apdu;
  std::uint16_t sw;
};
void PrintTo(const GetDataCase& c, std::ostream* os) {
  *os << c.name;
}

class cardosGetData : public FormattedCardTest,
                      public ::testing::WithParamInterface<GetDataCase> {};

TEST_P(cardosGetData, AnswersTheSerialOnly) {
  const Response r = Tx(card(), GetParam().apdu);
  EXPECT_EQ(r.sw, GetParam().sw);
  if (GetParam().sw == 0x9000) {
    EXPECT_EQ(r.data, Serial(path_));
  } else {
    EXPECT_TRUE(r.data.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(cardosSerial, cardosGetData,
                         ::testing::Values(GetDataCase{"Le8", "00 CA 01 00 08", 0x9000},
                                           GetDataCase{"Le0", "00 CA 01 00 00", 0x9000},
                                           GetDataCase{"NoLe", "00 CA 01 00", 0x9000},
                                           GetDataCase{"ShortLe", "00 CA 01 00 04", 0x6700},
                                           GetDataCase{"WithData", "00 CA 01 00 01 00", 0x6700},
                                           GetDataCase{"OtherTag", "00 CA 00 00 08", 0x6A88},
                                           GetDataCase{"OtherP2", "00 CA 01 01 08", 0x6A88},
                                           GetDataCase{"ProprietaryClass", "80 CA 01 00 08",
                                                       0x6E00}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(cardosSerial, ReadCardSerialRefusesWhatIsNoCardAndWritesNothing) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  std::array<std::uint8_t, 8> serial{};
  std::string why;
  EXPECT_FALSE(ReadCardSerial(path, &serial, &why));
  EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(path + ".lock"));

  WriteCard(path, Kind::kFormatted);
  EXPECT_FALSE(ReadCardSerial(path, nullptr, &why));
  ByteVec bytes = ReadAll(path);
  bytes[bytes.size() / 2] ^= 0x01;
  WriteAll(path, bytes);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  why.clear();
  EXPECT_FALSE(ReadCardSerial(path, &serial, &why));
  EXPECT_NE(why.find("checksum"), std::string::npos) << why;
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(ReadAll(path), bytes);
}

// What a card closed in this process held answers for its serial only while the file holds
// exactly those bytes: another card written over the same file in place (same inode, same
// size, the modification time set back) shows its own serial at once, and the closed card's
// bytes with one byte changed are refused, not taken as that card.
TEST(cardosSerial, ReadCardSerialTellsAnotherCardInTheSameFile) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  const std::string other = dir.Path("other.img");
  WriteCard(path, Kind::kFormatted);
  WriteCard(other, Kind::kFormatted);
  const ByteVec mine = ReadAll(path);
  const ByteVec theirs = ReadAll(other);
  ASSERT_EQ(mine.size(), theirs.size());
  ByteVec my_serial;
  {
    auto card = OpenCard(path);  // closed at the end of the block: its bytes are kept
    my_serial = GetData(*card);
  }
  EXPECT_EQ(Serial(path), my_serial);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  auto overwrite = [&](const ByteVec& bytes) {
    WriteAll(path, bytes);
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat now {};
    ASSERT_EQ(stat(path.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, before.st_ino);
    ASSERT_EQ(now.st_size, before.st_size);
  };
  overwrite(theirs);
  EXPECT_EQ(Serial(path), Serial(other));
  EXPECT_NE(Serial(path), my_serial);
  overwrite(mine);
  EXPECT_EQ(Serial(path), my_serial);
  ByteVec changed = mine;
  changed[changed.size() / 2] ^= 0x01;
  overwrite(changed);
  std::array<std::uint8_t, 8> serial{};
  std::string why;
  EXPECT_FALSE(ReadCardSerial(path, &serial, &why));
  EXPECT_NE(why.find("checksum"), std::string::npos) << why;
}

// An image from before cards had a serial shows one serial on every read, through every way
// of reading it, without being rewritten; the card's first change keeps it in the image.
TEST(cardosSerial, AnOlderImageShowsOneSerialBeforeAndAfterItsFirstWrite) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  fs::copy_file(QV_SOURCE_DIR "/tests/cardos/data/formatted-v1.img", path);
  const ByteVec original = ReadAll(path);
  const ByteVec serial = Serial(path);
  EXPECT_EQ(Serial(path), serial);
  std::string out;
  ASSERT_EQ(RunQvcard("dump " + path, &out), 0);
  EXPECT_NE(out.find("serial " + ToHex(serial)), std::string::npos) << out;
  {
    auto card = OpenCard(path);
    ASSERT_NE(card, nullptr);
    const ByteVec atr = card->Reset();
    EXPECT_EQ(ByteVec(atr.end() - 8, atr.end()), serial);
    EXPECT_EQ(GetData(*card), serial);
    SelectStore(*card);
    EXPECT_EQ(Tx(*card, "00 20 00 00").sw, 0x63C9);  // reads only
  }
  EXPECT_EQ(ReadAll(path), original);
  // A copy is the same card; the copy written first keeps the serial as it becomes current.
  const std::string copy = dir.Path("copy.img");
  fs::copy_file(path, copy);
  EXPECT_EQ(Serial(copy), serial);
  {
    auto card = OpenCard(copy);
    ASSERT_NE(card, nullptr);
    SelectStore(*card);
    ASSERT_EQ(Tx(*card, "00 20 00 00 08 3939393939390000").sw, 0x63C8);
    EXPECT_EQ(GetData(*card), serial);
  }
  ASSERT_EQ(RunQvcard("dump " + copy, &out), 0);
  EXPECT_NE(out.find("image version 3"), std::string::npos) << out;
  EXPECT_EQ(Serial(copy), serial);
  auto card = OpenCard(copy);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(GetData(*card), serial);

  // An older image with other content is another card: the last byte of its data store
  // changed, the checksum made again.
  ByteVec other = original;
  other[other.size() - SHA256_DIGEST_LENGTH - 1] ^= 0x01;
  SHA256(other.data(), other.size() - SHA256_DIGEST_LENGTH,
         other.data() + other.size() - SHA256_DIGEST_LENGTH);
  const std::string elsewhere = dir.Path("other.img");
  WriteAll(elsewhere, other);
  EXPECT_NE(Serial(elsewhere), serial);
}

}  // namespace
}  // namespace cardos::test
