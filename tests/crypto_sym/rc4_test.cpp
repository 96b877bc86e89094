// RC4 against the RFC 6229 keystream vectors (and the package's extra ARC4 file), with the
// stream carried across calls, plus the state rules of the key set-up.
#include <openssl/rc4.h>

#include <cstring>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/rc4.h"
#include "quorvane.h"
#include "support/vectors.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using qv::test::HexEncode;

TEST(Rc4, Rfc6229Keystreams) {
  int checked = 0;
  for (const char* file : {"ciphers/ARC4/rfc-6229-40.txt", "ciphers/ARC4/rfc-6229-56.txt",
                           "ciphers/ARC4/rfc-6229-64.txt", "ciphers/ARC4/rfc-6229-80.txt",
                           "ciphers/ARC4/rfc-6229-128.txt", "ciphers/ARC4/rfc-6229-192.txt",
                           "ciphers/ARC4/rfc-6229-256.txt", "ciphers/ARC4/arc4.txt"}) {
    std::map<std::string, std::vector<qv::test::VectorRecord>> byKey;
    for (auto& r : qv::test::LoadVectorFile(file)) byKey[r.Get("KEY")].push_back(std::move(r));
    ASSERT_FALSE(byKey.empty()) << file;
    for (const auto& [keyHex, records] : byKey) {
      const Bytes key = qv::test::HexDecode(keyHex);
      std::size_t end = 0;
      for (const auto& r : records) {
        end = std::max<std::size_t>(end, static_cast<std::size_t>(r.Int("OFFSET")) + 16);
      }
      // The keystream up to the last offset, produced in calls of 7 bytes.
      qv::Rc4State state{};
      ASSERT_EQ(qv::Rc4Init(&state, static_cast<std::int32_t>(key.size()), key.data()), 0);
      Bytes stream(end, 0);
      for (std::size_t at = 0; at < end; at += 7) {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(7, end - at));
        qv::Rc4Process(&state, n, stream.data() + at, stream.data() + at);
      }
      for (const auto& r : records) {
        const auto offset = static_cast<std::size_t>(r.Int("OFFSET"));
        const Bytes plain = r.Bytes("PLAINTEXT");
        Bytes got(plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i) got[i] = plain[i] ^ stream[offset + i];
        EXPECT_EQ(HexEncode(got), HexEncode(r.Bytes("CIPHERTEXT"))) << r.Where();
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 200);
}

TEST(Rc4, StateAndArguments) {
  const std::uint8_t key[1] = {0x42};
  qv::Rc4State state{};
  ASSERT_EQ(qv::Rc4Init(&state, 1, key), 0);  // a 1-byte key is valid
  EXPECT_EQ(state.x, 0u);
  EXPECT_EQ(state.y, 0u);

  std::uint8_t data[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::uint8_t separate[9];
  qv::Rc4State copy = state;
  qv::Rc4Process(&state, 9, data, separate);
  EXPECT_EQ(state.x, 9u);
  qv::Rc4Process(&copy, 9, data, data);  // in place gives the same bytes
  EXPECT_EQ(std::memcmp(data, separate, 9), 0);

  // Decryption is the same operation from a fresh key set-up.
  ASSERT_EQ(qv::Rc4Init(&state, 1, key), 0);
  qv::Rc4Process(&state, 9, data, data);
  const std::uint8_t plain[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  EXPECT_EQ(std::memcmp(data, plain, 9), 0);

  // No key byte at all would make the key set-up read past the key: refused.
  std::memset(&state, 0x77, sizeof state);
  EXPECT_EQ(qv::Rc4Init(&state, 0, key), TDES_ERR_KEY);
  EXPECT_EQ(state.x, 0u);
  EXPECT_EQ(qv::Rc4Init(&state, -5, key), TDES_ERR_KEY);
  EXPECT_EQ(qv::Rc4Init(&state, 5, nullptr), TDES_ERR_KEY);
  EXPECT_EQ(qv::Rc4Init(nullptr, 1, key), TDES_ERR_KEY);

  ASSERT_EQ(qv::Rc4Init(&state, 1, key), 0);
  qv::Rc4Process(&state, -1, data, data);  // nothing happens
  qv::Rc4Process(&state, 0, data, data);
  qv::Rc4Process(&state, 4, nullptr, data);
  EXPECT_EQ(state.x, 0u);
  EXPECT_EQ(std::memcmp(data, plain, 9), 0);
}

}  // namespace
