// The search finds a secret in each form it can be shown in, and a window of a longer one.
#include <gtest/gtest.h>

#include "secrets/secret_search.h"

namespace {

using qv::test::FindSecret;
using qv::test::SecretOf;

TEST(SecretSearch, FindsEveryFormAndPartsOfLongSecrets) {
  const auto pin = SecretOf("PIN", std::string("246801"));
  const std::vector<std::uint8_t> key = {0x0A, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17,
                                         0x28, 0x39, 0x4A, 0x5B, 0x6C, 0x7D, 0x8E, 0x9F};
  const auto k = SecretOf("key", key);
  // The texts are chosen around the 8-byte window. The key's last eight bytes are found at byte 8,
  // but the first seven alone are one short and give nothing. The PIN's hex has no letters, so
  // upper and lower case look alike and the upper-case form, tried first, is the one reported.
  const struct {
    const qv::test::WatchedSecret* secret;
    std::string text;
    const char* form;  // the first find, or "" for none
  } kCases[] = {
      {&pin, "PIN was 246801 ok", "raw bytes at byte 0"},
      {&pin, "> 00 20 00 00 08 32 34 36 38 30 31 00 00", "spaced hex at byte 0"},
      {&pin, "verify 0020000008323436383031", "hex at byte 0"},
      {&pin, "> 00 20 00 00 08 ** ** ** ** ** ** ** **", ""},
      {&pin, "24680 1", ""},
      {&k, "key=0ab1c2d3e4f50617", "lower-case hex at byte 0"},
      {&k, "< 28 39 4A 5B 6C 7D 8E 9F 90 00", "spaced hex at byte 8"},
      {&k, "> 80 D6 00 00 04 b1 c2 d3 e4 f5 06 17 28", "spaced lower-case hex at byte 1"},
      {&k, "only 0AB1C2D3E4F506 of it", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto found = FindSecret(c.text, *c.secret);
    // Made a std::string so that the text is compared and not the pointer.
    if (std::string(c.form).empty()) {
      EXPECT_EQ(found, std::vector<std::string>{});
    } else {
      // Stops here when nothing was found, because front() on an empty vector is undefined.
      ASSERT_FALSE(found.empty());
      EXPECT_EQ(found.front(), c.form);
    }
  }
}

}  // namespace
