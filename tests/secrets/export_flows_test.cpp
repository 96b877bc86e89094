// The exports qvtool does not reach, called directly on an emulated card with the masked trace
// on. After every call the places a secret could be left are looked at: what the call printed
// on stdout and stderr, the trace, the session's command and response buffers and the PIN
// state's entered-PIN field (the PIN cache holds a PIN by design while PIN reuse is on, and is
// looked at once the flow logs out). One table row per flow.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <list>
#include <random>
#include <string>
#include <vector>

#include "fixtures/card_env.h"
#include "pin/pin_state.h"
#include "pin/pin_test_util.h"
#include "pin/scripted_pinentry.h"
#include "platform/test_seams.h"
#include "quorvane.h"
#include "secrets/rsa_secrets.h"
#include "secrets/secret_search.h"
#include "transport/session.h"

namespace {

using qv::test::Bytes;
using qv::test::CardEnv;
using qv::test::Observed;
using qv::test::PinBlob;
using qv::test::SecretOf;
using qv::test::WatchedSecret;

std::string Text(const std::uint8_t* p, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

class ExportRun {
 public:
  ExportRun() { qv::testing::ResetProcessState(); }

  // Calls an export, expects its result, and keeps what it printed and left in the buffers.
  void Call(const std::string& what, std::int32_t expected,
            const std::function<std::int32_t()>& f) {
    SCOPED_TRACE(what);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const std::int32_t result = f();
    std::fflush(nullptr);
    out_ += ::testing::internal::GetCapturedStdout();
    err_ += ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, expected);
    const qv::CardSession& s = qv::Session();
    left_.push_back({"session command buffer after " + what, Text(s.command, sizeof s.command)});
    left_.push_back({"session response buffer after " + what, Text(s.response, sizeof s.response)});
    const auto& pins = qv::pin::State();
    left_.push_back(
        {"entered-PIN field after " + what, Text(pins.enteredPin, sizeof pins.enteredPin)});
  }

  // The PIN cache after a logout: nothing of any PIN is left in it.
  void CheckCacheForgotten(const std::string& after) {
    const auto& pins = qv::pin::State();
    left_.push_back({"PIN cache after " + after, Text(pins.cachedPin, sizeof pins.cachedPin)});
    EXPECT_EQ(Bytes(pins.cachedPin, pins.cachedPin + sizeof pins.cachedPin),
              Bytes(sizeof pins.cachedPin, 0))
        << after;
  }

  const char* Pin(const std::string& pin) {
    Watch(SecretOf("PIN " + pin, pin));
    texts_.push_back(pin);
    return texts_.back().c_str();
  }
  void Watch(WatchedSecret s) { secrets_.push_back(std::move(s)); }
  void Watch(std::vector<WatchedSecret> more) {
    for (auto& s : more) secrets_.push_back(std::move(s));
  }

  [[nodiscard]] std::vector<std::string> Leaks() const {
    std::vector<Observed> places = {
        {"stdout", out_}, {"stderr", err_}, {"trace", qv::test::Slurp(env_.trace())}};
    places.insert(places.end(), left_.begin(), left_.end());
    return qv::test::Leaks(places, secrets_);
  }
  [[nodiscard]] const CardEnv& env() const { return env_; }
  [[nodiscard]] const qv::test::ScriptedPinentry& pinentry() const { return pinentry_; }

 private:
  CardEnv env_;
  qv::test::ScriptedPinentry pinentry_;
  std::string out_, err_;
  std::vector<Observed> left_;
  std::vector<WatchedSecret> secrets_ = qv::test::ConfiguredSecrets();
  std::list<std::string> texts_;
};

// A session key blob: a 12-byte header, then the key bytes.
Bytes SessionBlob(std::uint32_t alg, const Bytes& key) {
  Bytes b = {SIMPLEBLOB, 2, 0, 0};
  qv::test::PutLe32(b, alg);
  qv::test::PutLe32(b, 0);
  qv::test::Append(b, key);
  return b;
}

// Bytes that no other value of the flows shares.
Bytes Pattern(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

// The key handle "quorvane\NN" for a card key.
struct CardKey {
  explicit CardKey(const char* path) { std::strncpy(bytes, path, sizeof bytes - 1); }
  char bytes[32] = {};
  ByteBlob blob{32, reinterpret_cast<std::uint8_t*>(bytes)};
};

struct ExportFlow {
  const char* name;
  void (*steps)(ExportRun& run);
};

void PrintTo(const ExportFlow& f, std::ostream* os) {
  *os << f.name;
}

void PinExports(ExportRun& run) {
  run.Call("QVCA_Login", 0, [&] { return QVCA_Login(1, run.Pin("123456")); });
  run.Call("QVCA_Login, wrong PIN", ERR_PIN, [&] { return QVCA_Login(1, run.Pin("975310")); });
  const PinBlob given(run.Pin("123456"));
  run.Call("QV_EnablePVK", 0,
           [&] { return QV_EnablePVK("quorvane", given.get(), PIN_MODE_GIVEN); });
  const PinBlob current(run.Pin("123456")), next(run.Pin("246801"));
  run.Call("QV_SetPVKEnabelData, change", 0, [&] {
    return QV_SetPVKEnabelData("quorvane", current.get(), next.get(), PIN_MODE_GIVEN);
  });
  const PinBlob reload(run.Pin("135792"));
  run.Call("QV_SetPVKEnabelData, reload", 0,
           [&] { return QV_SetPVKEnabelData("quorvane", nullptr, reload.get(), PIN_MODE_GIVEN); });
  const PinBlob wrong(run.Pin("531975"));
  run.Call("QV_SetPVKEnabelData, wrong current PIN", ERR_CARD_COMMAND, [&] {
    return QV_SetPVKEnabelData("quorvane", wrong.get(), next.get(), PIN_MODE_GIVEN);
  });
  run.Call("QVCA_SetPin", 0, [&] { return QVCA_SetPin(1, run.Pin("357913")); });
  run.Call("QVCA_UnLock", 0, [] { return QVCA_UnLock(0, 0); });
  run.Pin("864209");
  run.pinentry().Script({"pin 123456", "repeated 864209", "pin 864209"});
  run.Call("QV_SetPVKEnabelData, typed", 0,
           [] { return QV_SetPVKEnabelData("quorvane", nullptr, nullptr, PIN_MODE_PROMPT); });
  run.Call("QV_DisabelPVK", 0, [] { return QV_DisabelPVK(0); });
  run.CheckCacheForgotten("QV_DisabelPVK");
  run.Call("QVCA_Login, typed", 0, [] { return QVCA_Login(1, nullptr); });
  run.Call("QVCA_Logout", 0, [] { return QVCA_Logout(); });
  run.CheckCacheForgotten("QVCA_Logout");
}

void RefusedPinExports(ExportRun& run) {
  CardEnv::SetFaults("prefix=0020/6983;prefix=8024/6A80;prefix=802C/6985");
  run.Call("QVCA_Login", ERR_PIN, [&] { return QVCA_Login(1, run.Pin("123456")); });
  const PinBlob given(run.Pin("123456"));
  run.Call("QV_EnablePVK", ERR_PIN,
           [&] { return QV_EnablePVK("quorvane", given.get(), PIN_MODE_GIVEN); });
  const PinBlob current(run.Pin("123456")), next(run.Pin("246802"));
  run.Call("QV_SetPVKEnabelData", ERR_CARD_COMMAND, [&] {
    return QV_SetPVKEnabelData("quorvane", current.get(), next.get(), PIN_MODE_GIVEN);
  });
  run.Call("QVCA_SetPin", ERR_CARD_COMMAND, [&] { return QVCA_SetPin(1, run.Pin("357914")); });
  run.Call("QVCA_UnLock", ERR_CARD_COMMAND, [] { return QVCA_UnLock(0, 0); });
  CardEnv::SetFaults(nullptr);
  run.CheckCacheForgotten("refused PIN commands");
}

void ImportRsaPrivateKeys(ExportRun& run) {
  const qv::test::Pkey signature = qv::test::GenerateRsa(1024);
  const qv::test::Pkey exchange = qv::test::GenerateRsa(1024);
  run.Watch(qv::test::RsaPrivateSecrets(signature.get(), 1024));
  run.Watch(qv::test::RsaPrivateSecrets(exchange.get(), 1024));
  Bytes blob = qv::test::PrivateKeyBlob(signature.get(), 1024);
  const ByteBlob b{static_cast<std::uint32_t>(blob.size()), blob.data()};
  CardKey pub("quorvane\\03"), priv("quorvane\\04");
  run.Call("QV_ImportPrivateKey", 0, [&] {
    return QV_ImportPrivateKey("quorvane", &b, AT_SIGNATURE, &pub.blob, &priv.blob);
  });

  CardRsaComponents c{};
  const auto put = [&](std::size_t offset, const char* name, std::size_t width) {
    const Bytes v = qv::test::Param(exchange.get(), name, width);
    std::memcpy(c.bytes + offset, v.data(), v.size());
  };
  put(CARD_RSA_OFFSET_MODULUS, OSSL_PKEY_PARAM_RSA_N, 128);
  put(CARD_RSA_OFFSET_PRIME_P, OSSL_PKEY_PARAM_RSA_FACTOR1, 64);
  put(CARD_RSA_OFFSET_PRIME_Q, OSSL_PKEY_PARAM_RSA_FACTOR2, 64);
  put(CARD_RSA_OFFSET_EXP_DP, OSSL_PKEY_PARAM_RSA_EXPONENT1, 64);
  put(CARD_RSA_OFFSET_EXP_DQ, OSSL_PKEY_PARAM_RSA_EXPONENT2, 64);
  put(CARD_RSA_OFFSET_COEFF, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64);
  CardKey xpub("quorvane\\01"), xpriv("quorvane\\02");
  run.Call("QV_ImportPrivateKeyEx", 0, [&] {
    return QV_ImportPrivateKeyEx("quorvane", 0, AT_KEYEXCHANGE, &xpub.blob, &xpriv.blob, c);
  });

  // The private-key operations with the imported keys, the PIN given once.
  run.Call("QVCA_Login", 0, [&] { return QVCA_Login(1, run.Pin("123456")); });
  Bytes block = qv::test::Sha1SignatureBlock(qv::test::Sha1(Pattern(40, 1)));
  Bytes sig(128);
  std::uint32_t sigLength = 128;
  run.Call("QV_AsymmetricSignData", 0, [&] {
    return QV_AsymmetricSignData(&priv.blob, block.data(), 128, sig.data(), &sigLength,
                                 CALG_RSA_SIGN);
  });
  EXPECT_TRUE(qv::test::VerifiesSha1(signature.get(), qv::test::Sha1(Pattern(40, 1)), sig));
  Bytes plain(128), wrapped(128);
  std::uint32_t plainLength = 128, wrappedLength = 128;
  const ByteBlob* xpubBlob = &xpub.blob;
  run.Call("QV_AsymmetricEncrypt", 0, [&] {
    Bytes padded = {0x00, 0x02};
    padded.resize(128 - 21, 0x5A);
    padded.push_back(0);
    qv::test::Append(padded, Pattern(20, 2));
    return QV_AsymmetricEncrypt(xpubBlob, 0, 0, wrapped.data(), &wrappedLength, padded.data(), 128,
                                CALG_RSA_KEYX);
  });
  run.Call("QV_AsymmetricDecrypt", 0, [&] {
    return QV_AsymmetricDecrypt(&xpriv.blob, 0, 0, plain.data(), &plainLength, wrapped.data(), 128,
                                CALG_RSA_KEYX);
  });

  // A refused write halfway through an import.
  CardEnv::SetFaults("prefix=00D6/6581");
  run.Call("QV_ImportPrivateKey, refused", ERR_CARD_COMMAND, [&] {
    return QV_ImportPrivateKey("quorvane", &b, AT_SIGNATURE, &pub.blob, &priv.blob);
  });
  CardEnv::SetFaults(nullptr);
  run.Call("QVCA_Logout", 0, [] { return QVCA_Logout(); });
}

void SymmetricKeys(ExportRun& run) {
  // The plain text goes through the card's SSF33 cipher both ways: never shown in the trace.
  const Bytes plain = Pattern(64, 3);
  run.Watch(SecretOf("plain text", plain));
  Bytes out(64);
  std::uint32_t outLength = 64;
  const auto encrypt = [&](const std::string& what, ByteBlob* key, std::uint32_t alg,
                           std::int32_t expected) {
    outLength = 64;
    run.Call(what, expected, [&] {
      return QV_SymmetricEncrypt(key, 0, 0, plain.data(), 64, out.data(), &outLength, alg,
                                 CRYPT_MODE_CBC);
    });
    outLength = 64;
    run.Call(what + ", back", expected, [&] {
      return QV_SymmetryDecrypt(key, 0, 0, out.data(), 64, out.data(), &outLength, alg,
                                CRYPT_MODE_CBC);
    });
  };
  const struct {
    std::uint32_t alg;
    std::uint32_t length;
    const char* name;
  } kKeys[] = {{CALG_3DES, 24, "3DES"}, {CALG_SSF33, 16, "SSF33"}};
  for (const auto& k : kKeys) {
    const std::uint32_t alg = k.alg, length = k.length;
    const char* name = k.name;
    const Bytes value = Pattern(length, alg);
    run.Watch(SecretOf(std::string("imported ") + name + " key", value));
    Bytes blob = SessionBlob(alg, value);
    const ByteBlob b{static_cast<std::uint32_t>(blob.size()), blob.data()};
    Bytes keyBytes(length);
    ByteBlob key{length, keyBytes.data()};
    run.Call(std::string("QV_ImportSymmetricKey ") + name, 0,
             [&] { return QV_ImportSymmetricKey(&b, alg, &key); });
    encrypt(std::string("QV_SymmetricEncrypt, imported ") + name, &key, alg, 0);

    Bytes made(24);
    ByteBlob generated{length, made.data()};
    run.Call(std::string("QV_GenSymmetricKey ") + name, 0,
             [&] { return QV_GenSymmetricKey(alg, &generated, 0); });
    generated.length = length;
    run.Watch(SecretOf(std::string("generated ") + name + " key",
                       Bytes(made.begin(), made.begin() + length)));
    encrypt(std::string("QV_SymmetricEncrypt, generated ") + name, &generated, alg, 0);
    Bytes exported(12 + length);
    ByteBlob ex{static_cast<std::uint32_t>(exported.size()), exported.data()};
    run.Call(std::string("QV_ExportSymmetricKey ") + name, 0,
             [&] { return QV_ExportSymmetricKey(&generated, nullptr, &ex, alg); });
    run.Call(std::string("QV_DestroyKey ") + name, 0, [&] { return QV_DestroyKey(&generated); });
    run.Call(std::string("QV_DestroyKey imported ") + name, 0, [&] { return QV_DestroyKey(&key); });
  }
  // The card refuses the SSF33 key, then a block.
  Bytes ssf33 = Pattern(16, 9);
  run.Watch(SecretOf("refused SSF33 key", ssf33));
  ByteBlob refused{16, ssf33.data()};
  CardEnv::SetFaults("prefix=80D433/6A80");
  encrypt("QV_SymmetricEncrypt, SSF33 key refused", &refused, CALG_SSF33, ERR_SSF33_KEY);
  CardEnv::SetFaults("prefix=8078/6F00");
  encrypt("QV_SymmetricEncrypt, SSF33 block refused", &refused, CALG_SSF33, ERR_SSF33_CIPHER);
  CardEnv::SetFaults(nullptr);
}

void SoftwareKeys(ExportRun& run) {
  const char* password = run.Pin("pw7Qx2");
  Bytes derived(20);
  ByteBlob d{20, derived.data()};
  run.Call("QVCA_GenKeyByPassword", 0, [&] { return QVCA_GenKeyByPassword(password, 6, &d); });
  ASSERT_EQ(d.length, 10u);
  run.Watch(SecretOf("password-derived key", Bytes(derived.begin(), derived.begin() + 10)));
  run.Call("QVCA_GenKeyByPassword, short password", ERR_PARAM,
           [&] { return QVCA_GenKeyByPassword(run.Pin("pw7Q"), 6, &d); });

  Bytes pub(516), priv(1412);
  ByteBlob p{516, pub.data()}, q{1412, priv.data()};
  run.Call("QVCA_GetKeyPairDer", 0, [&] { return QVCA_GetKeyPairDer(1024, &p, &q); });
  // d, p, q, dP, dQ, qInv of the private record (n and e are public).
  const struct {
    const char* name;
    std::size_t offset, size;
  } kParts[] = {{"record d", 516, 256},   {"record p", 772, 128},   {"record q", 900, 128},
                {"record dP", 1028, 128}, {"record dQ", 1156, 128}, {"record qInv", 1284, 128}};
  for (const auto& part : kParts) {
    const auto begin = priv.begin() + static_cast<std::ptrdiff_t>(part.offset);
    Bytes value(begin, begin + static_cast<std::ptrdiff_t>(part.size));
    while (!value.empty() && value.front() == 0) value.erase(value.begin());  // right-aligned
    ASSERT_GE(value.size(), 60u) << part.name;
    run.Watch(SecretOf(part.name, value));
  }
}

// SSF33-ECB under the key the private-key file's password makes (P, P, P[0..3]), computed by
// the card through QV_SymmetricEncrypt.
Bytes EncryptForTheKeyFile(const std::string& password, Bytes plain) {
  const auto pad = static_cast<std::uint8_t>(16 - plain.size() % 16);
  plain.resize(plain.size() + pad, pad);
  Bytes key;
  for (int i = 0; i < 2; ++i) key.insert(key.end(), password.begin(), password.end());
  key.insert(key.end(), password.begin(), password.begin() + 4);
  ByteBlob k{16, key.data()};
  Bytes out(plain.size());
  std::uint32_t length = static_cast<std::uint32_t>(out.size());
  EXPECT_EQ(QV_SymmetricEncrypt(&k, 0, 0, plain.data(), length, out.data(), &length, CALG_SSF33,
                                CRYPT_MODE_ECB),
            0);
  return out;
}

void PrivateKeyFile(ExportRun& run) {
  const qv::test::Pkey key = qv::test::GenerateRsa(1024);
  const std::string password = "kf9Zt4";
  unsigned char* der = nullptr;
  const int derLength = i2d_PrivateKey(key.get(), &der);
  ASSERT_GT(derLength, 0);
  const Bytes plain(der, der + derLength);
  OPENSSL_clear_free(der, static_cast<std::size_t>(derLength));
  // Sealing sends the plain key to the card's SSF33 encryption block by block, as a program
  // making the file does: that is looked at too (the trace is kept from here on).
  run.Watch(qv::test::RsaPrivateSecrets(key.get(), 1024));
  run.Watch(SecretOf("private key DER", plain));
  const Bytes sealed = EncryptForTheKeyFile(password, plain);

  const char* pw = run.Pin(password);
  const ByteBlob in{static_cast<std::uint32_t>(sealed.size()),
                    const_cast<std::uint8_t*>(sealed.data())};
  run.Call("QVCA_ImportPrivateKey", 0, [&] { return QVCA_ImportPrivateKey(&in, 0, 0, 0); });
  Bytes back(sealed.size());
  ByteBlob out{static_cast<std::uint32_t>(back.size()), back.data()};
  // The card's SSF33 decryption answers the private key block by block: masked in the trace.
  run.Call("QVCA_ExportPrivateKey", 0, [&] { return QVCA_ExportPrivateKey(0, pw, 0, &out); });
  EXPECT_EQ(Bytes(back.begin(), back.begin() + out.length), plain);
  CardEnv::SetFaults("prefix=8078/6F00");
  out.length = static_cast<std::uint32_t>(back.size());
  run.Call("QVCA_ExportPrivateKey, block refused", ERR_SSF33_CIPHER,
           [&] { return QVCA_ExportPrivateKey(0, pw, 0, &out); });
  CardEnv::SetFaults(nullptr);
}

const ExportFlow kFlows[] = {
    {"PinExports", PinExports},
    {"RefusedPinExports", RefusedPinExports},
    {"ImportRsaPrivateKeys", ImportRsaPrivateKeys},
    {"SymmetricKeys", SymmetricKeys},
    {"SoftwareKeys", SoftwareKeys},
    {"PrivateKeyFile", PrivateKeyFile},
};

class ExportSecrets : public ::testing::TestWithParam<ExportFlow> {};

TEST_P(ExportSecrets, NoSecretPrintedTracedOrLeftInABuffer) {
  ExportRun run;
  if (!run.pinentry().usable()) GTEST_SKIP() << "the build starts its pinentry by path";
  GetParam().steps(run);
  EXPECT_EQ(run.Leaks(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Flows, ExportSecrets, ::testing::ValuesIn(kFlows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
