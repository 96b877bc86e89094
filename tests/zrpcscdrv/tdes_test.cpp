// TripleDES: two-key triple-DES of one block, checked against a published DES vector and
// against libcrypto's des-ede-ecb.
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "driver_fixture.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace zrpcscdrv::test {
namespace {

Bytes Oracle(bool encrypt, const Bytes& key, const Bytes& block) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  Bytes out(16);
  int n = 0;
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key.data(), nullptr,
                              encrypt ? 1 : 0),
            1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &n, block.data(), 8), 1);
  out.resize(8);
  return out;
}

Bytes Crypt(int mode, const Bytes& key, const Bytes& block) {
  Bytes out(8);
  EXPECT_EQ(TripleDES(mode, key.data(), 8, block.data(), out.data()), 0);
  return out;
}

TEST(zrpcscdrvTripleDes, EqualHalvesGiveSingleDes) {
  // The classic single-DES example: K = 133457799BBCDFF1, 0123456789ABCDEF -> 85E813540F0AB405.
  const Bytes key = H("133457799BBCDFF1 133457799BBCDFF1");
  EXPECT_EQ(Crypt(1, key, H("0123456789ABCDEF")), H("85E813540F0AB405"));
  EXPECT_EQ(Crypt(0, key, H("85E813540F0AB405")), H("0123456789ABCDEF"));
}

TEST(zrpcscdrvTripleDes, MatchesLibcryptoTwoKeyEde) {
  const char* keys[] = {"0123456789ABCDEFFEDCBA9876543210", "4A1F93C2D6087BE5A3C41D29F07E68B5",
                        "00000000000000000000000000000000", "FFFFFFFFFFFFFFFF0101010101010101"};
  const char* blocks[] = {"0000000000000000", "0123456789ABCDEF", "A5A5A5A55A5A5A5A",
                          "FFFFFFFFFFFFFFFF"};
  for (const char* k : keys) {
    for (const char* b : blocks) {
      const Bytes key = H(k);
      const Bytes block = H(b);
      const Bytes encrypted = Crypt(1, key, block);
      EXPECT_EQ(encrypted, Oracle(true, key, block)) << k << " " << b;
      EXPECT_EQ(Crypt(0, key, block), Oracle(false, key, block)) << k << " " << b;
      EXPECT_EQ(Crypt(2, key, encrypted), block) << k << " " << b;
    }
  }
}

TEST(zrpcscdrvTripleDes, WorksInPlace) {
  const Bytes key = H("0123456789ABCDEFFEDCBA9876543210");
  Bytes block = H("0123456789ABCDEF");
  const Bytes expected = Oracle(true, key, block);
  ASSERT_EQ(TripleDES(1, key.data(), 8, block.data(), block.data()), 0);
  EXPECT_EQ(block, expected);
}

TEST(zrpcscdrvTripleDes, BadArgumentsAreRefusedWithoutWriting) {
  const Bytes key = H("0123456789ABCDEFFEDCBA9876543210");
  const Bytes in = H("0123456789ABCDEF");
  struct Case {
    int mode;
    const unsigned char* key;
    int length;
    const unsigned char* input;
    bool null_output;
  };
  const Case cases[] = {
      {3, key.data(), 8, in.data(), false},  {-1, key.data(), 8, in.data(), false},
      {1, key.data(), 16, in.data(), false}, {1, key.data(), 0, in.data(), false},
      {1, key.data(), 7, in.data(), false},  {1, nullptr, 8, in.data(), false},
      {1, key.data(), 8, nullptr, false},    {1, key.data(), 8, in.data(), true},
  };
  for (const Case& c : cases) {
    std::array<unsigned char, 8> out;
    out.fill(0xA5);
    EXPECT_NE(TripleDES(c.mode, c.key, c.length, c.input, c.null_output ? nullptr : out.data()), 0)
        << c.mode << " " << c.length;
    for (unsigned char b : out) EXPECT_EQ(b, 0xA5);
  }
}

}  // namespace
}  // namespace zrpcscdrv::test
