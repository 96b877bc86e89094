// The module as NSS's tools see it: added to a database with modutil, the token's certificate
// and keys listed by certutil, and a certificate signed by certutil with the card's key.
#include <string>

#include "p11_fixture.h"  // last: Cryptoki's compatibility macros

namespace qvp11test {
namespace {

class NssTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return env_.dir() + "/" + name; }
  ToolRun Run(const std::string& command) { return Shell(env_, command); }
  std::string Db() const { return " -d sql:" + Path("nssdb") + " "; }

  qv::test::CardEnv env_;
};

TEST_F(NssTest, CertutilListsTheTokenAndSignsWithTheCardKey) {
  const std::string tool =
      std::string("pkcs11-tool --module ") + kModule + " --login --pin " + kUserPin + " ";
  ToolRun r = Run(tool + "--keypairgen --key-type rsa:1024 --id 02");
  ASSERT_EQ(r.status, 0) << r.err;
  // The card's self-signed certificate, made through the engine and written through the module.
  r = Run(std::string("PKCS11_MODULE_PATH=") + kModule +
          " openssl req -engine pkcs11 -keyform engine -new -x509 -days 3 -subj /CN=card -key "
          "'pkcs11:token=quorvane;id=%02;type=private;pin-value=" +
          kUserPin + "' -out " + Path("card.pem") + " && openssl x509 -in " + Path("card.pem") +
          " -outform der -out " + Path("card.der"));
  ASSERT_EQ(r.status, 0) << r.err;
  r = Run(tool + "--write-object " + Path("card.der") + " --type cert --id 02");
  ASSERT_EQ(r.status, 0) << r.err;

  // The token's certificates are readable without the PIN ("FRIENDLY"), as they are.
  WriteFile(Path("pin"), std::string(kUserPin) + "\n");
  r = Run("mkdir " + Path("nssdb") + " && certutil -N --empty-password" + Db() +
          "&& modutil -force -dbdir sql:" + Path("nssdb") + " -add quorvane -libfile " + kModule +
          " -mechanisms FRIENDLY && modutil -list -dbdir sql:" + Path("nssdb"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("token: quorvane"), std::string::npos) << r.out;

  r = Run("certutil -L -h quorvane" + Db() + "-f " + Path("pin"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("quorvane:LAB_USERCERT_SIG"), std::string::npos) << r.out;
  // The key under its CKA_ID, the certificate's; the signing below finds it from the certificate.
  r = Run("certutil -K -h quorvane" + Db() + "-f " + Path("pin"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("rsa      02"), std::string::npos) << r.out;

  // certutil issues a certificate signed by the card; openssl checks it against the card's.
  r = Run("openssl req -new -newkey rsa:1024 -nodes -keyout " + Path("leaf.key") +
          " -subj /CN=leaf -outform der -out " + Path("leaf.csr") + " && certutil -C" + Db() +
          "-f " + Path("pin") + " -c quorvane:LAB_USERCERT_SIG -m 7 -v 2 -i " + Path("leaf.csr") +
          " -o " + Path("leaf.der"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = Run("openssl x509 -inform der -in " + Path("leaf.der") + " -out " + Path("leaf.pem") +
          " && openssl verify -CAfile " + Path("card.pem") + " " + Path("leaf.pem"));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("leaf.pem: OK"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace qvp11test
