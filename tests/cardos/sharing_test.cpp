// Several readers on one image: the lock is taken per command, a card takes in what another
// one changed, rights end when another session used the card, the image path is resolved
// through links, stale temporary images are removed, and older images are read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "card_test_util.h"
#include "qv_config.h"

namespace cardos::test {
namespace {

namespace fs = std::filesystem;

const ByteVec kWrongPin = FromHex("39 39 39 39 39 39 00 00");

std::uint16_t Verify(Card& card, const ByteVec& pin) {
  return Tx(card, Concat({FromHex("00 20 00 00 08"), pin})).sw;
}

// Writes four bytes at the start of EF 0007 of the store DF.
std::uint16_t WriteData(Card& card, const std::string& hex) {
  SelectStore(card);
  if (Tx(card, "00 A4 00 00 02 00 07").sw != 0x9000) return 0;
  return Tx(card, "00 D6 00 00 04 " + hex).sw;
}

ByteVec ReadData(Card& card) {
  Tx(card, "00 A4 00 00 02 00 07");
  return Tx(card, "00 B0 00 00 04").data;
}

class cardosSharing : public FormattedCardTest {};

TEST_F(cardosSharing, ASecondCardRunsCommandsWhileTheFirstIsOpen) {
  SelectStore(card());
  ASSERT_EQ(Tx(card(), "00 A4 00 00 02 00 07").sw, 0x9000);
  // Under a lock held for the whole time a card is open this would wait for ever.
  auto other = std::async(std::launch::async, [&] {
    auto second = OpenCard(path_);
    return second != nullptr ? WriteData(*second, "CAFEF00D") : std::uint16_t{0};
  });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(other.get(), 0x9000);
  // The first card reads the image the second one wrote, its EF still current.
  EXPECT_EQ(Tx(card(), "00 B0 00 00 04").data, FromHex("CAFEF00D"));
  EXPECT_EQ(WriteData(card(), "01020304"), 0x9000);
  EXPECT_EQ(ToHex(std::span(Load(path_).mf->Child(0x0001)->Child(0x0007)->data).first(4)),
            "01020304");
}

TEST_F(cardosSharing, AnotherProcessRunsCommandsWhileThisCardIsOpen) {
  SelectStoreAndVerify(card());
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string why;
    auto second = Card::Open(path_, false, BlankCardOptions{}, &why);
    if (second == nullptr) _exit(2);
    second->Reset();
    _exit(WriteData(*second, "0BADCAFE") == 0x9000 ? 0 : 1);
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 200 && done == 0; ++i) {
    done = waitpid(pid, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the other process was kept waiting";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadData(card()), FromHex("0BADCAFE"));
}

// Rights belong to the session that was granted them, and end when another session uses the
// card (its reset would have ended them on a real card); the selection stays.
TEST_F(cardosSharing, AnotherSessionsUseEndsThisSessionsRights) {
  SelectStore(card());
  ASSERT_EQ(Tx(card(), "80 CE 00 04 00").sw, 0x9000);
  ASSERT_EQ(Verify(card(), DefaultPin()), 0x9000);
  const std::string sign = "80 C2 00 04 80 " + ToHex(ByteVec(128, 1)) + " 80";
  ASSERT_EQ(Tx(card(), sign).sw, 0x9000);
  auto second = OpenCard(path_);  // resets the card
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(Tx(*second, sign).sw, 0x6982);  // nothing granted there
  EXPECT_EQ(Tx(card(), sign).sw, 0x6982);
  EXPECT_EQ(Verify(card(), DefaultPin()), 0x9000);  // the store DF is still this card's current
  EXPECT_EQ(Tx(card(), sign).sw, 0x9000);
  // A change of the PIN through the other card ends the verification too.
  SelectStore(*second);
  ASSERT_EQ(Tx(*second, Concat({FromHex("80 24 00 00 10"), DefaultPin(), kWrongPin})).sw, 0x9000);
  EXPECT_EQ(Tx(card(), sign).sw, 0x6982);
  EXPECT_EQ(Verify(card(), DefaultPin()), 0x63C8);
  EXPECT_EQ(Verify(card(), kWrongPin), 0x9000);
}

TEST_F(cardosSharing, AnImageDamagedMeanwhileIsRefusedAndLeftAlone) {
  SelectStore(card());
  ASSERT_EQ(Tx(card(), "00 A4 00 00 02 00 07").sw, 0x9000);
  std::ofstream(path_, std::ios::trunc) << "not a card any more";
  EXPECT_EQ(Tx(card(), "00 B0 00 00 04").sw, 0x6F00);
  EXPECT_EQ(Tx(card(), "00 D6 00 00 04 01020304").sw, 0x6F00);
  std::ifstream in(path_);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a card any more");
}

TEST_F(cardosSharing, QvcardReplacesNoImageWhileACardIsOpenButDoesOnceItIsClosed) {
  std::string err;
  EXPECT_EQ(RunQvcard("create --blank --force " + path_, nullptr, &err), 1);
  EXPECT_NE(err.find("in use"), std::string::npos) << err;
  card_.reset();
  EXPECT_EQ(RunQvcard("create --blank --force " + path_), 0);
}

TEST(cardosImagePath, ALinkIsFollowedAndKept) {
  TempDir dir;
  const std::string real = dir.Path("real.img");
  const std::string link = dir.Path("link.img");
  WriteCard(real, Kind::kFormatted);
  fs::create_symlink("real.img", link);
  auto via_link = OpenCard(link);
  auto direct = OpenCard(real);
  ASSERT_NE(via_link, nullptr);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(WriteData(*via_link, "11223344"), 0x9000);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ToHex(std::span(Load(real).mf->Child(0x0001)->Child(0x0007)->data).first(4)),
            "11223344");
  // One lock for both paths: the lock file of the real image, none beside the link.
  EXPECT_TRUE(fs::exists(real + ".lock"));
  EXPECT_FALSE(fs::exists(link + ".lock"));
  EXPECT_EQ(WriteData(*direct, "55667788"), 0x9000);
  EXPECT_EQ(ReadData(*via_link), FromHex("55667788"));
  // No temporary image is left beside the link or the image.
  for (const auto& e : fs::directory_iterator(dir.Path(""))) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "real.img" || name == "link.img" || name == "real.img.lock") << name;
  }
}

TEST(cardosImagePath, ALinkToAMissingImageCreatesTheImageBehindIt) {
  TempDir dir;
  fs::create_directory(dir.Path("cards"));
  const std::string link = dir.Path("card.img");
  fs::create_symlink("cards/target.img", link);
  std::string why;
  auto card = Card::Open(link, true, BlankCardOptions{}, &why);
  ASSERT_NE(card, nullptr) << why;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_regular_file(dir.Path("cards/target.img")));
}

TEST(cardosImagePath, StaleTemporaryImagesAreRemovedOthersKept) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  const char* stale[] = {".card.img.a1B2c3", ".card.img.XXXXXX"};
  const char* kept[] = {".card.img.toolong7", ".card.img.ab-12c", ".other.img.a1B2c3",
                        "card.img.a1B2c3", ".card.img.dir123"};
  for (const char* name : stale) std::ofstream(dir.Path(name)) << "half an image";
  for (const char* name : kept) std::ofstream(dir.Path(name)) << "someone else's";
  fs::remove(dir.Path(".card.img.dir123"));
  fs::create_directory(dir.Path(".card.img.dir123"));
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  for (const char* name : stale) EXPECT_FALSE(fs::exists(dir.Path(name))) << name;
  for (const char* name : kept) EXPECT_TRUE(fs::exists(dir.Path(name))) << name;
  // Also when a write finds the one temporary a process killed meanwhile left.
  std::ofstream(dir.Path(".card.img.tmp")) << "half an image";
  EXPECT_EQ(WriteData(*card, "01020304"), 0x9000);
  EXPECT_FALSE(fs::exists(dir.Path(".card.img.tmp")));
  auto again = OpenCard(path);
  SelectStore(*again);
  EXPECT_EQ(ReadData(*again), FromHex("01020304"));
}

// An image written by the first version of the card (kept in tests/cardos/data) is read
// with full counters for the keys that had none, and written in the new version at its first
// change.
TEST(cardosImageVersion, AVersionOneImageIsUpgradedOnRead) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  fs::copy_file(QV_SOURCE_DIR "/tests/cardos/data/formatted-v1.img", path);
  std::string out;
  ASSERT_EQ(RunQvcard("dump " + path, &out), 0) << out;
  EXPECT_NE(out.find("image version 1"), std::string::npos) << out;
  EXPECT_NE(out.find("unlock key presented by PIN reload  header F0 F0 00 33  tries left 15 of 15"),
            std::string::npos)
      << out;
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  SelectStore(*card);
  EXPECT_EQ(Tx(*card, "00 20 00 00").sw, 0x63C9);
  EXPECT_EQ(Tx(*card, Concat({FromHex("80 2C 00 00 10"), ByteVec(8, 0), kWrongPin})).sw, 0x6300);
  ASSERT_EQ(RunQvcard("dump " + path, &out), 0);
  EXPECT_NE(out.find("image version 3"), std::string::npos) << out;
  const CardState s = Load(path);
  EXPECT_EQ(s.transportTriesLeft, 15);
  EXPECT_EQ(s.mf->KeyFile()->FindKey(keytype::kMaster)->triesLeft, 15);
  EXPECT_EQ(s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kUnlock)->triesLeft, 14);
  EXPECT_EQ(s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->triesLeft, 9);
}

}  // namespace
}  // namespace cardos::test
