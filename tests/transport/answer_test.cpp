// A card answer is a value: its bytes are the card's answer to its own command, whatever is
// sent after it, and they go (wiped) with the answer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "card/layout.h"
#include "fixtures/card_env.h"
#include "transport/apdu.h"
#include "transport/primitives.h"
#include "transport/session.h"

namespace {

using qv::test::CardEnv;

std::string Text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The store DF's answer names the store; a GET CHALLENGE after it answers other bytes into the
// same session buffer. The first answer still holds the name, and the session buffer holds
// the challenge.
TEST(CardAnswer, KeepsItsBytesWhenTheNextCommandIsAnswered) {
  CardEnv env;
  ASSERT_EQ(qv::OpenSession(), 0);
  qv::CardAnswer store;
  ASSERT_EQ(qv::SelectStoreDf(&store), 0);
  ASSERT_GT(store.data.size(), 4u + sizeof qv::layout::kStoreName - 1);
  const std::string before = Text(store.data);

  const qv::CardAnswer challenge = qv::Transmit(qv::Apdu(0x00, 0x84, 0x00, 0x00).Le(8));
  ASSERT_EQ(challenge.result, 0);
  ASSERT_EQ(challenge.data.size(), 8u);
  EXPECT_EQ(std::memcmp(qv::Session().response, challenge.data.data(), 8), 0);

  EXPECT_EQ(Text(store.data), before);
  EXPECT_EQ(Text(store.data).substr(4, sizeof qv::layout::kStoreName - 1), qv::layout::kStoreName);
  // Nor does closing the session (which wipes its buffers) take the bytes away.
  qv::CloseSession();
  EXPECT_EQ(Text(store.data), before);
}

TEST(CardAnswer, MovingLeavesTheSourceEmptyAndWiped) {
  const std::uint8_t bytes[] = {0x6E, 0x80, 0x01, 0x02};
  qv::AnswerBytes source{std::span<const std::uint8_t>(bytes)};
  const std::uint8_t* storage = source.data();
  qv::AnswerBytes moved = std::move(source);
  EXPECT_EQ(Text(moved), Text(bytes));
  EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move): the point of the test
  for (std::size_t i = 0; i < sizeof bytes; ++i) EXPECT_EQ(storage[i], 0) << i;

  qv::AnswerBytes assigned;
  assigned = std::move(moved);
  EXPECT_EQ(Text(assigned), Text(bytes));
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

// An answer longer than the driver can report is never read past: what fits is kept.
TEST(CardAnswer, HoldsAtMostWhatTheDriverReports) {
  std::uint8_t bytes[qv::AnswerBytes::kCapacity + 10] = {};
  bytes[qv::AnswerBytes::kCapacity - 1] = 0xAB;
  const qv::AnswerBytes answer{std::span<const std::uint8_t>(bytes)};
  EXPECT_EQ(answer.size(), qv::AnswerBytes::kCapacity);
  EXPECT_EQ(answer[qv::AnswerBytes::kCapacity - 1], 0xAB);
}

}  // namespace
