#include <dlfcn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/rsa_keys.h"

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

ToolRun Shell(const qv::test::CardEnv& env, const std::string& command) {
  const std::string out = env.dir() + "/run.out", err = env.dir() + "/run.err";
  const std::string line = "(" + command + ") </dev/null >" + out + " 2>" + err;
  const int status = std::system(line.c_str());
  ToolRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = Slurp(out);
  run.err = Slurp(err);
  return run;
}

std::string SoPin() {
  static constexpr unsigned char kBytes[] = {QV_TEST_SO_PIN};
  return std::string(reinterpret_cast<const char*>(kBytes), sizeof kBytes);
}

void ModuleTest::SetUp() {
  lib_ = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib_, nullptr) << dlerror();
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib_, "C_GetFunctionList"));
  ASSERT_NE(get, nullptr);
  ASSERT_EQ(get(&p11_), CKR_OK);
  ASSERT_EQ(p11_->C_Initialize(nullptr), CKR_OK);
}

void ModuleTest::TearDown() {
  if (p11_ != nullptr) p11_->C_Finalize(nullptr);
}

CK_SESSION_HANDLE ModuleTest::Open(bool rw) {
  CK_SESSION_HANDLE s = 0;
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
  EXPECT_EQ(p11_->C_OpenSession(0, flags, nullptr, nullptr, &s), CKR_OK);
  return s;
}

CK_RV ModuleTest::InitializeAndOpen(CK_SESSION_HANDLE* s) {
  const CK_RV rv = p11_->C_Initialize(nullptr);
  if (rv != CKR_OK) return rv;
  return p11_->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, s);
}

CK_RV ModuleTest::LoginUser(CK_SESSION_HANDLE s, const std::string& pin) {
  return p11_->C_Login(s, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(const_cast<char*>(pin.data())),
                       pin.size());
}

std::vector<CK_OBJECT_HANDLE> ModuleTest::Find(CK_SESSION_HANDLE s,
                                               std::vector<CK_ATTRIBUTE> tmpl) {
  std::vector<CK_OBJECT_HANDLE> found(64);
  CK_ULONG n = 0;
  EXPECT_EQ(p11_->C_FindObjectsInit(s, tmpl.data(), tmpl.size()), CKR_OK);
  EXPECT_EQ(p11_->C_FindObjects(s, found.data(), found.size(), &n), CKR_OK);
  EXPECT_EQ(p11_->C_FindObjectsFinal(s), CKR_OK);
  found.resize(n);
  return found;
}

Bytes ModuleTest::Attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_TYPE type) {
  CK_ATTRIBUTE a{type, nullptr, 0};
  if (p11_->C_GetAttributeValue(s, o, &a, 1) != CKR_OK) return {};
  Bytes bytes(a.ulValueLen);
  a.pValue = bytes.data();
  EXPECT_EQ(p11_->C_GetAttributeValue(s, o, &a, 1), CKR_OK);
  return bytes;
}

CK_RV ModuleTest::GenerateCardPair(CK_SESSION_HANDLE s, CK_BYTE id, CK_OBJECT_HANDLE* pub,
                                   CK_OBJECT_HANDLE* priv, CK_ULONG bits) {
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pubT[] = {
      {CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, &id, 1}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_ID, &id, 1}};
  return p11_->C_GenerateKeyPair(s, &gen, pubT, 3, privT, 2, pub, priv);
}

void ModuleTest::SessionPair(CK_SESSION_HANDLE s, CK_ULONG bits, CK_OBJECT_HANDLE* pub,
                             CK_OBJECT_HANDLE* priv) {
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE pubT[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_TOKEN, &no, sizeof no}};
  CK_ATTRIBUTE privT[] = {{CKA_TOKEN, &no, sizeof no}};
  ASSERT_EQ(p11_->C_GenerateKeyPair(s, &gen, pubT, 2, privT, 1, pub, priv), CKR_OK);
}

Bytes ModuleTest::Sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key,
                       const Bytes& data, CK_RV* rv) {
  CK_MECHANISM mech{m, nullptr, 0};
  CK_RV r = p11_->C_SignInit(s, &mech, key);
  Bytes sig(512);
  CK_ULONG n = sig.size();
  if (r == CKR_OK)
    r = p11_->C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &n);
  if (rv != nullptr) {
    *rv = r;
  } else {
    EXPECT_EQ(r, CKR_OK);
  }
  sig.resize(r == CKR_OK ? n : 0);
  return sig;
}

int ModuleTest::SignFromThreads(CK_OBJECT_HANDLE priv, const Bytes& modulus, int threads,
                                int each) {
  std::atomic<int> good{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      CK_SESSION_HANDLE mine = 0;
      if (p11_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &mine) != CKR_OK) return;
      for (int i = 0; i < each; ++i) {
        const Bytes message = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
        CK_RV rv = CKR_OK;
        const Bytes sig = Sign(mine, CKM_SHA256_RSA_PKCS, priv, message, &rv);
        if (rv == CKR_OK &&
            OpensslVerifies(modulus, {1, 0, 1}, CKM_SHA256_RSA_PKCS, message, sig)) {
          ++good;
        }
      }
      p11_->C_CloseSession(mine);
    });
  }
  for (std::thread& th : running) th.join();
  return good.load();
}

bool OpensslVerifies(const Bytes& modulus, const Bytes& exponent, CK_MECHANISM_TYPE mechanism,
                     const Bytes& data, const Bytes& signature) {
  const qv::test::Pkey owned = qv::test::RsaPublicKey(modulus, exponent);
  EVP_PKEY* key = owned.get();
  bool ok = false;
  const EVP_MD* md = mechanism == CKM_SHA1_RSA_PKCS     ? EVP_sha1()
                     : mechanism == CKM_SHA256_RSA_PKCS ? EVP_sha256()
                     : mechanism == CKM_SHA384_RSA_PKCS ? EVP_sha384()
                     : mechanism == CKM_SHA512_RSA_PKCS ? EVP_sha512()
                                                        : nullptr;
  if (key != nullptr && md != nullptr) {
    EVP_MD_CTX* mctx = EVP_MD_CTX_new();
    ok = EVP_DigestVerifyInit(mctx, nullptr, md, nullptr, key) == 1 &&
         EVP_DigestVerify(mctx, signature.data(), signature.size(), data.data(), data.size()) == 1;
    EVP_MD_CTX_free(mctx);
  } else if (key != nullptr) {
    // CKM_RSA_PKCS signs the data as given; CKM_RSA_X_509 is the raw transform.
    EVP_PKEY_CTX* vctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    Bytes recovered(signature.size());
    std::size_t got = recovered.size();
    const int pad = mechanism == CKM_RSA_X_509 ? RSA_NO_PADDING : RSA_PKCS1_PADDING;
    if (EVP_PKEY_verify_recover_init(vctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(vctx, pad) == 1 &&
        EVP_PKEY_verify_recover(vctx, recovered.data(), &got, signature.data(), signature.size()) ==
            1) {
      recovered.resize(got);
      Bytes expected = data;
      if (mechanism == CKM_RSA_X_509) expected.insert(expected.begin(), got - data.size(), 0);
      ok = recovered == expected;
    }
    EVP_PKEY_CTX_free(vctx);
  }
  return ok;
}

std::size_t EachCommandRefusedAndKilled(const qv::test::CardEnv& env,
                                        const std::function<CK_RV()>& run,
                                        const std::function<void(bool, CK_RV)>& check) {
  using qv::test::CardEnv;
  const std::string pristine = env.dir() + "/pristine.img";
  std::filesystem::copy_file(env.image(), pristine,
                             std::filesystem::copy_options::overwrite_existing);
  auto restart = [&] {
    CardEnv::SetFaults(nullptr);
    std::filesystem::copy_file(pristine, env.image(),
                               std::filesystem::copy_options::overwrite_existing);
    env.ClearTrace();
  };
  restart();
  EXPECT_EQ(run(), CKR_OK) << "the whole run failed";
  const std::size_t n = env.Commands().size();
  check(false, CKR_OK);
  for (std::size_t k = 1; k <= n; ++k) {
    for (const bool kill : {false, true}) {
      SCOPED_TRACE("command " + std::to_string(k) + " of " + std::to_string(n) +
                   (kill ? " killed" : " refused"));
      restart();
      CK_RV rv = CKR_OK;
      if (kill) {
        EXPECT_TRUE(CardEnv::KilledAtCommand(k, [&] { run(); }));
      } else {
        CardEnv::SetFaults((std::to_string(k) + "=6581").c_str());
        rv = run();
      }
      CardEnv::SetFaults(nullptr);
      check(kill, rv);
    }
  }
  return n;
}

}  // namespace qvp11test
