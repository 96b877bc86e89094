// The card defends its secrets as a real card does: every try at the PIN, the unlock key and
// the external-authentication key is counted on disk before the value is compared, each
// counter blocks at zero, a command that cannot record its outcome grants nothing, and a
// private key written in part answers nothing until all of it has been written again.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "card_test_util.h"
#include "qv_config.h"

namespace cardos::test {
namespace {

namespace cfg = qv::config;

const ByteVec kWrongPin = FromHex("39 39 39 39 39 39 00 00");
const ByteVec kNewPin = FromHex("36 35 34 33 32 31 00 00");
const ByteVec kWrongUnlock = FromHex("00 00 00 00 00 00 00 00");
const ByteVec kWrongKey(16, 0x5A);

class cardosDefence : public FormattedCardTest {
 protected:
  void SetUp() override {
    FormattedCardTest::SetUp();
    if (HasFatalFailure()) return;
    SelectStore(*card_);
  }
  std::uint16_t Verify(const ByteVec& pin) {
    return Tx(*card_, Concat({FromHex("00 20 00 00 08"), pin})).sw;
  }
  std::uint16_t Sign() { return Tx(*card_, "80 C2 00 04 80 " + ToHex(ByteVec(128, 1)) + " 80").sw; }
  std::uint16_t Reload(std::span<const std::uint8_t> unlock, const ByteVec& pin) {
    return Tx(*card_, Concat({FromHex("80 2C 00 00 10"), unlock, pin})).sw;
  }
  std::uint16_t Change(const ByteVec& current, const ByteVec& next) {
    return Tx(*card_, Concat({FromHex("80 24 00 00 10"), current, next})).sw;
  }
  // CREATE FILE of a small EF in the store DF: allowed only after external authentication.
  std::uint16_t CreateEf(const char* fid) {
    return Tx(*card_, std::string("80 E0 00 ") + fid + " 07 28 00 10 F0 F0 FF FF").sw;
  }
  const Key& OnDisk(std::uint8_t type, CardState& keep) {
    keep = Load(path_);
    const File* df = type == keytype::kMaster ? keep.mf.get() : keep.mf->Child(0x0001);
    return *df->KeyFile()->FindKey(type);
  }
  std::uint8_t TriesOnDisk(std::uint8_t type) {
    CardState s;
    return OnDisk(type, s).triesLeft;
  }
};

// The PIN: no guess goes uncounted when the card cannot write, and the right PIN grants
// nothing it cannot record.
TEST_F(cardosDefence, PinTriesAreRecordedBeforeTheComparison) {
  ASSERT_EQ(Tx(*card_, "80 CE 00 04 00").sw, 0x9000);
  const auto sws = WithoutRoomToWrite([&](std::vector<std::uint16_t>& out) {
    for (int i = 0; i < 20; ++i) out.push_back(Verify(kWrongPin));
    out.push_back(Verify(DefaultPin()));
    out.push_back(Sign());
    out.push_back(Change(DefaultPin(), kNewPin));
    out.push_back(Sign());
  });
  ASSERT_EQ(sws.size(), 24u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(sws[i], 0x6581) << "wrong PIN " << i;
  EXPECT_EQ(sws[20], 0x6581);  // the right PIN, unrecorded
  EXPECT_EQ(sws[21], 0x6982);  // so no private-key operation
  EXPECT_EQ(sws[22], 0x6581);  // a PIN change neither changes nor verifies
  EXPECT_EQ(sws[23], 0x6982);
  EXPECT_EQ(TriesOnDisk(keytype::kPin), 9);
  // With room again the card is as it was: the old PIN, all tries.
  EXPECT_EQ(Verify(kNewPin), 0x63C8);
  EXPECT_EQ(Verify(DefaultPin()), 0x9000);
  EXPECT_EQ(Sign(), 0x9000);
}

TEST_F(cardosDefence, AnEarlierVerificationEndsWithAnUnrecordedAttempt) {
  ASSERT_EQ(Tx(*card_, "80 CE 00 04 00").sw, 0x9000);
  ASSERT_EQ(Verify(DefaultPin()), 0x9000);
  const auto sws = WithoutRoomToWrite([&](std::vector<std::uint16_t>& out) {
    out.push_back(Verify(DefaultPin()));
    out.push_back(Sign());
  });
  EXPECT_EQ(sws, (std::vector<std::uint16_t>{0x6581, 0x6982}));
}

// The unlock key of PIN reload and the external-authentication keys (MF master key, and the
// transport key of a card without one) have fifteen tries each.
TEST_F(cardosDefence, UnlockKeyBlocksAfterFifteenWrongTries) {
  for (int left = 14; left > 0; --left) {
    ASSERT_EQ(Reload(kWrongUnlock, kNewPin), 0x6300) << left;
    ASSERT_EQ(TriesOnDisk(keytype::kUnlock), left);
  }
  EXPECT_EQ(Reload(kWrongUnlock, kNewPin), 0x6983);
  for (int i = 0; i < 185; ++i) ASSERT_EQ(Reload(kWrongUnlock, kNewPin), 0x6983);
  EXPECT_EQ(Reload(View(cfg::kUnlockKey), kNewPin), 0x6983);
  EXPECT_EQ(TriesOnDisk(keytype::kUnlock), 0);
  // The PIN was never touched, and the block survives reopening.
  card_.reset();
  card_ = OpenCard(path_);
  SelectStore(*card_);
  EXPECT_EQ(Reload(View(cfg::kUnlockKey), kNewPin), 0x6983);
  EXPECT_EQ(Verify(DefaultPin()), 0x9000);
}

TEST_F(cardosDefence, RightUnlockKeyRestoresItsTries) {
  for (int i = 0; i < 14; ++i) ASSERT_EQ(Reload(kWrongUnlock, kNewPin), 0x6300);
  EXPECT_EQ(Reload(View(cfg::kUnlockKey), kNewPin), 0x9000);
  EXPECT_EQ(TriesOnDisk(keytype::kUnlock), 15);
  EXPECT_EQ(Verify(kNewPin), 0x9000);
  // Unrecorded tries are refused without a comparison, the right key included.
  const auto sws = WithoutRoomToWrite([&](std::vector<std::uint16_t>& out) {
    out.push_back(Reload(kWrongUnlock, DefaultPin()));
    out.push_back(Reload(View(cfg::kUnlockKey), DefaultPin()));
  });
  EXPECT_EQ(sws, (std::vector<std::uint16_t>{0x6581, 0x6581}));
  EXPECT_EQ(TriesOnDisk(keytype::kUnlock), 15);
  EXPECT_EQ(Verify(kNewPin), 0x9000);
}

TEST_F(cardosDefence, ExternalAuthenticationBlocksAfterFifteenWrongCryptograms) {
  for (int left = 14; left > 0; --left) {
    ASSERT_EQ(Authenticate(*card_, kWrongKey), 0x6300) << left;
    ASSERT_EQ(TriesOnDisk(keytype::kMaster), left);
  }
  ASSERT_EQ(Authenticate(*card_, kWrongKey), 0x6983);
  for (int i = 0; i < 85; ++i) ASSERT_EQ(Authenticate(*card_, kWrongKey), 0x6983);
  EXPECT_EQ(Authenticate(*card_, View(cfg::kCardMasterKey)), 0x6983);
  EXPECT_EQ(CreateEf("09"), 0x6982);
}

TEST_F(cardosDefence, RightCryptogramRestoresTheTries) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Authenticate(*card_, kWrongKey), 0x6300);
  EXPECT_EQ(TriesOnDisk(keytype::kMaster), 12);
  EXPECT_EQ(Authenticate(*card_, View(cfg::kCardMasterKey)), 0x9000);
  EXPECT_EQ(TriesOnDisk(keytype::kMaster), 15);
  EXPECT_EQ(CreateEf("09"), 0x9000);
}

TEST(cardosDefenceBlank, TransportKeyHasItsOwnCounter) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kBlank);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  for (int left = 14; left > 0; --left) {
    ASSERT_EQ(Authenticate(*card, View(cfg::kCardMasterKey)), 0x6300);
    ASSERT_EQ(Load(path).transportTriesLeft, left);
  }
  EXPECT_EQ(Authenticate(*card, View(cfg::kTransportKey)), 0x9000);
  EXPECT_EQ(Load(path).transportTriesLeft, 15);
  for (int i = 0; i < 15; ++i) Authenticate(*card, View(cfg::kCardMasterKey));
  EXPECT_EQ(Authenticate(*card, View(cfg::kTransportKey)), 0x6983);
  EXPECT_EQ(Load(path).transportTriesLeft, 0);
}

// A right cryptogram the card cannot record grants nothing.
TEST_F(cardosDefence, UnrecordedAuthenticationGrantsNothing) {
  const auto sws = WithoutRoomToWrite([&](std::vector<std::uint16_t>& out) {
    out.push_back(Authenticate(*card_, View(cfg::kCardMasterKey)));
    out.push_back(CreateEf("09"));
    for (int i = 0; i < 20; ++i) out.push_back(Authenticate(*card_, kWrongKey));
  });
  ASSERT_EQ(sws.size(), 22u);
  EXPECT_EQ(sws[0], 0x6581);
  EXPECT_EQ(sws[1], 0x6982);
  for (std::size_t i = 2; i < sws.size(); ++i) EXPECT_EQ(sws[i], 0x6581) << i;
  EXPECT_EQ(TriesOnDisk(keytype::kMaster), 15);
}

// The format sequence spends at most one try of a key and gives it back.
TEST(cardosDefenceBlank, FormatLeavesFullCounters) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kBlank);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  bool transport = false;
  ASSERT_EQ(RunFormatSequence(*card, &transport), 0x9000);
  EXPECT_TRUE(transport);
  const CardState s = Load(path);
  EXPECT_EQ(s.transportTriesLeft, 15);
  EXPECT_EQ(s.mf->KeyFile()->FindKey(keytype::kMaster)->triesLeft, 15);
  EXPECT_EQ(s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kUnlock)->triesLeft, 15);
  ASSERT_EQ(RunFormatSequence(*card, &transport), 0x9000);  // again, now with the master key
  EXPECT_FALSE(transport);
  EXPECT_EQ(Load(path).mf->KeyFile()->FindKey(keytype::kMaster)->triesLeft, 15);
}

// Private key file 0004 takes UPDATE BINARY without authentication (keys are installed that
// way). With the PIN verified once, an attacker can write one byte of a component and ask for
// a signature: a card that still used the key would sign when the byte was the one stored and
// refuse otherwise, and 256 guesses per byte would read p out of it. The same holds for a
// 2048-bit key (modulus_ 256), whose records are 130 bytes.
class cardosKeyOracle : public cardosDefence {
 protected:
  void SetUp() override {
    cardosDefence::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Tx(*card_, modulus_ == 256 ? "80 CE 01 04 00" : "80 CE 00 04 00").sw, 0x9000);
    stored_ = KeyFileOnDisk();
    ASSERT_EQ(stored_.size(), 5 * RecordSize());
    block_.assign(modulus_, 0x01);  // below any modulus of its size
    ASSERT_EQ(Verify(DefaultPin()), 0x9000);
    const Response r = Operation("80 C2", block_);
    ASSERT_EQ(r.sw, 0x9000);
    ASSERT_EQ(r.data.size(), modulus_);
    signature_ = r.data;
  }
  // A component record: tag, length, value of half the modulus; p's value in the key file.
  [[nodiscard]] std::size_t RecordSize() const { return 2 + modulus_ / 2; }
  [[nodiscard]] std::size_t PValue() const { return 2 * RecordSize() + 2; }
  // What only the image's owner can read: the key file as stored, and its write state.
  ByteVec KeyFileOnDisk() {
    const CardState s = Load(path_);
    const auto& d = s.mf->Child(0x0001)->Child(0x0004)->data;
    return {d.begin(), d.end()};
  }
  std::uint8_t WriteStateOnDisk() {
    return Load(path_).mf->Child(0x0001)->Child(0x0004)->keyWrites;
  }
  // 80 C2 (sign) or 80 C8 (decrypt) with key file 0004: one command for a 1024-bit key, a
  // chain (and GET RESPONSE) for a 2048-bit one.
  Response Operation(const char* command, const ByteVec& block) {
    if (block.size() != 128)
      return KeyOperation(*card_, std::string(command).substr(3), 0x04, block);
    return Tx(*card_, Concat({FromHex(std::string(command) + " 00 04 80"), block, FromHex("80")}));
  }
  // UPDATE BINARY of file 0004: by short identifier up to offset 255, else as the current EF.
  std::uint16_t WriteKeyFile(std::size_t offset, std::span<const std::uint8_t> bytes) {
    const auto len = static_cast<std::uint8_t>(bytes.size());
    if (offset <= 0xFF) {
      const std::uint8_t head[] = {0x00, 0xD6, 0x84, static_cast<std::uint8_t>(offset), len};
      return Tx(*card_, Concat({View(head), bytes})).sw;
    }
    if (Tx(*card_, "00 A4 00 00 02 00 04").sw != 0x9000) return 0;
    const std::uint8_t head[] = {0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8),
                                 static_cast<std::uint8_t>(offset), len};
    return Tx(*card_, Concat({View(head), bytes})).sw;
  }
  // Writes the stored bytes back, as an installer that had the key would.
  void WriteStored(std::size_t offset, std::size_t length) {
    ASSERT_EQ(WriteKeyFile(offset, std::span(stored_).subspan(offset, length)), 0x9000)
        << offset << "+" << length;
  }
  void WriteAllRecords() {
    for (std::size_t i = 0; i < 5; ++i) WriteStored(i * RecordSize(), RecordSize());
  }
  // Every command and block an attacker could try answers 6A88 with no data.
  void ExpectUnusable(const std::string& what) {
    for (const char* command : {"80 C2", "80 C8"}) {
      for (const ByteVec& block : {block_, ByteVec(modulus_, 0xFF)}) {
        const Response r = Operation(command, block);
        EXPECT_EQ(r.sw, 0x6A88) << what << ": " << command;
        EXPECT_TRUE(r.data.empty()) << what << ": " << command;
      }
    }
  }

  std::size_t modulus_ = 128;  // the key's size: 128 bytes (1024 bits) or 256 (2048)
  ByteVec block_;
  ByteVec stored_, signature_;
};

class cardosKeyOracleSizes : public cardosKeyOracle,
                             public ::testing::WithParamInterface<std::size_t> {
 protected:
  void SetUp() override {
    modulus_ = GetParam();
    cardosKeyOracle::SetUp();
  }
};

TEST_P(cardosKeyOracleSizes, TheByteAtATimeOracleRecoversNothing) {
  // The attack on the first bytes of p: each guess written, a signature asked for, the answer
  // noted. A guess answered unlike the others would be the byte stored.
  constexpr std::size_t kPositions = 3;
  const std::size_t p_value = PValue();
  for (std::size_t at = p_value; at < p_value + kPositions; ++at) {
    std::set<std::pair<std::uint16_t, ByteVec>> answers;
    for (unsigned guess = 0; guess < 256; ++guess) {
      const std::uint8_t byte[] = {static_cast<std::uint8_t>(guess)};
      ASSERT_EQ(WriteKeyFile(at, byte), 0x9000);
      const Response r = Operation("80 C2", block_);
      answers.emplace(r.sw, r.data);
    }
    // One answer for all 256 guesses, the stored byte among them: nothing to tell them apart.
    ASSERT_EQ(answers.size(), 1u) << "position " << at - p_value;
    EXPECT_EQ(answers.begin()->first, 0x6A88);
    EXPECT_TRUE(answers.begin()->second.empty());
    // The attacker's best case: the right byte put back, as if it had been found.
    WriteStored(at, 1);
  }
  // The file holds the stored key byte for byte, and still answers nothing.
  EXPECT_EQ(KeyFileOnDisk(), stored_);
  ExpectUnusable("stored bytes put back byte by byte");
  // Only all five records written again make it a key: here the stored ones, so it signs as
  // before.
  WriteAllRecords();
  EXPECT_EQ(WriteStateOnDisk(), 0);
  const Response r = Operation("80 C2", block_);
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, signature_);
}

INSTANTIATE_TEST_SUITE_P(cardosDefence, cardosKeyOracleSizes, ::testing::Values(128u, 256u),
                         [](const auto& info) { return std::to_string(8 * info.param) + "bits"; });

// Writes of the stored bytes, (offset, length) each, and whether the key answers after them.
// The content is the stored key throughout: only which writes covered which records counts.
// The writes are given for a record size r: 66 bytes for a 1024-bit key, 130 for 2048.
using Writes = std::vector<std::pair<std::size_t, std::size_t>>;
struct WriteSequence {
  const char* name;
  Writes (*writes)(std::size_t r);
  bool usable;
};
struct KeyWritesCase {
  WriteSequence sequence;
  std::size_t modulus;
};
void PrintTo(const KeyWritesCase& w, std::ostream* os) {
  *os << w.sequence.name << " at " << 8 * w.modulus << " bits";
}

class cardosKeyWrites : public cardosKeyOracle,
                        public ::testing::WithParamInterface<KeyWritesCase> {
 protected:
  void SetUp() override {
    modulus_ = GetParam().modulus;
    cardosKeyOracle::SetUp();
  }
};

TEST_P(cardosKeyWrites, AKeyWrittenInPartAnswersNothingUntilEveryRecordIsWrittenAgain) {
  for (const auto& [offset, length] : GetParam().sequence.writes(RecordSize())) {
    WriteStored(offset, length);
  }
  EXPECT_EQ(KeyFileOnDisk(), stored_);
  if (GetParam().sequence.usable) {
    EXPECT_EQ(WriteStateOnDisk(), 0);
    const Response r = Operation("80 C2", block_);
    EXPECT_EQ(r.sw, 0x9000);
    EXPECT_EQ(r.data, signature_);
  } else {
    EXPECT_NE(WriteStateOnDisk(), 0);
    ExpectUnusable(GetParam().sequence.name);
  }
}

const WriteSequence kWriteSequences[] = {
    // The library's import writes the five records in this order.
    {"TheImportsFiveRecords",
     [](std::size_t r) {
       return Writes{{0, r}, {r, r}, {2 * r, r}, {3 * r, r}, {4 * r, r}};
     },
     true},
    {"FiveRecordsInAnyOrder",
     [](std::size_t r) {
       return Writes{{4 * r, r}, {2 * r, r}, {0, r}, {3 * r, r}, {r, r}};
     },
     true},
    {"TwoRecordsInOneWrite",
     [](std::size_t r) {
       return Writes{{0, 2 * r}, {2 * r, 2 * r}, {4 * r, r}};
     },
     true},
    {"AByteThenFiveRecords",
     [](std::size_t r) {
       return Writes{{2 * r + 2, 1}, {0, r}, {r, r}, {2 * r, r}, {3 * r, r}, {4 * r, r}};
     },
     true},
    {"OneByteOfP",
     [](std::size_t r) {
       return Writes{{2 * r + 2 + 10, 1}};
     },
     false},
    {"OneByteOfQInv",
     [](std::size_t r) {
       return Writes{{4 * r + 40, 1}};
     },
     false},
    // The tag bytes are known: writing them back must not count as writing the records.
    {"EveryTagByte",
     [](std::size_t r) {
       return Writes{{0, 1}, {r, 1}, {2 * r, 1}, {3 * r, 1}, {4 * r, 1}};
     },
     false},
    {"EveryRecordButItsLastByte",
     [](std::size_t r) {
       return Writes{{0, r - 1}, {r, r - 1}, {2 * r, r - 1}, {3 * r, r - 1}, {4 * r, r - 1}};
     },
     false},
    {"FourRecordsAfterAByte",
     [](std::size_t r) {
       return Writes{{2 * r + 2, 1}, {0, r}, {r, r}, {2 * r, r}, {3 * r, r}};
     },
     false},
    {"FiveRecordsThenAByte",
     [](std::size_t r) {
       return Writes{{0, r}, {r, r}, {2 * r, r}, {3 * r, r}, {4 * r, r}, {3 * r + 5, 1}};
     },
     false},
    // A record counts when one write covers it whole.
    {"PInTwoHalves",
     [](std::size_t r) {
       return Writes{{0, r},     {r, r},    {2 * r, r / 2}, {2 * r + r / 2, r - r / 2},
                     {3 * r, r}, {4 * r, r}};
     },
     false},
};

// Every sequence at both sizes, but for writes longer than one command carries (two 130-byte
// records at once): the 1024-bit cases by their name, the 2048-bit ones with "_2048".
std::vector<KeyWritesCase> KeyWritesCases() {
  std::vector<KeyWritesCase> cases;
  for (const std::size_t modulus : {128u, 256u}) {
    for (const WriteSequence& w : kWriteSequences) {
      const Writes writes = w.writes(2 + modulus / 2);
      if (std::all_of(writes.begin(), writes.end(),
                      [](const auto& x) { return x.second <= 255; })) {
        cases.push_back({w, modulus});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(cardosDefence, cardosKeyWrites, ::testing::ValuesIn(KeyWritesCases()),
                         [](const auto& info) {
                           return std::string(info.param.sequence.name) +
                                  (info.param.modulus == 256 ? "_2048" : "");
                         });

// The state lives in the image: a process that wrote one byte and was killed leaves the key
// unusable for every later session, and qvcard dump says so.
TEST_F(cardosKeyOracle, APartialWriteHoldsAcrossProcessesAndSessions) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string why;
    auto other = Card::Open(path_, false, BlankCardOptions{}, &why);
    if (other == nullptr) _exit(2);
    other->Reset();
    const std::uint8_t byte[] = {stored_[PValue()]};  // the byte stored: the content stays
    const bool ok = Tx(*other, "00 A4 00 00 02 00 01").sw == 0x9000 &&
                    Tx(*other, Concat({FromHex("00 D6 84 86 01"), View(byte)})).sw == 0x9000;
    _exit(ok ? 0 : 1);  // no destructors run, as for a process killed after its answer
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(KeyFileOnDisk(), stored_);
  EXPECT_EQ(WriteStateOnDisk(), kKeyWritePending);
  std::string out;
  ASSERT_EQ(RunQvcard("dump " + path_, &out), 0);
  EXPECT_NE(out.find("0004  RSA private key  size 014A (330)  access F1 F0 FF EF  written in part, "
                     "unusable until all five records are written again\n"),
            std::string::npos)
      << out;
  // This session took in the other's change (its rights with it); a new session neither.
  ASSERT_EQ(Verify(DefaultPin()), 0x9000);
  ExpectUnusable("this session");
  card_.reset();
  card_ = OpenCard(path_);
  SelectStoreAndVerify(*card_);
  ExpectUnusable("a new session");
  WriteStored(0, RecordSize());
  WriteStored(2 * RecordSize(), RecordSize());
  ASSERT_EQ(RunQvcard("dump " + path_, &out), 0);
  EXPECT_NE(out.find("(written since: q, p)"), std::string::npos) << out;
  // Key generation fills the file whole: a new key, usable at once.
  ASSERT_EQ(Tx(*card_, "80 CE 00 04 00").sw, 0x9000);
  EXPECT_EQ(WriteStateOnDisk(), 0);
  EXPECT_EQ(Operation("80 C2", block_).sw, 0x9000);
}

// A write the card could not record leaves the key as it was on disk, usable.
TEST_F(cardosKeyOracle, AnUnrecordedWriteChangesNothing) {
  const auto sws = WithoutRoomToWrite([&](std::vector<std::uint16_t>& out) {
    const std::uint8_t byte[] = {static_cast<std::uint8_t>(stored_[PValue()] ^ 1)};
    out.push_back(WriteKeyFile(PValue(), byte));
    out.push_back(Operation("80 C2", block_).sw);
  });
  EXPECT_EQ(sws, (std::vector<std::uint16_t>{0x6581, 0x9000}));
  EXPECT_EQ(WriteStateOnDisk(), 0);
  EXPECT_EQ(Operation("80 C2", block_).data, signature_);
}

}  // namespace
}  // namespace cardos::test
