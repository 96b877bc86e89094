// The try counters between image replacements: a try is one flushed write of a copy in the
// try-counter area, a torn copy leaves the other one, neither a killed process nor a crash of
// the machine gives a paid try back or loses more than the one try of a right value, a
// replaced image folds the counters in, and a temporary image a killed writer left is found
// without reading the directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "card_test_util.h"
#include "qv_config.h"

namespace cardos::test {
namespace {

namespace cfg = qv::config;
namespace fs = std::filesystem;

const ByteVec kWrongPin = FromHex("39 39 39 39 39 39 00 00");
const ByteVec kWrongKey(16, 0x5A);
constexpr int kKilled = 77;  // the exit status of a child stopped at a write step

std::uint16_t Verify(Card& card, const ByteVec& pin) {
  return Tx(card, Concat({FromHex("00 20 00 00 08"), pin})).sw;
}

std::uint16_t Sign(Card& card) {
  return Tx(card, "80 C2 00 04 80 " + ToHex(ByteVec(128, 1)) + " 80").sw;
}

// What the card writes, step by step, for the length of one test.
struct StepCounts {
  std::array<int, 6> n{};
  int operator[](WriteStep s) const { return n[static_cast<std::size_t>(s)]; }
};

StepCounts* g_counts = nullptr;
std::function<void(WriteStep)>* g_watch = nullptr;

void CountingHook(WriteStep step) {
  if (g_counts != nullptr) ++g_counts->n[static_cast<std::size_t>(step)];
  if (g_watch != nullptr) (*g_watch)(step);
}

// Counts the card's write steps (and shows each to watch, when given) while it lives.
class WatchSteps {
 public:
  explicit WatchSteps(std::function<void(WriteStep)> watch = nullptr) : watch_(std::move(watch)) {
    g_counts = &counts_;
    if (watch_) g_watch = &watch_;
    SetWriteStepHook(&CountingHook);
  }
  ~WatchSteps() {
    SetWriteStepHook(nullptr);
    g_counts = nullptr;
    g_watch = nullptr;
  }
  WatchSteps(const WatchSteps&) = delete;
  WatchSteps& operator=(const WatchSteps&) = delete;
  [[nodiscard]] const StepCounts& counts() const { return counts_; }
  void Clear() { counts_ = {}; }

 private:
  StepCounts counts_;
  std::function<void(WriteStep)> watch_;
};

// The PIN's tries left in an image's bytes (try-counter area applied); nullopt when the bytes
// are refused.
std::optional<int> PinTries(const ByteVec& image) {
  CardState s;
  if (!ParseImage(image, &s, nullptr)) return std::nullopt;
  return s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->triesLeft;
}

CounterArea AreaOf(const ByteVec& image) {
  CardState s;
  CounterArea area;
  EXPECT_TRUE(ParseImage(image, &s, nullptr, nullptr, &area));
  return area;
}

class cardosCounters : public FormattedCardTest {
 protected:
  void SetUp() override {
    FormattedCardTest::SetUp();
    if (HasFatalFailure()) return;
    SelectStore(card());
  }
  std::uint16_t Verify(const ByteVec& pin) { return test::Verify(card(), pin); }
  int TriesOnDisk() {
    return Load(path_).mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->triesLeft;
  }
  // Spends tries until `left` remain (from nine).
  void SpendTo(int left) {
    for (int i = 9; i > left; --i) ASSERT_EQ(Verify(kWrongPin), 0x63C0 | (i - 1));
  }
};

// What the card writes per command: one flush per try, the restore after a right value
// unflushed (flushed only when the try took the last one), no image replaced, no directory
// read. A signature as the library makes it (a card opened, reset, store selected, VERIFY,
// private-key operation) costs one flush.
TEST_F(cardosCounters, ATryIsOneFlushAndReplacesNoImage) {
  struct Case {
    const char* name;
    int spentBefore;  // wrong PINs first
    std::function<void(Card&)> run;
    int flushes, writes, replaced;
  };
  const Case kCases[] = {
      {"right PIN at full tries", 0,
       [](Card& c) { EXPECT_EQ(test::Verify(c, DefaultPin()), 0x9000); }, 1, 2, 0},
      {"wrong PIN", 0, [](Card& c) { EXPECT_EQ(test::Verify(c, kWrongPin), 0x63C8); }, 1, 1, 0},
      {"right PIN after wrong ones", 3,
       [](Card& c) { EXPECT_EQ(test::Verify(c, DefaultPin()), 0x9000); }, 1, 2, 0},
      {"right PIN at the last try", 8,
       [](Card& c) { EXPECT_EQ(test::Verify(c, DefaultPin()), 0x9000); }, 2, 2, 0},
      {"signature", 0,
       [&](Card&) {
         auto c = OpenCard(path_);
         SelectStore(*c);
         EXPECT_EQ(test::Verify(*c, DefaultPin()), 0x9000);
         EXPECT_EQ(Sign(*c), 0x9000);
       },
       1, 2, 0},
      {"right external authentication", 0,
       [](Card& c) { EXPECT_EQ(Authenticate(c, View(cfg::kCardMasterKey)), 0x9000); }, 1, 2, 0},
      {"wrong external authentication", 0,
       [](Card& c) { EXPECT_EQ(Authenticate(c, kWrongKey), 0x6300); }, 1, 1, 0},
      // The PIN changes too: its new value replaces the image, with the counters in it.
      {"PIN reload", 0,
       [](Card& c) {
         EXPECT_EQ(
             Tx(c, Concat({FromHex("80 2C 00 00 10"), View(cfg::kUnlockKey), DefaultPin()})).sw,
             0x9000);
       },
       1, 1, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteCard(path_, Kind::kFormatted);
    card_ = OpenCard(path_);
    SelectStore(card());
    ASSERT_EQ(Tx(card(), "80 CE 00 04 00").sw, 0x9000);
    SpendTo(9 - c.spentBefore);
    const WatchSteps watch;
    c.run(card());
    EXPECT_EQ(watch.counts()[WriteStep::kCountersFlushed], c.flushes);
    EXPECT_EQ(watch.counts()[WriteStep::kCountersWritten], c.writes);
    EXPECT_EQ(watch.counts()[WriteStep::kImageReplaced], c.replaced);
    EXPECT_EQ(watch.counts()[WriteStep::kStaleScan], 0);
  }
}

// A right PIN at full tries leaves the file as it was: the area written for the try is removed
// by the restore. After wrong tries the area stays, the image itself untouched.
TEST_F(cardosCounters, TheAreaHoldsOnlyCountersTheImageDoesNot) {
  const ByteVec image = ReadAll(path_);
  ASSERT_EQ(Verify(DefaultPin()), 0x9000);
  EXPECT_EQ(ReadAll(path_), image);
  ASSERT_EQ(Verify(kWrongPin), 0x63C8);
  const ByteVec after = ReadAll(path_);
  ASSERT_GT(after.size(), image.size());
  EXPECT_TRUE(std::equal(image.begin(), image.end(), after.begin()));
  EXPECT_EQ(AreaOf(after).size, AreaOf(after).CopySize());
  EXPECT_EQ(TriesOnDisk(), 8);
  ASSERT_EQ(Verify(DefaultPin()), 0x9000);
  EXPECT_EQ(ReadAll(path_), image);
}

// A write of a copy cut short by a crash (only some of its bytes on the disk, or the file grown
// by only some of them) leaves the other copy, or the image's own counters: the try it was
// writing was never compared. Copies 0, 1 and 0 again are written by three wrong PINs.
TEST_F(cardosCounters, ATornCopyLeavesTheOtherOne) {
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    const ByteVec before = ReadAll(path_);
    ASSERT_EQ(Verify(kWrongPin), 0x63C0 | (9 - n));
    const ByteVec after = ReadAll(path_);
    ASSERT_EQ(PinTries(after), 9 - n);
    const CounterArea area = AreaOf(after);
    const std::size_t copy = area.CopySize();
    // The copy this try wrote: 0, 1, then 0 again.
    const std::size_t start = area.imageSize + static_cast<std::size_t>(n % 2 == 1 ? 0 : 1) * copy;
    ASSERT_EQ(after.size(), std::max(before.size(), start + copy));
    ByteVec padded = before;
    padded.resize(after.size(), 0);
    ASSERT_NE(ByteVec(padded.begin() + static_cast<std::ptrdiff_t>(start), padded.end()),
              ByteVec(after.begin() + static_cast<std::ptrdiff_t>(start), after.end()));
    for (const std::size_t written : {std::size_t{1}, std::size_t{4}, copy / 2, copy - 1}) {
      SCOPED_TRACE(written);
      // The copy's first bytes new, the rest as before (zeros where the file grows).
      ByteVec torn = before;
      torn.resize(after.size(), 0);
      std::copy_n(after.begin() + static_cast<std::ptrdiff_t>(start), written,
                  torn.begin() + static_cast<std::ptrdiff_t>(start));
      // Where the bytes not yet written happen to equal the old ones, the copy is whole on the
      // disk after all (its last byte is 00, say, where the file grew by zeros): then the try
      // it records counts, as it must.
      const bool whole = std::equal(torn.begin() + static_cast<std::ptrdiff_t>(start),
                                    torn.begin() + static_cast<std::ptrdiff_t>(start + copy),
                                    after.begin() + static_cast<std::ptrdiff_t>(start));
      EXPECT_EQ(PinTries(torn), whole ? 9 - n : 10 - n);
      // Only some bytes past the end when the file grew.
      if (before.size() <= start) {
        ByteVec cut(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(start + written));
        EXPECT_EQ(PinTries(cut), 10 - n);
      }
    }
    // A copy that is all zeros (the file grown, its bytes not yet written) counts for nothing.
    ByteVec zeros = after;
    std::fill_n(zeros.begin() + static_cast<std::ptrdiff_t>(start), copy, 0);
    EXPECT_EQ(PinTries(zeros), 10 - n);
  }
  // Both copies torn: the image's own counters.
  ByteVec both = ReadAll(path_);
  const CounterArea area = AreaOf(both);
  both[area.imageSize + 20] ^= 1;
  both[area.imageSize + area.CopySize() + 20] ^= 1;
  EXPECT_EQ(PinTries(both), 9);
}

// A copy counts only after the image it was written for: an area moved behind another image
// (a card alike but for its serial) is not taken, and a copy whose hash is right but whose
// counters no key allows refuses the image.
TEST_F(cardosCounters, ACopyIsBoundToItsImageAndChecked) {
  ASSERT_EQ(Verify(kWrongPin), 0x63C8);
  ASSERT_EQ(Verify(kWrongPin), 0x63C7);
  const ByteVec mine = ReadAll(path_);
  const CounterArea area = AreaOf(mine);
  const std::string other_path = dir_.Path("other.img");
  WriteCard(other_path, Kind::kFormatted);
  ByteVec other = ReadAll(other_path);
  ASSERT_EQ(other.size(), area.imageSize);
  other.insert(other.end(), mine.begin() + static_cast<std::ptrdiff_t>(area.imageSize), mine.end());
  EXPECT_EQ(PinTries(other), 9);

  CounterCopy copy;
  copy.sequence = 7;
  copy.counters = area.imageCounters;
  copy.counters.back() = 10;  // the PIN's, above its nine
  const Bytes bad = SerializeCounterCopy(area, copy);
  ByteVec refused(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(area.imageSize));
  refused.insert(refused.end(), bad.begin(), bad.end());
  WriteAll(path_, refused);
  std::string why;
  EXPECT_EQ(Card::Open(path_, true, BlankCardOptions{}, &why), nullptr);
  EXPECT_NE(why.find("try counter record"), std::string::npos) << why;
  EXPECT_EQ(ReadAll(path_), refused);
}

// A process killed at each step of a VERIFY: the try is paid from the moment it is written
// (the file holds it for everyone, flushed or not), never given back, and a right PIN's
// restore once written holds. The card then works on.
TEST_F(cardosCounters, AKilledVerifyHasPaidItsTryAndNeverGetsItBack) {
  struct Case {
    const char* name;
    bool right;
    WriteStep step;
    int occurrence;
    int left;  // tries left after the kill, from 7
  };
  const Case kCases[] = {
      {"wrong, try written, not flushed", false, WriteStep::kCountersWritten, 1, 6},
      {"wrong, try flushed", false, WriteStep::kCountersFlushed, 1, 6},
      {"wrong, compared", false, WriteStep::kSecretCompared, 1, 6},
      {"right, try written, not flushed", true, WriteStep::kCountersWritten, 1, 6},
      {"right, try flushed", true, WriteStep::kCountersFlushed, 1, 6},
      {"right, compared", true, WriteStep::kSecretCompared, 1, 6},
      {"right, restore written, not flushed", true, WriteStep::kCountersWritten, 2, 9},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteCard(path_, Kind::kFormatted);
    card_ = OpenCard(path_);
    SelectStore(card());
    SpendTo(7);
    card_.reset();
    static WriteStep step;
    static int left;
    step = c.step;
    left = c.occurrence;
    const bool right = c.right;
    const int status = InChild(
        path_,
        [right](Card& second) {
          SelectStore(second);
          test::Verify(second, right ? DefaultPin() : kWrongPin);
          return 0;
        },
        [](WriteStep s) {
          if (s == step && --left == 0) _exit(kKilled);  // nothing more runs
        });
    ASSERT_EQ(status, kKilled);
    EXPECT_EQ(TriesOnDisk(), c.left);
    card_ = OpenCard(path_);
    SelectStore(card());
    EXPECT_EQ(Tx(card(), "00 20 00 00").sw, 0x63C0 | c.left);
    EXPECT_EQ(Verify(DefaultPin()), 0x9000);
    EXPECT_EQ(TriesOnDisk(), 9);
  }
}

// The images a crash of the machine could leave while writes since the last flush are pending:
// each copy of the try-counter area as flushed, as written since, or torn (its first half
// new, the rest old), and the file as long as it was, as it is, or grown only in part (what
// it did not hold before reads as zeros). The image before the area is the same in both.
std::set<ByteVec> CrashImages(const ByteVec& flushed, const ByteVec& now) {
  const CounterArea area = AreaOf(now);
  const std::size_t copy = area.CopySize();
  auto byte = [](const ByteVec& b, std::size_t i) -> std::uint8_t {
    return i < b.size() ? b[i] : 0;
  };
  std::set<std::size_t> lengths = {flushed.size(), now.size()};
  if (now.size() > flushed.size())
    lengths.insert(flushed.size() + (now.size() - flushed.size()) / 2);
  enum Choice { kOld, kNew, kTorn };
  std::set<ByteVec> out;
  for (const std::size_t length : lengths) {
    for (const Choice c0 : {kOld, kNew, kTorn}) {
      for (const Choice c1 : {kOld, kNew, kTorn}) {
        ByteVec image(length);
        for (std::size_t i = 0; i < length; ++i) {
          if (i < area.imageSize) {
            image[i] = now[i];
            continue;
          }
          const std::size_t at = i - area.imageSize;
          const Choice c = at < copy ? c0 : c1;
          const bool take_new = c == kNew || (c == kTorn && at % copy < copy / 2);
          image[i] = byte(take_new ? now : flushed, i);
        }
        out.insert(std::move(image));
      }
    }
  }
  return out;
}

// A crash of the machine at each step of a run of VERIFYs, what was written since the last
// flush lost in part or whole: the image always loads, a try once compared is never given
// back (nor the external-authentication try paid before), and a right PIN costs at most the
// one try it paid, none when that try was the last. Runs of right PINs in a row matter most:
// a restore not yet flushed must not be the only copy left when the next try is written.
TEST_F(cardosCounters, ACrashAtEachStepNeverGivesATryBackAndLosesAtMostOne) {
  struct Run {
    const char* name;
    std::vector<bool> pins;  // right (true) or wrong, in turn
  };
  const Run kRuns[] = {
      {"right ones in a row", {true, true, true}},
      {"wrong ones, then right ones", {false, false, false, true, true, false, true, true}},
      {"down to the last try, then right",
       {false, false, false, false, false, false, false, false, true, true}},
      {"down to the last try, then wrong",
       {false, false, false, false, false, false, false, false, false}},
  };
  for (const Run& run : kRuns) {
    SCOPED_TRACE(run.name);
    WriteCard(path_, Kind::kFormatted);
    card_ = OpenCard(path_);
    SelectStore(card());
    ASSERT_EQ(Authenticate(card(), kWrongKey), 0x6300);
    ByteVec flushed = ReadAll(path_);
    int value = 9;  // what the card has counted: every compared try paid, every right PIN restored
    int low = 9;    // the least a crash may leave: a restore not flushed yet may be lost
    int lo = 9, hi = 9;
    int checked = 0;
    auto check = [&](const char* when) {
      SCOPED_TRACE(when);
      for (const ByteVec& image : CrashImages(flushed, ReadAll(path_))) {
        CardState s;
        std::string why;
        ASSERT_TRUE(ParseImage(image, &s, &why)) << why;
        const int left = s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->triesLeft;
        EXPECT_TRUE(left >= lo && left <= hi) << left << " not in " << lo << ".." << hi;
        EXPECT_EQ(s.mf->KeyFile()->FindKey(keytype::kMaster)->triesLeft, 14);
        ++checked;
      }
    };
    for (const bool right : run.pins) {
      SCOPED_TRACE(right ? "right PIN" : "wrong PIN");
      const int tried = value - 1;
      bool compared = false;
      {
        const WatchSteps watch([&](WriteStep step) {
          if (step == WriteStep::kCountersFlushed) flushed = ReadAll(path_);
          if (step == WriteStep::kSecretCompared) {
            compared = true;
            lo = hi = tried;
          } else if (!compared) {  // the try: not compared before it is flushed
            lo = std::min(low, tried);
            hi = value;
            if (step == WriteStep::kCountersFlushed) lo = hi = tried;
          } else {  // the restore: the try's count until it is flushed
            lo = step == WriteStep::kCountersFlushed ? 9 : tried;
            hi = 9;
          }
          check(step == WriteStep::kCountersWritten   ? "written"
                : step == WriteStep::kCountersFlushed ? "flushed"
                                                      : "compared");
        });
        const std::uint16_t sw = Verify(right ? DefaultPin() : kWrongPin);
        ASSERT_EQ(sw, right ? 0x9000 : tried == 0 ? 0x6983 : 0x63C0 | tried);
      }
      value = right ? 9 : tried;
      low = right && tried > 0 ? tried : value;
      lo = low;
      hi = value;
      check("answered");
    }
    EXPECT_GT(checked, 20);
  }
}

// Two cards (here, and in another process) see one another's counters at their next command,
// the area written in place again and again at one size included, where a file system's
// coarse modification times would not tell two writes apart (kept the same here).
TEST_F(cardosCounters, EverySessionSeesTheCountersWrittenInPlace) {
  auto other = OpenCard(path_);
  SelectStore(*other);
  const auto same_time = fs::last_write_time(path_);
  for (int left = 8; left >= 4; --left) {
    ASSERT_EQ(Verify(kWrongPin), 0x63C0 | left);
    fs::last_write_time(path_, same_time);
    EXPECT_EQ(Tx(*other, "00 20 00 00").sw, 0x63C0 | left);
  }
  EXPECT_EQ(InChild(path_,
                    [](Card& third) {
                      SelectStore(third);
                      return test::Verify(third, kWrongPin) == 0x63C3 ? 0 : 1;
                    }),
            0);
  EXPECT_EQ(Tx(card(), "00 20 00 00").sw, 0x63C3);
  EXPECT_EQ(Tx(*other, "00 20 00 00").sw, 0x63C3);
  std::string out;
  ASSERT_EQ(RunQvcard("dump " + path_, &out), 0);
  EXPECT_NE(out.find("3A  user PIN  header F0 EF 0E 99  3 of 9 tries left"), std::string::npos)
      << out;
  EXPECT_EQ(Verify(DefaultPin()), 0x9000);
  EXPECT_EQ(Tx(*other, "00 20 00 00").sw, 0x63C9);
}

// A change that replaces the image folds the counters into it and leaves no area; a process
// killed before the new image is in place leaves the old one with its area.
TEST_F(cardosCounters, AReplacedImageFoldsTheCountersIn) {
  ASSERT_EQ(Authenticate(card(), kWrongKey), 0x6300);
  SpendTo(6);
  const ByteVec with_area = ReadAll(path_);
  ASSERT_GT(AreaOf(with_area).size, 0u);
  auto update = [](Card& c) {
    SelectStore(c);
    EXPECT_EQ(Tx(c, "00 A4 00 00 02 00 07").sw, 0x9000);
    EXPECT_EQ(Tx(c, "00 D6 00 00 02 ABCD").sw, 0x9000);
  };
  for (const WriteStep step : {WriteStep::kTemporaryWritten, WriteStep::kImageReplaced}) {
    static WriteStep at;
    at = step;
    ASSERT_EQ(InChild(
                  path_,
                  [&](Card& second) {
                    update(second);
                    return 0;
                  },
                  [](WriteStep s) {
                    if (s == at) _exit(kKilled);
                  }),
              kKilled);
    if (step == WriteStep::kTemporaryWritten) {
      EXPECT_EQ(ReadAll(path_), with_area);
    }
    const CardState s = Load(path_);
    EXPECT_EQ(s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kPin)->triesLeft, 6);
    EXPECT_EQ(s.mf->KeyFile()->FindKey(keytype::kMaster)->triesLeft, 14);
  }
  // The image in place now holds the counters itself.
  const ByteVec replaced = ReadAll(path_);
  const CounterArea area = AreaOf(replaced);
  EXPECT_EQ(area.size, 0u);
  EXPECT_EQ(replaced.size(), area.imageSize);
  EXPECT_EQ(area.imageCounters, TryCounters(Load(path_)));
  EXPECT_EQ(PinTries(replaced), 6);
  card_ = OpenCard(path_);
  SelectStore(card());
  EXPECT_EQ(Tx(card(), "00 20 00 00").sw, 0x63C6);
}

// A temporary image a killed writer left is removed by the next card opened, and neither that
// nor any later open reads the directory, however many files are beside the image; the
// directory is read once per image for the random names earlier versions gave.
TEST(cardosTemporaries, AKilledWritersTemporaryGoesWithoutReadingTheDirectory) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  std::ofstream(dir.Path(".card.img.a1B2c3")) << "an earlier version's";
  {
    const WatchSteps watch;
    ASSERT_NE(OpenCard(path), nullptr);
    EXPECT_EQ(watch.counts()[WriteStep::kStaleScan], 1);
  }
  EXPECT_FALSE(fs::exists(dir.Path(".card.img.a1B2c3")));
  for (int i = 0; i < 2000; ++i) std::ofstream(dir.Path("unrelated-" + std::to_string(i)));
  const ByteVec image = ReadAll(path);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(InChild(
                  path,
                  [](Card& card) {
                    SelectStore(card);
                    Tx(card, "00 A4 00 00 02 00 07");
                    Tx(card, "00 D6 00 00 02 ABCD");
                    return 0;
                  },
                  [](WriteStep s) {
                    if (s == WriteStep::kTemporaryWritten) _exit(kKilled);
                  }),
              kKilled);
    // One temporary however many writers were killed, never the image.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir.Path(""))) {
      const std::string name = e.path().filename().string();
      if (name.rfind("unrelated-", 0) != 0) left.insert(name);
    }
    EXPECT_EQ(left, (std::set<std::string>{"card.img", "card.img.lock", ".card.img.tmp"}));
    EXPECT_EQ(ReadAll(path), image);
  }
  const WatchSteps watch;
  {
    auto card = OpenCard(path);
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(fs::exists(dir.Path(".card.img.tmp")));
    SelectStore(*card);
    EXPECT_EQ(Tx(*card, "00 A4 00 00 02 00 07").sw, 0x9000);
    EXPECT_EQ(Tx(*card, "00 D6 00 00 02 ABCD").sw, 0x9000);
  }
  for (int i = 0; i < 5; ++i) ASSERT_NE(OpenCard(path), nullptr);
  EXPECT_EQ(watch.counts()[WriteStep::kStaleScan], 0);
  EXPECT_EQ(watch.counts()[WriteStep::kImageReplaced], 1);
  EXPECT_FALSE(fs::exists(dir.Path(".card.img.tmp")));
}

}  // namespace
}  // namespace cardos::test
