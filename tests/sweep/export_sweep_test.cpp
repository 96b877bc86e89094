// Every export that talks to the card, run on its successful path from one starting image,
// then again with the k-th of its commands refused, for every k (the sweep); and the changes
// whose tearing is not covered by the file store's and the key pair's own tests (a format, a
// certificate import, a PIN change) with the process killed as each command is about to be
// sent. After every run: no crash, the card lock free, the reader closed, a refusal reported
// as a failure, and every file of the store listed once with its bytes (the one being
// changed its old or its new version).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../keys/rsa_oracle.h"
#include "filestore/store_probe.h"
#include "fixtures/card_env.h"
#include "platform/platform.h"
#include "quorvane.h"
#include "qv_config.h"
#include "transport/session.h"

namespace qv::test {
namespace {

constexpr char kStore[] = "quorvane";
constexpr char kNewPin[] = "246810";

std::string DefaultPin() {
  return std::string(reinterpret_cast<const char*>(qv::config::kDefaultUserPin), 6);
}

struct File {
  std::string label;
  FileKind kind = 0;
  bool operator<(const File& o) const { return label != o.label ? label < o.label : kind < o.kind; }
};
using Store = std::map<File, Bytes>;

std::optional<Bytes> Export(const File& f) {
  std::uint32_t length = 0;
  if (QVCA_ExportFile(f.label.c_str(), f.kind, nullptr, &length) != 0) return std::nullopt;
  Bytes out(length);
  if (QVCA_ExportFile(f.label.c_str(), f.kind, out.data(), &length) != 0) return std::nullopt;
  return out;
}

// Every file the store lists under the kinds in use, with its bytes; a label listed twice or
// a listed file that cannot be read back is reported in *why.
Store ReadAll(std::string* why) {
  Store out;
  for (FileKind kind = 0; kind <= 3; ++kind) {
    std::uint8_t list[400] = {};
    std::uint32_t count = 0;
    if (QVCA_ReadLabelList(kind, list, &count) != 0) {
      *why = "the label list of kind " + std::to_string(kind) + " cannot be read";
      return out;
    }
    const char* p = reinterpret_cast<const char*>(list);
    for (std::uint32_t i = 0; i < count; ++i) {
      const File f{p, kind};
      p += f.label.size() + 1;
      if (out.count(f) != 0) *why = f.label + " is listed twice";
      std::optional<Bytes> bytes = Export(f);
      if (!bytes) *why = f.label + " is listed but cannot be read";
      out[f] = bytes.value_or(Bytes{});
    }
  }
  return out;
}

// The store after an interrupted export: the same files with the same bytes as before,
// except the one file the export changes, which may be its old version, its new one, or
// (a delete, or a replacement without room for both) gone. An export that rebuilds the
// store (a format) only has to leave it readable.
struct Change {
  std::optional<File> file;    // the file the export changes
  std::optional<Bytes> after;  // its new bytes (nullopt: deleted)
  bool wholeStore = false;     // the export rebuilds the whole store
};

std::string CheckStore(const Store& before, const Change& change) {
  std::string why;
  const Store now = ReadAll(&why);
  if (!why.empty() || change.wholeStore) return why;
  for (const auto& [f, bytes] : before) {
    if (change.file && !(f < *change.file) && !(*change.file < f)) continue;
    const auto it = now.find(f);
    if (it == now.end()) return f.label + " is gone";
    if (it->second != bytes) return f.label + " lost its bytes";
  }
  for (const auto& [f, bytes] : now) {
    if (before.count(f) == 0 && !(change.file && !(f < *change.file) && !(*change.file < f))) {
      return f.label + " appeared";
    }
  }
  if (change.file) {
    const auto old = before.find(*change.file);
    const auto it = now.find(*change.file);
    const std::optional<Bytes> was =
        old == before.end() ? std::nullopt : std::optional<Bytes>(old->second);
    const std::optional<Bytes> is =
        it == now.end() ? std::nullopt : std::optional<Bytes>(it->second);
    if (is && is != was && is != change.after) {
      return change.file->label + " is neither its old nor its new version";
    }
  }
  return "";
}

bool CardLockFree() {
  bool free = false;
  std::thread([&free] {
    free = qv::CardLock().try_lock();
    if (free) qv::CardLock().unlock();
  }).join();
  return free;
}

std::int32_t EnablePin() {
  Bytes pin(std::begin(qv::config::kDefaultUserPin), std::end(qv::config::kDefaultUserPin));
  const ByteBlob blob = BlobOf(pin);
  return QV_EnablePVK(kStore, &blob, PIN_MODE_GIVEN);
}

// Fixed inputs of the exports.
const Bytes& Certificate() {
  static const Bytes c = Pattern(600, 0x21);
  return c;
}
const Bytes& Document() {
  static const Bytes d = Pattern(70, 0x31);
  return d;
}
const Bytes& SoftwareKey() {
  static const Bytes k = Pattern(48, 0x41);
  return k;
}
const Bytes& Block() {  // a 128-byte block below every 1024-bit modulus
  static const Bytes b = [] {
    Bytes x = Pattern(128, 0x51);
    x[0] = 0;
    return x;
  }();
  return b;
}

// One export on its successful path. `before` sets up process state (not on the card, not
// traced); `run` is the call swept. An export that gets past a refused command (a step whose
// refusal is expected on some cards, a retried one) may report success only when `whole`
// finds its work done; without `whole` every refusal must be reported.
struct ExportCase {
  const char* name;
  std::function<std::int32_t()> run;
  Change change{};
  std::function<void()> before = [] {};
  std::function<std::string()> whole = nullptr;
};

// The signature pair works at the given size: the card signs a block of the key's size and
// the public key handed out verifies it.
std::string SignaturePairWorks(std::size_t bits) {
  if (EnablePin() != 0) return "the PIN is refused";
  const std::size_t size = bits / 8;
  Bytes blob(20 + size);
  ByteBlob out = BlobOf(blob);
  if (QV_ExportPublicKey(KeyPath("x\\03").h(), &out) != 0) return "no public key";
  const Bytes digest = Sha256(Bytes{'s'});
  const Bytes block = Sha256SignatureBlock(digest, size);
  Bytes signature(size);
  auto length = static_cast<std::uint32_t>(size);
  if (QV_AsymmetricSignData(KeyPath("x\\04").h(), block.data(), length, signature.data(), &length,
                            CALG_RSA_SIGN) != 0) {
    return "the card does not sign";
  }
  Pkey key = FromPublicKeyBlob(blob);
  return VerifiesWith(key.get(), digest, signature, EVP_sha256()) ? "" : "the pair does not match";
}

std::string SignaturePairWhole() {
  return SignaturePairWorks(1024);
}

std::string SignaturePair2048Whole() {
  return SignaturePairWorks(2048);
}

// A freshly formatted card: an empty, readable store and the default PIN.
std::string FormattedWhole() {
  std::string why;
  if (!ReadAll(&why).empty()) return "files left after a format";
  if (!why.empty()) return why;
  return QVCA_Login(1, DefaultPin().c_str()) == 0 ? "" : "the default PIN is refused";
}

// Two SSF33 blocks through the card, either way.
using SymmetricCall = std::int32_t (*)(ByteBlob*, std::uint32_t, std::uint32_t, const std::uint8_t*,
                                       std::uint32_t, std::uint8_t*, std::uint32_t*, std::uint32_t,
                                       std::uint32_t);
std::int32_t Ssf33(SymmetricCall fn) {
  Bytes key = Pattern(16, 0x81);
  ByteBlob k = BlobOf(key);
  Bytes out(32);
  std::uint32_t n = 32;
  return fn(&k, 0, 0, Block().data(), 32, out.data(), &n, CALG_SSF33, 0);
}

void PrintTo(const ExportCase& c, std::ostream* os) {
  *os << c.name;
}

std::int32_t Import(const File& f, const Bytes& b) {
  return QVCA_ImportFile(f.label.c_str(), f.kind, b.data(), static_cast<std::uint32_t>(b.size()));
}

std::int32_t ImportCert(std::uint32_t usage, const Bytes& cert) {
  const ByteBlob blob{static_cast<std::uint32_t>(cert.size()),
                      const_cast<std::uint8_t*>(cert.data())};
  std::uint8_t name[48] = {};
  ByteBlob nameBlob{48, name};
  return QVCERT_ImportCert(kStore, &blob, 1, 1, &nameBlob, usage);
}

// Installs a libcrypto key of the given size (the same key in every run) as the pair of spec.
std::int32_t ImportKey(unsigned bits, std::uint32_t spec) {
  static const Pkey key1024 = GenerateRsa(1024);
  static const Pkey key2048 = GenerateRsa(2048);
  Bytes blob = PrivateKeyBlob((bits == 2048 ? key2048 : key1024).get(), bits);
  const ByteBlob b = BlobOf(blob);
  KeyPath pub, priv;
  return QV_ImportPrivateKey("x", &b, spec, &pub.blob, &priv.blob);
}

std::vector<ExportCase> Cases() {
  const File newFile{"n", 0};
  const File doc{"doc", 0};
  const File sig{"LAB_USERCERT_SIG", 1};
  const Bytes newCert = Pattern(500, 0x61);
  return {
      {"CreateContainer", [] { return QV_CreateContainer("x"); }, {}, [] {}, SignaturePairWhole},
      {"FindContainerAndKeypair",
       [] {
         KeyPath p[4];
         return QV_FindContainerAndKeypair("x", &p[0].blob, &p[1].blob, &p[2].blob, &p[3].blob);
       }},
      {"GenAsymmetricKey",
       [] {
         KeyPath pub, priv;
         return QV_GenAsymmetricKey("x", &pub.blob, &priv.blob, 0, 0, AT_SIGNATURE);
       },
       {},
       [] {},
       SignaturePairWhole},
      {"ImportPrivateKey", [] { return ImportKey(1024, AT_KEYEXCHANGE); }},
      {"GenAsymmetricKey2048",
       [] {
         KeyPath pub, priv;
         return QV_GenAsymmetricKey("x", &pub.blob, &priv.blob, 2048u << 16, 0, AT_SIGNATURE);
       },
       {},
       [] {},
       SignaturePair2048Whole},
      {"ImportPrivateKey2048", [] { return ImportKey(2048, AT_SIGNATURE); }},
      {"ImportPrivateKeyEx",
       [] {
         static const Pkey key = GenerateRsa(1024);
         // Each component at its offset in the record.
         CardRsaComponents c{};
         const struct {
           std::size_t offset;
           Bytes value;
         } parts[] = {
             {CARD_RSA_OFFSET_MODULUS, Param(key.get(), OSSL_PKEY_PARAM_RSA_N, 128)},
             {CARD_RSA_OFFSET_PRIME_P, Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, 64)},
             {CARD_RSA_OFFSET_PRIME_Q, Param(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, 64)},
             {CARD_RSA_OFFSET_EXP_DP, Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, 64)},
             {CARD_RSA_OFFSET_EXP_DQ, Param(key.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, 64)},
             {CARD_RSA_OFFSET_COEFF, Param(key.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 64)}};
         for (const auto& p : parts)
           std::memcpy(c.bytes + p.offset, p.value.data(), p.value.size());
         KeyPath pub, priv;
         return QV_ImportPrivateKeyEx("x", 0, AT_SIGNATURE, &pub.blob, &priv.blob, c);
       }},
      {"ExportPublicKey",
       [] {
         Bytes out(148);
         ByteBlob b = BlobOf(out);
         return QV_ExportPublicKey(KeyPath("x\\03").h(), &b);
       }},
      {"ExportSymmetricKeyWrapped",
       [] {
         Bytes key = Pattern(24, 0x71);
         const ByteBlob session = BlobOf(key);
         Bytes out(200);
         ByteBlob b = BlobOf(out);
         return QV_ExportSymmetricKey(&session, KeyPath("x\\01").h(), &b, CALG_3DES);
       }},
      {"AsymmetricEncrypt",
       [] {
         Bytes out(128);
         std::uint32_t n = 128;
         return QV_AsymmetricEncrypt(KeyPath("x\\01").h(), 0, 0, out.data(), &n, Block().data(),
                                     128, CALG_RSA_KEYX);
       }},
      {"AsymmetricDecrypt",
       [] {
         Bytes out(256);
         std::uint32_t n = 256;
         return QV_AsymmetricDecrypt(KeyPath("x\\02").h(), 0, 0, out.data(), &n, Block().data(),
                                     128, CALG_RSA_KEYX);
       },
       {},
       [] { EnablePin(); }},
      {"AsymmetricSignData",
       [] {
         Bytes out(128);
         std::uint32_t n = 128;
         return QV_AsymmetricSignData(KeyPath("x\\04").h(), Block().data(), 128, out.data(), &n,
                                      CALG_RSA_SIGN);
       },
       {},
       [] { EnablePin(); }},
      {"AsymmetricVerifySign",
       [] {
         Bytes out(128);
         std::uint32_t n = 128;
         return QV_AsymmetricVerifySign(KeyPath("x\\03").h(), out.data(), &n, Block().data(), 128,
                                        CALG_RSA_SIGN);
       }},
      {"SymmetricEncryptSsf33", [] { return Ssf33(QV_SymmetricEncrypt); }},
      {"SymmetryDecryptSsf33", [] { return Ssf33(QV_SymmetryDecrypt); }},
      {"EnablePVK", [] { return EnablePin(); }},
      {"SetPVKEnabelData",
       [] {
         const std::string pin = DefaultPin();
         Bytes current(pin.c_str(), pin.c_str() + pin.size() + 1);
         Bytes next(kNewPin, kNewPin + 7);
         const ByteBlob c = BlobOf(current);
         const ByteBlob n = BlobOf(next);
         return QV_SetPVKEnabelData(kStore, &c, &n, PIN_MODE_GIVEN);
       }},
      {"Login", [] { return QVCA_Login(1, DefaultPin().c_str()); }},
      {"SetPin", [] { return QVCA_SetPin(1, kNewPin); }},
      {"UnLock", [] { return QVCA_UnLock(0, 0); }},
      {"Format",
       [] { return QVCA_Format(0, 0); },
       {std::nullopt, std::nullopt, true},
       [] {},
       FormattedWhole},
      {"ImportFileNew",
       [=] { return Import(newFile, Pattern(40, 0x91)); },
       {newFile, Pattern(40, 0x91)}},
      {"ImportFileReplace",
       [=] { return Import(doc, Pattern(90, 0x92)); },
       {doc, Pattern(90, 0x92)}},
      {"ExportFile", [=] { return Export(doc) ? 0 : -1; }},
      {"DeleteFile",
       [=] { return QVCA_DeleteFile(doc.label.c_str(), doc.kind); },
       {doc, std::nullopt}},
      {"ReadLabelList",
       [] {
         std::uint8_t list[400];
         std::uint32_t count = 0;
         return QVCA_ReadLabelList(0, list, &count);
       }},
      {"ImportPrivateKeySoftware",
       [] {
         Bytes k = Pattern(64, 0xA1);
         const ByteBlob b = BlobOf(k);
         return QVCA_ImportPrivateKey(&b, 0, 0, 0);
       },
       {File{"LBL_KEY", 2}, Pattern(64, 0xA1)}},
      {"ExportPrivateKeySoftware",
       [] {
         Bytes out(256);
         ByteBlob b = BlobOf(out);
         return QVCA_ExportPrivateKey(0, "abcdef", 0, &b);
       }},
      {"EnumCerstoreName",
       [] {
         std::uint8_t name[32];
         std::uint32_t n = 32;
         return QVCA_EnumCerstoreName(name, &n);
       }},
      {"EnumKeyContainerName",
       [] {
         std::uint8_t name[32];
         std::uint32_t n = 32;
         return QVCA_EnumKeyContainerName(name, &n);
       }},
      {"ImportCert", [=] { return ImportCert(2, newCert); }, {sig, newCert}},
      {"ExportCert",
       [] {
         Bytes out(2048);
         ByteBlob b = BlobOf(out);
         char name[] = "quorvane\\LAB_USERCERT_SIG";
         const ByteBlob handle{sizeof name, reinterpret_cast<std::uint8_t*>(name)};
         return QVCERT_ExportCert(&b, 1, &handle);
       }},
      {"GetUserCert",
       [] {
         Bytes out(2048);
         ByteBlob b = BlobOf(out);
         return QVCERT_GetUserCert(1, 2, &b);
       }},
      {"EnumCertInStore",
       [] {
         std::uint8_t name[48] = {};
         ByteBlob b{48, name};
         return QVCERT_EnumCertInStore(kStore, 1, &b, 0);
       },
       {},
       [] { QVCERT_FindCertStore(0); }},
  };
}

class ExportSweep : public ::testing::TestWithParam<ExportCase> {
 protected:
  // The starting image: both key pairs installed, two user certificates, a document, a
  // software key blob and a file of another kind.
  void SetUp() override {
    ASSERT_EQ(EnablePin(), 0);
    for (const std::uint32_t spec : {AT_SIGNATURE, AT_KEYEXCHANGE}) {
      const Pkey key = GenerateRsa(1024);
      Bytes blob = PrivateKeyBlob(key.get(), 1024);
      const ByteBlob b = BlobOf(blob);
      KeyPath pub, priv;
      ASSERT_EQ(QV_ImportPrivateKey("x", &b, spec, &pub.blob, &priv.blob), 0);
    }
    ASSERT_EQ(ImportCert(1, Pattern(300, 0x11)), 0);
    ASSERT_EQ(ImportCert(2, Certificate()), 0);
    ASSERT_EQ(Import(File{"doc", 0}, Document()), 0);
    ASSERT_EQ(Import(File{"other", 3}, Pattern(9, 0xC1)), 0);
    const ByteBlob key{static_cast<std::uint32_t>(SoftwareKey().size()),
                       const_cast<std::uint8_t*>(SoftwareKey().data())};
    ASSERT_EQ(QVCA_ImportPrivateKey(&key, 0, 0, 0), 0);
    QV_DisabelPVK(0);
    std::string why;
    before_ = ReadAll(&why);
    ASSERT_EQ(why, "");
    pristine_ = env_.dir() + "/pristine.img";
    std::filesystem::copy_file(env_.image(), pristine_);
  }

  // The starting image and process state again, the trace emptied.
  void Restart() const {
    CardEnv::SetFaults(nullptr);
    std::filesystem::copy_file(pristine_, env_.image(),
                               std::filesystem::copy_options::overwrite_existing);
    QV_DisabelPVK(0);
    GetParam().before();
    env_.ClearTrace();
  }

  std::size_t CommandsOfTheExport() {
    Restart();
    EXPECT_EQ(GetParam().run(), 0) << "the successful path failed";
    const std::size_t n = env_.Commands().size();
    EXPECT_EQ(CheckStore(before_, GetParam().change), "");
    return n;
  }

  // What every run must leave, refused or not; an empty string when all is well.
  std::string CheckAfter() const {
    CardEnv::SetFaults(nullptr);
    if (!CardLockFree()) return "the card lock is held";
    if (qv::Session().reader != 0) return "the reader is open";
    std::string why = CheckStore(before_, GetParam().change);
    if (!why.empty() && GetParam().change.wholeStore) {
      // A format cut short leaves a card to be formatted again, and that one must finish.
      if (QVCA_Format(0, 0) != 0) return why + ", and formatting again fails";
      why = FormattedWhole();
    }
    return why;
  }

  CardEnv env_;
  Store before_;
  std::string pristine_;
};

TEST_P(ExportSweep, EachCommandRefusedInTurn) {
  const ExportCase& c = GetParam();
  const std::size_t n = CommandsOfTheExport();
  ASSERT_GT(n, 0u) << c.name << " sends no command";
  int recovered = 0;
  for (std::size_t k = 1; k <= n; ++k) {
    Restart();
    const std::string rule = std::to_string(k) + "=6581";
    CardEnv::SetFaults(rule.c_str());
    const std::int32_t r = c.run();
    CardEnv::SetFaults(nullptr);
    EXPECT_EQ(CheckAfter(), "") << c.name << ", command " << k << " of " << n << " refused";
    if (r == 0) {
      ++recovered;
      EXPECT_TRUE(c.whole) << c.name << ": command " << k << " of " << n
                           << " refused, yet success reported";
      if (c.whole) {
        EXPECT_EQ(c.whole(), "") << c.name << ": success after refusing command " << k;
      }
    }
  }
  RecordProperty("commands", static_cast<int>(n));
  std::printf("%s: %zu commands refused in turn, %d got past\n", c.name, n, recovered);
}

// The changes torn here: a format, a certificate import and the two PIN changes (a file
// store, a delete and the key installs are torn by their own suites).
std::vector<ExportCase> TornCases() {
  std::vector<ExportCase> out;
  for (ExportCase& c : Cases()) {
    const std::string name = c.name;
    if (name == "Format" || name == "ImportCert" || name == "SetPVKEnabelData" ||
        name == "SetPin") {
      out.push_back(std::move(c));
    }
  }
  return out;
}

class ExportTorn : public ExportSweep {};

TEST_P(ExportTorn, ProcessKilledAtEachCommand) {
  const ExportCase& c = GetParam();
  const std::size_t n = CommandsOfTheExport();
  for (std::size_t k = 1; k <= n; ++k) {
    Restart();
    ASSERT_TRUE(CardEnv::KilledAtCommand(k, [&] { c.run(); }))
        << "the child was to die at command " << k;
    std::string dump;
    EXPECT_EQ(CardEnv::RunQvcard("dump " + env_.image(), &dump), 0)
        << c.name << ", killed at command " << k << ": the image does not load";
    EXPECT_EQ(CheckAfter(), "") << c.name << ", killed at command " << k << " of " << n;
    if (c.name == std::string("SetPVKEnabelData") || c.name == std::string("SetPin")) {
      // The PIN is the old one or the new one.
      const bool old = QVCA_Login(1, DefaultPin().c_str()) == 0;
      EXPECT_TRUE(old || QVCA_Login(1, kNewPin) == 0)
          << c.name << ", killed at command " << k << ": neither PIN is taken";
    }
  }
  std::printf("%s: killed at each of %zu commands\n", c.name, n);
}

INSTANTIATE_TEST_SUITE_P(CardExports, ExportSweep, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(CardChanges, ExportTorn, ::testing::ValuesIn(TornCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv::test
