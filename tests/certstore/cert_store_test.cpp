// The certificate store through its exports, with real certificates made by the openssl
// command line and parsed back by libcrypto.
#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/card_env.h"
#include "quorvane.h"

namespace {

using qv::test::CardEnv;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kStore = "quorvane";

// A self-signed certificate (DER) with the given subject, made by the openssl command line.
Bytes MakeCertificate(const CardEnv& env, const std::string& cn) {
  const std::string base = env.dir() + "/" + cn;
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
      " -keyout " +
      base + ".key -subj /CN=" + cn + " -days 30 -outform DER -out " + base +
      ".der >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(base + ".der", std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// The subject's common name as libcrypto reads it from DER bytes, or "" if they do not parse.
std::string CommonName(const Bytes& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr || p != der.data() + der.size()) {
    X509_free(cert);
    return "";
  }
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  X509_free(cert);
  return cn;
}

std::int32_t Import(const Bytes& cert, std::uint32_t kind, std::uint32_t usage,
                    ByteBlob* name = nullptr, const char* store = kStore) {
  const ByteBlob blob{static_cast<std::uint32_t>(cert.size()),
                      const_cast<std::uint8_t*>(cert.data())};
  return QVCERT_ImportCert(store, &blob, 1, kind, name, usage);
}

// Exports by certificate name with the size query first; the code of the failing call.
std::int32_t Export(const std::string& name, Bytes* out) {
  ByteBlob handle{static_cast<std::uint32_t>(name.size() + 1),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.c_str()))};
  ByteBlob blob{0, nullptr};
  if (std::int32_t r = QVCERT_ExportCert(&blob, 1, &handle)) return r;
  out->assign(blob.length, 0);
  blob.data = out->data();
  if (std::int32_t r = QVCERT_ExportCert(&blob, 1, &handle)) return r;
  out->resize(blob.length);
  return 0;
}

std::vector<std::string> Labels(std::uint32_t kind) {
  std::uint8_t buffer[300] = {};
  std::uint32_t count = 0;
  EXPECT_EQ(QVCA_ReadLabelList(kind, buffer, &count), 0);
  std::vector<std::string> labels;
  const char* at = reinterpret_cast<const char*>(buffer);
  for (std::uint32_t i = 0; i < count; ++i, at += std::strlen(at) + 1) labels.emplace_back(at);
  return labels;
}

// One enumeration step: its result and the name written into a zeroed 44-byte buffer.
std::pair<std::int32_t, std::string> EnumStep(std::uint32_t kind = 1, std::uint32_t flag = 0) {
  std::uint8_t area[44] = {};
  ByteBlob name{sizeof area, area};
  const std::int32_t r = QVCERT_EnumCertInStore(kStore, kind, &name, flag);
  return {r,
          std::string(reinterpret_cast<char*>(area), strnlen(reinterpret_cast<char*>(area), 44))};
}

struct Role {
  std::uint32_t kind;
  std::uint32_t usage;
  const char* label;
};
constexpr Role kRoles[] = {
    {1, 1, "LAB_USERCERT_ENC"}, {1, 2, "LAB_USERCERT_SIG"}, {2, 0, "OTHER_CERT"},
    {3, 0, "CA_CERT"},          {4, 0, "ROOTCA_CERT"},
};

TEST(CertStore, EveryRoleKeepsItsCertificateByteForByte) {
  CardEnv env;
  std::vector<Bytes> certs;
  for (const Role& role : kRoles) {
    certs.push_back(MakeCertificate(env, std::string("role-") + role.label));
    ASSERT_FALSE(certs.back().empty());
    std::uint8_t area[48];
    std::memset(area, 0xAA, sizeof area);
    ByteBlob name{48, nullptr};
    ASSERT_EQ(Import(certs.back(), role.kind, role.usage, &name), 0);  // size query
    EXPECT_EQ(name.length, 48u);
    name.data = area;
    ASSERT_EQ(Import(certs.back(), role.kind, role.usage, &name), 0) << role.label;
    const std::string expected = std::string(kStore) + "\\" + role.label;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(area)), expected);
    for (std::size_t i = expected.size(); i < sizeof area; ++i) ASSERT_EQ(area[i], 0) << i;
  }
  EXPECT_EQ(Labels(1).size(), 5u);
  for (std::size_t i = 0; i < std::size(kRoles); ++i) {
    Bytes out;
    ASSERT_EQ(Export(std::string(kStore) + "\\" + kRoles[i].label, &out), 0);
    EXPECT_EQ(out, certs[i]) << kRoles[i].label;
    EXPECT_EQ(CommonName(out), std::string("role-") + kRoles[i].label);
    // The same bytes as the labelled file of kind 1.
    std::uint32_t length = static_cast<std::uint32_t>(out.size());
    Bytes file(length);
    ASSERT_EQ(QVCA_ExportFile(kRoles[i].label, 1, file.data(), &length), 0);
    EXPECT_EQ(file, certs[i]);
  }
}

TEST(CertStore, ImportReplacesTheRolesCertificate) {
  CardEnv env;
  const Bytes first = MakeCertificate(env, "first"), second = MakeCertificate(env, "second");
  const Bytes other = MakeCertificate(env, "other");
  ASSERT_EQ(Import(first, 3, 0), 0);
  ASSERT_EQ(Import(other, 2, 9), 0);  // usage means nothing outside kind 1
  ASSERT_EQ(Import(second, 3, 0), 0);
  Bytes out;
  ASSERT_EQ(Export("quorvane\\CA_CERT", &out), 0);
  EXPECT_EQ(CommonName(out), "second");
  ASSERT_EQ(Export("quorvane\\OTHER_CERT", &out), 0);
  EXPECT_EQ(CommonName(out), "other");
  EXPECT_EQ(Labels(1), (std::vector<std::string>{"OTHER_CERT", "CA_CERT"}));
}

TEST(CertStore, ArgumentsRefusedBeforeOrInsideTheSession) {
  CardEnv env;
  const Bytes cert = MakeCertificate(env, "args");
  const ByteBlob blob{static_cast<std::uint32_t>(cert.size()),
                      const_cast<std::uint8_t*>(cert.data())};
  env.ClearTrace();
  EXPECT_EQ(QVCERT_ImportCert(kStore, &blob, 3, 3, nullptr, 0), CERT_ERR_TYPE);
  ByteBlob out{0, nullptr};
  ByteBlob handle{0, reinterpret_cast<std::uint8_t*>(const_cast<char*>("quorvane\\CA_CERT"))};
  EXPECT_EQ(QVCERT_ExportCert(&out, 2, &handle), CERT_ERR_TYPE);
  EXPECT_EQ(QVCERT_GetUserCert(0, 1, &out), CERT_ERR_SELECTOR);
  EXPECT_TRUE(env.Commands().empty());

  EXPECT_EQ(Import(cert, 5, 1), CERT_ERR_KIND);
  EXPECT_EQ(Import(cert, 1, 3), CERT_ERR_USAGE);
  EXPECT_EQ(QVCERT_ImportCert(nullptr, &blob, 1, 3, nullptr, 0), ERR_READER_CLOSE);
  EXPECT_EQ(QVCERT_GetUserCert(1, 3, &out), CERT_ERR_SELECTOR);
  EXPECT_TRUE(Labels(1).empty());

  // Names that do not name a stored certificate are found with the reader open.
  Bytes bytes;
  EXPECT_EQ(Export("CA_CERT", &bytes), ERR_READER_CLOSE);
  EXPECT_EQ(Export("", &bytes), ERR_READER_CLOSE);
  EXPECT_EQ(Export("quorvane\\CA_CERT", &bytes), ERR_READER_CLOSE);
  EXPECT_EQ(QVCERT_ExportCert(&out, 1, nullptr), ERR_READER_CLOSE);
}

TEST(CertStore, NoCardGivesSelectStore) {
  CardEnv env;
  CardEnv::SetPort("none");
  ::testing::internal::CaptureStdout();
  const Bytes cert = {0x30, 0x00};
  ByteBlob out{0, nullptr};
  EXPECT_EQ(Import(cert, 3, 0), ERR_SELECT_STORE);
  EXPECT_EQ(QVCERT_GetUserCert(1, 1, &out), ERR_SELECT_STORE);
  EXPECT_EQ(EnumStep().first, ERR_SELECT_STORE);
  ::testing::internal::GetCapturedStdout();
}

// Names too long for the areas they are built in or received into are refused before the
// card is touched, and nothing is written past a caller's buffer.
TEST(CertStore, OverlongNamesAreParameterErrors) {
  CardEnv env;
  const Bytes cert = MakeCertificate(env, "long");
  std::uint8_t area[64];
  std::memset(area, 0xAA, sizeof area);
  ByteBlob name{48, area};
  const std::string store30(30, 's'), store31(31, 's');
  EXPECT_EQ(Import(cert, 1, 1, &name, store31.c_str()), ERR_PARAM);
  name.length = 49;
  EXPECT_EQ(Import(cert, 3, 0, &name), ERR_PARAM);
  EXPECT_TRUE(Labels(1).empty());
  name.length = 48;
  ASSERT_EQ(Import(cert, 1, 1, &name, store30.c_str()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area)), store30 + "\\LAB_USERCERT_ENC");
  EXPECT_EQ(area[48], 0xAA);
  // A store name that only a shorter label fits.
  const std::string store35(35, 's');
  EXPECT_EQ(Import(cert, 4, 0, &name, store35.c_str()), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area)), store35 + "\\ROOTCA_CERT");

  Bytes out;
  EXPECT_EQ(Export(std::string(17, 's') + "\\CA_CERT", &out), ERR_PARAM);
  EXPECT_EQ(Export("quorvane\\" + std::string(33, 'L'), &out), ERR_PARAM);
  EXPECT_EQ(Export(std::string(16, 's') + "\\" + std::string(32, 'L'), &out), ERR_READER_CLOSE);
  EXPECT_EQ(Export(std::string(16, 's') + "\\LAB_USERCERT_ENC", &out), 0);
  EXPECT_EQ(out, cert);

  // Enumeration: a 43-byte buffer, or a store name of 27 characters, is refused.
  ByteBlob small{43, area};
  EXPECT_EQ(QVCERT_EnumCertInStore(kStore, 1, &small, 0), ERR_PARAM);
  EXPECT_EQ(QVCERT_EnumCertInStore(kStore, 1, nullptr, 0), ERR_PARAM);
  std::memset(area, 0xAA, sizeof area);
  ByteBlob enumName{44, area};
  EXPECT_EQ(QVCERT_EnumCertInStore(std::string(27, 's').c_str(), 1, &enumName, 0), ERR_PARAM);
  ASSERT_EQ(QVCERT_EnumCertInStore(std::string(26, 's').c_str(), 1, &enumName, 0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area), 43),
            std::string(26, 's') + "\\LAB_USERCERT_ENC");
  EXPECT_EQ(area[43], 0xAA);  // no terminator is written
}

TEST(CertStore, UserCertificateByUsage) {
  CardEnv env;
  ASSERT_EQ(Import(MakeCertificate(env, "enc"), 1, 1), 0);
  ASSERT_EQ(Import(MakeCertificate(env, "sig"), 1, 2), 0);
  for (std::uint32_t usage : {1u, 2u}) {
    ByteBlob out{0, nullptr};
    ASSERT_EQ(QVCERT_GetUserCert(1, usage, &out), 0);
    Bytes bytes(out.length);
    out.data = bytes.data();
    ASSERT_EQ(QVCERT_GetUserCert(1, usage, &out), 0);
    EXPECT_EQ(CommonName(bytes), usage == 1 ? "enc" : "sig");
  }
}

TEST(CertStore, WalkOverBothUserCertificates) {
  CardEnv env;
  ASSERT_EQ(Import(MakeCertificate(env, "enc"), 1, 1), 0);
  ASSERT_EQ(Import(MakeCertificate(env, "sig"), 1, 2), 0);
  using Step = std::pair<std::int32_t, std::string>;
  EXPECT_EQ(EnumStep(), (Step{0, "quorvane\\LAB_USERCERT_ENC"}));
  // Neither another kind nor the flag moves the cursor; a size query does not either.
  EXPECT_EQ(EnumStep(3).first, CERT_END);
  EXPECT_EQ(EnumStep(1, 1), (Step{0, ""}));
  EXPECT_EQ(EnumStep(7).first, CERT_ERR_KIND);
  ByteBlob query{0, nullptr};
  EXPECT_EQ(QVCERT_EnumCertInStore(kStore, 1, &query, 0), 0);
  EXPECT_EQ(query.length, 48u);
  EXPECT_EQ(EnumStep(), (Step{0, "quorvane\\LAB_USERCERT_SIG"}));
  EXPECT_EQ(EnumStep(), (Step{CERT_END, ""}));
  EXPECT_EQ(EnumStep(), (Step{0, "quorvane\\LAB_USERCERT_ENC"}));
  // FindCertStore restarts the walk.
  EXPECT_EQ(QVCERT_FindCertStore(0), 0);
  EXPECT_EQ(EnumStep(), (Step{0, "quorvane\\LAB_USERCERT_ENC"}));
}

TEST(CertStore, WalkWithOnlyTheSignatureCertificate) {
  CardEnv env;
  ASSERT_EQ(Import(MakeCertificate(env, "sig"), 1, 2), 0);
  using Step = std::pair<std::int32_t, std::string>;
  EXPECT_EQ(EnumStep(), (Step{ERR_FAILED, ""}));
  EXPECT_EQ(EnumStep(), (Step{0, "quorvane\\LAB_USERCERT_SIG"}));
  EXPECT_EQ(EnumStep(), (Step{CERT_END, ""}));
  EXPECT_EQ(EnumStep(), (Step{ERR_FAILED, ""}));
}

// Threads walking at once share one cursor: every position is handed out once per round.
TEST(CertStore, ConcurrentWalksSeeEachPositionOnce) {
  CardEnv env;
  ASSERT_EQ(Import(MakeCertificate(env, "enc"), 1, 1), 0);
  ASSERT_EQ(Import(MakeCertificate(env, "sig"), 1, 2), 0);
  constexpr int kThreads = 4, kSteps = 15;
  std::vector<std::vector<std::pair<std::int32_t, std::string>>> seen(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < kSteps; ++i) seen[t].push_back(EnumStep());
    });
  }
  for (auto& th : threads) th.join();
  int enc = 0, sig = 0, end = 0;
  for (const auto& steps : seen) {
    for (const auto& [r, name] : steps) {
      if (r == 0 && name == "quorvane\\LAB_USERCERT_ENC")
        ++enc;
      else if (r == 0 && name == "quorvane\\LAB_USERCERT_SIG")
        ++sig;
      else if (r == CERT_END && name.empty())
        ++end;
      else
        ADD_FAILURE() << r << " " << name;
    }
  }
  EXPECT_EQ(enc, kThreads * kSteps / 3);
  EXPECT_EQ(sig, kThreads * kSteps / 3);
  EXPECT_EQ(end, kThreads * kSteps / 3);
}

// Every output of the store with the output rule: a null output is the size query, a real
// one below the needed length is refused with that length and nothing written or stored; a
// handle's name is read within the handle's length.
TEST(CertStore, ShortOutputsAndHandlesAreRefusedWithTheNeededLength) {
  CardEnv env;
  const Bytes cert = MakeCertificate(env, "short");
  ASSERT_FALSE(cert.empty());
  ASSERT_EQ(Import(cert, 3, 0), 0);  // CA_CERT
  const auto size = static_cast<std::uint32_t>(cert.size());
  std::string name = "quorvane\\CA_CERT";
  const auto handleOf = [&](std::size_t length) {
    return ByteBlob{static_cast<std::uint32_t>(length),
                    reinterpret_cast<std::uint8_t*>(name.data())};
  };
  struct Case {
    const char* what;
    ByteBlob handle;
    bool buffer;
    std::uint32_t capacity;
    std::int32_t result;
    std::uint32_t lengthAfter;
  };
  const Case cases[] = {
      {"size query", handleOf(name.size() + 1), false, 0, 0, size},
      {"size query, any length", handleOf(name.size() + 1), false, 5000, 0, size},
      {"one byte short", handleOf(name.size() + 1), true, size - 1, ERR_PARAM, size},
      {"no room given", handleOf(name.size() + 1), true, 0, ERR_PARAM, size},
      {"negative room", handleOf(name.size() + 1), true, 0x80000000u, ERR_PARAM, size},
      {"exact", handleOf(name.size() + 1), true, size, 0, size},
      {"handle of length 0", handleOf(0), true, size, ERR_PARAM, size},
      {"handle without its terminator", handleOf(name.size()), true, size, 0, size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    env.ClearTrace();
    Bytes out(size + 8, 0xEE);
    ByteBlob blob{c.capacity, c.buffer ? out.data() : nullptr};
    EXPECT_EQ(QVCERT_ExportCert(&blob, 1, &c.handle), c.result);
    EXPECT_EQ(blob.length, c.lengthAfter);
    if (c.result == 0 && c.buffer) {
      EXPECT_EQ(Bytes(out.begin(), out.begin() + size), cert);
    } else {
      EXPECT_EQ(out, Bytes(size + 8, 0xEE));
    }
    if (c.what == std::string("handle of length 0")) {
      EXPECT_TRUE(env.Commands().empty());
    }
  }

  // The user certificate read, the same way.
  ASSERT_EQ(Import(cert, 1, 2), 0);
  Bytes out(size, 0xEE);
  ByteBlob blob{size - 1, out.data()};
  EXPECT_EQ(QVCERT_GetUserCert(1, 2, &blob), ERR_PARAM);
  EXPECT_EQ(blob.length, size);
  EXPECT_EQ(out, Bytes(size, 0xEE));

  // The name blob of an import: below the name and its terminator, nothing is stored.
  const Bytes other = MakeCertificate(env, "other");
  std::uint8_t area[48];
  std::memset(area, 0xEE, sizeof area);
  ByteBlob shortName{16, area};
  env.ClearTrace();
  EXPECT_EQ(Import(other, 2, 0, &shortName), ERR_PARAM);
  EXPECT_EQ(shortName.length, std::strlen("quorvane\\OTHER_CERT") + 1);
  EXPECT_EQ(area[0], 0xEE);
  EXPECT_TRUE(env.Commands().empty());
  EXPECT_EQ(QVCA_ExportFile("OTHER_CERT", 1, nullptr, &blob.length), ERR_READER_CLOSE);
  ByteBlob exactName{static_cast<std::uint32_t>(std::strlen("quorvane\\OTHER_CERT") + 1), area};
  EXPECT_EQ(Import(other, 2, 0, &exactName), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(area)), "quorvane\\OTHER_CERT");

  // The enumeration's name buffer: below 44 bytes refused with 48, the walk not moved.
  std::uint8_t walk[44] = {};
  ByteBlob step{43, walk};
  EXPECT_EQ(QVCERT_EnumCertInStore(kStore, 1, &step, 0), ERR_PARAM);
  EXPECT_EQ(step.length, 48u);
  EXPECT_EQ(walk[0], 0);
  EXPECT_EQ(EnumStep().first, ERR_FAILED);  // the walk starts at the encryption certificate
}

// Each property with the output rule (a null buffer is the size query, a short one is refused
// with the size and left alone) and the handle read within its length.
TEST(CertStore, Properties) {
  const std::string sig = "quorvane\\LAB_USERCERT_SIG", enc = "quorvane\\LAB_USERCERT_ENC";
  const std::string other = "anything";  // outlives the handles that point into it
  // A name that ends past the longest one a handle can hold: never read that far.
  const std::string farEnc = std::string(50, 'x') + "LAB_USERCERT_ENC";
  const auto handleOf = [](const std::string& name, std::size_t length) {
    return ByteBlob{static_cast<std::uint32_t>(length),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.c_str()))};
  };
  struct Case {
    const char* what;
    std::uint32_t id;
    ByteBlob handle;
    bool buffer;
    std::uint32_t length;
    std::int32_t result;
    std::uint32_t lengthAfter;
    Bytes written;  // the buffer's first bytes after the call (0xAA: untouched)
  };
  const Bytes untouched(8, 0xAA);
  const Bytes storeName = {'q', 'u', 'o', 'r', 'v', 'a', 'n', 'e'};
  const Case cases[] = {
      {"store name, size query", 0, {}, false, 5, 0, 8, untouched},
      {"store name, short", 0, {}, true, 7, ERR_PARAM, 8, untouched},
      {"store name", 0, {}, true, 8, 0, 8, storeName},
      {"store name, more room", 0, {}, true, 16, 0, 16, storeName},
      {"nothing, size query", 1, {}, false, 5, 0, 0, untouched},
      {"nothing", 1, {}, true, 5, 0, 5, untouched},
      {"usage, size query", 5, handleOf(sig, sig.size() + 1), false, 0, 0, 4, untouched},
      {"usage, short", 5, handleOf(sig, sig.size() + 1), true, 3, ERR_PARAM, 4, untouched},
      {"usage, signature", 5, handleOf(sig, sig.size() + 1), true, 4, 0, 4, {2, 0, 0, 0}},
      {"usage, encryption", 5, handleOf(enc, enc.size() + 1), true, 8, 0, 4, {1, 0, 0, 0}},
      {"usage, another name", 5, handleOf(other, other.size() + 1), true, 4, 0, 4, {2, 0, 0, 0}},
      {"usage, handle of length 0", 5, handleOf(enc, 0), true, 4, ERR_PARAM, 4, untouched},
      {"usage, name cut by the length", 5, handleOf(enc, 12), true, 4, 0, 4, {2, 0, 0, 0}},
      {"usage, name past the longest", 5, handleOf(farEnc, farEnc.size() + 1), true, 4, ERR_PARAM,
       4, untouched},
      {"usage, no handle data", 5, ByteBlob{26, nullptr}, true, 4, ERR_PARAM, 4, untouched},
      {"unknown id", 2, {}, true, 8, CERT_ERR_PROPERTY, 8, untouched},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::uint8_t buffer[16];
    std::memset(buffer, 0xAA, sizeof buffer);
    std::uint32_t length = c.length;
    const ByteBlob* handle = c.id == 5 ? &c.handle : nullptr;
    EXPECT_EQ(QVCERT_GetCertProperty(handle, c.id, c.buffer ? buffer : nullptr, &length), c.result);
    EXPECT_EQ(length, c.lengthAfter);
    EXPECT_EQ(Bytes(buffer, buffer + c.written.size()), c.written);
  }
  std::uint8_t buffer[8];
  EXPECT_EQ(QVCERT_GetCertProperty(nullptr, 0, buffer, nullptr), ERR_PARAM);
  std::uint32_t length = 4;
  EXPECT_EQ(QVCERT_GetCertProperty(nullptr, 5, buffer, &length), ERR_PARAM);
  EXPECT_EQ(QVCERT_SetCertProperty(1, 2, 3, 4), 0);
}

// A replacement refused at any command leaves the role's certificate old or new, whole, and
// the other roles as they were.
TEST(CertStore, RefusedReplacementKeepsACertificate) {
  CardEnv env;
  const Bytes old = MakeCertificate(env, "old"), next = MakeCertificate(env, "new");
  const Bytes root = MakeCertificate(env, "root");
  ASSERT_EQ(Import(root, 4, 0), 0);
  ASSERT_EQ(Import(old, 3, 0), 0);
  const std::string pristine = env.dir() + "/pristine.img";
  ASSERT_EQ(std::system(("cp " + env.image() + " " + pristine).c_str()), 0);
  env.ClearTrace();
  ASSERT_EQ(Import(next, 3, 0), 0);
  const std::size_t n = env.Commands().size();
  ASSERT_GT(n, 2u);
  for (std::size_t k = 1; k <= n; ++k) {
    ASSERT_EQ(std::system(("cp " + pristine + " " + env.image()).c_str()), 0);
    const std::string rule = std::to_string(k) + "=6581";
    CardEnv::SetFaults(rule.c_str());
    const std::int32_t r = Import(next, 3, 0);
    CardEnv::SetFaults(nullptr);
    EXPECT_NE(r, 0) << "command " << k;
    Bytes out;
    ASSERT_EQ(Export("quorvane\\CA_CERT", &out), 0) << "command " << k;
    EXPECT_TRUE(out == old || out == next) << "command " << k;
    ASSERT_EQ(Export("quorvane\\ROOTCA_CERT", &out), 0);
    EXPECT_EQ(out, root);
  }
}

}  // namespace
