// Opening the reader and recognising the card, through the real driver and emulated card.
#include <gtest/gtest.h>

#include "fixtures/captured_output.h"
#include "fixtures/card_env.h"
#include "quorvane.h"
#include "transport/session.h"

namespace {

using qv::test::CardEnv;

struct AtrCase {
  const char* port;
  const char* atr;  // replaced answer to reset (hex), or nullptr for the card's own
  bool recognised;
};

void PrintTo(const AtrCase& c, std::ostream* os) {
  *os << c.port << " " << (c.atr != nullptr ? c.atr : "card");
}

class AtrRecognition : public ::testing::TestWithParam<AtrCase> {};

TEST_P(AtrRecognition, FixesStoreDfOnlyForKnownAnswers) {
  CardEnv env;
  const AtrCase& c = GetParam();
  CardEnv::SetPort(c.port);
  if (c.atr != nullptr) CardEnv::SetFaults((std::string("atr=") + c.atr).c_str());
  EXPECT_EQ(qv::OpenSession(), 0);
  EXPECT_EQ(qv::Session().storeDfKnown, c.recognised);
  if (c.recognised) {
    EXPECT_EQ(qv::Session().storeDfId[0], 0x00);
    EXPECT_EQ(qv::Session().storeDfId[1], 0x01);
  }
  qv::CloseSession();
}

INSTANTIATE_TEST_SUITE_P(
    Ports, AtrRecognition,
    ::testing::Values(AtrCase{"USB1", nullptr, true}, AtrCase{"COM1", nullptr, true},
                      AtrCase{"COM2", nullptr, true},
                      // USB compares only the pattern's prefix; serial needs more than 8 bytes.
                      AtrCase{"USB1", "3B6D000052562932", true},
                      AtrCase{"COM1", "3B6D000052562932", false},
                      AtrCase{"COM1", "3B6D00005256293201", true},
                      // Patterns 2 to 6 are known on USB only.
                      AtrCase{"USB1", "3B6D0000525637590102", true},
                      AtrCase{"COM1", "3B6D0000525637590102", false},
                      AtrCase{"USB1", "3B7D940000525635160102", true},
                      AtrCase{"USB1", "3B7D940000525637510102", true},
                      AtrCase{"USB1", "3B6D0000525600000102", false}));

TEST(Session, SerialReaderIsResetByCommand) {
  CardEnv env;
  CardEnv::SetPort("COM2");
  ASSERT_EQ(qv::OpenSession(), 0);
  ASSERT_FALSE(env.Commands().empty());
  EXPECT_EQ(env.Commands().front(), "0012000000");
  qv::CloseSession();
}

TEST(Session, NoReaderPrintsOnStandardErrorAndReportsNoReader) {
  CardEnv env;
  CardEnv::SetPort("none");
  std::int32_t r = 0;
  const auto printed = qv::test::CaptureOutputs([&] { r = qv::OpenSession(); });
  EXPECT_EQ(r, ERR_NO_READER);
  EXPECT_EQ(printed.err, "Open Reader Error\n");
  EXPECT_EQ(printed.out, "");
  EXPECT_EQ(qv::Session().reader, 0);
}

TEST(Session, RefusedResetClosesReader) {
  CardEnv env;
  CardEnv::SetPort("COM1");
  CardEnv::SetFaults("prefix=0012/6F00");
  EXPECT_EQ(qv::OpenSession(), ERR_CARD_COMMAND);
  EXPECT_EQ(qv::Session().reader, 0);
}

TEST(Session, SecondOpenClosesTheFirstReader) {
  CardEnv env;
  ASSERT_EQ(qv::OpenSession(), 0);
  // The emulated card is locked while a reader holds it: a second open that did not close
  // the first reader would wait forever.
  ASSERT_EQ(qv::OpenSession(), 0);
  EXPECT_NE(qv::Session().reader, 0);
  EXPECT_EQ(qv::CloseSession(), 0);
  EXPECT_EQ(qv::Session().reader, 0);
  EXPECT_EQ(qv::Session().errorCode, ERR_READER_CLOSE);
}

TEST(Session, CloseWithoutReaderChangesNothing) {
  qv::Session().errorCode = 1234;
  EXPECT_EQ(qv::CloseSession(), 0);
  EXPECT_EQ(qv::Session().errorCode, 1234);
}

}  // namespace
