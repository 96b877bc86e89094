// Key installs interrupted at every command: generations and imports of the signature pair,
// 1024 and 2048 bits over an old pair of either size, each command refused in turn (the
// sweep) and the process killed as each command is about to be sent. Whatever the point, the
// pair is the old one, the new one, or one that is refused (the card will not sign, or no
// public key is handed out); never a pair whose card signs and whose exported public key does
// not verify the signature. Over a 2048-bit install the check is stricter: a public key that
// is handed out is the old one or the new one, never a mix of the two. And whatever the point,
// what the operation does not change stays whole: the exchange pair still decrypts with its
// public key, and a file of the store keeps its bytes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fixtures/card_env.h"
#include "qv_config.h"
#include "rsa_oracle.h"

namespace qv::test {
namespace {

constexpr char kStore[] = "quorvane";

enum class Op { kGenerate, kImport };

struct InstallCase {
  Op op;
  unsigned oldBits;  // the pair installed before
  unsigned newBits;  // the pair the operation installs
  const char* name;
  bool strict;  // a public key handed out must be the old or the new one
};

void PrintTo(const InstallCase& c, std::ostream* os) {
  *os << c.name;
}

struct PairState {
  bool publicKey = false;  // a public key is handed out
  Bytes modulus;
  bool signs = false;    // the card signs
  bool matches = false;  // and the public key verifies the signature
};

std::int32_t EnablePin() {
  Bytes pin(std::begin(qv::config::kDefaultUserPin), std::end(qv::config::kDefaultUserPin));
  const ByteBlob blob = BlobOf(pin);
  return QV_EnablePVK(kStore, &blob, PIN_MODE_GIVEN);
}

// The pair as a user finds it: the public key exported (either size), a signature made with
// the block size of that key (a 1024-bit block when none is handed out).
PairState Observe() {
  PairState s;
  Bytes blob(276);
  ByteBlob out = BlobOf(blob);
  s.publicKey = QV_ExportPublicKey(KeyPath("x\\03").h(), &out) == 0;
  std::size_t size = 128;
  if (s.publicKey) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, blob.data() + 12, 4);
    size = bits / 8;
    blob.resize(20 + size);
    s.modulus = Reversed(Bytes(blob.begin() + 20, blob.end()));
  }
  const Bytes digest = Sha1(Bytes{'k'});
  const Bytes block = SignatureBlockOf(
      {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14},
      digest, size);
  Bytes signature(size);
  auto length = static_cast<std::uint32_t>(size);
  s.signs = QV_AsymmetricSignData(KeyPath("x\\04").h(), block.data(), length, signature.data(),
                                  &length, CALG_RSA_SIGN) == 0;
  if (s.publicKey && s.signs) {
    Pkey key = FromPublicKeyBlob(blob);
    s.matches = VerifiesSha1(key.get(), digest, signature);
  }
  return s;
}

class KeyInstallInterrupted : public ::testing::TestWithParam<InstallCase> {
 protected:
  void SetUp() override {
    ASSERT_EQ(EnablePin(), 0);
    // The old pair: an imported key.
    const InstallCase& p = GetParam();
    old_ = GenerateRsa(p.oldBits);
    fresh_ = GenerateRsa(p.newBits);
    ASSERT_EQ(Install(old_.get(), p.oldBits), 0);
    oldModulus_ = Param(old_.get(), OSSL_PKEY_PARAM_RSA_N, p.oldBits / 8);
    freshModulus_ = Param(fresh_.get(), OSSL_PKEY_PARAM_RSA_N, p.newBits / 8);
    // Beside it, what the operation must leave alone.
    exchange_ = GenerateRsa(1024);
    Bytes blob = PrivateKeyBlob(exchange_.get(), 1024);
    const ByteBlob b = BlobOf(blob);
    KeyPath pub;
    KeyPath priv;
    ASSERT_EQ(QV_ImportPrivateKey("x", &b, AT_KEYEXCHANGE, &pub.blob, &priv.blob), 0);
    file_.resize(300);
    for (std::size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(QVCA_ImportFile("beside", 0, file_.data(), static_cast<std::uint32_t>(file_.size())),
              0);
    ASSERT_EQ(OthersWhole(), "");
    pristine_ = env_.dir() + "/pristine.img";
    std::filesystem::copy_file(env_.image(), pristine_);
  }

  // The exchange pair opens what its public key sealed, and the file reads back as written.
  [[nodiscard]] std::string OthersWhole() const {
    const Bytes secret(20, 0x5C);
    const Bytes cipher = PublicEncrypt(exchange_.get(), secret, RSA_PKCS1_PADDING);
    Bytes block(128);
    std::uint32_t length = 128;
    if (QV_AsymmetricDecrypt(KeyPath("x\\02").h(), 0, 0, block.data(), &length, cipher.data(), 128,
                             CALG_RSA_KEYX) != 0 ||
        length != 128 || !std::equal(secret.begin(), secret.end(), block.end() - 20)) {
      return "the exchange pair no longer decrypts";
    }
    Bytes back(file_.size());
    auto size = static_cast<std::uint32_t>(back.size());
    if (QVCA_ExportFile("beside", 0, back.data(), &size) != 0 || back != file_) {
      return "the file beside it is not whole";
    }
    return "";
  }

  static std::int32_t Install(EVP_PKEY* key, unsigned bits) {
    Bytes blob = PrivateKeyBlob(key, bits);
    const ByteBlob b = BlobOf(blob);
    KeyPath pub;
    KeyPath priv;
    return QV_ImportPrivateKey("x", &b, AT_SIGNATURE, &pub.blob, &priv.blob);
  }

  std::int32_t Run() const {
    const InstallCase& p = GetParam();
    if (p.op == Op::kImport) return Install(fresh_.get(), p.newBits);
    KeyPath pub;
    KeyPath priv;
    const std::uint32_t flags = p.newBits == 2048 ? 2048u << 16 : 0;
    return QV_GenAsymmetricKey("x", &pub.blob, &priv.blob, flags, 0, AT_SIGNATURE);
  }

  void Restore() const {
    CardEnv::SetFaults(nullptr);
    std::filesystem::copy_file(pristine_, env_.image(),
                               std::filesystem::copy_options::overwrite_existing);
  }

  // The pair after the operation finished: the new one.
  [[nodiscard]] std::string CheckNew(const PairState& s) const {
    if (!s.publicKey || !s.signs || !s.matches) return "the new pair does not sign and verify";
    if (s.modulus == oldModulus_) return "the old public key is still handed out";
    if (GetParam().op == Op::kImport && s.modulus != freshModulus_) return "not the imported key";
    if (s.modulus.size() != GetParam().newBits / 8) return "not a key of the size asked for";
    return "";
  }

  // After an interruption: old, new, or refused.
  [[nodiscard]] std::string CheckAllowed(const PairState& s) const {
    if (GetParam().strict && s.publicKey && s.modulus != oldModulus_) {
      if (GetParam().op == Op::kImport && s.modulus != freshModulus_) {
        return "a public key neither old nor new is handed out";
      }
      if (GetParam().op == Op::kGenerate && !(s.signs && s.matches)) {
        return "a new public key is handed out before its private key is usable";
      }
    }
    if (!s.publicKey || !s.signs) return "";  // refused
    if (!s.matches) return "the card signs with a key its public key does not match";
    if (s.modulus == oldModulus_) return "";
    return CheckNew(s);
  }

  std::size_t CommandsOfTheOperation() {
    Restore();
    env_.ClearTrace();
    EXPECT_EQ(Run(), 0);
    const std::size_t n = env_.Commands().size();
    EXPECT_EQ(CheckNew(Observe()), "");
    return n;
  }

  CardEnv env_;
  Pkey old_;
  Pkey fresh_;
  Pkey exchange_;
  Bytes file_;
  Bytes oldModulus_;
  Bytes freshModulus_;
  std::string pristine_;
};

TEST_P(KeyInstallInterrupted, EachCommandRefusedInTurn) {
  const std::size_t n = CommandsOfTheOperation();
  ASSERT_GT(n, 2u);
  int refusedStates = 0;
  for (std::size_t k = 1; k <= n; ++k) {
    Restore();
    const std::string rule = std::to_string(k) + "=6581";
    CardEnv::SetFaults(rule.c_str());
    const std::int32_t r = Run();
    CardEnv::SetFaults(nullptr);
    const PairState s = Observe();
    if (r == 0) {
      EXPECT_EQ(CheckNew(s), "") << "command " << k << " of " << n << " refused, success reported";
    } else {
      EXPECT_EQ(CheckAllowed(s), "") << "command " << k << " of " << n << " refused";
    }
    EXPECT_EQ(OthersWhole(), "") << "command " << k << " of " << n << " refused";
    refusedStates += (!s.publicKey || !s.signs) ? 1 : 0;
  }
  RecordProperty("runs", static_cast<int>(n));
  RecordProperty("refusedStates", refusedStates);
}

TEST_P(KeyInstallInterrupted, ProcessKilledAtEachCommand) {
  const std::size_t n = CommandsOfTheOperation();
  for (std::size_t k = 1; k <= n; ++k) {
    Restore();
    ASSERT_TRUE(CardEnv::KilledAtCommand(k, [&] { Run(); }))
        << "the child was to die at command " << k;
    EXPECT_EQ(CheckAllowed(Observe()), "") << "killed at command " << k << " of " << n;
    EXPECT_EQ(OthersWhole(), "") << "killed at command " << k << " of " << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Installs, KeyInstallInterrupted,
    ::testing::Values(InstallCase{Op::kGenerate, 1024, 1024, "Generate", false},
                      InstallCase{Op::kImport, 1024, 1024, "Import", false},
                      InstallCase{Op::kGenerate, 1024, 2048, "Generate2048Over1024", true},
                      InstallCase{Op::kGenerate, 2048, 2048, "Generate2048Over2048", true},
                      InstallCase{Op::kImport, 1024, 2048, "Import2048Over1024", true},
                      InstallCase{Op::kImport, 2048, 2048, "Import2048Over2048", true},
                      InstallCase{Op::kGenerate, 2048, 1024, "Generate1024Over2048", false},
                      InstallCase{Op::kImport, 2048, 1024, "Import1024Over2048", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
