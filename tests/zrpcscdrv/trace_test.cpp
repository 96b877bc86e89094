// ZRPCSCDRV_TRACE through the C interface and the real card emulator: the line format, and
// that no secret reaches the trace unless secrets are asked for.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "driver_fixture.h"
#include "qv_config.h"
#include "support/rsa_keys.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace zrpcscdrv::test {
namespace {

using zrpcscdrvTraceFormat = DriverTest;

std::string ResponseLine(const Answer& a) {
  return "< " + Spaced(Concat({a.data,
                               {static_cast<std::uint8_t>(a.sw >> 8),
                                static_cast<std::uint8_t>(a.sw & 0xFF)}}));
}

TEST_F(zrpcscdrvTraceFormat, UsbReaderWritesCommandsResponsesAndTheReset) {
  const Bytes atr = CreateImage();
  const int handle = OpenAndReset("USB1");
  ASSERT_GT(handle, 0);
  const Answer select = Send(handle, H("00 A4 00 00 02 3F 00"));
  const Answer challenge = Send(handle, H("00 84 00 00 08"));
  ASSERT_EQ(challenge.data.size(), 8u);
  ASSERT_EQ(CT_close(handle), 0);

  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              "# open USB1",
                              "# reset",
                              "< " + Spaced(atr) + " 90 00",
                              "> 00 A4 00 00 02 3F 00",
                              ResponseLine(select),
                              "> 00 84 00 00 08",
                              ResponseLine(challenge),
                              "# close",
                          }));
  struct stat st {};
  ASSERT_EQ(stat(trace().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(zrpcscdrvTraceFormat, SerialReaderShowsItsResetCommand) {
  const Bytes atr = CreateImage();
  SetEnv("ZRPCSCDRV_PORT", "COM1");
  const int handle = OpenAndReset("COM1");
  ASSERT_GT(handle, 0);
  ASSERT_EQ(CT_close(handle), 0);
  EXPECT_EQ(TraceLines(), (std::vector<std::string>{
                              "# open COM1",
                              "# nad 12",
                              "> 00 12 00 00 00",
                              "< " + Spaced(atr) + " 90 00",
                              "# close",
                          }));
}

TEST_F(zrpcscdrvTraceFormat, LinesAreOnDiskWhenEachCallReturns) {
  const int handle = CT_open("USB1", 1, 0x45);
  ASSERT_GT(handle, 0);
  Send(handle, H("00 84 00 00 08"));
  const auto lines = TraceLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("< ", 0), 0u);
  const Bytes raw = ReadFile(trace());
  EXPECT_EQ(raw.back(), '\n');
  EXPECT_EQ(CT_close(handle), 0);
}

Bytes RandomBytes(std::size_t n) {
  Bytes out(n);
  EXPECT_EQ(RAND_bytes(out.data(), static_cast<int>(n)), 1);
  return out;
}

// PKCS #1 v1.5 encryption of message under the public key (modulus, exponent 65537...).
Bytes EncryptToCard(const Bytes& modulus, const Bytes& exponent, const Bytes& message) {
  const qv::test::Pkey key = qv::test::RsaPublicKey(modulus, exponent);
  if (!key) {
    ADD_FAILURE() << "cannot build the public key";
    return {};
  }
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> enc(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  Bytes out(modulus.size());
  std::size_t out_len = out.size();
  if (EVP_PKEY_encrypt_init(enc.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(enc.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(enc.get(), out.data(), &out_len, message.data(), message.size()) != 1) {
    ADD_FAILURE() << "cannot encrypt";
    return {};
  }
  out.resize(out_len);
  return out;
}

Bytes Of(const unsigned char* data, std::size_t size) {
  return Bytes(data, data + size);
}

class zrpcscdrvTraceSecrets : public DriverTest, public ::testing::WithParamInterface<bool> {};

// A card's whole life in one trace: format (keys and PIN written), PIN verification, change
// and reload, the SSF33 key load and a block encrypted and decrypted with it (the way a
// private-key file is sealed and opened), private-key component writes, key generation and a
// decryption whose answer is a session key.
TEST_P(zrpcscdrvTraceSecrets, AreMaskedUnlessAskedFor) {
  const bool shown = GetParam();
  SetEnv("ZRPCSCDRV_TRACE_SECRETS", shown ? "1" : nullptr);
  using namespace qv::config;
  const Bytes pin = Concat({Of(kDefaultUserPin, sizeof kDefaultUserPin), H("00 00")});
  const Bytes new_pin = H("36 35 34 33 32 31 00 00");
  const Bytes reload_pin = H("39 38 37 36 35 34 00 00");
  const Bytes ssf33_key = RandomBytes(16);
  const Bytes q = RandomBytes(64);
  const Bytes qinv = RandomBytes(64);
  const Bytes session_key = RandomBytes(16);
  const Bytes ssf33_plain = RandomBytes(16);

  const int handle = OpenAndReset("USB1");
  ASSERT_GT(handle, 0);
  ASSERT_NO_FATAL_FAILURE(Format(handle));
  ASSERT_EQ(Send(handle, Concat({H("00 20 00 00 08"), pin})).sw, 0x9000);
  ASSERT_EQ(Send(handle, Concat({H("80 24 00 00 10"), pin, new_pin})).sw, 0x9000);
  ASSERT_EQ(Send(handle, Concat({H("00 20 00 00 08"), new_pin})).sw, 0x9000);
  Send(handle, Concat({H("80 D4 33 00 10"), ssf33_key}));
  const Answer sealed = Send(handle, Concat({H("80 78 00 00 10"), ssf33_plain}));
  ASSERT_EQ(sealed.sw, 0x9000);
  const Answer opened = Send(handle, Concat({H("80 78 01 00 10"), sealed.data}));
  ASSERT_EQ(opened.data, ssf33_plain);
  Send(handle, Concat({H("00 D6 82 00 42 71 40"), q}));
  Send(handle, Concat({H("00 D6 01 08 42 49 40"), qinv}));

  const Answer pair = Send(handle, H("80 CE 00 02 00"));
  ASSERT_EQ(pair.sw, 0x9000);
  ASSERT_EQ(pair.data.size(), 135u);
  const Bytes block = EncryptToCard(Bytes(pair.data.begin() + 2, pair.data.begin() + 130),
                                    Bytes(pair.data.begin() + 132, pair.data.end()), session_key);
  ASSERT_EQ(block.size(), 128u);
  const Answer plain = Send(handle, Concat({H("80 C8 00 02 80"), block, H("00")}));
  ASSERT_EQ(plain.sw, 0x9000);
  ASSERT_EQ(plain.data, session_key);
  ASSERT_EQ(
      Send(handle, Concat({H("80 2C 00 00 10"), Of(kUnlockKey, sizeof kUnlockKey), reload_pin})).sw,
      0x9000);
  ASSERT_EQ(CT_close(handle), 0);

  const auto lines = TraceLines();
  const auto contains = [&lines](const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  };
  const Bytes secrets[] = {
      Of(kCardMasterKey, sizeof kCardMasterKey),
      Of(kApplicationMasterKey, sizeof kApplicationMasterKey),
      Of(kSsf33UserKey, sizeof kSsf33UserKey),
      Of(kUnlockKey, sizeof kUnlockKey),
      Of(kDefaultUserPin, sizeof kDefaultUserPin),
      new_pin,
      reload_pin,
      ssf33_key,
      ssf33_plain,
      sealed.data,
      q,
      qinv,
      session_key,
  };
  for (const Bytes& secret : secrets) {
    EXPECT_EQ(contains(Spaced(secret)), shown) << Spaced(secret);
  }

  const std::string stars16 = "** ** ** ** ** ** ** ** ** ** ** ** ** ** ** **";
  if (shown) {
    EXPECT_TRUE(contains("< " + Spaced(session_key) + " 90 00"));
  } else {
    EXPECT_TRUE(contains("> 00 20 00 00 08 ** ** ** ** ** ** ** **"));
    EXPECT_TRUE(contains("> 80 D4 01 00 15 39 F0 F0 0A 66 " + stars16));
    EXPECT_TRUE(contains("> 80 D4 33 00 10 " + stars16));
    EXPECT_TRUE(contains("> 80 78 00 00 10 " + stars16));
    EXPECT_TRUE(contains("> 80 78 01 00 10 " + stars16));
    EXPECT_TRUE(contains("< " + stars16 + " 90 00"));
    // What is not secret stays readable: the ciphertext sent for decryption.
    EXPECT_TRUE(contains("> 80 C8 00 02 80 " + Spaced(block) + " 00"));
  }
}

INSTANTIATE_TEST_SUITE_P(Masking, zrpcscdrvTraceSecrets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Shown" : "Masked"; });

}  // namespace
}  // namespace zrpcscdrv::test
