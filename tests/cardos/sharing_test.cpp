// Several readers on one image: a card takes the image's lock per command, takes in what
// another one changed, and loses its rights when another session used the card; a reader
// session holds the session lock around its card, which keeps every other session out, waits a
// bounded time, and goes with a process that dies. The image path is resolved through links,
// stale temporary images are removed, and older images are read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "card_test_util.h"
#include "qv_config.h"
#include "support/lock_waiters.h"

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

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::unique_ptr<SessionLock> LockSession(const std::string& path, milliseconds wait,
                                         std::string* why = nullptr) {
  std::string ignored;
  return SessionLock::Acquire(path, wait, why != nullptr ? why : &ignored);
}

// A formatted image whose session this test holds.
class cardosSession : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteCard(path_, Kind::kFormatted);
    held_ = LockSession(path_, milliseconds(0));
    ASSERT_NE(held_, nullptr);
  }

  TempDir dir_;
  const std::string path_ = dir_.Path("card.img");
  std::unique_ptr<SessionLock> held_;
};

// A session excludes every other one, of this process (through another path to the image too)
// or another, for as long as it is held; a wait that runs out says so; a waiter gets the image
// once it is given back, never before.
TEST_F(cardosSession, ASessionKeepsEveryOtherOneOutUntilItEnds) {
  fs::create_symlink("card.img", dir_.Path("link.img"));
  std::string why;
  EXPECT_EQ(LockSession(dir_.Path("link.img"), milliseconds(0), &why), nullptr);
  EXPECT_EQ(why, "the card image is in use by another program");
  const auto start = Clock::now();
  EXPECT_EQ(LockSession(path_, milliseconds(300), &why), nullptr);
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  EXPECT_NE(why.find("in use by another program (waited"), std::string::npos) << why;
  // Cards run their commands beside a session all the same: only sessions exclude each other.
  auto card = OpenCard(path_);
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(WriteData(*card, "0A0B0C0D"), 0x9000);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(LockSession(path_, milliseconds(0)) == nullptr ? 0 : 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process got in";

  Clock::time_point released;
  auto waiter = std::async(std::launch::async, [&] {
    auto got = LockSession(path_, milliseconds(20000));
    return std::make_pair(got != nullptr, Clock::now());
  });
  released = Clock::now();
  held_.reset();
  const auto [got, when] = waiter.get();
  EXPECT_TRUE(got);
  EXPECT_GE(when, released);
}

// A session given back goes to the one already waiting, not to whoever asks first: a program
// that opens session after session (the holder here, asking again at once without waiting)
// cannot keep a waiting process out, round after round.
TEST_F(cardosSession, AFreedSessionGoesToTheOneWaitingNotToTheNextToAsk) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // The waiter keeps what it got until told to go, so that the holder's second try meets it.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
      close(go[1]);
      const std::unique_ptr<SessionLock> got = LockSession(path_, milliseconds(20000));
      char c = 0;
      const bool told = read(go[0], &c, 1) == 1;
      _exit(got != nullptr && told ? 0 : 1);
    }
    close(go[0]);
    ASSERT_TRUE(qv::test::LockRequestsWaiting(path_, 1));
    held_.reset();
    std::string why;
    EXPECT_EQ(LockSession(path_, milliseconds(0), &why), nullptr) << "the holder took it again";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    close(go[1]);
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the waiter never got it";
    held_ = LockSession(path_, milliseconds(20000));
    ASSERT_NE(held_, nullptr);
  }
}

// A wait that gave up leaves nothing held: its thread hands the image to the next waiter of the
// process, or gives it back at once, and a session held by a process that dies is free again.
TEST_F(cardosSession, NeitherAnAbandonedWaitNorADeadHolderKeepsTheImage) {
  EXPECT_EQ(LockSession(path_, milliseconds(50)), nullptr);  // its thread still waits
  ASSERT_TRUE(qv::test::LockRequestsWaiting(path_, 1));
  // A child forked now has no such thread: it waits with one of its own.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(LockSession(path_, milliseconds(20000)) != nullptr ? 0 : 1);
  EXPECT_TRUE(qv::test::LockRequestsWaiting(path_, 2)) << "the child waits for the parent's thread";
  held_.reset();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child waited for nothing";
  auto again = LockSession(path_, milliseconds(20000));
  ASSERT_NE(again, nullptr);
  again.reset();
  // With nobody waiting the abandoned thread gives the image back: another process gets it.
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) _exit(LockSession(path_, milliseconds(20000)) != nullptr ? 0 : 1);
  ASSERT_EQ(waitpid(other, &status, 0), other);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    auto mine = LockSession(path_, milliseconds(0));
    const char c = mine != nullptr ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();  // holds it until killed
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(LockSession(path_, milliseconds(0)), nullptr);
  kill(holder, SIGKILL);
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  EXPECT_NE(LockSession(path_, milliseconds(20000)), nullptr);
  close(ready[0]);
  close(ready[1]);
}

// A child forked while the parent holds a session (its copy of the lock file and the object
// untouched) does not keep the image held after the parent gave it back.
TEST_F(cardosSession, AForkedChildDoesNotKeepTheParentsSession) {
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(go[1]);
    char c = 0;
    _exit(read(go[0], &c, 1) == 1 ? 0 : 1);  // lives until the parent says
  }
  close(go[0]);
  int status = 0;
  const pid_t probe = fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) _exit(LockSession(path_, milliseconds(0)) == nullptr ? 0 : 1);
  ASSERT_EQ(waitpid(probe, &status, 0), probe);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the session did not hold";
  held_.reset();
  // The parent gave it back: free at once, though the child lives on.
  const pid_t next = fork();
  ASSERT_GE(next, 0);
  if (next == 0) _exit(LockSession(path_, milliseconds(0)) != nullptr ? 0 : 1);
  ASSERT_EQ(waitpid(next, &status, 0), next);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child kept the session";
  ASSERT_EQ(write(go[1], "x", 1), 1);
  close(go[1]);
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Whether a tool could replace the image now: none can while a card is open on it.
bool Replaceable(const std::string& path) {
  std::string why;
  return ImageLock::Acquire(path, ImageLock::Mode::kReplace, false, &why) != nullptr;
}

// A card opened on a session takes its open lock on the session's lock file and gives it back
// when it closes, while the session goes on; a second card on the same session meanwhile has
// a lock file of its own, so the first one's going leaves the second's lock standing.
TEST_F(cardosSession, ACardOnASessionGivesItsOpenLockBackWhenItCloses) {
  std::string why;
  auto first = Card::Open(*held_, false, BlankCardOptions{}, &why);
  ASSERT_NE(first, nullptr) << why;
  EXPECT_FALSE(Replaceable(path_));
  auto second = Card::Open(*held_, false, BlankCardOptions{}, &why);
  ASSERT_NE(second, nullptr) << why;
  EXPECT_EQ(WriteData(*first, "0A0B0C0D"), 0x9000);
  SelectStore(*second);
  EXPECT_EQ(ReadData(*second), FromHex("0A0B0C0D"));
  first.reset();
  EXPECT_FALSE(Replaceable(path_)) << "the second card's open lock went with the first card";
  EXPECT_EQ(WriteData(*second, "01020304"), 0x9000);
  second.reset();
  EXPECT_TRUE(Replaceable(path_));
  // The session's file is free for the next card on it.
  auto third = Card::Open(*held_, false, BlankCardOptions{}, &why);
  ASSERT_NE(third, nullptr) << why;
  EXPECT_FALSE(Replaceable(path_));
  SelectStore(*third);
  EXPECT_EQ(ReadData(*third), FromHex("01020304"));
  third.reset();
  EXPECT_TRUE(Replaceable(path_));
  EXPECT_EQ(LockSession(path_, milliseconds(0)), nullptr) << "the session ended with its cards";
}

// A child forked while a card is open on a session has the session's lock file closed: its copy
// of the card locks through the path for its commands, and going in the child gives back no
// lock, neither the parent's nor one the child took since on a file open under the same number.
TEST_F(cardosSession, AChildsCopyOfACardOnASessionLeavesTheLocksAlone) {
  std::string why;
  auto card = Card::Open(*held_, false, BlankCardOptions{}, &why);
  ASSERT_NE(card, nullptr) << why;
  ASSERT_EQ(WriteData(*card, "0A0B0C0D"), 0x9000);
  int lock_fd = -1;  // the session's lock file, the only one this process has open
  const fs::path lock_file = fs::canonical(path_ + ".lock");
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == lock_file) {
      lock_fd = std::stoi(e.path().filename().string());
    }
  }
  ASSERT_GE(lock_fd, 0);
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The lowest free number is the session file's, so the card opened here has it.
    for (;;) {
      const int fd = open("/dev/null", O_RDONLY);
      if (fd >= lock_fd) close(fd);
      if (fd < 0 || fd >= lock_fd) break;
    }
    auto own = Card::Open(path_, false, BlankCardOptions{}, &why);
    if (own == nullptr) _exit(2);
    const bool answered = ReadData(*card) == FromHex("0A0B0C0D");
    card.reset();
    char c = 0;
    if (write(ready[1], "r", 1) != 1 || read(go[0], &c, 1) != 1) _exit(3);
    // The parent's card is closed now: only the child's own card keeps the image.
    _exit(answered && !Replaceable(path_) ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(WriteData(*card, "01020304"), 0x9000);
  card.reset();
  ASSERT_EQ(write(go[1], "g", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's card lost its lock";
  EXPECT_TRUE(Replaceable(path_));
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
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

// A card opened on a session lock is on the very image the lock holds: a link turned to
// another image in between does not move the card away from its session.
TEST(cardosImagePath, ACardOpenedOnASessionIsOnTheImageItHolds) {
  TempDir dir;
  const std::string first = dir.Path("first.img");
  const std::string second = dir.Path("second.img");
  const std::string link = dir.Path("card.img");
  WriteCard(first, Kind::kFormatted);
  WriteCard(second, Kind::kFormatted);
  fs::create_symlink("first.img", link);
  std::string why;
  auto session = SessionLock::Acquire(link, std::chrono::milliseconds(0), &why);
  ASSERT_NE(session, nullptr) << why;
  EXPECT_EQ(fs::path(session->ImagePath()), fs::canonical(first));
  fs::remove(link);
  fs::create_symlink("second.img", link);
  auto held = Card::Open(*session, false, BlankCardOptions{}, &why);
  ASSERT_NE(held, nullptr) << why;
  auto by_path = OpenCard(link);
  const Response a = Tx(*held, "00 CA 01 00 08");
  const Response b = Tx(*by_path, "00 CA 01 00 08");
  const CardSerial first_serial = Load(first).serial;
  const CardSerial second_serial = Load(second).serial;
  EXPECT_EQ(a.data, ByteVec(first_serial.begin(), first_serial.end()));
  EXPECT_EQ(b.data, ByteVec(second_serial.begin(), second_serial.end()));
  EXPECT_EQ(WriteData(*held, "11223344"), 0x9000);
  EXPECT_EQ(ToHex(std::span(Load(first).mf->Child(0x0001)->Child(0x0007)->data).first(4)),
            "11223344");
  EXPECT_NE(ToHex(std::span(Load(second).mf->Child(0x0001)->Child(0x0007)->data).first(4)),
            "11223344");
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
