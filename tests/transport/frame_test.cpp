// The export frame: which code reaches the caller for each kind of failure.
#include <gtest/gtest.h>

#include "fixtures/card_env.h"
#include "quorvane.h"
#include "transport/frame.h"
#include "transport/primitives.h"
#include "transport/session.h"

namespace {

using qv::test::CardEnv;

TEST(Frame, FailureFoundWithReaderOpenBecomesReaderClose) {
  CardEnv env;
  const std::int32_t r = qv::RunCardExport([](qv::ExportFrame& f) { return f.Fail(-1); });
  EXPECT_EQ(r, ERR_READER_CLOSE);
  EXPECT_EQ(qv::Session().reader, 0);
}

TEST(Frame, RefusedCommandKeepsItsStepCode) {
  CardEnv env;
  const std::int32_t r = qv::RunCardExport([](qv::ExportFrame& f) {
    return f.Step(qv::SelectFile(qv::FileId::Of(0x0055)), ERR_SELECT_STORE_EF);
  });
  EXPECT_EQ(r, ERR_SELECT_STORE_EF);
  EXPECT_EQ(qv::Session().reader, 0);
}

TEST(Frame, SuccessClosesAndReturnsZero) {
  CardEnv env;
  int steps = 0;
  const std::int32_t r = qv::RunCardExport([&](qv::ExportFrame& f) {
    ++steps;
    return f.Step(qv::SelectFile(qv::FileId::Of(0x0006)), ERR_SELECT_STORE_EF);
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(steps, 1);
  EXPECT_EQ(qv::Session().reader, 0);
  EXPECT_EQ(env.Commands(), (std::vector<std::string>{"00A40000020001", "00A40000020006"}));
}

TEST(Frame, NoReaderFailsAsStoreSelection) {
  CardEnv env;
  ASSERT_EQ(qv::RunCardExport([](qv::ExportFrame&) { return 0; }), 0);  // card recognised
  CardEnv::SetPort("none");
  ::testing::internal::CaptureStdout();
  int steps = 0;
  EXPECT_EQ(qv::RunCardExport([&](qv::ExportFrame&) { return ++steps; }), ERR_SELECT_STORE);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(steps, 0);
}

TEST(Frame, UnrecognisedCardSendsNothingAfterTheReset) {
  CardEnv env;
  CardEnv::SetFaults("atr=3B0102030405060708");
  int steps = 0;
  EXPECT_EQ(qv::RunCardExport([&](qv::ExportFrame&) { return ++steps; }), ERR_SELECT_STORE);
  EXPECT_EQ(steps, 0);
  EXPECT_TRUE(env.Commands().empty());
  EXPECT_EQ(qv::Session().reader, 0);
}

TEST(Frame, ThrowingStepLeavesReaderClosed) {
  CardEnv env;
  EXPECT_THROW(qv::RunCardExport([](qv::ExportFrame&) -> std::int32_t { throw 1; }), int);
  EXPECT_EQ(qv::Session().reader, 0);
}

}  // namespace
