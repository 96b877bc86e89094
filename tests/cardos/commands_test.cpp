// The card's command set and security rules, on a formatted card.
#include <gtest/gtest.h>

#include <ostream>

#include "card_test_util.h"
#include "qv_config.h"

namespace cardos::test {
namespace {

namespace cfg = qv::config;

using cardosCommands = FormattedCardTest;

TEST_F(cardosCommands, AnswerToResetStartsWithTheRecognisedPattern) {
  const auto atr = card().Reset();
  ASSERT_GT(atr.size(), 8u);
  EXPECT_EQ(ToHex(std::span(atr).first(8)), "3B6D000052562932");
  // The serial reset command answers the same bytes.
  const Response r = Tx(card(), "00 12 00 00 00");
  EXPECT_EQ(r.sw, 0x9000);
  EXPECT_EQ(r.data, atr);
}

TEST_F(cardosCommands, SelectingTheStoreAnswersItsNameAtBytes4To19) {
  const Response r = Tx(card(), "00 A4 00 00 02 00 01");
  ASSERT_EQ(r.sw, 0x9000);
  ASSERT_GE(r.data.size(), 20u);
  EXPECT_EQ(ToHex(std::span(r.data).subspan(4, 16)), "71756F7276616E650000000000000000");
  // The variant with a trailing Le byte, and the MF from inside the DF.
  EXPECT_EQ(Tx(card(), "00 A4 00 00 02 3F 00").sw, 0x9000);
  EXPECT_EQ(Tx(card(), "00 A4 00 00 02 00 01 01").sw, 0x9000);
  EXPECT_EQ(Tx(card(), "00 A4 00 00 02 00 06").sw, 0x9000);
  EXPECT_EQ(Tx(card(), "00 B0 00 00 08").data, FromHex("00 00 00 08 00 00 00 00"));
}

// Commands refused without the rights they need, right after a reset with the store DF
// selected.
struct Refusal {
  const char* what;
  std::string apdu;
  std::uint16_t sw;
};
void PrintTo(const Refusal& r, std::ostream* os) {
  *os << r.what;
}

class WithoutRights : public cardosCommands, public ::testing::WithParamInterface<Refusal> {};

TEST_P(WithoutRights, IsRefused) {
  SelectStore(card());
  EXPECT_EQ(Tx(card(), GetParam().apdu).sw, GetParam().sw) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    cardosSecurityRules, WithoutRights,
    ::testing::Values(
        Refusal{"erase", "80 0E 00 00 00", 0x6982},
        Refusal{"create EF", "80 E0 00 08 07 28 00 10 F0 F0 FF FF", 0x6982},
        Refusal{"create MF again", "80 E0 3F 00 0D 38 FF FF F0 F0 FF FF FF FF FF FF FF FF", 0x6982},
        Refusal{"write key", "80 D4 01 00 15 36 F0 F0 FF 33 " + ToHex(ByteVec(16, 0x11)), 0x6982},
        Refusal{"sign", "80 C2 00 04 80 " + ToHex(ByteVec(128, 1)) + " 80", 0x6982},
        Refusal{"decrypt", "80 C8 00 02 80 " + ToHex(ByteVec(128, 1)) + " 00", 0x6982},
        Refusal{"read private key by SFI", "00 B0 84 00 10", 0x6982},
        Refusal{"external auth without challenge", "00 82 00 00 08 0102030405060708", 0x6985},
        Refusal{"cipher without loaded key", "80 78 00 00 10 " + ToHex(ByteVec(16, 2)), 0x6985}));

// Malformed, unknown or misdirected commands.
INSTANTIATE_TEST_SUITE_P(
    cardosBadCommands, WithoutRights,
    ::testing::Values(
        Refusal{"too short", "00 A4 00", 0x6700}, Refusal{"unknown INS", "00 FF 00 00", 0x6D00},
        Refusal{"wrong class", "80 A4 00 00 02 3F 00", 0x6E00},
        Refusal{"select unknown FID", "00 A4 00 00 02 12 34", 0x6A82},
        Refusal{"select by name", "00 A4 04 00 02 00 01", 0x6A86},
        Refusal{"select Lc past the data", "00 A4 00 00 03 00 06", 0x6700},
        Refusal{"select with extra bytes", "00 A4 00 00 02 00 06 00 00", 0x6700},
        Refusal{"read without current EF", "00 B0 00 00 08", 0x6986},
        Refusal{"short identifier 0", "00 B0 80 00 08", 0x6A86},
        Refusal{"SFI of a missing file", "00 B0 85 00 01", 0x6A82},
        Refusal{"update without data", "00 D6 86 00 00", 0x6700},
        Refusal{"challenge of 4 bytes", "00 84 00 00 04", 0x6700},
        Refusal{"write key P1", "80 D4 02 00 15 36 F0 F0 FF 33 " + ToHex(ByteVec(16, 0x11)),
                0x6A86},
        Refusal{"generate into a missing file", "80 CE 00 05 00", 0x6A82},
        Refusal{"generate into a public key file", "80 CE 00 01 00", 0x6981},
        Refusal{"PIN reload of wrong length", "80 2C 00 00 08 0102030405060708", 0x6700},
        Refusal{"PIN reload with a wrong unlock key",
                "80 2C 00 00 10 " + ToHex(ByteVec(8, 0x55)) + " 3131313131310000", 0x6300}));

TEST_F(cardosCommands, VerifyInTheMfFindsNoPin) {
  EXPECT_EQ(Tx(card(), Concat({FromHex("00 20 00 00 08"), DefaultPin()})).sw, 0x6A88);
}

TEST_F(cardosCommands, ExternalAuthenticationGrantsRightsUntilReset) {
  // The transport key no longer opens a card that has its master key.
  EXPECT_EQ(Authenticate(card(), View(cfg::kTransportKey)), 0x6300);
  EXPECT_EQ(Tx(card(), "80 0E 00 00 00").sw, 0x6982);
  ASSERT_EQ(Authenticate(card(), View(cfg::kCardMasterKey)), 0x9000);
  SelectStore(card());
  EXPECT_EQ(Tx(card(), "80 E0 00 08 07 28 00 10 F0 F0 FF FF").sw, 0x9000);
  EXPECT_EQ(Tx(card(), "80 E0 00 08 07 28 00 10 F0 F0 FF FF").sw, 0x6A89);
  EXPECT_EQ(Tx(card(), "80 E0 00 09 07 99 00 10 F0 F0 FF FF").sw, 0x6A80);
  EXPECT_EQ(Tx(card(), "80 E0 00 09 07 3F 00 10 F0 F0 FF FF").sw, 0x6A89);  // one key file per DF
  card().Reset();
  SelectStore(card());
  EXPECT_EQ(Tx(card(), "80 E0 00 09 07 28 00 10 F0 F0 FF FF").sw, 0x6982);
}

TEST_F(cardosCommands, AChallengeServesOneAttempt) {
  const Response c = Tx(card(), "00 84 00 00 08");
  ASSERT_EQ(c.sw, 0x9000);
  ASSERT_EQ(c.data.size(), 8u);
  EXPECT_NE(Tx(card(), "00 84 00 00 08").data, c.data);  // fresh random bytes
  // A wrong answer uses the challenge up, so a right one needs a new challenge.
  EXPECT_EQ(Tx(card(), "00 82 00 00 08 0000000000000000").sw, 0x6300);
  EXPECT_EQ(Tx(card(), "00 82 00 00 08 0000000000000000").sw, 0x6985);
  // A reset forgets the challenge too.
  Tx(card(), "00 84 00 00 08");
  card().Reset();
  EXPECT_EQ(Tx(card(), "00 82 00 00 08 0000000000000000").sw, 0x6985);
}

TEST_F(cardosCommands, EraseWipesTheMfAndTheTransportKeyThenOpensIt) {
  ASSERT_EQ(Authenticate(card(), View(cfg::kCardMasterKey)), 0x9000);
  ASSERT_EQ(Tx(card(), "80 0E 00 00 00").sw, 0x9000);
  EXPECT_EQ(Tx(card(), "00 A4 00 00 02 00 01").sw, 0x6A82);
  EXPECT_EQ(Tx(card(), "00 A4 00 00 02 3F 00").sw, 0x9000);
  // The rights last until the reset; a card without its master key takes the transport key.
  EXPECT_EQ(Tx(card(), "80 E0 00 00 07 3F 00 1C 01 F0 FF FF").sw, 0x9000);
  card().Reset();
  EXPECT_EQ(Authenticate(card(), View(cfg::kCardMasterKey)), 0x6300);
  EXPECT_EQ(Authenticate(card(), View(cfg::kTransportKey)), 0x9000);
  const CardState s = Load(path_);
  ASSERT_NE(s.mf, nullptr);
  ASSERT_EQ(s.mf->children.size(), 1u);
  EXPECT_TRUE(s.mf->children[0]->keys.empty());
}

TEST_F(cardosCommands, KeyFilesHoldWhatTheirSizeAllows) {
  ASSERT_EQ(Authenticate(card(), View(cfg::kCardMasterKey)), 0x9000);
  // The MF key file (28 bytes) holds its 21-byte master key and no second 16-byte key.
  EXPECT_EQ(Tx(card(), "80 D4 01 00 15 36 F0 F0 FF 33 " + ToHex(ByteVec(16, 0x11))).sw, 0x6A84);
  // Rewriting a key of the same type replaces it.
  EXPECT_EQ(
      Tx(card(), Concat({FromHex("80 D4 01 00 15 39 F0 F0 0A 66"), View(cfg::kCardMasterKey)})).sw,
      0x9000);
  // Unknown key types and wrong value lengths are refused.
  EXPECT_EQ(Tx(card(), "80 D4 01 00 15 44 F0 F0 FF 33 " + ToHex(ByteVec(16, 0x11))).sw, 0x6A80);
  EXPECT_EQ(Tx(card(), "80 D4 01 00 0D 39 F0 F0 FF 33 " + ToHex(ByteVec(8, 0x11))).sw, 0x6700);
  const CardState s = Load(path_);
  EXPECT_EQ(s.mf->KeyFile()->keys.size(), 1u);
}

}  // namespace
}  // namespace cardos::test
