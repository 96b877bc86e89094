// The module loaded into the test process, on a throw-away emulated card, and the shell runs
// of the real clients against it.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/card_env.h"
#include "quorvane.h"
#include "support/rsa_keys.h"

#include <p11-kit/pkcs11.h>  // NOLINT: after the standard headers (it defines `value`, `count`)

namespace qvp11test {

using Bytes = std::vector<std::uint8_t>;

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a shell command line; its standard output and error are kept.
ToolRun Shell(const qv::test::CardEnv& env, const std::string& command);
std::string Slurp(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

// The security officer's PIN (the configured unlock key) and the card's default user PIN.
std::string SoPin();
inline constexpr char kUserPin[] = QV_TEST_USER_PIN;
inline constexpr char kModule[] = QV_PKCS11_MODULE;

// A PIN or label as Cryptoki takes it.
inline CK_UTF8CHAR* Utf8(const std::string& s) {
  return reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(s.data()));
}

class ModuleTest : public ::testing::Test {
 protected:
  explicit ModuleTest(qv::test::CardKind kind = qv::test::CardKind::kFormatted) : env_(kind) {}
  void SetUp() override;
  void TearDown() override;

  CK_SESSION_HANDLE Open(bool rw = true);
  // A program's start, as the runs of EachCommandRefusedAndKilled make it: C_Initialize, then
  // a R/W session in *s; CKR_OK or the first failure's code.
  CK_RV InitializeAndOpen(CK_SESSION_HANDLE* s);
  CK_RV LoginUser(CK_SESSION_HANDLE s, const std::string& pin = kUserPin);
  std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> tmpl);
  Bytes Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type);
  // Has the card make the container's pair named by id (01 exchange, 02 signature).
  CK_RV GenerateCardPair(CK_SESSION_HANDLE s, CK_BYTE id, CK_OBJECT_HANDLE* pub,
                         CK_OBJECT_HANDLE* priv, CK_ULONG bits = 1024);
  // A software session key pair of `bits` bits.
  void SessionPair(CK_SESSION_HANDLE s, CK_ULONG bits, CK_OBJECT_HANDLE* pub,
                   CK_OBJECT_HANDLE* priv);
  // Signs from `threads` threads, each in a session of its own, `each` messages apiece, and
  // counts the signatures libcrypto accepts.
  int SignFromThreads(CK_OBJECT_HANDLE priv, const Bytes& modulus, int threads, int each);
  Bytes Sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& data,
             CK_RV* rv = nullptr);

  qv::test::CardEnv env_;
  void* lib_ = nullptr;
  CK_FUNCTION_LIST* p11_ = nullptr;
};

// Runs `run` (a program's calls from C_Initialize to C_Finalize; the module is finalized
// before) once whole, then twice for each card command k of that run: with command k refused
// (6581), and with the process killed as k is about to be sent (in a forked child); the card
// image is put back before each run. check(kill, rv) judges what is left, rv being the refused
// run's result. Returns the number of commands.
std::size_t EachCommandRefusedAndKilled(const qv::test::CardEnv& env,
                                        const std::function<CK_RV()>& run,
                                        const std::function<void(bool, CK_RV)>& check);

// libcrypto's public key of the given big-endian modulus and exponent (tests/support).
using RsaKey = qv::test::Pkey;
inline RsaKey RsaPublicKey(const Bytes& modulus, const Bytes& exponent) {
  return qv::test::RsaPublicKey(modulus, exponent);
}

// Whether libcrypto accepts `signature` over `data` made with `mechanism` by the RSA key
// (modulus, exponent).
bool OpensslVerifies(const Bytes& modulus, const Bytes& exponent, CK_MECHANISM_TYPE mechanism,
                     const Bytes& data, const Bytes& signature);

}  // namespace qvp11test
