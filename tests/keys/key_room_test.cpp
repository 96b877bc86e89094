// The room a formatted card's file store has for what a 2048-bit key pair brings: its
// certificate (about 1.2 KiB, here a libcrypto self-signed certificate of a 2048-bit key) in
// every one of the five certificate roles, and the software private-key file of a 2048-bit
// key, beside each other; then the card filled to its limits, files and bytes: 51 files and
// 9216 bytes of contents in all.
#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fixtures/card_env.h"
#include "rsa_oracle.h"

namespace qv::test {
namespace {

constexpr char kStore[] = "quorvane";
constexpr std::size_t kStoreFiles = 51;      // (2048 - 8) / 40 attribute records
constexpr std::size_t kStoreBytes = 9216;    // EF 0007
constexpr std::size_t kKeyFileBytes = 1424;  // a 1412-byte 2048-bit key record, SSF33-padded

Bytes Filled(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A self-signed certificate of a fresh 2048-bit key with the fields a client certificate
// carries, DER-encoded.
Bytes Certificate2048(const std::string& commonName) {
  const Pkey key = GenerateRsa(2048);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0x2048);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::pair<const char*, std::string> fields[] = {{"C", "DE"},
                                                        {"ST", "Berlin"},
                                                        {"L", "Berlin"},
                                                        {"O", "Quorvane Test Organisation"},
                                                        {"OU", "Token Users"},
                                                        {"CN", commonName},
                                                        {"emailAddress", "card.user@example.org"}};
  for (const auto& [field, value] : fields) {
    X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] :
       {std::pair<int, const char*>{NID_subject_alt_name,
                                    "email:card.user@example.org,DNS:client.example.org"},
        {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
        {NID_ext_key_usage, "clientAuth,emailProtection"},
        {NID_subject_key_identifier, "hash"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert.get(), &der);
  Bytes out(der, der + std::max(n, 0));
  OPENSSL_free(der);
  return out;
}

struct Role {
  std::uint32_t kind;
  std::uint32_t usage;
  const char* label;
};
constexpr Role kRoles[] = {{1, 1, "LAB_USERCERT_ENC"},
                           {1, 2, "LAB_USERCERT_SIG"},
                           {2, 0, "OTHER_CERT"},
                           {3, 0, "CA_CERT"},
                           {4, 0, "ROOTCA_CERT"}};

std::int32_t ImportCert(const Role& role, const Bytes& cert) {
  const ByteBlob blob{static_cast<std::uint32_t>(cert.size()),
                      const_cast<std::uint8_t*>(cert.data())};
  std::uint8_t name[48] = {};
  ByteBlob nameBlob{48, name};
  return QVCERT_ImportCert(kStore, &blob, 1, role.kind, &nameBlob, role.usage);
}

Bytes ExportCert(const Role& role) {
  std::string path = std::string(kStore) + "\\" + role.label;
  const ByteBlob handle{static_cast<std::uint32_t>(path.size() + 1),
                        reinterpret_cast<std::uint8_t*>(path.data())};
  Bytes out(4096);
  ByteBlob b = BlobOf(out);
  if (QVCERT_ExportCert(&b, 1, &handle) != 0) return {};
  out.resize(b.length);
  return out;
}

std::int32_t StoreFile(const std::string& label, const Bytes& contents) {
  return QVCA_ImportFile(label.c_str(), 0, contents.data(),
                         static_cast<std::uint32_t>(contents.size()));
}

TEST(StoreRoom, A2048BitPairsCertificatesAndKeyFileFitBesideOthersUpToTheCardsLimits) {
  CardEnv env;
  std::vector<Bytes> certs;
  std::size_t used = 0;
  for (const Role& role : kRoles) {
    certs.push_back(Certificate2048(role.label));
    ASSERT_GE(certs.back().size(), 1100u);  // about 1.2 KiB
    ASSERT_EQ(ImportCert(role, certs.back()), 0) << role.label;
    used += certs.back().size();
  }
  const Bytes keyFile = Filled(kKeyFileBytes, 0x4B);
  const ByteBlob key{static_cast<std::uint32_t>(keyFile.size()),
                     const_cast<std::uint8_t*>(keyFile.data())};
  ASSERT_EQ(QVCA_ImportPrivateKey(&key, 0, 0, 0), 0);
  used += keyFile.size();
  ASSERT_LT(used, kStoreBytes);
  std::printf("five 2048-bit certificates and the key file: %zu of %zu bytes, %zu left\n", used,
              kStoreBytes, kStoreBytes - used);

  // Files fill the remaining records: 51 in all, the 52nd refused.
  const std::size_t others = kStoreFiles - std::size(kRoles) - 1;
  for (std::size_t i = 0; i < others; ++i) {
    ASSERT_EQ(StoreFile("f" + std::to_string(i), Filled(8, static_cast<std::uint8_t>(i))), 0) << i;
  }
  EXPECT_NE(StoreFile("one-too-many", Filled(8, 1)), 0);
  // And the bytes: one of them grown to the last byte of the store, one byte more refused.
  const std::size_t room = kStoreBytes - used - (others - 1) * 8;
  EXPECT_NE(StoreFile("f0", Filled(room + 1, 2)), 0);
  EXPECT_EQ(StoreFile("f0", Filled(room, 2)), 0) << env.Dump();

  // With that file gone, a certificate is replaced with room for both (the old one kept until
  // the new one is whole); every role reads back as stored.
  ASSERT_EQ(QVCA_DeleteFile("f0", 0), 0);
  const Bytes renewed = Certificate2048("Card User, renewed");
  ASSERT_LE(renewed.size(), room);
  ASSERT_EQ(ImportCert(kRoles[1], renewed), 0);
  certs[1] = renewed;
  for (std::size_t i = 0; i < std::size(kRoles); ++i) {
    EXPECT_EQ(ExportCert(kRoles[i]), certs[i]) << kRoles[i].label;
  }
}

}  // namespace
}  // namespace qv::test
