// The card image: every acknowledged change on disk, corrupt images refused and left alone,
// one user at a time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <ostream>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "card_test_util.h"
#include "qv_config.h"

namespace cardos::test {
namespace {

namespace cfg = qv::config;

const File& StoreFile(const CardState& s, std::uint16_t fid) {
  return *s.mf->Child(0x0001)->Child(fid);
}

// A state-changing command, and how to see its effect in a loaded image.
struct Change {
  const char* name;
  std::function<void(Card&)> apply;
  std::function<bool(const CardState&)> seen;
};
void PrintTo(const Change& r, std::ostream* os) {
  *os << r.name;
}

const Change kChanges[] = {
    {"update binary",
     [](Card& c) {
       SelectStore(c);
       ASSERT_EQ(Tx(c, "00 A4 00 00 02 00 07").sw, 0x9000);
       ASSERT_EQ(Tx(c, "00 D6 23 00 03 A1B2C3").sw, 0x9000);
     },
     [](const CardState& s) {
       return ToHex(std::span(StoreFile(s, 0x0007).data).subspan(0x2300, 3)) == "A1B2C3";
     }},
    {"PIN try counter",
     [](Card& c) {
       SelectStore(c);
       ASSERT_EQ(Tx(c, "00 20 00 00 08 3939393939390000").sw, 0x63C8);
     },
     [](const CardState& s) {
       return s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->triesLeft == 8;
     }},
    {"key generation",
     [](Card& c) {
       SelectStore(c);
       ASSERT_EQ(Tx(c, "80 CE 00 02 00").sw, 0x9000);
     },
     [](const CardState& s) { return StoreFile(s, 0x0002).data[0] == 0x71; }},
    {"PIN reload",
     [](Card& c) {
       SelectStore(c);
       ASSERT_EQ(Tx(c, Concat({FromHex("80 2C 00 00 10"), View(cfg::kUnlockKey),
                               FromHex("3737373737370000")}))
                     .sw,
                 0x9000);
     },
     [](const CardState& s) {
       return ToHex(s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->value) ==
              "3737373737370000";
     }},
    {"create file",
     [](Card& c) {
       ASSERT_EQ(Authenticate(c, View(cfg::kCardMasterKey)), 0x9000);
       SelectStore(c);
       ASSERT_EQ(Tx(c, "80 E0 00 09 07 28 00 20 F0 F0 FF FF").sw, 0x9000);
     },
     [](const CardState& s) { return s.mf->Child(0x0001)->Child(0x0009) != nullptr; }},
    {"erase",
     [](Card& c) {
       ASSERT_EQ(Authenticate(c, View(cfg::kCardMasterKey)), 0x9000);
       ASSERT_EQ(Tx(c, "80 0E 00 00 00").sw, 0x9000);
     },
     [](const CardState& s) { return s.mf->children.empty(); }},
};

class Durability : public ::testing::TestWithParam<Change> {};

TEST_P(Durability, AnAcknowledgedChangeIsOnDiskAndSeenByAFreshCard) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  GetParam().apply(*card);
  // On disk while the first card is still open...
  EXPECT_TRUE(GetParam().seen(Load(path)));
  card.reset();
  // ...and what a new card opened on the image starts from.
  auto again = OpenCard(path);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(GetParam().seen(Load(path)));
  if (std::string(GetParam().name) == "update binary") {
    SelectStore(*again);
    EXPECT_EQ(Tx(*again, "00 A4 00 00 02 00 07").sw, 0x9000);
    EXPECT_EQ(Tx(*again, "00 B0 23 00 03").data, FromHex("A1B2C3"));
  }
}

INSTANTIATE_TEST_SUITE_P(cardosDurability, Durability, ::testing::ValuesIn(kChanges),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n) {
                             if (c == ' ') c = '_';
                           }
                           return n;
                         });

TEST(cardosImage, ReadsDoNotRewriteTheImage) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  auto card = OpenCard(path);
  SelectStore(*card);
  Tx(*card, "00 A4 00 00 02 00 06");
  Tx(*card, "00 B0 00 00 08");
  Tx(*card, "00 84 00 00 08");
  Tx(*card, "00 20 00 00");  // the PIN's state (a VERIFY with a PIN writes its try first)
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST(cardosImage, AMissingImageIsCreatedBlankOnlyWhenAsked) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  std::string why;
  EXPECT_EQ(Card::Open(path, false, BlankCardOptions{}, &why), nullptr);
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(std::filesystem::exists(path));

  BlankCardOptions options;
  options.hasSsf33 = false;
  for (std::size_t i = 0; i < 16; ++i) options.transportKey[i] = static_cast<std::uint8_t>(i + 1);
  {
    auto card = Card::Open(path, true, options, &why);
    ASSERT_NE(card, nullptr) << why;
    EXPECT_EQ(Authenticate(*card, options.transportKey), 0x9000);
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const CardState s = Load(path);
  EXPECT_EQ(s.mf, nullptr);
  EXPECT_FALSE(s.hasSsf33);
}

// Ways an image goes bad, and the message that must name it.
struct Damage {
  const char* name;
  std::function<void(ByteVec&)> apply;
  const char* message;
};
void PrintTo(const Damage& r, std::ostream* os) {
  *os << r.name;
}

const Damage kDamage[] = {
    {"FlippedPayloadByte", [](ByteVec& b) { b[b.size() / 2] ^= 0x01; }, "checksum"},
    {"FlippedChecksumByte", [](ByteVec& b) { b.back() ^= 0x80; }, "checksum"},
    {"FlippedMagic", [](ByteVec& b) { b[0] ^= 0x20; }, "not a card image"},
    {"Truncated", [](ByteVec& b) { b.resize(b.size() - 1); }, "truncated"},
    {"TruncatedToHeader", [](ByteVec& b) { b.resize(12); }, "truncated"},
    {"Empty", [](ByteVec& b) { b.clear(); }, "empty"},
    {"TrailingByte", [](ByteVec& b) { b.push_back(0); }, "corrupt"},
    // Version 4 (2048-bit key files) is read; the one after it is not.
    {"NewerVersion", [](ByteVec& b) { b[9] = 5; }, "unsupported card image version 5"},
    {"VersionZero", [](ByteVec& b) { b[9] = 0; }, "unsupported card image version 0"},
};

class CorruptImage : public ::testing::TestWithParam<Damage> {};

TEST_P(CorruptImage, IsRefusedWithAClearMessageAndLeftUnchanged) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  ByteVec bytes = ReadAll(path);
  GetParam().apply(bytes);
  WriteAll(path, bytes);
  for (bool create : {false, true}) {
    std::string why;
    EXPECT_EQ(Card::Open(path, create, BlankCardOptions{}, &why), nullptr);
    EXPECT_NE(why.find(GetParam().message), std::string::npos) << why;
  }
  std::string err;
  EXPECT_EQ(RunQvcard("dump " + path, nullptr, &err), 1);
  EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
  EXPECT_EQ(ReadAll(path), bytes);
}

INSTANTIATE_TEST_SUITE_P(cardosCorruptImage, CorruptImage, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// A private key file's write state is kept as written; a byte no card writes (components
// listed without a pending write, all five still pending, an unknown bit) is refused.
TEST(cardosImage, APrivateKeyFilesWriteStateIsKeptAndChecked) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  const struct {
    std::uint8_t state;
    bool valid;
  } kStates[] = {{0x00, true},  {0x80, true},  {0x85, true},  {0x9E, true},
                 {0x01, false}, {0x9F, false}, {0xA0, false}, {0xFF, false}};
  for (const auto& c : kStates) {
    CardState s = Load(path);
    s.mf->Child(0x0001)->Child(0x0004)->keyWrites = c.state;
    const Bytes image = SerializeImage(s);
    CardState back;
    std::string why;
    EXPECT_EQ(ParseImage(image, &back, &why), c.valid) << int{c.state};
    if (c.valid) {
      EXPECT_EQ(back.mf->Child(0x0001)->Child(0x0004)->keyWrites, c.state);
      EXPECT_EQ(SerializeImage(back), image);
    } else {
      EXPECT_NE(why.find("private key write state"), std::string::npos) << why;
    }
  }
}

// A card opened after the last one closed in this process starts from that card's state only
// while the file holds the same bytes: an image rewritten in place since, with its size and
// modification time kept, is read again.
TEST(cardosImage, ACardOpenedAgainReadsAnImageRewrittenInPlace) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  const ByteVec before = ReadAll(path);
  {
    auto card = OpenCard(path);
    ASSERT_NE(card, nullptr);
    SelectStore(*card);
    ASSERT_EQ(Tx(*card, "00 20 00 00 08 3939393939390000").sw, 0x63C8);
  }
  const auto written = std::filesystem::last_write_time(path);
  ASSERT_NE(ReadAll(path), before);
  WriteAll(path, before);  // same inode, same size
  std::filesystem::last_write_time(path, written);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  SelectStore(*card);
  EXPECT_EQ(Tx(*card, "00 20 00 00").sw, 0x63C9);
}

TEST(cardosImage, AFailedWriteRefusesTheCommandAndKeepsTheOldState) {
  TempDir dir;
  const std::string sub = dir.Path("cards");
  std::filesystem::create_directory(sub);
  const std::string path = sub + "/card.img";
  WriteCard(path, Kind::kFormatted);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  SelectStore(*card);
  ASSERT_EQ(Tx(*card, "00 A4 00 00 02 00 07").sw, 0x9000);
  // With its directory gone the image cannot be replaced.
  const std::string moved = dir.Path("moved");
  std::filesystem::rename(sub, moved);
  EXPECT_EQ(Tx(*card, "00 D6 00 00 02 ABCD").sw, 0x6581);
  EXPECT_EQ(Tx(*card, "00 B0 00 00 02").data, FromHex("00 00"));
}

// An image the user may read but not write opens and answers what it holds; a PIN try, which
// must be written before its comparison, is refused (6581) and the file left as it was. Root
// is not stopped by permissions: then the card runs in a child that gave them up.
TEST(cardosImage, AnImageThatCannotBeWrittenIsReadAndNeverChanged) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  const std::string lock = path + ".lock";
  {
    const std::ofstream touch(lock);  // the locks need a lock file that can be written
  }
  namespace fs = std::filesystem;
  fs::permissions(fs::path(path).parent_path(), fs::perms(0755));
  fs::permissions(lock, fs::perms(0666));
  fs::permissions(path, fs::perms(0444));
  const ByteVec before = ReadAll(path);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && setuid(kNobody) != 0) _exit(3);
    std::string why;
    auto card = Card::Open(path, false, BlankCardOptions{}, &why);
    if (card == nullptr) _exit(2);
    card->Reset();
    const bool read =
        Tx(*card, "00 A4 00 00 02 00 01").sw == 0x9000 && Tx(*card, "00 CA 01 00 08").sw == 0x9000;
    const bool refused = Tx(*card, "00 20 00 00 08 3939393939390000").sw == 0x6581;
    _exit(read && refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no user without privileges to run as";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadAll(path), before);
}

TEST(cardosImage, QvcardWillNotReplaceAnImageInUse) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  const ByteVec before = ReadAll(path);
  std::string err;
  EXPECT_EQ(RunQvcard("create --blank " + path, nullptr, &err), 1);
  EXPECT_NE(err.find("--force"), std::string::npos);
  {
    auto card = OpenCard(path);
    EXPECT_EQ(RunQvcard("create --blank --force " + path, nullptr, &err), 1);
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
  }
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_EQ(RunQvcard("create --blank --force " + path), 0);
  EXPECT_EQ(Load(path).mf, nullptr);
}

}  // namespace
}  // namespace cardos::test
