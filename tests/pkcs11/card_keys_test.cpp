// The container's key pairs through the module: generated on the card, signing and decrypting
// there, checked with libcrypto and through the real clients.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros
#include "pin/scripted_pinentry.h"

namespace qvp11test {
namespace {

using qv::test::CardEnv;

class CardKeyTest : public ModuleTest {
 protected:
  void SetUp() override { ModuleTest::SetUp(); }
  // Generates the card's pair named by id (01 exchange, 02 signature) through the module.
  CK_RV Generate(CK_SESSION_HANDLE s, CK_BYTE id, CK_ULONG bits, CK_OBJECT_HANDLE* pub,
                 CK_OBJECT_HANDLE* priv) {
    return GenerateCardPair(s, id, pub, priv, bits);
  }
  // The plain bytes encrypted in software with the public key (CKM_RSA_PKCS), then opened by
  // the card with the private key; what came back, empty when a step failed.
  Bytes SealAndOpen(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE pub, CK_OBJECT_HANDLE priv,
                    const Bytes& plain, std::size_t k) {
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes cipher(k), opened(k);
    CK_ULONG n = cipher.size();
    if (p11_->C_EncryptInit(s, &pkcs, pub) != CKR_OK ||
        p11_->C_Encrypt(s, const_cast<CK_BYTE*>(plain.data()), plain.size(), cipher.data(), &n) !=
            CKR_OK ||
        n != k || p11_->C_DecryptInit(s, &pkcs, priv) != CKR_OK) {
      return {};
    }
    n = opened.size();
    if (p11_->C_Decrypt(s, cipher.data(), cipher.size(), opened.data(), &n) != CKR_OK) return {};
    opened.resize(n);
    return opened;
  }
};

TEST_F(CardKeyTest, CardPairSignsWithEveryMechanismAndLibcryptoVerifies) {
  const CK_SESSION_HANDLE s = Open();
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  EXPECT_EQ(Generate(s, 0x02, 1024, &pub, &priv), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(LoginUser(s), CKR_OK);
  for (CK_ULONG bits : {512UL, 1023UL, 1536UL, 4096UL}) {  // the card holds 1024 or 2048 bits
    EXPECT_EQ(Generate(s, 0x02, bits, &pub, &priv), CKR_KEY_SIZE_RANGE) << bits;
  }
  EXPECT_EQ(Generate(s, 0x07, 1024, &pub, &priv), CKR_ATTRIBUTE_VALUE_INVALID);
  ASSERT_EQ(Generate(s, 0x02, 1024, &pub, &priv), CKR_OK);
  const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
  const Bytes exponent = Attribute(s, pub, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(modulus.size(), 128u);
  EXPECT_EQ(Attribute(s, priv, CKA_ID), Bytes{0x02});
  EXPECT_EQ(Attribute(s, priv, CKA_EXTRACTABLE), Bytes{CK_FALSE});
  CK_ATTRIBUTE secret{CKA_PRIME_1, nullptr, 0};
  EXPECT_EQ(p11_->C_GetAttributeValue(s, priv, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);

  const Bytes message(300, 'c');
  for (CK_MECHANISM_TYPE m :
       {CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS}) {
    EXPECT_TRUE(OpensslVerifies(modulus, exponent, m, message, Sign(s, m, priv, message))) << m;
  }
  const Bytes digestInfo(35, 'd');
  EXPECT_TRUE(OpensslVerifies(modulus, exponent, CKM_RSA_PKCS, digestInfo,
                              Sign(s, CKM_RSA_PKCS, priv, digestInfo)));
  Bytes raw(128, 0x11);
  raw[0] = 0x01;
  EXPECT_TRUE(
      OpensslVerifies(modulus, exponent, CKM_RSA_X_509, raw, Sign(s, CKM_RSA_X_509, priv, raw)));
  CK_RV rv = CKR_OK;
  Sign(s, CKM_RSA_PKCS, priv, Bytes(118, 1), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);

  // Encrypted in software with the public key, opened by the card.
  const Bytes sealed(message.begin(), message.begin() + 40);
  EXPECT_EQ(SealAndOpen(s, pub, priv, sealed, 128), sealed);

  // After logout the private key is out of sight, and the library holds no PIN to use.
  ASSERT_EQ(p11_->C_Logout(s), CKR_OK);
  CK_OBJECT_CLASS klass = CKO_PRIVATE_KEY;
  EXPECT_TRUE(Find(s, {{CKA_CLASS, &klass, sizeof klass}}).empty());
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(p11_->C_SignInit(s, &sha, priv), CKR_KEY_HANDLE_INVALID);
}

TEST_F(CardKeyTest, SeveralThreadsSignWithTheCardKey) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(s, 0x01, 1024, &pub, &priv), CKR_OK);
  const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
  EXPECT_EQ(SignFromThreads(priv, modulus, 4, 3), 12);
}

// The public keys are read once for the card and kept: a search for keys sends the card
// nothing. A pair the module makes again is read again, so the search finds its new public key
// and the signature verifies with it.
TEST_F(CardKeyTest, KeptPublicKeysFollowAPairMadeAgain) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(s, 0x02, 1024, &pub, &priv), CKR_OK);
  const Bytes first = Attribute(s, pub, CKA_MODULUS);
  ASSERT_EQ(Generate(s, 0x02, 1024, &pub, &priv), CKR_OK);
  const Bytes second = Attribute(s, pub, CKA_MODULUS);
  EXPECT_NE(first, second);

  env_.ClearTrace();
  CK_OBJECT_CLASS klass = CKO_PUBLIC_KEY;
  CK_BYTE id = 0x02;
  const std::vector<CK_OBJECT_HANDLE> found =
      Find(s, {{CKA_CLASS, &klass, sizeof klass}, {CKA_ID, &id, 1}});
  EXPECT_TRUE(env_.Commands().empty());
  ASSERT_EQ(found, std::vector<CK_OBJECT_HANDLE>{pub});
  EXPECT_EQ(Attribute(s, found[0], CKA_MODULUS), second);
  const Bytes message(40, 'k');
  EXPECT_TRUE(OpensslVerifies(second, {1, 0, 1}, CKM_SHA256_RSA_PKCS, message,
                              Sign(s, CKM_SHA256_RSA_PKCS, priv, message)));
}

// A pair of 2048 bits on the card: its size comes from the card's public key, the card signs
// and decrypts 256-byte blocks, and a pair made again at the other size is what the same
// handles stand for afterwards, in every session.
TEST_F(CardKeyTest, A2048BitCardPairSignsAndDecryptsAndTheOtherSizeReplacesIt) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_MECHANISM_INFO info{};
  ASSERT_EQ(p11_->C_GetMechanismInfo(0, CKM_RSA_PKCS_KEY_PAIR_GEN, &info), CKR_OK);
  EXPECT_LE(info.ulMinKeySize, 1024u);
  EXPECT_GE(info.ulMaxKeySize, 2048u);
  auto bits = [&](CK_OBJECT_HANDLE pub) {
    CK_ULONG n = 0;
    const Bytes value = Attribute(s, pub, CKA_MODULUS_BITS);
    if (value.size() == sizeof n) std::memcpy(&n, value.data(), sizeof n);
    return n;
  };
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(s, 0x02, 2048, &pub, &priv), CKR_OK);
  EXPECT_EQ(bits(pub), 2048u);
  const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
  const Bytes exponent = Attribute(s, pub, CKA_PUBLIC_EXPONENT);
  ASSERT_EQ(modulus.size(), 256u);
  EXPECT_EQ(Attribute(s, priv, CKA_MODULUS), modulus);
  EXPECT_EQ(exponent, (Bytes{1, 0, 1}));

  const Bytes message(300, 'w');
  for (CK_MECHANISM_TYPE m : {CKM_SHA1_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA512_RSA_PKCS}) {
    EXPECT_TRUE(OpensslVerifies(modulus, exponent, m, message, Sign(s, m, priv, message))) << m;
  }
  Bytes raw(256, 0x22);
  raw[0] = 0x01;
  EXPECT_TRUE(
      OpensslVerifies(modulus, exponent, CKM_RSA_X_509, raw, Sign(s, CKM_RSA_X_509, priv, raw)));
  // The longest PKCS #1 payload 256 bytes hold, and one byte more.
  const Bytes longest(245, 'l');
  EXPECT_TRUE(OpensslVerifies(modulus, exponent, CKM_RSA_PKCS, longest,
                              Sign(s, CKM_RSA_PKCS, priv, longest)));
  CK_RV rv = CKR_OK;
  Sign(s, CKM_RSA_PKCS, priv, Bytes(246, 'l'), &rv);
  EXPECT_EQ(rv, CKR_DATA_LEN_RANGE);

  // Encrypted in software with the public key, opened by the card.
  const Bytes sealed(message.begin(), message.begin() + 200);
  EXPECT_EQ(SealAndOpen(s, pub, priv, sealed, 256), sealed);

  // Made again at 1024 bits from another session: the signature begun with the 2048-bit key
  // ends, and the handles show the new key and sign with it.
  const CK_SESSION_HANDLE other = Open();
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  ASSERT_EQ(p11_->C_SignInit(other, &sha, priv), CKR_OK);
  CK_OBJECT_HANDLE pub2 = 0, priv2 = 0;
  ASSERT_EQ(Generate(s, 0x02, 1024, &pub2, &priv2), CKR_OK);
  EXPECT_EQ(pub2, pub);
  EXPECT_EQ(priv2, priv);
  Bytes signature(256);
  CK_ULONG n = signature.size();
  EXPECT_EQ(p11_->C_Sign(other, const_cast<CK_BYTE*>(message.data()), message.size(),
                         signature.data(), &n),
            CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(bits(pub), 1024u);
  const Bytes small = Attribute(s, pub, CKA_MODULUS);
  ASSERT_EQ(small.size(), 128u);
  EXPECT_TRUE(OpensslVerifies(small, exponent, CKM_SHA256_RSA_PKCS, message,
                              Sign(other, CKM_SHA256_RSA_PKCS, priv, message)));
}

// Another program makes the pair again at the other size while this one holds its handles:
// the signature begun with the old key fails without a wrong answer, and the handle then
// stands for the card's new key.
TEST_F(CardKeyTest, APairMadeAgainElsewhereAtTheOtherSizeIsReadAgain) {
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(s, 0x02, 1024, &pub, &priv), CKR_OK);
  ASSERT_EQ(Attribute(s, pub, CKA_MODULUS).size(), 128u);
  const Bytes message(64, 'e');
  // 1024 to 2048 bits (the card refuses the short block), then back (the library refuses the
  // long one before the card's operation).
  for (const auto& [bits, size] : {std::pair{2048, 256u}, std::pair{1024, 128u}}) {
    SCOPED_TRACE(bits);
    const ToolRun r = Shell(env_, std::string(QV_BUILD_DIR) +
                                      "/qvtool keypair --signature --bits " + std::to_string(bits));
    ASSERT_EQ(r.status, 0) << r.err;
    CK_RV rv = CKR_OK;
    EXPECT_TRUE(Sign(s, CKM_SHA256_RSA_PKCS, priv, message, &rv).empty());
    EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    const Bytes modulus = Attribute(s, pub, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), size);
    EXPECT_TRUE(OpensslVerifies(modulus, {1, 0, 1}, CKM_SHA256_RSA_PKCS, message,
                                Sign(s, CKM_SHA256_RSA_PKCS, priv, message)));
  }
}

// A TCP port nothing listens on now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// One TLS handshake's settings: the server's protocol and signature options, and what the
// server reports of the protocol and of the client's signature.
struct TlsCase {
  const char* server;
  const char* protocol;
  const char* signature;
};

class CardClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  std::string Path(const std::string& name) const { return env_.dir() + "/" + name; }
  ToolRun Tool(const std::string& args) {
    return Shell(env_, std::string("pkcs11-tool --module ") + kModule + " " + args);
  }
  std::string Login() const { return std::string("--login --pin ") + kUserPin + " "; }
  // The signature pair (CKA_ID 02) made by pkcs11-tool, its public key in pub.der and pub.pem.
  void MakePair(int bits = 1024) {
    const ToolRun r =
        Tool(Login() + "--keypairgen --key-type rsa:" + std::to_string(bits) + " --id 02");
    ASSERT_EQ(r.status, 0) << r.err;
    const ToolRun pub = Tool("--read-object --type pubkey --id 02 -o " + Path("pub.der"));
    ASSERT_EQ(pub.status, 0) << pub.err;
    ASSERT_EQ(Shell(env_, "openssl pkey -pubin -inform DER -in " + Path("pub.der") + " -out " +
                              Path("pub.pem"))
                  .status,
              0);
  }
  // openssl's size of the key in pub.pem, in bits.
  int PublicKeyBits() {
    const ToolRun r = Shell(env_, "openssl pkey -pubin -in " + Path("pub.pem") + " -noout -text");
    const std::size_t at = r.out.find("Public-Key: (");
    return at == std::string::npos ? 0 : std::atoi(r.out.c_str() + at + 13);
  }
  void SignsWithEachMechanism();
  void SignsPssAndOpensOaep();
  // TLS client authentication with the card's key through libp11's engine, against a server
  // that insists on a client certificate it can verify; `level` is the cipher option both
  // sides get (empty: openssl's defaults).
  void AuthenticatesTlsClients(const std::vector<TlsCase>& cases, const std::string& level);
  void SshKeygenListsThePair();
  CardEnv env_;
};

void CardClientsTest::SignsWithEachMechanism() {
  WriteFile(Path("msg"), std::string(500, 'x'));
  struct Case {
    const char* mechanism;
    const char* digest;
  };
  for (const Case& c : {Case{"SHA1-RSA-PKCS", "sha1"}, Case{"SHA256-RSA-PKCS", "sha256"},
                        Case{"SHA384-RSA-PKCS", "sha384"}, Case{"SHA512-RSA-PKCS", "sha512"}}) {
    ToolRun r = Tool(Login() + "--sign --id 02 -m " + c.mechanism + " -i " + Path("msg") + " -o " +
                     Path("sig"));
    ASSERT_EQ(r.status, 0) << c.mechanism << r.err;
    r = Shell(env_, std::string("openssl dgst -") + c.digest + " -verify " + Path("pub.pem") +
                        " -signature " + Path("sig") + " " + Path("msg"));
    EXPECT_EQ(r.status, 0) << c.mechanism << r.out << r.err;
  }
  // CKM_RSA_PKCS signs the bytes given (a DigestInfo); openssl recovers them.
  ASSERT_EQ(
      Shell(env_, "openssl dgst -sha256 -binary " + Path("msg") + " > " + Path("hash")).status, 0);
  ToolRun r =
      Tool(Login() + "--sign --id 02 -m RSA-PKCS -i " + Path("hash") + " -o " + Path("sig"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = Shell(env_, "openssl pkeyutl -verifyrecover -pubin -inkey " + Path("pub.pem") + " -in " +
                      Path("sig") + " -pkeyopt rsa_padding_mode:pkcs1 | cmp - " + Path("hash"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

void CardClientsTest::SignsPssAndOpensOaep() {
  WriteFile(Path("msg"), std::string(500, 'x'));
  ToolRun r = Tool(Login() + "--sign --id 02 -m SHA256-RSA-PKCS-PSS -i " + Path("msg") + " -o " +
                   Path("sig"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = Shell(env_,
            "openssl dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 "
            "-verify " +
                Path("pub.pem") + " -signature " + Path("sig") + " " + Path("msg"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  struct Case {
    const char* openssl;  // pkeyutl's OAEP options
    const char* tool;     // pkcs11-tool's
  };
  WriteFile(Path("secret"), "opened by the card");
  for (const Case& c : {Case{"", "--hash-algorithm SHA-1 --mgf MGF1-SHA1"},
                        Case{"-pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256",
                             "--hash-algorithm SHA256 --mgf MGF1-SHA256"}}) {
    r = Shell(env_, "openssl pkeyutl -encrypt -pubin -inkey " + Path("pub.pem") +
                        " -pkeyopt rsa_padding_mode:oaep " + c.openssl + " -in " + Path("secret") +
                        " -out " + Path("sealed"));
    ASSERT_EQ(r.status, 0) << r.err;
    r = Tool(Login() + "--decrypt --id 02 -m RSA-PKCS-OAEP " + c.tool + " -i " + Path("sealed"));
    ASSERT_EQ(r.status, 0) << c.tool << r.err;
    EXPECT_EQ(r.out, "opened by the card") << c.tool;
  }
}

void CardClientsTest::AuthenticatesTlsClients(const std::vector<TlsCase>& cases,
                                              const std::string& level) {
  const std::string key =
      std::string("pkcs11:token=quorvane;id=%02;type=private;pin-value=") + kUserPin;
  ToolRun r = Shell(env_, std::string("PKCS11_MODULE_PATH=") + kModule +
                              " openssl req -engine pkcs11 -keyform engine -new -x509 -days 2 "
                              "-subj /CN=card -key '" +
                              key + "' -out " + Path("card.pem") +
                              " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "
                              "/CN=server -keyout " +
                              Path("server.key") + " -out " + Path("server.pem"));
  ASSERT_EQ(r.status, 0) << r.err;
  // What both sides are given whatever the case: the certificates and keys, and the level.
  const std::string serverSide = " -naccept 1 -rev -cert " + Path("server.pem") + " -key " +
                                 Path("server.key") + " -Verify 1 -verify_return_error -CAfile " +
                                 Path("card.pem") + " " + level + " ";
  const std::string clientSide = " -engine pkcs11 -keyform engine -key '" + key + "' -cert " +
                                 Path("card.pem") + " -CAfile " + Path("server.pem") +
                                 " -verify_return_error " + level + " ";
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.server);
    const std::string port = std::to_string(FreePort());
    ASSERT_NE(port, "0");
    std::string server = "echo $$; exec openssl s_server -accept 127.0.0.1:";
    server.append(port).append(serverSide).append(c.server).append(" </dev/null 2>&1");
    FILE* out = popen(server.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string seen;
    std::array<char, 4096> line{};
    pid_t pid = 0;
    if (std::fgets(line.data(), line.size(), out) != nullptr) pid = std::atoi(line.data());
    // The server is ready once it says so.
    while (seen.find("ACCEPT\n") == std::string::npos &&
           std::fgets(line.data(), line.size(), out) != nullptr) {
      seen += line.data();
    }
    ASSERT_NE(seen.find("ACCEPT\n"), std::string::npos) << seen;
    std::string client =
        std::string("PKCS11_MODULE_PATH=") + kModule + " openssl s_client -connect 127.0.0.1:";
    client.append(port).append(clientSide).append(std::string(c.server).substr(0, 7));
    r = Shell(env_, client);
    if (r.status != 0 && pid > 0) kill(pid, SIGTERM);  // it would wait for a client forever
    while (std::fgets(line.data(), line.size(), out) != nullptr) seen += line.data();
    pclose(out);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(seen.find("verify return:1"), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string("Protocol version: ") + c.protocol), std::string::npos) << seen;
    EXPECT_NE(seen.find(std::string("Signature type: ") + c.signature), std::string::npos) << seen;
  }
}

void CardClientsTest::SshKeygenListsThePair() {
  const ToolRun r = Shell(env_, std::string("ssh-keygen -D ") + kModule);
  ASSERT_EQ(r.status, 0) << r.err;
  const ToolRun mine = Shell(env_, "ssh-keygen -i -m PKCS8 -f " + Path("pub.pem"));
  ASSERT_EQ(mine.status, 0) << mine.err;
  ASSERT_GT(mine.out.size(), 20u);
  // ssh-keygen prints the key followed by a comment; the key part is the card's key.
  EXPECT_NE(r.out.find(mine.out.substr(0, mine.out.find_last_not_of('\n') + 1)), std::string::npos)
      << r.out << "\n"
      << mine.out;
}

TEST_F(CardClientsTest, Pkcs11ToolSignsWithEachMechanismAndOpensslVerifies) {
  MakePair();
  SignsWithEachMechanism();
}

TEST_F(CardClientsTest, Pkcs11ToolPssAndOaepRoundTripWithOpenssl) {
  MakePair();
  SignsPssAndOpensOaep();
}

// openssl's default security level asks for 2048-bit keys; with a 1024-bit card key both
// sides allow level 1.
TEST_F(CardClientsTest, TlsClientAuthenticationWithTheCardKey) {
  MakePair();
  AuthenticatesTlsClients({{"-tls1_3", "TLSv1.3", "RSA-PSS"},
                           {"-tls1_2", "TLSv1.2", "RSA-PSS"},
                           {"-tls1_2 -client_sigalgs RSA+SHA256", "TLSv1.2", "RSA\n"}},
                          "-cipher DEFAULT@SECLEVEL=1");
}

TEST_F(CardClientsTest, Pkcs11ToolSelfTestPasses) {
  MakePair();
  const ToolRun r = Tool(Login() + "--test");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("No errors"), std::string::npos) << r.out;
}

TEST_F(CardClientsTest, SshKeygenAndTheOpensslEngineUseTheCardKey) {
  MakePair();
  SshKeygenListsThePair();

  // Without the protected authentication path (the default) the engine logs in with the
  // URI's pin-value; the pinentry at hand is never asked.
  qv::test::ScriptedPinentry pinentry;
  ASSERT_TRUE(pinentry.usable());
  pinentry.Script({std::string("pin ") + kUserPin});
  WriteFile(Path("file"), "signed through the engine\n");
  const std::string uri =
      std::string("pkcs11:token=quorvane;id=%02;type=private;pin-value=") + kUserPin;
  ToolRun r = Shell(env_, std::string("PKCS11_MODULE_PATH=") + kModule +
                              " openssl dgst -engine pkcs11 -keyform engine -sha256 -sign '" + uri +
                              "' -out " + Path("file.sig") + " " + Path("file"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(pinentry.Starts(), 0);
  r = Shell(env_, "openssl dgst -sha256 -verify " + Path("pub.pem") + " -signature " +
                      Path("file.sig") + " " + Path("file"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verified OK"), std::string::npos);
}

// The card commands and resets of one signing process, from the driver's trace: the module's
// probe (reset, the store's selection, the PIN's state and the two public key files), the login
// (selection, VERIFY) and the signature (selection, VERIFY, the card's RSA). Each library call
// is a reader session of its own and every private-key operation has the card verify the PIN
// again; nothing else reaches the card.
TEST_F(CardClientsTest, Pkcs11ToolSignatureIsThreeReaderSessionsOfNineCommands) {
  MakePair();
  WriteFile(Path("msg"), "one card, one signature");
  env_.ClearTrace();
  const ToolRun r =
      Tool(Login() + "--sign --id 02 -m SHA256-RSA-PKCS -i " + Path("msg") + " -o " + Path("sig"));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::vector<std::string>> expected = {
      {"00A40000", "00200000", "00B08100", "00B08300"},  // probe: store, PIN state, 0001, 0003
      {"00A40000", "00200000"},                          // C_Login
      {"00A40000", "00200000", "80C20004"},              // C_Sign
  };
  EXPECT_EQ(env_.SessionCommandHeads(), expected);
  EXPECT_EQ(env_.Commands().size(), 9u);
  const ToolRun verified = Shell(env_, "openssl dgst -sha256 -verify " + Path("pub.pem") +
                                           " -signature " + Path("sig") + " " + Path("msg"));
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// A 2048-bit pair made by pkcs11-tool: pkcs11-tool's own test passes, openssl verifies its
// PKCS #1 and PSS signatures and its OAEP blocks open on the card, ssh-keygen lists it, and its
// certificate authenticates a TLS client to servers at openssl's default security level.
TEST_F(CardClientsTest, A2048BitPairWorksWithOpensslSshAndTlsAtTheDefaultLevel) {
  MakePair(2048);
  EXPECT_EQ(PublicKeyBits(), 2048);
  const ToolRun self = Tool(Login() + "--test");
  EXPECT_EQ(self.status, 0) << self.out << self.err;
  EXPECT_NE(self.out.find("No errors"), std::string::npos) << self.out;
  SignsWithEachMechanism();
  SignsPssAndOpensOaep();
  SshKeygenListsThePair();
  AuthenticatesTlsClients({{"-tls1_3", "TLSv1.3", "RSA-PSS"},
                           {"-tls1_2 -client_sigalgs RSA+SHA256", "TLSv1.2", "RSA\n"}},
                          "");
}

// p11tool makes a 2048-bit pair on the card (named by its CKA_ID: the card's pairs are 01 and
// 02, not an ID of the client's choosing) and writes its public key.
TEST_F(CardClientsTest, P11toolGeneratesA2048BitPair) {
  const ToolRun r =
      Shell(env_, std::string("GNUTLS_PIN=") + kUserPin + " p11tool --provider " + kModule +
                      " --login --generate-privkey rsa --bits 2048 --id 02 "
                      "--label card --outfile " +
                      Path("pub.pem") + " 'pkcs11:token=quorvane'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(PublicKeyBits(), 2048);
  const ToolRun card = Tool("--read-object --type pubkey --id 02 -o " + Path("card.der"));
  ASSERT_EQ(card.status, 0) << card.err;
  const ToolRun same = Shell(env_, "openssl pkey -pubin -in " + Path("pub.pem") +
                                       " -outform DER | cmp - " + Path("card.der"));
  EXPECT_EQ(same.status, 0) << same.out << same.err;
}

// A PIN changed while logged in is the PIN the login signs with afterwards: the old one, now
// wrong, is never presented (it would spend one of the card's tries).
TEST_F(CardKeyTest, SigningAfterAPinChangeUsesTheNewPin) {
  CardEnv::ShowSecrets(true);
  const CK_SESSION_HANDLE s = Open();
  ASSERT_EQ(LoginUser(s), CKR_OK);
  CK_OBJECT_HANDLE pub = 0, priv = 0;
  ASSERT_EQ(Generate(s, 0x02, 1024, &pub, &priv), CKR_OK);
  const std::string next = "246813";
  ASSERT_EQ(p11_->C_SetPIN(s, Utf8(kUserPin), 6, Utf8(next), 6), CKR_OK);
  env_.ClearTrace();
  const Bytes message(40, 'm');
  CK_RV rv = CKR_OK;
  Sign(s, CKM_SHA256_RSA_PKCS, priv, message, &rv);
  EXPECT_EQ(rv, CKR_OK);
  std::string oldVerify = "0020000008";
  for (unsigned char c : std::string(kUserPin)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    oldVerify += {kHex[c >> 4], kHex[c & 15]};
  }
  oldVerify += "0000";
  for (const std::string& c : env_.Commands()) EXPECT_NE(c, oldVerify);
  EXPECT_NE(env_.Dump().find("9 of 9 tries left"), std::string::npos);
}

}  // namespace
}  // namespace qvp11test
