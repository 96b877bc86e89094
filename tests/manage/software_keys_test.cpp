// Software key pairs, the private-key file and the password-derived key, with libcrypto as
// the oracle for the keys and for SHA-1.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/rsa.h"
#include "fixtures/card_env.h"
#include "manage/software_keys.h"
#include "quorvane.h"
#include "qv_config.h"

namespace {

using qv::test::CardEnv;
using Bytes = std::vector<std::uint8_t>;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
struct RsaFree {
  void operator()(RSA* r) const { RSA_free(r); }
};
using RsaPtr = std::unique_ptr<RSA, RsaFree>;

BIGNUM* Number(const std::uint8_t* field, std::size_t size) {
  return BN_bin2bn(field, static_cast<int>(size), nullptr);
}

// The private record as a libcrypto key with every component taken from the record.
RsaPtr FromPrivateRecord(const qv::RsaPrivateKey& k) {
  RsaPtr rsa(RSA_new());
  RSA_set0_key(rsa.get(), Number(k.modulus, sizeof k.modulus),
               Number(k.publicExponent, sizeof k.publicExponent),
               Number(k.privateExponent, sizeof k.privateExponent));
  RSA_set0_factors(rsa.get(), Number(k.prime1, sizeof k.prime1), Number(k.prime2, sizeof k.prime2));
  RSA_set0_crt_params(rsa.get(), Number(k.exponent1, sizeof k.exponent1),
                      Number(k.exponent2, sizeof k.exponent2),
                      Number(k.coefficient, sizeof k.coefficient));
  return rsa;
}

RsaPtr FromPublicRecord(const qv::RsaPublicKey& k) {
  RsaPtr rsa(RSA_new());
  RSA_set0_key(rsa.get(), Number(k.modulus, sizeof k.modulus),
               Number(k.exponent, sizeof k.exponent), nullptr);
  return rsa;
}

class KeyPair : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(KeyPair, RecordsAreAWorkingLibcryptoKey) {
  const std::uint32_t bits = GetParam();
  auto pub = std::make_unique<qv::RsaPublicKey>();
  auto priv = std::make_unique<qv::RsaPrivateKey>();
  ByteBlob pubBlob{sizeof *pub, reinterpret_cast<std::uint8_t*>(pub.get())};
  ByteBlob privBlob{sizeof *priv, reinterpret_cast<std::uint8_t*>(priv.get())};
  ASSERT_EQ(QVCA_GetKeyPairDer(bits, &pubBlob, &privBlob), 0);
  EXPECT_EQ(pubBlob.length, 516u);
  EXPECT_EQ(privBlob.length, 1412u);
  EXPECT_EQ(pub->bits, bits);
  EXPECT_EQ(priv->bits, bits);
  const std::uint8_t f4[] = {0x01, 0x00, 0x01};
  EXPECT_EQ(0, std::memcmp(pub->exponent + sizeof pub->exponent - 3, f4, 3));
  EXPECT_TRUE(std::all_of(pub->exponent, pub->exponent + sizeof pub->exponent - 3,
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(0, std::memcmp(pub->modulus, priv->modulus, sizeof pub->modulus));

  RsaPtr secret = FromPrivateRecord(*priv);
  EXPECT_EQ(RSA_bits(secret.get()), static_cast<int>(bits));
  EXPECT_EQ(RSA_check_key(secret.get()), 1);

  RsaPtr open = FromPublicRecord(*pub);
  const std::string message = "a message for the generated key";
  std::vector<std::uint8_t> cipher(RSA_size(open.get())), plain(RSA_size(open.get()));
  ASSERT_EQ(RSA_public_encrypt(static_cast<int>(message.size()),
                               reinterpret_cast<const unsigned char*>(message.data()),
                               cipher.data(), open.get(), RSA_PKCS1_PADDING),
            static_cast<int>(cipher.size()));
  const int n = RSA_private_decrypt(static_cast<int>(cipher.size()), cipher.data(), plain.data(),
                                    secret.get(), RSA_PKCS1_PADDING);
  ASSERT_EQ(n, static_cast<int>(message.size()));
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + n), message);
}

INSTANTIATE_TEST_SUITE_P(Bits, KeyPair, ::testing::Values(1024u, 2048u));
#pragma GCC diagnostic pop

TEST(KeyPairArguments, SizesNullBlobsAndRefusedSizes) {
  ByteBlob pub{0, nullptr}, priv{0, nullptr};
  EXPECT_EQ(QVCA_GetKeyPairDer(1024, &pub, &priv), 0);
  EXPECT_EQ(pub.length, 516u);
  EXPECT_EQ(priv.length, 1412u);
  EXPECT_EQ(QVCA_GetKeyPairDer(1024, &pub, nullptr), ERR_FAILED);
  EXPECT_EQ(QVCA_GetKeyPairDer(1024, nullptr, &priv), ERR_FAILED);
  // A size the generator refuses is reported, and nothing is handed out.
  for (std::uint32_t bits : {507u, 2049u, 0u}) {
    std::vector<std::uint8_t> a(516, 0xAA), b(1412, 0xAA);
    ByteBlob p{516, a.data()}, q{1412, b.data()};
    EXPECT_EQ(QVCA_GetKeyPairDer(bits, &p, &q), CRYPTO_ERR_MODULUS_LEN) << bits;
    EXPECT_EQ(p.length, 516u);
    EXPECT_EQ(q.length, 1412u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint8_t x) { return x == 0xAA; }));
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xAA; }));
  }
  // Both buffers given, one of them with less room than its record (0: a caller that never
  // set the lengths): refused with the two sizes before anything is generated, nothing
  // written.
  struct Room {
    std::uint32_t pub, priv;
  };
  for (const Room& room : {Room{515, 1412}, Room{516, 1411}, Room{0, 0}}) {
    std::vector<std::uint8_t> a(516, 0xAA), b(1412, 0xAA);
    ByteBlob p{room.pub, a.data()}, q{room.priv, b.data()};
    EXPECT_EQ(QVCA_GetKeyPairDer(1024, &p, &q), ERR_PARAM) << room.pub << "/" << room.priv;
    EXPECT_EQ(p.length, 516u);
    EXPECT_EQ(q.length, 1412u);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(), [](std::uint8_t x) { return x == 0xAA; }));
    EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](std::uint8_t x) { return x == 0xAA; }));
  }
}

TEST(PrivateKeyFile, ImportedBytesAreStoredAsGiven) {
  CardEnv env;
  Bytes key(200);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 3);
  const ByteBlob blob{static_cast<std::uint32_t>(key.size()), key.data()};
  ASSERT_EQ(QVCA_ImportPrivateKey(&blob, 0, 0, 0), 0);
  Bytes back(key.size());
  std::uint32_t length = static_cast<std::uint32_t>(back.size());
  ASSERT_EQ(QVCA_ExportFile("LBL_KEY", 2, back.data(), &length), 0);
  EXPECT_EQ(back, key);
  // Storing again replaces it.
  const Bytes other(48, 0x5A);
  const ByteBlob second{static_cast<std::uint32_t>(other.size()),
                        const_cast<std::uint8_t*>(other.data())};
  ASSERT_EQ(QVCA_ImportPrivateKey(&second, 0, 0, 0), 0);
  length = static_cast<std::uint32_t>(back.size());
  ASSERT_EQ(QVCA_ExportFile("LBL_KEY", 2, back.data(), &length), 0);
  EXPECT_EQ(length, 48u);
  EXPECT_EQ(Bytes(back.begin(), back.begin() + 48), other);

  EXPECT_EQ(QVCA_ImportPrivateKey(nullptr, 0, 0, 0), ERR_PARAM);
  const ByteBlob bad{4, nullptr};
  EXPECT_EQ(QVCA_ImportPrivateKey(&bad, 0, 0, 0), ERR_PARAM);
}

TEST(PrivateKeyFile, ExportSizeQueryAndMissingFile) {
  CardEnv env;
  ByteBlob out{0, nullptr};
  EXPECT_EQ(QVCA_ExportPrivateKey(0, "abcdef", 0, &out), ERR_READER_CLOSE);  // not stored
  const Bytes key(64, 0x11);
  const ByteBlob blob{64, const_cast<std::uint8_t*>(key.data())};
  ASSERT_EQ(QVCA_ImportPrivateKey(&blob, 0, 0, 0), 0);
  env.ClearTrace();
  Bytes buffer(64);
  out = {0, buffer.data()};
  EXPECT_EQ(QVCA_ExportPrivateKey(0, "abcdef", 0, &out), ERR_PARAM);  // refused, with the size
  EXPECT_EQ(out.length, 64u);
  out = {64, nullptr};
  EXPECT_EQ(QVCA_ExportPrivateKey(0, "abcdef", 0, &out), 0);
  EXPECT_EQ(out.length, 64u);
  for (const auto& c : env.Commands()) EXPECT_NE(c.substr(0, 4), "80D4") << "no SSF33 command";
  // The key is made of six password bytes: a shorter password is refused.
  EXPECT_EQ(QVCA_ExportPrivateKey(0, "abcde", 0, &out), ERR_PARAM);
  EXPECT_EQ(QVCA_ExportPrivateKey(0, nullptr, 0, &out), ERR_PARAM);
  EXPECT_EQ(QVCA_ExportPrivateKey(0, "abcdef", 0, nullptr), ERR_PARAM);
}

// The private-key file as a caller makes it: padded to whole blocks, encrypted with SSF33
// on the card under the password key, stored with QVCA_ImportPrivateKey.
Bytes EncryptForFile(const char* password, Bytes plain) {
  const std::size_t pad = 16 - plain.size() % 16;
  plain.insert(plain.end(), pad, static_cast<std::uint8_t>(pad));
  std::array<std::uint8_t, 16> keyBytes{};
  qv::manage::BuildPasswordKey(password, keyBytes);
  ByteBlob key{16, keyBytes.data()};
  Bytes cipher(plain.size());
  std::uint32_t length = static_cast<std::uint32_t>(cipher.size());
  EXPECT_EQ(QV_SymmetricEncrypt(&key, 0, 0, plain.data(), static_cast<std::uint32_t>(plain.size()),
                                cipher.data(), &length, CALG_SSF33, CRYPT_MODE_ECB),
            0);
  EXPECT_NE(cipher, plain);
  return cipher;
}

std::int32_t ExportKey(const char* password, Bytes* out) {
  ByteBlob blob{0, nullptr};
  if (std::int32_t r = QVCA_ExportPrivateKey(0, password, 0, &blob)) return r;
  out->assign(blob.length, 0xEE);
  blob.data = out->data();
  const std::int32_t r = QVCA_ExportPrivateKey(0, password, 0, &blob);
  if (r == 0) out->resize(blob.length);
  return r;
}

TEST(PrivateKeyFile, DecryptedWithThePassword) {
  CardEnv env;
  for (std::size_t size : {100u, 64u, 1u}) {
    Bytes plain(size);
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(0x40 + i % 50);
    const Bytes cipher = EncryptForFile("pa55wd", plain);
    const ByteBlob blob{static_cast<std::uint32_t>(cipher.size()),
                        const_cast<std::uint8_t*>(cipher.data())};
    ASSERT_EQ(QVCA_ImportPrivateKey(&blob, 0, 0, 0), 0);
    Bytes out;
    ASSERT_EQ(ExportKey("pa55wd and more", &out), 0);  // only six characters count
    EXPECT_EQ(out, plain) << size;
    // A wrong password is not detected: the card decrypts to other bytes.
    ASSERT_EQ(ExportKey("pa55we", &out), 0);
    EXPECT_NE(out, plain);
  }
}

TEST(PrivateKeyFile, RefusedCardDecryptionIsReported) {
  CardEnv env;
  const Bytes cipher = EncryptForFile("pa55wd", Bytes(40, 0x61));
  const ByteBlob blob{static_cast<std::uint32_t>(cipher.size()),
                      const_cast<std::uint8_t*>(cipher.data())};
  ASSERT_EQ(QVCA_ImportPrivateKey(&blob, 0, 0, 0), 0);
  for (const char* rule : {"prefix=807801/6A80", "prefix=80D433/6982"}) {
    CardEnv::SetFaults(rule);
    Bytes out;
    const std::int32_t r = ExportKey("pa55wd", &out);
    CardEnv::SetFaults(nullptr);
    EXPECT_NE(r, 0) << rule;
    EXPECT_TRUE(std::none_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0x61; }))
        << "no plain bytes handed out after " << rule;
  }
}

TEST(PrivateKeyFile, PasswordKeyRepeatsTheSixCharacters) {
  std::array<std::uint8_t, 16> key{};
  qv::manage::BuildPasswordKey("k3Y!x9", key);
  EXPECT_EQ(std::string(key.begin(), key.end()), "k3Y!x9k3Y!x9k3Y!");
  std::array<std::uint8_t, 16> longer{};
  qv::manage::BuildPasswordKey("k3Y!x9 and more", longer);
  EXPECT_EQ(longer, key);
}

TEST(PrivateKeyFile, PaddingRemoval) {
  struct Case {
    std::uint8_t last;
    std::uint32_t length;
    std::uint32_t plain;
  };
  for (const Case& c :
       {Case{0x08, 32, 24}, Case{0x10, 32, 16}, Case{0x01, 16, 15}, Case{0x00, 32, 32},
        Case{0x20, 32, 32}, Case{0x11, 32, 32}, Case{0x10, 16, 0}, Case{0x08, 4, 0},
        Case{0x08, 5, 0}, Case{0x06, 5, 5}, Case{0x10, 15, 15}}) {
    Bytes data(c.length, 0x33);
    data.back() = c.last;
    EXPECT_EQ(qv::manage::UnpaddedLength(data.data(), c.length),
              c.last > c.length ? c.length : c.plain)
        << int{c.last} << " of " << c.length;
  }
  EXPECT_EQ(qv::manage::UnpaddedLength(nullptr, 0), 0u);
}

// The derivation written out from its description, with libcrypto's SHA-1.
Bytes ModelDerivation(const Bytes& password, const std::uint8_t* salt) {
  std::vector<std::uint8_t> area(148, 0);
  std::copy(password.begin(), password.end(), area.begin() + 20);
  std::copy(salt, salt + 40, area.begin() + 20 + static_cast<long>(password.size()));
  const std::size_t n = password.size() + 40;
  std::uint8_t d[20];
  SHA1(area.data() + 20, n, d);
  for (int i = 0; i < 1260; ++i) {
    std::copy(d, d + 20, area.begin());
    SHA1(area.data(), n, d);
  }
  return Bytes(d, d + 20);
}

Bytes Derive(const char* password, std::uint32_t count) {
  std::uint8_t out[20];
  std::memset(out, 0xAA, sizeof out);
  ByteBlob blob{20, out};
  EXPECT_EQ(QVCA_GenKeyByPassword(password, count, &blob), 0);
  EXPECT_EQ(blob.length, 10u);
  EXPECT_TRUE(std::all_of(out + 10, out + 20, [](std::uint8_t b) { return b == 0xAA; }));
  return Bytes(out, out + 10);
}

TEST(PasswordDerivation, KnownAnswersFromAModel) {
  const std::uint8_t* salt = qv::config::kPasswordSalt;
  const std::string pw = "s3cr3t";
  for (std::uint32_t count : {6u, 0u, 3u, 7u}) {
    Bytes password(pw.begin(), pw.end());
    password.push_back(0);  // the terminator, then zeros
    password.resize(count, 0);
    const Bytes expected = ModelDerivation(password, salt);
    EXPECT_EQ(Derive(pw.c_str(), count), Bytes(expected.begin(), expected.begin() + 10)) << count;
  }
  // A count past the text: the bytes after the terminator count as zeros, whatever follows.
  char padded[88];
  std::memset(padded, 0x77, sizeof padded);
  std::memcpy(padded, "s3cr3t", 7);
  Bytes password(pw.begin(), pw.end());
  password.resize(88, 0);
  const Bytes expected = ModelDerivation(password, salt);
  EXPECT_EQ(Derive(padded, 88), Bytes(expected.begin(), expected.begin() + 10));
  EXPECT_EQ(Derive("s3cr3t", 6), Derive("s3cr3t", 6));
  EXPECT_NE(Derive("s3cr3t", 6), Derive("s3cr3u", 6));
}

TEST(PasswordDerivation, EdgeCases) {
  std::uint8_t out[20] = {};
  ByteBlob blob{20, out};
  EXPECT_EQ(QVCA_GenKeyByPassword("abcde", 6, &blob), ERR_PARAM);
  EXPECT_EQ(QVCA_GenKeyByPassword("abcdefg", 6, &blob), ERR_PARAM);
  EXPECT_EQ(QVCA_GenKeyByPassword(nullptr, 6, &blob), ERR_PARAM);
  EXPECT_EQ(QVCA_GenKeyByPassword("abcdef", 89, &blob), ERR_PARAM);
  EXPECT_EQ(QVCA_GenKeyByPassword("abcdef", 6, nullptr), ERR_PARAM);
  // Below 20, read as signed: refused with the size, nothing written.
  for (std::uint32_t given : {19u, 0u, 0xFFFFFFFFu, 0x80000000u}) {
    blob = {given, out};
    EXPECT_EQ(QVCA_GenKeyByPassword("abcdef", 6, &blob), ERR_PARAM);
    EXPECT_EQ(blob.length, 20u) << given;
    EXPECT_EQ(Bytes(out, out + 20), Bytes(20, 0));
  }
  blob = {20, nullptr};
  EXPECT_EQ(QVCA_GenKeyByPassword("abcdef", 6, &blob), 0);
  EXPECT_EQ(blob.length, 20u);
  EXPECT_TRUE(std::all_of(out, out + 20, [](std::uint8_t b) { return b == 0; }));
}

TEST(PasswordDerivation, EverySaltByteThatEntersMatters) {
  std::array<std::uint8_t, 40> salt{};
  std::copy(qv::config::kPasswordSalt, qv::config::kPasswordSalt + 40, salt.begin());
  auto derive = [](const std::array<std::uint8_t, 40>& s) {
    std::array<std::uint8_t, 20> d{};
    EXPECT_EQ(qv::manage::DerivePasswordKey("abcdef", 6, s, d), 0);
    return d;
  };
  const auto base = derive(salt);
  const Bytes model = ModelDerivation(Bytes{'a', 'b', 'c', 'd', 'e', 'f'}, salt.data());
  EXPECT_EQ(Bytes(base.begin(), base.end()), model);
  for (std::size_t i : {0u, 20u, 39u}) {
    auto changed = salt;
    changed[i] ^= 0x01;
    EXPECT_NE(derive(changed), base) << "salt byte " << i;
  }
}

}  // namespace
