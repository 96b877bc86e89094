// The RSA record layout the clients read (clients/rsa_records.h) is the library's own
// (src/crypto/rsa.h): same sizes, every number at the same offset with the same width.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include <openssl/bn.h>

#include "clients/rsa_records.h"
#include "crypto/rsa.h"

namespace {

using qv::clients::RsaPrivateRecord;
using qv::clients::RsaPublicRecord;

#define QV_SAME_FIELD(client, library, field)                          \
  static_assert(offsetof(client, field) == offsetof(library, field) && \
                    sizeof(client::field) == sizeof(library::field),   \
                #field " lies where the library puts it")

static_assert(sizeof(RsaPublicRecord) == sizeof(qv::RsaPublicKey));
static_assert(sizeof(RsaPrivateRecord) == sizeof(qv::RsaPrivateKey));
QV_SAME_FIELD(RsaPublicRecord, qv::RsaPublicKey, bits);
QV_SAME_FIELD(RsaPublicRecord, qv::RsaPublicKey, modulus);
QV_SAME_FIELD(RsaPublicRecord, qv::RsaPublicKey, exponent);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, bits);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, modulus);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, publicExponent);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, privateExponent);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, prime1);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, prime2);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, exponent1);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, exponent2);
QV_SAME_FIELD(RsaPrivateRecord, qv::RsaPrivateKey, coefficient);

// A key pair the library generates reads back through the clients' offsets as a key whose
// numbers fit together: n is p times q, in the fields the clients take them from.
TEST(RsaRecords, AGeneratedPairReadsBackAtTheClientsOffsets) {
  qv::RandomState random{};
  std::uint8_t seed[qv::kRandomSeedBytesNeeded];
  for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
  qv::RandomInit(&random);
  qv::RandomSeed(&random, seed, sizeof seed);
  qv::RsaPublicKey pub{};
  qv::RsaPrivateKey priv{};
  const qv::RsaKeyGenParams params{512, 1};
  ASSERT_EQ(qv::RsaGenerateKeyPair(&pub, &priv, &params, &random), 0);

  std::uint8_t publicBytes[qv::clients::kRsaPublicRecordSize];
  std::uint8_t privateBytes[qv::clients::kRsaPrivateRecordSize];
  std::memcpy(publicBytes, &pub, sizeof publicBytes);
  std::memcpy(privateBytes, &priv, sizeof privateBytes);
  EXPECT_EQ(std::memcmp(publicBytes + qv::clients::kRsaModulusAt,
                        privateBytes + qv::clients::kRsaModulusAt, qv::clients::kRsaNumberField),
            0);
  // 65537, right-aligned in the exponent fields.
  const std::uint8_t f4[] = {0x01, 0x00, 0x01};
  for (const std::uint8_t* record : {publicBytes, privateBytes}) {
    EXPECT_EQ(
        std::memcmp(record + qv::clients::kRsaExponentAt + qv::clients::kRsaNumberField - 3, f4, 3),
        0);
  }
  std::uint32_t bits = 0;
  std::memcpy(&bits, privateBytes, sizeof bits);
  EXPECT_EQ(bits, 512u);

  const auto number = [&](std::size_t at, std::size_t size) {
    return BN_bin2bn(privateBytes + at, static_cast<int>(size), nullptr);
  };
  BIGNUM* n = number(offsetof(RsaPrivateRecord, modulus), qv::clients::kRsaNumberField);
  BIGNUM* p = number(offsetof(RsaPrivateRecord, prime1), qv::clients::kRsaPrimeField);
  BIGNUM* q = number(offsetof(RsaPrivateRecord, prime2), qv::clients::kRsaPrimeField);
  BIGNUM* pq = BN_new();
  BN_CTX* ctx = BN_CTX_new();
  ASSERT_TRUE(n && p && q && pq && ctx);
  ASSERT_EQ(BN_mul(pq, p, q, ctx), 1);
  EXPECT_EQ(BN_cmp(pq, n), 0);
  EXPECT_EQ(BN_num_bits(n), 512);
  for (BIGNUM* bn : {n, p, q, pq}) BN_free(bn);
  BN_CTX_free(ctx);
}

}  // namespace
