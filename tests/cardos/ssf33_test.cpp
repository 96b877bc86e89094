// The card's 16-byte block cipher and a card without it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "card_test_util.h"
#include "crypto.h"
#include "qv_config.h"

namespace cardos::test {
namespace {

namespace cfg = qv::config;

ByteVec Oracle(std::span<const std::uint8_t> key, std::span<const std::uint8_t> in) {
  EVP_CIPHER* sm4 = EVP_CIPHER_fetch(nullptr, "SM4-ECB", nullptr);
  const EVP_CIPHER* cipher = sm4 != nullptr ? sm4 : EVP_aes_128_ecb();
  EXPECT_STREQ(Ssf33CipherName(), sm4 != nullptr ? "SM4" : "AES-128");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ByteVec out(16);
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(sm4);
  return out;
}

TEST(cardosSsf33, LoadedKeyEncryptsAndDecryptsBlocks) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormatted);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  SelectStore(*card);
  EXPECT_EQ(Tx(*card, "80 78 04 00 00 00 00 00").sw, 0x9000);
  ASSERT_EQ(Tx(*card, Concat({FromHex("80 D4 33 00 10"), View(cfg::kSsf33UserKey)})).sw, 0x9000);
  const ByteVec plain = FromHex("00112233445566778899AABBCCDDEEFF");
  const Response enc = Tx(*card, Concat({FromHex("80 78 00 00 10"), plain}));
  ASSERT_EQ(enc.sw, 0x9000);
  EXPECT_EQ(enc.data, Oracle(View(cfg::kSsf33UserKey), plain));
  const Response dec = Tx(*card, Concat({FromHex("80 78 01 00 10"), enc.data}));
  ASSERT_EQ(dec.sw, 0x9000);
  EXPECT_EQ(dec.data, plain);
  EXPECT_EQ(Tx(*card, "80 78 00 00 08 0011223344556677").sw, 0x6700);
  EXPECT_EQ(Tx(*card, Concat({FromHex("80 78 02 00 10"), plain})).sw, 0x6A86);
  // The loaded key is forgotten at reset.
  card->Reset();
  EXPECT_EQ(Tx(*card, Concat({FromHex("80 78 00 00 10"), plain})).sw, 0x6985);
}

TEST(cardosSsf33, ACardWithoutTheCipherRefusesItsCommands) {
  TempDir dir;
  const std::string path = dir.Path("card.img");
  WriteCard(path, Kind::kFormattedNoSsf33);
  auto card = OpenCard(path);
  ASSERT_NE(card, nullptr);
  SelectStore(*card);
  EXPECT_EQ(Tx(*card, "80 78 04 00 00 00 00 00").sw, 0x6D00);
  EXPECT_EQ(Tx(*card, "80 78 00 00 10 " + ToHex(ByteVec(16, 1))).sw, 0x6D00);
  EXPECT_EQ(Tx(*card, Concat({FromHex("80 D4 33 00 10"), View(cfg::kSsf33UserKey)})).sw, 0x6A86);
  ASSERT_EQ(Authenticate(*card, View(cfg::kCardMasterKey)), 0x9000);
  SelectStore(*card);
  EXPECT_EQ(
      Tx(*card, Concat({FromHex("80 D4 01 00 15 33 F0 F0 01 33"), View(cfg::kSsf33UserKey)})).sw,
      0x6A80);
  const CardState s = Load(path);
  EXPECT_EQ(s.mf->Child(0x0001)->KeyFile()->FindKey(keytype::kSsf33), nullptr);
}

}  // namespace
}  // namespace cardos::test
