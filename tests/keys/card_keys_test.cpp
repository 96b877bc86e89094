// The container and the RSA operations on the emulated card, with libcrypto judging the
// results: card key pairs, exported public keys, signatures, encryption and decryption.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/captured_output.h"
#include "fixtures/card_env.h"
#include "keys/key_helpers.h"
#include "qv_config.h"
#include "rsa_oracle.h"

namespace qv::test {
namespace {

constexpr char kStore[] = "quorvane";

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  int n = 0;
  for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

Bytes TestBlock(std::uint8_t seed) {
  Bytes b(128);
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  b[0] = 0x00;
  b[1] = 0x05;  // below any 1024-bit modulus, and no type 2 padding
  return b;
}

class CardKeys : public ::testing::Test {
 protected:
  void SetUp() override {
    Bytes pin(std::begin(qv::config::kDefaultUserPin), std::end(qv::config::kDefaultUserPin));
    const ByteBlob blob = BlobOf(pin);
    ASSERT_EQ(QV_EnablePVK(kStore, &blob, PIN_MODE_GIVEN), 0);
    env_.ClearTrace();
  }

  // Generates a pair and hands back its two handles.
  std::pair<KeyPath, KeyPath> Generate(std::uint32_t keySpec, const char* name = "x") {
    KeyPath pub;
    KeyPath priv;
    EXPECT_EQ(QV_GenAsymmetricKey(name, &pub.blob, &priv.blob, 0, 0, keySpec), 0);
    return {pub, priv};
  }

  // The card's public key for a handle, as libcrypto sees the exported PUBLICKEYBLOB.
  Pkey ExportedKey(const KeyPath& handle, Bytes* blob = nullptr) {
    Bytes out(148);
    ByteBlob o = BlobOf(out);
    if (QV_ExportPublicKey(&handle.blob, &o) != 0) return nullptr;
    if (blob != nullptr) *blob = out;
    return FromPublicKeyBlob(out);
  }

  // The software public key record QV_ImportPublicKey makes of a fresh libcrypto key.
  static Bytes SoftwareRecord(unsigned bits) {
    Pkey key = GenerateRsa(bits);
    Bytes pubBlob = PublicKeyBlob(key.get(), bits);
    Bytes record(516);
    ByteBlob in = BlobOf(pubBlob);
    ByteBlob handle = BlobOf(record);
    EXPECT_EQ(QV_ImportPublicKey(&in, 1, &handle), 0);
    return record;
  }

  std::int32_t Sign(const KeyPath& handle, const Bytes& block, Bytes* signature,
                    std::uint32_t algId = CALG_RSA_SIGN) {
    signature->assign(128, 0);
    std::uint32_t length = 128;
    return QV_AsymmetricSignData(&handle.blob, block.data(),
                                 static_cast<std::uint32_t>(block.size()), signature->data(),
                                 &length, algId);
  }

  CardEnv env_;
};

TEST_F(CardKeys, CardSignatureVerifiesWithLibcryptoUnderTheExportedKey) {
  const auto [pub, priv] = Generate(AT_SIGNATURE);
  EXPECT_EQ(pub.text(), "x\\03");
  EXPECT_EQ(priv.text(), "x\\04");
  EXPECT_EQ(CountPrefix(env_.Commands(), "80CE000400"), 1);
  Bytes blob;
  Pkey key = ExportedKey(pub, &blob);
  ASSERT_NE(key, nullptr);
  std::uint32_t field = 0;
  std::memcpy(&field, blob.data() + 4, 4);
  EXPECT_EQ(field, 0xA400u);  // also for the signature key
  std::memcpy(&field, blob.data() + 12, 4);
  EXPECT_EQ(field, 1024u);
  std::memcpy(&field, blob.data() + 16, 4);
  EXPECT_EQ(field, 65537u);

  const Bytes digest = Sha1(Bytes{'a', 'b', 'c'});
  const Bytes block = Sha1SignatureBlock(digest);
  env_.ClearTrace();
  Bytes signature;
  ASSERT_EQ(Sign(priv, block, &signature), 0);
  EXPECT_TRUE(VerifiesSha1(key.get(), digest, signature));
  const std::vector<std::string> commands = env_.Commands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), "80C2000480" + Compact(Hex(block)) + "80");

  // The card's public key gives the block back.
  Bytes recovered(128);
  std::uint32_t length = 128;
  ASSERT_EQ(QV_AsymmetricVerifySign(&pub.blob, recovered.data(), &length, signature.data(), 128,
                                    CALG_RSA_SIGN),
            0);
  EXPECT_EQ(recovered, block);
  EXPECT_EQ(length, 128u);
}

TEST_F(CardKeys, ExchangePairEncryptsAndDecryptsWithTheAnswerRewrapped) {
  const auto [pub, priv] = Generate(AT_KEYEXCHANGE | AT_SIGNATURE);  // both bits: exchange
  EXPECT_EQ(pub.text(), "x\\01");
  EXPECT_EQ(priv.text(), "x\\02");
  EXPECT_EQ(CountPrefix(env_.Commands(), "80CE000200"), 1);

  // A 20-byte message in a type 2 block: the card answers the message alone, the library
  // wraps it in a fresh whole block.
  const Bytes message(20, 0x5A);
  Bytes block(128);
  std::uint32_t blockLength = 0;
  ASSERT_EQ(qv::keys::BuildPkcs1Type2Block(message.data(), 20, block.data(), &blockLength), 1);
  Bytes cipher(128);
  std::uint32_t cipherLength = 128;  // the capacity
  ASSERT_EQ(QV_AsymmetricEncrypt(&pub.blob, 0, 0, cipher.data(), &cipherLength, block.data(), 128,
                                 CALG_RSA_KEYX),
            0);
  EXPECT_EQ(cipherLength, 128u);
  Bytes plain(128);
  std::uint32_t plainLength = 128;
  env_.ClearTrace();
  ASSERT_EQ(QV_AsymmetricDecrypt(&priv.blob, 0, 0, plain.data(), &plainLength, cipher.data(), 128,
                                 CALG_RSA_KEYX),
            0);
  EXPECT_EQ(env_.Commands().back(), "80C8000280" + Compact(Hex(cipher)) + "00");
  EXPECT_EQ(plainLength, 128u);
  EXPECT_EQ(plain[0], 0x00);
  EXPECT_EQ(plain[1], 0x02);
  for (int i = 2; i < 128 - 21; ++i) EXPECT_NE(plain[i], 0) << i;
  EXPECT_EQ(plain[128 - 21], 0x00);
  EXPECT_TRUE(std::equal(message.begin(), message.end(), plain.end() - 20));

  // A block without type 2 padding comes back whole and unchanged.
  const Bytes raw = TestBlock(9);
  ASSERT_EQ(QV_AsymmetricEncrypt(&pub.blob, 0, 0, cipher.data(), &cipherLength, raw.data(), 128,
                                 CALG_RSA_KEYX),
            0);
  plainLength = 128;
  ASSERT_EQ(QV_AsymmetricDecrypt(&priv.blob, 0, 0, plain.data(), &plainLength, cipher.data(), 128,
                                 CALG_RSA_KEYX),
            0);
  EXPECT_EQ(plain, raw);
}

TEST_F(CardKeys, GenerationSizeQueriesAndRefusals) {
  // Both data null: lengths 32, only the store is selected.
  ByteBlob pub{0, nullptr};
  ByteBlob priv{0, nullptr};
  ASSERT_EQ(QV_GenAsymmetricKey("x", &pub, &priv, 0, 0, AT_SIGNATURE), 0);
  EXPECT_EQ(pub.length, 32u);
  EXPECT_EQ(priv.length, 32u);
  EXPECT_EQ(env_.Commands(), std::vector<std::string>{"00A40000020001"});

  // Neither bit: ERR_CARD_COMMAND, no generation.
  KeyPath a;
  KeyPath b;
  env_.ClearTrace();
  EXPECT_EQ(QV_GenAsymmetricKey("x", &a.blob, &b.blob, 0, 0, 0), ERR_CARD_COMMAND);
  EXPECT_EQ(CountPrefix(env_.Commands(), "80CE"), 0);
  EXPECT_EQ(QV_GenAsymmetricKey("x", nullptr, &b.blob, 0, 0, AT_SIGNATURE), ERR_PARAM);
  EXPECT_EQ(QV_GenAsymmetricKey(nullptr, &a.blob, &b.blob, 0, 0, AT_SIGNATURE), ERR_READER_CLOSE);
  // A name whose key path would not fit a 32-byte handle.
  EXPECT_EQ(QV_GenAsymmetricKey(std::string(28, 'n').c_str(), &a.blob, &b.blob, 0, 0, 2),
            ERR_PARAM);
  EXPECT_EQ(QV_CreateContainer(nullptr), ERR_PARAM);
}

TEST_F(CardKeys, CreateContainerMakesTheSignaturePairWhateverTheName) {
  ASSERT_EQ(QV_CreateContainer("anything"), 0);
  const auto commands = env_.Commands();
  EXPECT_EQ(CountPrefix(commands, "80CE000400"), 1);
  EXPECT_EQ(CountPrefix(commands, "00D6830087"), 1);
  Pkey key = ExportedKey(KeyPath("y\\03"));
  ASSERT_NE(key, nullptr);
  const Bytes digest = Sha1(Bytes{1, 2, 3});
  Bytes signature;
  ASSERT_EQ(Sign(KeyPath("y\\04"), Sha1SignatureBlock(digest), &signature), 0);
  EXPECT_TRUE(VerifiesSha1(key.get(), digest, signature));
}

TEST_F(CardKeys, FailedGenerationsAreRetriedABoundedNumberOfTimes) {
  // Accepted answers without the public key's tags: each attempt fails and says so.
  CardEnv::SetFaults("prefix=80CE/9000");
  KeyPath pub;
  KeyPath priv;
  std::int32_t r = 0;
  const auto captured = qv::test::CaptureOutputs(
      [&] { r = QV_GenAsymmetricKey("x", &pub.blob, &priv.blob, 0, 0, AT_SIGNATURE); });
  EXPECT_EQ(r, ERR_CARD_COMMAND);
  EXPECT_EQ(captured.out, "");
  const std::string& printed = captured.err;
  CardEnv::SetFaults(nullptr);
  EXPECT_EQ(CountPrefix(env_.Commands(), "80CE000400"), 3);
  std::size_t lines = 0;
  for (std::size_t at = printed.find("0x0004"); at != std::string::npos;
       at = printed.find("0x0004", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u);
  // The public key file was marked before the first attempt: no key is handed out for it.
  EXPECT_EQ(ExportedKey(pub), nullptr);
  // One refused attempt is simply retried.
  env_.ClearTrace();
  CardEnv::SetFaults("4=6581");  // open: reset, select store, reselect, mark, generate
  EXPECT_EQ(QV_GenAsymmetricKey("x", &pub.blob, &priv.blob, 0, 0, AT_SIGNATURE), 0);
  CardEnv::SetFaults(nullptr);
  EXPECT_EQ(CountPrefix(env_.Commands(), "80CE000400"), 2);
  EXPECT_NE(ExportedKey(pub), nullptr);
}

TEST_F(CardKeys, FindContainerWritesTheFourPathsInItsArgumentOrder) {
  KeyPath sp;
  KeyPath sv;
  KeyPath ep;
  KeyPath ev;
  ASSERT_EQ(QV_FindContainerAndKeypair("x", &sp.blob, &sv.blob, &ep.blob, &ev.blob), 0);
  EXPECT_EQ(sp.text(), "x\\03");
  EXPECT_EQ(sv.text(), "x\\04");
  EXPECT_EQ(ep.text(), "x\\01");
  EXPECT_EQ(ev.text(), "x\\02");
  EXPECT_EQ(QV_FindContainerAndKeypair("x", &sp.blob, nullptr, &ep.blob, &ev.blob),
            ERR_CARD_COMMAND);

  // A missing key file: ERR_SELECT_STORE_EF and no path written.
  KeyPath fresh[4];
  CardEnv::SetFaults("prefix=00A40000020003/6A82");
  EXPECT_EQ(QV_FindContainerAndKeypair("x", &fresh[0].blob, &fresh[1].blob, &fresh[2].blob,
                                       &fresh[3].blob),
            ERR_SELECT_STORE_EF);
  CardEnv::SetFaults(nullptr);
  for (const KeyPath& k : fresh) EXPECT_EQ(k.text(), "");
}

TEST_F(CardKeys, NoKeyPairYetIsRefusedWithoutAKeyOrASignature) {
  // A formatted card has key files but no keys in them.
  EXPECT_EQ(ExportedKey(KeyPath("x\\03")), nullptr);
  Bytes signature;
  EXPECT_EQ(Sign(KeyPath("x\\04"), TestBlock(1), &signature), ERR_CARD_PRIVATE_KEY);
  Bytes out(128);
  std::uint32_t length = 128;
  EXPECT_EQ(QV_AsymmetricVerifySign(KeyPath("x\\03").h(), out.data(), &length, TestBlock(1).data(),
                                    128, CALG_RSA_SIGN),
            ERR_CARD_COMMAND);
}

TEST_F(CardKeys, PrivateKeyOperationsRefuseBeforeAnyPrivateKeyCommand) {
  const auto [pub, priv] = Generate(AT_SIGNATURE);
  const Bytes block = TestBlock(2);
  Bytes signature;
  // A key number ending in neither 2 nor 4: refused, and no earlier answer leaks out.
  for (const char* path : {"x\\03", "x\\05", "x\\1", "no-backslash"}) {
    env_.ClearTrace();
    signature.assign(128, 0xEE);
    std::uint32_t length = 128;
    const std::int32_t r = QV_AsymmetricSignData(KeyPath(path).h(), block.data(), 128,
                                                 signature.data(), &length, CALG_RSA_SIGN);
    EXPECT_TRUE(r == ERR_PARAM || r == ERR_READER_CLOSE) << path << ": " << r;
    EXPECT_EQ(signature, Bytes(128, 0xEE)) << path;
    EXPECT_EQ(CountPrefix(env_.Commands(), "80C"), 0) << path;
    Bytes plain(128, 0xEE);
    length = 128;
    EXPECT_NE(QV_AsymmetricDecrypt(KeyPath(path).h(), 0, 0, plain.data(), &length, block.data(),
                                   128, CALG_RSA_KEYX),
              0);
    EXPECT_EQ(plain, Bytes(128, 0xEE)) << path;
    EXPECT_EQ(CountPrefix(env_.Commands(), "80C"), 0) << path;
  }
  // Inputs other than one block: refused before any command.
  for (std::uint32_t n : {0u, 127u, 129u}) {
    env_.ClearTrace();
    Bytes in(256, 1);
    std::uint32_t length = 128;
    EXPECT_EQ(
        QV_AsymmetricSignData(&priv.blob, in.data(), n, signature.data(), &length, CALG_RSA_SIGN),
        ERR_PARAM);
    EXPECT_EQ(QV_AsymmetricDecrypt(&priv.blob, 0, 0, signature.data(), &length, in.data(), n,
                                   CALG_RSA_KEYX),
              ERR_PARAM);
    EXPECT_TRUE(env_.Commands().empty()) << n;
  }
  // The wrong algorithm is found after the PIN, before the card's operation.
  env_.ClearTrace();
  EXPECT_EQ(Sign(priv, block, &signature, CALG_RSA_KEYX), ERR_PARAM);
  EXPECT_EQ(CountPrefix(env_.Commands(), "00200000"), 1);
  EXPECT_EQ(CountPrefix(env_.Commands(), "80C"), 0);
  // Key number 02 signs with the exchange key's command.
  env_.ClearTrace();
  Sign(KeyPath("x\\02"), block, &signature);
  EXPECT_EQ(env_.Commands().back(), "80C8000280" + Compact(Hex(block)) + "00");
}

// A real output below the needed length is refused with that length (a caller that never set
// the length gets a failure, not an unwritten buffer); a null output is the size query.
TEST_F(CardKeys, ShortOutputsAreRefusedWithTheNeededLength) {
  const auto [pub, priv] = Generate(AT_KEYEXCHANGE);
  const Bytes block = TestBlock(4);
  env_.ClearTrace();
  Bytes out(200, 0xEE);
  std::uint32_t length = 127;
  EXPECT_EQ(
      QV_AsymmetricSignData(&priv.blob, block.data(), 128, out.data(), &length, CALG_RSA_SIGN),
      ERR_PARAM);
  EXPECT_EQ(length, 128u);
  length = 0;
  EXPECT_EQ(
      QV_AsymmetricSignData(&priv.blob, block.data(), 128, out.data(), &length, CALG_RSA_SIGN),
      ERR_PARAM);
  EXPECT_EQ(length, 128u);
  length = 0;
  EXPECT_EQ(QV_AsymmetricSignData(&priv.blob, block.data(), 128, nullptr, &length, CALG_RSA_SIGN),
            0);
  EXPECT_EQ(length, 128u);
  length = 100;
  EXPECT_EQ(
      QV_AsymmetricDecrypt(&priv.blob, 0, 0, out.data(), &length, block.data(), 128, CALG_RSA_KEYX),
      ERR_PARAM);
  EXPECT_EQ(length, 128u);
  length = 0;
  EXPECT_EQ(
      QV_AsymmetricDecrypt(&priv.blob, 0, 0, nullptr, &length, block.data(), 128, CALG_RSA_KEYX),
      0);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(out, Bytes(200, 0xEE));
  EXPECT_TRUE(env_.Commands().empty());

  // Encryption with key 01: a null output is a size query without reading the card.
  length = 0;
  EXPECT_EQ(
      QV_AsymmetricEncrypt(&pub.blob, 0, 0, nullptr, &length, block.data(), 128, CALG_RSA_KEYX), 0);
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(CountPrefix(env_.Commands(), "00B0"), 0);

  // The public key blob: 148 bytes.
  ByteBlob none{0, nullptr};
  EXPECT_EQ(QV_ExportPublicKey(&pub.blob, &none), 0);
  EXPECT_EQ(none.length, 148u);
  ByteBlob small{147, out.data()};
  EXPECT_EQ(QV_ExportPublicKey(&pub.blob, &small), ERR_PARAM);
  EXPECT_EQ(small.length, 148u);
  EXPECT_EQ(out, Bytes(200, 0xEE));
  EXPECT_TRUE(env_.Commands().empty());
  // Key 02 is no public key.
  ByteBlob room{148, out.data()};
  EXPECT_EQ(QV_ExportPublicKey(&priv.blob, &room), ERR_PARAM);
  EXPECT_EQ(QV_ExportPublicKey(KeyPath("no-backslash").h(), &room), ERR_READER_CLOSE);
}

TEST_F(CardKeys, PublicOperationsWithOtherHandles) {
  // Key number 03 given to encryption is taken as a software key record: its "bit count"
  // is far over 2048, so the data is out of range.
  Generate(AT_SIGNATURE);
  const Bytes block = TestBlock(5);
  Bytes out(256);
  std::uint32_t length = 0;
  EXPECT_EQ(QV_AsymmetricEncrypt(KeyPath("x\\03").h(), 0, 0, out.data(), &length, block.data(), 128,
                                 CALG_RSA_KEYX),
            CRYPTO_ERR_DATA);
  // Verification with a software key and a null output: ERR_PARAM with the length, and no
  // session at all.
  Pkey key = GenerateRsa(1024);
  Bytes pubBlob = PublicKeyBlob(key.get(), 1024);
  Bytes record(516);
  ByteBlob in = BlobOf(pubBlob);
  ByteBlob handle = BlobOf(record);
  ASSERT_EQ(QV_ImportPublicKey(&in, 1, &handle), 0);
  env_.ClearTrace();
  length = 0;
  EXPECT_EQ(QV_AsymmetricVerifySign(&handle, nullptr, &length, block.data(), 128, CALG_RSA_SIGN),
            ERR_PARAM);
  EXPECT_EQ(length, 128u);
  EXPECT_TRUE(env_.TraceLines().empty());
  EXPECT_EQ(QV_AsymmetricVerifySign(&handle, out.data(), &length, block.data(), 128, CALG_RSA_KEYX),
            ERR_PARAM);
  // A modulus smaller than the input.
  Bytes big(128, 0xFF);
  EXPECT_EQ(
      QV_AsymmetricEncrypt(&handle, 0, 0, out.data(), &length, big.data(), 128, CALG_RSA_KEYX),
      CRYPTO_ERR_DATA);
}

TEST_F(CardKeys, PublicOperationsNeverWritePastTheCapacity) {
  // *outLength is the capacity: below the modulus size the call is refused with ERR_PARAM and
  // the size, and nothing is written (the sanitizer build sees a write past the exact-size
  // buffers). A null output is each call's own size query.
  Generate(AT_KEYEXCHANGE);
  Generate(AT_SIGNATURE);
  Bytes record = SoftwareRecord(2048);
  ByteBlob software = BlobOf(record);
  const Bytes block = TestBlock(7);
  const KeyPath exchange("x\\01");
  const KeyPath signature("x\\03");
  struct Case {
    const char* what;
    const ByteBlob* key;
    bool verify;
    bool output;
    std::uint32_t capacity, needed;
    std::int32_t result;
  };
  const Case cases[] = {
      {"card key 01", exchange.h(), false, true, 5, 128, ERR_PARAM},
      {"card key 01, no output", exchange.h(), false, false, 5, 128, 0},
      {"card key 03", signature.h(), true, true, 127, 128, ERR_PARAM},
      {"card key 03, no output", signature.h(), true, false, 0, 128, ERR_PARAM},
      {"software key, encrypt", &software, false, true, 128, 256, ERR_PARAM},
      {"software key, encrypt, no output", &software, false, false, 0, 256, 0},
      {"software key, verify", &software, true, true, 0, 256, ERR_PARAM},
  };
  for (const Case& c : cases) {
    env_.ClearTrace();
    auto out = std::make_unique<std::uint8_t[]>(std::max<std::uint32_t>(c.capacity, 1));
    std::fill_n(out.get(), std::max<std::uint32_t>(c.capacity, 1), 0xEE);
    std::uint32_t length = c.capacity;
    std::uint8_t* given = c.output ? out.get() : nullptr;
    const std::int32_t r =
        c.verify
            ? QV_AsymmetricVerifySign(c.key, given, &length, block.data(), 128, CALG_RSA_SIGN)
            : QV_AsymmetricEncrypt(c.key, 0, 0, given, &length, block.data(), 128, CALG_RSA_KEYX);
    EXPECT_EQ(r, c.result) << c.what;
    // A card key's size is known: a short output is refused without opening the reader.
    if (c.output && c.key != &software) {
      EXPECT_TRUE(env_.TraceLines().empty()) << c.what;
    }
    EXPECT_EQ(length, c.needed) << c.what;
    EXPECT_TRUE(std::all_of(out.get(), out.get() + std::max<std::uint32_t>(c.capacity, 1),
                            [](std::uint8_t b) { return b == 0xEE; }))
        << c.what;
  }
}

TEST_F(CardKeys, ShortHandlesAreNotReadPastTheirLength) {
  // Two bytes given where a card key path or a public key record goes (a symmetric key's raw
  // bytes, say): refused, and nothing past them read (the sanitizer build sees any access
  // beyond the exact-size heap buffer).
  Generate(AT_KEYEXCHANGE);
  auto raw = std::make_unique<std::uint8_t[]>(2);
  raw[0] = 'x';
  raw[1] = '\\';
  const ByteBlob handle{2, raw.get()};
  const Bytes block = TestBlock(6);
  Bytes out(600);
  std::uint32_t length = 256;
  EXPECT_NE(
      QV_AsymmetricEncrypt(&handle, 0, 0, out.data(), &length, block.data(), 128, CALG_RSA_KEYX),
      0);
  length = 256;
  EXPECT_NE(QV_AsymmetricVerifySign(&handle, out.data(), &length, block.data(), 128, CALG_RSA_SIGN),
            0);
  Bytes sessionKey(24, 0x5A);
  const ByteBlob session = BlobOf(sessionKey);
  ByteBlob o = BlobOf(out);
  EXPECT_EQ(QV_ExportSymmetricKey(&session, &handle, &o, CALG_3DES), ERR_KEY_WRAP);
  o = BlobOf(out);
  EXPECT_NE(QV_ExportPublicKey(&handle, &o), 0);
}

// Where handles are made, a container name must fit the store part of a key path (16
// characters): a longer one used to be accepted, and then every operation with its handles
// refused. Refused before any command; at 16 the handles work.
TEST_F(CardKeys, ContainerNamesTheHandlesCannotCarryAreRefusedBeforeAnyCommand) {
  const std::string n16(16, 'c'), n17(17, 'c'), n27(27, 'c');
  const Bytes block = TestBlock(8);
  struct Case {
    const std::string* name;
    std::int32_t result;
  };
  for (const Case& c : {Case{&n17, ERR_PARAM}, Case{&n27, ERR_PARAM}, Case{&n16, 0}}) {
    SCOPED_TRACE(c.name->size());
    env_.ClearTrace();
    KeyPath pub, priv, a, b, d;
    EXPECT_EQ(QV_GenAsymmetricKey(c.name->c_str(), &pub.blob, &priv.blob, 0, 0, AT_SIGNATURE),
              c.result);
    EXPECT_EQ(QV_FindContainerAndKeypair(c.name->c_str(), &a.blob, &b.blob, &d.blob, &d.blob),
              c.result);
    if (c.result != 0) {
      EXPECT_TRUE(env_.Commands().empty());
      EXPECT_EQ(pub.text(), "");
      continue;
    }
    EXPECT_EQ(pub.text(), *c.name + "\\03");
    Bytes signature;
    EXPECT_EQ(Sign(priv, block, &signature), 0);
    Bytes out(128);
    std::uint32_t length = 128;
    EXPECT_EQ(QV_AsymmetricVerifySign(&pub.blob, out.data(), &length, signature.data(), 128,
                                      CALG_RSA_SIGN),
              0);
    EXPECT_EQ(out, block);
  }
  // Handles with room for less than a key path: refused with 32, nothing sent or written.
  env_.ClearTrace();
  KeyPath pub, priv;
  pub.blob.length = 31;
  EXPECT_EQ(QV_GenAsymmetricKey("x", &pub.blob, &priv.blob, 0, 0, AT_SIGNATURE), ERR_PARAM);
  EXPECT_EQ(pub.blob.length, 32u);
  EXPECT_EQ(pub.text(), "");
  EXPECT_TRUE(env_.Commands().empty());
}

// A software public key record is used with its modulus whole or not at all: a bit count
// below the modulus's own size (the record's bytes say more than its count) is refused, not
// taken as a truncated modulus.
TEST_F(CardKeys, SoftwareRecordsWhoseBitCountCutsTheModulusAreRefused) {
  const Bytes good = SoftwareRecord(1024);
  const Bytes block = TestBlock(9);
  struct Case {
    std::uint32_t bits;
    std::int32_t result;
  };
  for (const Case& c : {Case{1024, 0}, Case{1023, ERR_PARAM}, Case{1016, ERR_PARAM},
                        Case{512, ERR_PARAM}, Case{8, ERR_PARAM}}) {
    SCOPED_TRACE(c.bits);
    Bytes record = good;
    std::memcpy(record.data(), &c.bits, 4);
    ByteBlob handle = BlobOf(record);
    Bytes out(256, 0xEE);
    std::uint32_t length = 256;
    EXPECT_EQ(
        QV_AsymmetricEncrypt(&handle, 0, 0, out.data(), &length, block.data(), 128, CALG_RSA_KEYX),
        c.result);
    if (c.result != 0) {
      EXPECT_EQ(out, Bytes(256, 0xEE));
    }
    length = 256;
    EXPECT_EQ(
        QV_AsymmetricVerifySign(&handle, out.data(), &length, block.data(), 128, CALG_RSA_SIGN),
        c.result);
    Bytes sessionKey(24, 0x5A);
    const ByteBlob session = BlobOf(sessionKey);
    ByteBlob o = BlobOf(out);
    EXPECT_EQ(QV_ExportSymmetricKey(&session, &handle, &o, CALG_3DES),
              c.result == 0 ? 0 : ERR_KEY_WRAP);
  }
}

TEST_F(CardKeys, DestroyContainerAndItsCertificateNamesDoNothing) {
  EXPECT_EQ(QV_DestroyContainer(0), 0);
  EXPECT_EQ(QVCERT_CreateCertStore(1), 0);
  EXPECT_EQ(QVCERT_DestroyCert(2), 0);
  EXPECT_EQ(QVCERT_DestroyCertStore(3), 0);
  EXPECT_TRUE(env_.TraceLines().empty());
  EXPECT_EQ(QV_ExportPrivateKey(1, 2, 3, 4), ERR_CARD_COMMAND);
}

}  // namespace
}  // namespace qv::test
