// 2048-bit card key pairs through the library, with libcrypto judging the results: the size
// asked for in a generation's flags, imports of libcrypto keys, public keys read back in two
// parts, the chained private-key operation, the size queries and refusals of 256-byte
// blocks, and pairs of either size replacing each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/card_env.h"
#include "keys/key_helpers.h"
#include "qv_config.h"
#include "rsa_oracle.h"
#include "transport/session.h"

namespace qv::test {
namespace {

constexpr char kStore[] = "quorvane";
constexpr std::uint32_t kFlags2048 = 2048u << 16;

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::string Hexed(const Bytes& b) {
  return Compact(Hex(b));
}

Bytes Slice(const Bytes& b, std::size_t from, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// A 256-byte block below every 2048-bit modulus and without type 2 padding.
Bytes RawBlock(std::uint8_t seed) {
  Bytes b(256);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 29);
  b[0] = 0x00;
  b[1] = 0x05;
  return b;
}

class CardKeys2048 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(EnablePin(), 0);
    env_.ClearTrace();
  }

  // The PIN cached for the private-key operations (a refused check forgets it).
  static std::int32_t EnablePin() {
    Bytes pin(std::begin(qv::config::kDefaultUserPin), std::end(qv::config::kDefaultUserPin));
    const ByteBlob blob = BlobOf(pin);
    return QV_EnablePVK(kStore, &blob, PIN_MODE_GIVEN);
  }

  static std::pair<KeyPath, KeyPath> Generate(std::uint32_t keySpec, std::uint32_t flags) {
    KeyPath pub;
    KeyPath priv;
    EXPECT_EQ(QV_GenAsymmetricKey("x", &pub.blob, &priv.blob, flags, 0, keySpec), 0);
    return {pub, priv};
  }

  static std::int32_t Import(EVP_PKEY* key, unsigned bits, std::uint32_t keySpec) {
    Bytes blob = PrivateKeyBlob(key, bits);
    const ByteBlob b = BlobOf(blob);
    KeyPath pub;
    KeyPath priv;
    return QV_ImportPrivateKey("x", &b, keySpec, &pub.blob, &priv.blob);
  }

  // The exported PUBLICKEYBLOB of key 01 or 03 (empty when refused).
  static Bytes Exported(const char* path) {
    Bytes out(276);
    ByteBlob o = BlobOf(out);
    if (QV_ExportPublicKey(KeyPath(path).h(), &o) != 0) return {};
    std::uint32_t bits = 0;
    std::memcpy(&bits, out.data() + 12, 4);
    out.resize(20 + bits / 8);
    return out;
  }

  static std::int32_t Sign(const char* path, const Bytes& block, Bytes* signature) {
    signature->assign(block.size(), 0xEE);
    auto length = static_cast<std::uint32_t>(block.size());
    return QV_AsymmetricSignData(KeyPath(path).h(), block.data(),
                                 static_cast<std::uint32_t>(block.size()), signature->data(),
                                 &length, CALG_RSA_SIGN);
  }

  static std::int32_t Decrypt(const char* path, const Bytes& cipher, Bytes* plain) {
    plain->assign(300, 0xEE);
    std::uint32_t length = 300;
    const std::int32_t r =
        QV_AsymmetricDecrypt(KeyPath(path).h(), 0, 0, plain->data(), &length, cipher.data(),
                             static_cast<std::uint32_t>(cipher.size()), CALG_RSA_KEYX);
    if (r == 0) plain->resize(length);
    return r;
  }

  CardEnv env_;
};

TEST_F(CardKeys2048, GeneratedSignaturePairSignsWhatLibcryptoVerifies) {
  const auto [pub, priv] = Generate(AT_SIGNATURE, kFlags2048);
  EXPECT_EQ(pub.text(), "x\\03");
  EXPECT_EQ(priv.text(), "x\\04");
  // One command: the card writes both files, the library writes none.
  const auto generation = env_.Commands();
  EXPECT_EQ(CountPrefix(generation, "80CE010400"), 1);
  EXPECT_EQ(CountPrefix(generation, "80CE"), 1);
  EXPECT_EQ(CountPrefix(generation, "00D6"), 0);

  env_.ClearTrace();
  const Bytes blob = Exported("x\\03");
  ASSERT_EQ(blob.size(), 276u);
  // The 1024-bit read first, then the rest of the 265-byte file.
  EXPECT_EQ(env_.Commands().back(), "00B0008782");
  std::uint32_t field = 0;
  std::memcpy(&field, blob.data() + 12, 4);
  EXPECT_EQ(field, 2048u);
  std::memcpy(&field, blob.data() + 16, 4);
  EXPECT_EQ(field, 65537u);
  Pkey key = FromPublicKeyBlob(blob);
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);

  const Bytes digest = Sha256(Bytes{'a', 'b', 'c'});
  const Bytes block = Sha256SignatureBlock(digest, 256);
  env_.ClearTrace();
  Bytes signature;
  CardEnv::ShowSecrets(true);
  ASSERT_EQ(Sign("x\\04", block, &signature), 0);
  CardEnv::ShowSecrets(false);
  EXPECT_TRUE(VerifiesWith(key.get(), digest, signature, EVP_sha256()));
  // The key's public file is read before the PIN, then the chained command and GET RESPONSE.
  const auto commands = env_.Commands();
  ASSERT_GE(commands.size(), 6u);
  const std::vector<std::string> tail(commands.end() - 6, commands.end());
  EXPECT_EQ(tail[0], "00B0830087");
  EXPECT_EQ(tail[1], "00B0008782");
  EXPECT_EQ(tail[2].substr(0, 8), "00200000");
  EXPECT_EQ(tail[3], "90C2000480" + Hexed(Slice(block, 0, 128)));
  EXPECT_EQ(tail[4], "80C2000480" + Hexed(Slice(block, 128, 128)) + "00");
  EXPECT_EQ(tail[5], "00C0000080");

  // The card's public key gives the block back.
  Bytes recovered(256);
  std::uint32_t length = 256;
  ASSERT_EQ(QV_AsymmetricVerifySign(pub.h(), recovered.data(), &length, signature.data(), 256,
                                    CALG_RSA_SIGN),
            0);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(recovered, block);
}

TEST_F(CardKeys2048, ImportedLibcryptoKeySignsAsLibcryptoDoesWithTheRecordsOfTheCardsForms) {
  const Pkey key = GenerateRsa(2048);
  CardEnv::ShowSecrets(true);
  ASSERT_EQ(Import(key.get(), 2048, AT_SIGNATURE), 0);
  CardEnv::ShowSecrets(false);
  const Bytes n = Param(key.get(), OSSL_PKEY_PARAM_RSA_N, 256);
  const auto part = [&](const char* name) { return Hexed(Param(key.get(), name, 128)); };
  // The public file unreadable first, the five 130-byte records, the public file last.
  const std::vector<std::string> expected = {
      "00A40000020001",
      "00D6830084" + std::string("6E80") + std::string(260, '0'),
      "00D6840082" + std::string("7180") + part(OSSL_PKEY_PARAM_RSA_FACTOR2),
      "00D6848282" + std::string("5180") + part(OSSL_PKEY_PARAM_RSA_EXPONENT2),
      "00D6010482" + std::string("7080") + part(OSSL_PKEY_PARAM_RSA_FACTOR1),
      "00D6018682" + std::string("5080") + part(OSSL_PKEY_PARAM_RSA_EXPONENT1),
      "00D6020882" + std::string("4980") + part(OSSL_PKEY_PARAM_RSA_COEFFICIENT1),
      "00D6830084" + std::string("6E820100") + Hexed(Slice(n, 0, 128)),
      "00D6008480" + Hexed(Slice(n, 128, 128)),
      "00D6010405" + std::string("6503010001"),
  };
  EXPECT_EQ(env_.Commands(), expected);

  const Bytes blob = Exported("x\\03");
  ASSERT_EQ(blob.size(), 276u);
  EXPECT_EQ(Slice(blob, 20, 256), Reversed(n));
  const Bytes sha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                          0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  for (const EVP_MD* md : {EVP_sha256(), EVP_sha1()}) {
    const bool sha1 = md == EVP_sha1();
    const Bytes digest = sha1 ? Sha1(Bytes{'q', 'v'}) : Sha256(Bytes{'q', 'v'});
    const Bytes block =
        sha1 ? SignatureBlockOf(sha1Info, digest, 256) : Sha256SignatureBlock(digest, 256);
    Bytes signature;
    ASSERT_EQ(Sign("x\\04", block, &signature), 0);
    EXPECT_EQ(signature, SignsWith(key.get(), digest, md));
  }
}

TEST_F(CardKeys2048, ExchangePairDecryptsWhatLibcryptoEncryptsAndGivesRawBlocksBackWhole) {
  const Pkey key = GenerateRsa(2048);
  ASSERT_EQ(Import(key.get(), 2048, AT_KEYEXCHANGE), 0);
  // A message libcrypto padded: the card unpads it, the library wraps it in a fresh
  // 256-byte block.
  const Bytes message(200, 0x5A);
  const Bytes cipher = PublicEncrypt(key.get(), message, RSA_PKCS1_PADDING);
  ASSERT_EQ(cipher.size(), 256u);
  Bytes plain;
  ASSERT_EQ(Decrypt("x\\02", cipher, &plain), 0);
  ASSERT_EQ(plain.size(), 256u);
  EXPECT_EQ(plain[0], 0x00);
  EXPECT_EQ(plain[1], 0x02);
  for (std::size_t i = 2; i < 256 - 201; ++i) EXPECT_NE(plain[i], 0) << i;
  EXPECT_EQ(plain[256 - 201], 0x00);
  EXPECT_EQ(Slice(plain, 56, 200), message);

  // A block without padding comes back whole (256 bytes: not its low 8 bits, 0).
  const Bytes raw = RawBlock(3);
  const Bytes rawCipher = PublicEncrypt(key.get(), raw, RSA_NO_PADDING);
  ASSERT_EQ(Decrypt("x\\02", rawCipher, &plain), 0);
  EXPECT_EQ(plain, raw);

  // The card's exchange public key encrypts as libcrypto's does.
  Bytes out(256);
  std::uint32_t length = 256;
  ASSERT_EQ(QV_AsymmetricEncrypt(KeyPath("x\\01").h(), 0, 0, out.data(), &length, raw.data(), 256,
                                 CALG_RSA_KEYX),
            0);
  EXPECT_EQ(length, 256u);
  EXPECT_EQ(out, rawCipher);
}

// A session key wrapped under the card's 2048-bit exchange key: a 256-byte block libcrypto
// unwraps. The size query cannot know the key and answers 140; 140 bytes are then refused
// with the 268 needed, nothing written.
TEST_F(CardKeys2048, SessionKeyWrappedUnderThe2048BitExchangeKey) {
  const Pkey key = GenerateRsa(2048);
  ASSERT_EQ(Import(key.get(), 2048, AT_KEYEXCHANGE), 0);
  Bytes sessionKey(24, 0x3C);
  const ByteBlob session = BlobOf(sessionKey);
  ByteBlob query{0, nullptr};
  ASSERT_EQ(QV_ExportSymmetricKey(&session, KeyPath("x\\01").h(), &query, CALG_3DES), 0);
  EXPECT_EQ(query.length, 140u);
  Bytes out(300, 0xEE);
  ByteBlob small{140, out.data()};
  EXPECT_EQ(QV_ExportSymmetricKey(&session, KeyPath("x\\01").h(), &small, CALG_3DES), ERR_PARAM);
  EXPECT_EQ(small.length, 268u);
  EXPECT_EQ(out, Bytes(300, 0xEE));
  ByteBlob room{268, out.data()};
  ASSERT_EQ(QV_ExportSymmetricKey(&session, KeyPath("x\\01").h(), &room, CALG_3DES), 0);
  EXPECT_EQ(room.length, 268u);
  EXPECT_EQ(Hexed(Slice(out, 0, 12)), "010200000366000000A40000");
  EXPECT_EQ(PrivateDecrypt(key.get(), Slice(out, 12, 256), RSA_PKCS1_PADDING), sessionKey);
}

// A 2048-bit import over a 2048-bit pair keeps the public key file unreadable from its first
// write to its last: cut off at any write (refused, or the process killed as it is about to
// be sent), no public key at all is handed out, and the card signs with no key whose public
// half could be read. Before the first write the old pair is whole.
TEST_F(CardKeys2048, ImportLeavesNoPublicKeyReadableFromItsFirstWriteToItsLast) {
  const Pkey old = GenerateRsa(2048);
  const Pkey fresh = GenerateRsa(2048);
  ASSERT_EQ(Import(old.get(), 2048, AT_SIGNATURE), 0);
  const std::string pristine = env_.dir() + "/pristine.img";
  std::filesystem::copy_file(env_.image(), pristine);
  const auto restore = [&] {
    std::filesystem::copy_file(pristine, env_.image(),
                               std::filesystem::copy_options::overwrite_existing);
    env_.ClearTrace();
  };
  restore();
  ASSERT_EQ(Import(fresh.get(), 2048, AT_SIGNATURE), 0);
  const auto commands = env_.Commands();
  std::vector<std::size_t> writes;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i].rfind("00D6", 0) == 0) writes.push_back(i + 1);
  }
  ASSERT_EQ(writes.size(), 9u);
  const Bytes imported = Exported("x\\03");
  ASSERT_EQ(Slice(imported, 20, 256), Reversed(Param(fresh.get(), OSSL_PKEY_PARAM_RSA_N, 256)));
  for (std::size_t k = 1; k <= commands.size(); ++k) {
    for (const bool kill : {false, true}) {
      SCOPED_TRACE((kill ? "killed at command " : "command refused: ") + std::to_string(k));
      restore();
      if (kill) {
        ASSERT_TRUE(CardEnv::KilledAtCommand(k, [&] { Import(fresh.get(), 2048, AT_SIGNATURE); }));
      } else {
        CardEnv::SetFaults((std::to_string(k) + "=6581").c_str());
        EXPECT_NE(Import(fresh.get(), 2048, AT_SIGNATURE), 0);
        CardEnv::SetFaults(nullptr);
      }
      const Bytes blob = Exported("x\\03");
      if (k <= writes.front()) {
        EXPECT_EQ(Slice(blob, 20, 256), Reversed(Param(old.get(), OSSL_PKEY_PARAM_RSA_N, 256)));
      } else {
        EXPECT_TRUE(blob.empty());
      }
    }
  }
}

// Size queries and short outputs: a null output is the query; an output below the size is
// refused with the size and nothing written. Where the size follows from the input, nothing
// is sent; where it is the key's, the key is read first.
TEST_F(CardKeys2048, SizeQueriesAndShortOutputs) {
  Generate(AT_SIGNATURE, kFlags2048);
  Generate(AT_KEYEXCHANGE, kFlags2048);
  const Bytes in = RawBlock(4);
  enum class Call { kSign, kDecrypt, kEncrypt, kVerify, kExport };
  struct Case {
    const char* what;
    Call call;
    std::uint32_t inLength;
    bool output;
    std::uint32_t capacity;
    std::int32_t result;
    std::uint32_t needed;
    bool sends;  // whether the card is read before the answer
  };
  const Case cases[] = {
      {"sign, no output, 256", Call::kSign, 256, false, 0, 0, 256, false},
      {"sign, no output, 128", Call::kSign, 128, false, 0, 0, 128, false},
      {"sign, 255 for 256", Call::kSign, 256, true, 255, ERR_PARAM, 256, false},
      {"sign, 128 for 256", Call::kSign, 256, true, 128, ERR_PARAM, 256, false},
      {"decrypt, no output, 256", Call::kDecrypt, 256, false, 0, 0, 256, false},
      {"decrypt, 200 for 256", Call::kDecrypt, 256, true, 200, ERR_PARAM, 256, false},
      {"encrypt key 01, no output, 256", Call::kEncrypt, 256, false, 0, 0, 256, false},
      {"encrypt key 01, 100", Call::kEncrypt, 256, true, 100, ERR_PARAM, 128, false},
      {"encrypt key 01, 128 for a 2048-bit key", Call::kEncrypt, 256, true, 128, ERR_PARAM, 256,
       true},
      {"verify key 03, no output", Call::kVerify, 256, false, 0, ERR_PARAM, 256, true},
      {"verify key 03, 255", Call::kVerify, 256, true, 255, ERR_PARAM, 256, true},
      {"export key 03, no output", Call::kExport, 0, false, 0, 0, 148, false},
      {"export key 03, 147", Call::kExport, 0, true, 147, ERR_PARAM, 148, false},
      {"export key 03, 148 for a 2048-bit key", Call::kExport, 0, true, 148, ERR_PARAM, 276, true},
      {"export key 03, 275", Call::kExport, 0, true, 275, ERR_PARAM, 276, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_.ClearTrace();
    auto out = std::make_unique<std::uint8_t[]>(std::max<std::uint32_t>(c.capacity, 1));
    std::fill_n(out.get(), std::max<std::uint32_t>(c.capacity, 1), 0xEE);
    std::uint8_t* given = c.output ? out.get() : nullptr;
    std::uint32_t length = c.capacity;
    std::int32_t r = 0;
    switch (c.call) {
      case Call::kSign:
        r = QV_AsymmetricSignData(KeyPath("x\\04").h(), in.data(), c.inLength, given, &length,
                                  CALG_RSA_SIGN);
        break;
      case Call::kDecrypt:
        r = QV_AsymmetricDecrypt(KeyPath("x\\02").h(), 0, 0, given, &length, in.data(), c.inLength,
                                 CALG_RSA_KEYX);
        break;
      case Call::kEncrypt:
        r = QV_AsymmetricEncrypt(KeyPath("x\\01").h(), 0, 0, given, &length, in.data(), c.inLength,
                                 CALG_RSA_KEYX);
        break;
      case Call::kVerify:
        r = QV_AsymmetricVerifySign(KeyPath("x\\03").h(), given, &length, in.data(), c.inLength,
                                    CALG_RSA_SIGN);
        break;
      case Call::kExport: {
        ByteBlob o{length, given};
        r = QV_ExportPublicKey(KeyPath("x\\03").h(), &o);
        length = o.length;
        break;
      }
    }
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(length, c.needed);
    EXPECT_TRUE(std::all_of(out.get(), out.get() + std::max<std::uint32_t>(c.capacity, 1),
                            [](std::uint8_t b) { return b == 0xEE; }));
    const auto commands = env_.Commands();
    EXPECT_EQ(CountPrefix(commands, "00B0") > 0, c.sends);
    EXPECT_EQ(CountPrefix(commands, "80C") + CountPrefix(commands, "90C"), 0);
    EXPECT_EQ(CountPrefix(commands, "0020"), 0);
  }
}

// A block of the other size, or of no size, never reaches a private key: refused before the
// PIN where the library can tell, by the card (6700) where only the card can.
TEST_F(CardKeys2048, BlocksOfTheWrongSizeAreRefusedNeverAnsweredWrong) {
  const Bytes in(300, 0x01);
  {
    // A pair without a key: refused as having no usable key, before the PIN.
    Bytes out(256, 0xEE);
    std::uint32_t length = 256;
    EXPECT_EQ(QV_AsymmetricSignData(KeyPath("x\\04").h(), in.data(), 256, out.data(), &length,
                                    CALG_RSA_SIGN),
              ERR_CARD_PRIVATE_KEY);
    EXPECT_EQ(CountPrefix(env_.Commands(), "00200000"), 0);
    EXPECT_EQ(out, Bytes(256, 0xEE));
  }
  Generate(AT_SIGNATURE, 0);             // a 1024-bit signature pair
  Generate(AT_KEYEXCHANGE, kFlags2048);  // a 2048-bit exchange pair
  struct Case {
    const char* what;
    const char* path;
    bool decrypt;
    std::uint32_t inLength;
    std::int32_t result;
    bool pin;        // the PIN was verified
    bool operation;  // a private-key command was sent
  };
  const Case cases[] = {
      {"256 bytes, 1024-bit key", "x\\04", false, 256, ERR_PARAM, false, false},
      {"256 bytes, 1024-bit key, decrypt", "x\\04", true, 256, ERR_PARAM, false, false},
      {"128 bytes, 2048-bit key", "x\\02", false, 128, ERR_CARD_PRIVATE_KEY, true, true},
      {"128 bytes, 2048-bit key, decrypt", "x\\02", true, 128, ERR_CARD_PRIVATE_KEY, true, true},
      {"255 bytes", "x\\02", false, 255, ERR_PARAM, false, false},
      {"257 bytes", "x\\02", true, 257, ERR_PARAM, false, false},
      {"0 bytes", "x\\02", false, 0, ERR_PARAM, false, false},
      {"256 bytes, key 03", "x\\03", false, 256, ERR_PARAM, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env_.ClearTrace();
    Bytes out(300, 0xEE);
    std::uint32_t length = 300;
    const std::int32_t r = c.decrypt
                               ? QV_AsymmetricDecrypt(KeyPath(c.path).h(), 0, 0, out.data(),
                                                      &length, in.data(), c.inLength, CALG_RSA_KEYX)
                               : QV_AsymmetricSignData(KeyPath(c.path).h(), in.data(), c.inLength,
                                                       out.data(), &length, CALG_RSA_SIGN);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(out, Bytes(300, 0xEE));
    const auto commands = env_.Commands();
    EXPECT_EQ(CountPrefix(commands, "00200000") > 0, c.pin);
    EXPECT_EQ(CountPrefix(commands, "80C") + CountPrefix(commands, "90C") > 0, c.operation);
  }
}

TEST_F(CardKeys2048, SizesOtherThan2048InTheFlagsOrTheBlobKeepTheCardAt1024) {
  // Generation: only 2048 in the upper 16 bits asks for 2048 bits.
  for (const std::uint32_t flags : {0u, 1024u << 16, 2048u, 4096u << 16, 0xFFFFFFFFu}) {
    SCOPED_TRACE(flags);
    env_.ClearTrace();
    Generate(AT_SIGNATURE, flags);
    EXPECT_EQ(CountPrefix(env_.Commands(), "80CE000400"), 1);
    EXPECT_EQ(Exported("x\\03").size(), 148u);
  }
  // Import: a bitlen other than 1024 or 2048 is refused before any command.
  for (const unsigned bits : {512u, 1536u, 3072u, 4096u}) {
    SCOPED_TRACE(bits);
    const Pkey key = GenerateRsa(bits);
    env_.ClearTrace();
    EXPECT_EQ(Import(key.get(), bits, AT_SIGNATURE), ERR_PARAM);
    EXPECT_TRUE(env_.Commands().empty());
  }
}

// Pairs of either size replace each other by generation and by import, both pairs in turn,
// and each then works with its own block size.
TEST_F(CardKeys2048, PairsOfEitherSizeReplaceEachOther) {
  struct Step {
    bool import;
    unsigned bits;
  };
  const Step steps[] = {{false, 2048}, {false, 1024}, {true, 2048}, {true, 1024},
                        {false, 2048}, {true, 2048},  {true, 1024}, {false, 1024}};
  for (const std::uint32_t spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
    const char* pubPath = spec == AT_SIGNATURE ? "x\\03" : "x\\01";
    const char* privPath = spec == AT_SIGNATURE ? "x\\04" : "x\\02";
    for (const Step& s : steps) {
      SCOPED_TRACE(std::string(s.import ? "import " : "generate ") + std::to_string(s.bits) +
                   (spec == AT_SIGNATURE ? ", signature" : ", exchange"));
      Pkey imported;
      if (s.import) {
        imported = GenerateRsa(s.bits);
        ASSERT_EQ(Import(imported.get(), s.bits, spec), 0);
      } else {
        Generate(spec, s.bits == 2048 ? kFlags2048 : 0);
      }
      const Bytes blob = Exported(pubPath);
      ASSERT_EQ(blob.size(), 20 + s.bits / 8);
      if (s.import) {
        EXPECT_EQ(Slice(blob, 20, s.bits / 8),
                  Reversed(Param(imported.get(), OSSL_PKEY_PARAM_RSA_N, s.bits / 8)));
      }
      Pkey key = FromPublicKeyBlob(blob);
      const Bytes digest = Sha256(Bytes{'r'});
      Bytes signature;
      ASSERT_EQ(Sign(privPath, Sha256SignatureBlock(digest, s.bits / 8), &signature), 0);
      EXPECT_TRUE(VerifiesWith(key.get(), digest, signature, EVP_sha256()));
    }
  }
}

// The chained operation with each of its commands refused in turn: a failure with the output
// untouched (or, past a retried PIN check, the right result); nothing of a half answer
// reaches the caller, and the reader is closed.
TEST_F(CardKeys2048, ChainedOperationWithEachCommandRefused) {
  Generate(AT_SIGNATURE, kFlags2048);
  Generate(AT_KEYEXCHANGE, kFlags2048);
  const Bytes block = RawBlock(5);
  for (const bool decrypt : {false, true}) {
    env_.ClearTrace();
    Bytes out(256);
    std::uint32_t length = 256;
    const auto run = [&] {
      std::fill(out.begin(), out.end(), 0xEE);
      length = 256;
      return decrypt ? QV_AsymmetricDecrypt(KeyPath("x\\02").h(), 0, 0, out.data(), &length,
                                            block.data(), 256, CALG_RSA_KEYX)
                     : QV_AsymmetricSignData(KeyPath("x\\04").h(), block.data(), 256, out.data(),
                                             &length, CALG_RSA_SIGN);
    };
    // The cached PIN again, then the call with the faults given (a refused PIN check
    // forgets the cached PIN).
    const auto runWith = [&](const char* faults) {
      QV_DisabelPVK(0);
      EXPECT_EQ(EnablePin(), 0);
      env_.ClearTrace();
      CardEnv::SetFaults(faults);
      const std::int32_t r = run();
      CardEnv::SetFaults(nullptr);
      return r;
    };
    ASSERT_EQ(runWith(nullptr), 0);
    const Bytes good = out;
    const std::size_t n = env_.Commands().size();
    for (std::size_t k = 1; k <= n; ++k) {
      SCOPED_TRACE((decrypt ? "decrypt, command " : "sign, command ") + std::to_string(k));
      const std::int32_t r = runWith((std::to_string(k) + "=6581").c_str());
      EXPECT_EQ(out, r == 0 ? good : Bytes(256, 0xEE)) << r;
      EXPECT_EQ(qv::Session().reader, 0);
    }
    // A GET RESPONSE answered with fewer bytes than asked for.
    EXPECT_EQ(runWith("prefix=00C0/9000"), ERR_CARD_PRIVATE_KEY);
    EXPECT_EQ(out, Bytes(256, 0xEE));
    EXPECT_EQ(runWith(nullptr), 0);
    EXPECT_EQ(out, good);
  }
}

}  // namespace
}  // namespace qv::test
