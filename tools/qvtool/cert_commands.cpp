// qvtool cert: the card's certificate store of five roles. The library keeps certificate
// bytes as they are; qvtool stores DER, reads PEM or DER, and parses certificates (with
// libcrypto) only to show them.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"
#include "output.h"
#include "quorvane.h"
#include "terminal.h"

namespace qvtool {
namespace {

constexpr const char* kStoreName = "quorvane";

struct Role {
  const char* name;  // as typed on the command line
  const char* label;
  std::uint32_t kind;
  std::uint32_t usage;
  const char* title;
};

constexpr Role kRoles[] = {
    {"enc", "LAB_USERCERT_ENC", 1, 1, "user encryption certificate"},
    {"sig", "LAB_USERCERT_SIG", 1, 2, "user signature certificate"},
    {"other", "OTHER_CERT", 2, 0, "other certificate"},
    {"ca", "CA_CERT", 3, 0, "CA certificate"},
    {"root", "ROOTCA_CERT", 4, 0, "root CA certificate"},
};

#define QVTOOL_ROLE_HELP                                                                   \
  "ROLE is one of: enc (user encryption certificate), sig (user signature certificate),\n" \
  "other, ca (CA certificate), root (root CA certificate). Each role holds one certificate.\n"

const Role* FindRole(std::string_view name) {
  for (const Role& r : kRoles) {
    if (name == r.name) return &r;
  }
  return nullptr;
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A certificate from PEM or DER bytes; null when the bytes are neither.
X509Ptr ParseCertificate(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty() || bytes.size() > 0x7FFFFFFF) return nullptr;
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  if (bio) {
    X509Ptr pem(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (pem) return pem;
  }
  const unsigned char* p = bytes.data();
  X509Ptr der(d2i_X509(nullptr, &p, static_cast<long>(bytes.size())));
  if (der && p != bytes.data() + bytes.size()) return nullptr;  // trailing bytes
  return der;
}

std::vector<std::uint8_t> ToDer(X509* cert) {
  const int n = i2d_X509(cert, nullptr);
  if (n <= 0) return {};
  std::vector<std::uint8_t> der(static_cast<std::size_t>(n));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  return der;
}

std::string ToPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return "";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A distinguished name on one line, RFC 2253 style with control and non-ASCII bytes escaped,
// so that text from a certificate cannot reach the terminal raw.
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253) < 0) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return DisplayText(std::string_view(data, static_cast<std::size_t>(n)));
}

std::string TimeText(const ASN1_TIME* t) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), t) != 1) return "?";
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Which role labels have a certificate: the labels of kind 1 on the card.
bool StoredLabels(std::vector<std::string>* labels) {
  std::uint8_t buffer[512] = {};
  std::uint32_t count = 0;
  if (std::int32_t r = QVCA_ReadLabelList(1, buffer, &count)) {
    Failed("listing the certificates", r);
    return false;
  }
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count && at < sizeof buffer; ++i) {
    const char* label = reinterpret_cast<const char*>(buffer + at);
    const std::size_t n = strnlen(label, sizeof buffer - at);
    labels->emplace_back(label, n);
    at += n + 1;
  }
  return true;
}

// Reads a role's certificate; false (with the message printed) on failure.
bool ReadCertificate(const Role& role, std::vector<std::uint8_t>* out) {
  std::string handleName = std::string(kStoreName) + "\\" + role.label;
  // The name and its terminator: the library reads a handle within its length.
  ByteBlob handle{static_cast<std::uint32_t>(handleName.size() + 1),
                  reinterpret_cast<std::uint8_t*>(handleName.data())};
  ByteBlob blob{0, nullptr};
  std::int32_t r = QVCERT_ExportCert(&blob, 1, &handle);
  if (r == 0) {
    out->assign(blob.length == 0 ? 1 : blob.length, 0);
    blob.data = out->data();
    r = QVCERT_ExportCert(&blob, 1, &handle);
    out->resize(blob.length);
  }
  if (r != 0) {
    Failed(("reading the " + std::string(role.title)).c_str(), r);
    return false;
  }
  return true;
}

int RunCertImport(const Invocation& inv) {
  const Role* role = FindRole(inv.args[0]);
  if (role == nullptr) return Usage("cert import: unknown ROLE (enc, sig, other, ca, root)");
  const auto bytes = ReadAll(inv.args[1]);
  if (!bytes) return kExitFailure;
  X509Ptr cert = ParseCertificate(*bytes);
  if (!cert) {
    std::fprintf(stderr, "qvtool: %s is not a PEM or DER certificate\n", inv.args[1].c_str());
    return kExitFailure;
  }
  const std::vector<std::uint8_t> der = ToDer(cert.get());
  const ByteBlob blob{static_cast<std::uint32_t>(der.size()),
                      const_cast<std::uint8_t*>(der.data())};
  std::uint8_t name[48] = {};
  ByteBlob nameBlob{sizeof name, name};
  const std::int32_t r =
      QVCERT_ImportCert(kStoreName, &blob, 1, role->kind, &nameBlob, role->usage);
  if (r != 0) return Failed("storing the certificate", r);
  std::fprintf(Out(), "stored the %s as %s (%zu bytes DER): %s\n", role->title,
               DisplayText(std::string_view(reinterpret_cast<char*>(name),
                                            strnlen(reinterpret_cast<char*>(name), sizeof name)))
                   .c_str(),
               der.size(), NameText(X509_get_subject_name(cert.get())).c_str());
  return kExitOk;
}

int RunCertExport(const Invocation& inv) {
  bool der = false;
  std::vector<std::string> words;
  for (const std::string& a : inv.args) {
    if (a == "--der") {
      der = true;
    } else if (a == "--pem") {
      der = false;
    } else if (a.size() > 1 && a[0] == '-') {
      return Usage(("unknown option '" + a + "' for cert export").c_str());
    } else {
      words.push_back(a);
    }
  }
  if (words.size() != 1) return Usage("cert export needs ROLE");
  const Role* role = FindRole(words[0]);
  if (role == nullptr) return Usage("cert export: unknown ROLE (enc, sig, other, ca, root)");
  if (der && !inv.output) return Usage("cert export --der writes raw bytes: give -o FILE");
  std::vector<std::uint8_t> bytes;
  if (!ReadCertificate(*role, &bytes)) return kExitFailure;
  if (der) {
    if (!WriteAll(*inv.output, bytes.data(), bytes.size())) return kExitFailure;
    if (*inv.output != "-") {
      std::fprintf(Out(), "wrote %zu bytes (DER) to %s\n", bytes.size(), inv.output->c_str());
    }
    return kExitOk;
  }
  X509Ptr cert = ParseCertificate(bytes);
  if (!cert) {
    std::fprintf(stderr, "qvtool: the stored %s is not a certificate; use --der\n", role->title);
    return kExitFailure;
  }
  const std::string pem = ToPem(cert.get());
  if (inv.output) {
    return WriteAll(*inv.output, reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size())
               ? kExitOk
               : kExitFailure;
  }
  std::fputs(pem.c_str(), Out());
  return kExitOk;
}

int RunCertList(const Invocation& inv) {
  std::vector<std::string> labels;
  if (!StoredLabels(&labels)) return kExitFailure;
  std::string json;
  for (const Role& role : kRoles) {
    bool stored = false;
    for (const auto& l : labels) stored = stored || l == role.label;
    if (!stored) continue;
    std::vector<std::uint8_t> bytes;
    if (!ReadCertificate(role, &bytes)) return kExitFailure;
    X509Ptr cert = ParseCertificate(bytes);
    const std::string subject =
        cert ? NameText(X509_get_subject_name(cert.get())) : "(not a certificate)";
    if (inv.json) {
      json += std::string(json.empty() ? "" : ", ") + "{\"role\": " + JsonString(role.name) +
              ", \"label\": " + JsonString(role.label) +
              ", \"bytes\": " + std::to_string(bytes.size()) +
              ", \"subject\": " + (cert ? JsonString(subject) : "null") + "}";
    } else {
      std::fprintf(Out(), "%-5s %-16s %5zu bytes  %s\n", role.name, role.label, bytes.size(),
                   subject.c_str());
    }
  }
  if (inv.json) std::fprintf(Out(), "{\"certificates\": [%s]}\n", json.c_str());
  return kExitOk;
}

int RunCertShow(const Invocation& inv) {
  const Role* role = FindRole(inv.args[0]);
  if (role == nullptr) return Usage("cert show: unknown ROLE (enc, sig, other, ca, root)");
  std::vector<std::uint8_t> bytes;
  if (!ReadCertificate(*role, &bytes)) return kExitFailure;
  X509Ptr cert = ParseCertificate(bytes);
  if (!cert) {
    std::fprintf(stderr, "qvtool: the stored %s (%zu bytes) is not a certificate\n", role->title,
                 bytes.size());
    return kExitFailure;
  }
  FILE* out = Out();
  std::fprintf(out, "role:        %s (%s)\n", role->title, role->label);
  std::fprintf(out, "subject:     %s\n", NameText(X509_get_subject_name(cert.get())).c_str());
  std::fprintf(out, "issuer:      %s\n", NameText(X509_get_issuer_name(cert.get())).c_str());
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  std::fprintf(out, "serial:      %s\n", HexString(serial->data, serial->length).c_str());
  std::fprintf(out, "not before:  %s\n", TimeText(X509_get0_notBefore(cert.get())).c_str());
  std::fprintf(out, "not after:   %s\n", TimeText(X509_get0_notAfter(cert.get())).c_str());
  if (EVP_PKEY* key = X509_get0_pubkey(cert.get())) {
    std::fprintf(out, "public key:  %s, %d bits\n", OBJ_nid2sn(EVP_PKEY_get_base_id(key)),
                 EVP_PKEY_get_bits(key));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (X509_digest(cert.get(), EVP_sha256(), digest, &n) == 1) {
    std::fprintf(out, "sha256:      %s\n", HexString(digest, n).c_str());
  }
  std::fprintf(out, "size:        %zu bytes\n", bytes.size());
  return kExitOk;
}

}  // namespace

std::vector<Command> CertCommands() {
  return {
      {"cert import", "ROLE FILE", "store a certificate (PEM or DER) in one of the five roles",
       "Stores the certificate in FILE (PEM or DER; - for standard input) as DER in ROLE,\n"
       "replacing the role's previous certificate.\n" QVTOOL_ROLE_HELP,
       kBindsCard, 2, 2, RunCertImport},
      {"cert export", "ROLE [--pem|--der] [-o FILE]", "read a role's certificate",
       "Reads the certificate of ROLE: PEM on standard output (or into FILE with -o), or with\n"
       "--der the bytes exactly as stored into FILE (-o is needed).\n" QVTOOL_ROLE_HELP,
       kOptOwn | kOptOutput, 1, 3, RunCertExport},
      {"cert list", "[--json]", "list the stored certificates with their subjects",
       "Lists the roles that hold a certificate: role, label, size and subject, one a line.\n"
       "With --json: {\"certificates\": [{\"role\", \"label\", \"bytes\", \"subject\"}...]}.\n",
       kOptJson, 0, 0, RunCertList},
      {"cert show", "ROLE", "show a role's certificate: names, validity, key, fingerprint",
       "Shows the subject, issuer, serial number, validity, public key and SHA-256\n"
       "fingerprint of the certificate stored in ROLE.\n" QVTOOL_ROLE_HELP,
       0, 1, 1, RunCertShow},
  };
}

}  // namespace qvtool
