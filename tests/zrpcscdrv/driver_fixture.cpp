#include "driver_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "cardos/cardos.h"
#include "qv_config.h"
#include "support/vectors.h"
#include "zrpcscdrv/zrpcscdrv.h"

namespace zrpcscdrv::test {

Bytes H(std::string_view hex) {
  return qv::test::HexDecode(hex);
}

std::string Spaced(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02X", b);
    if (!out.empty()) out.push_back(' ');
    out += buf;
  }
  return out;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Answer Send(int handle, const Bytes& apdu) {
  unsigned char response[500] = {};
  unsigned char length = 0;
  Answer a;
  a.sw =
      ICC_tsi_api(handle, static_cast<unsigned char>(apdu.size()), apdu.data(), &length, response);
  a.data.assign(response, response + length);
  return a;
}

void DriverTest::SetUp() {
  char tmpl[] = "/tmp/zrpcscdrv-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  image_ = dir_ + "/card.img";
  trace_ = dir_ + "/trace.log";
  for (const char* name :
       {"ZRPCSCDRV_READER", "ZRPCSCDRV_PORT", "ZRPCSCDRV_FAULTS", "ZRPCSCDRV_TRACE_SECRETS"}) {
    SetEnv(name, nullptr);
  }
  SetEnv("ZRPCSCDRV_CARD", image_.c_str());
  SetEnv("ZRPCSCDRV_TRACE", trace_.c_str());
}

void DriverTest::TearDown() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void DriverTest::SetEnv(const char* name, const char* value) {
  if (value == nullptr) {
    unsetenv(name);
  } else {
    setenv(name, value, 1);
  }
}

Bytes DriverTest::CreateImage() const {
  cardos::BlankCardOptions blank;
  std::copy(std::begin(qv::config::kTransportKey), std::end(qv::config::kTransportKey),
            blank.transportKey);
  std::string error;
  auto card = cardos::Card::Open(image_, true, blank, &error);
  if (card == nullptr) {
    ADD_FAILURE() << "cannot create card image: " << error;
    return {};
  }
  return card->Reset();
}

std::vector<std::string> DriverTest::TraceLines() const {
  std::vector<std::string> lines;
  std::ifstream in(trace_);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

Bytes DriverTest::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

int DriverTest::OpenAndReset(const char* port) {
  const int handle = CT_open(port, std::string_view(port) == "USB1" ? 1 : 9600, 0x45);
  if (handle <= 0) {
    ADD_FAILURE() << "reader did not open on " << port;
    return handle;
  }
  if (std::string_view(port) == "USB1") {
    unsigned char atr[500];
    unsigned char length = 0;
    EXPECT_EQ(ICC_reset(handle, &length, atr), 0x9000);
  } else {
    EXPECT_EQ(ICC_set_NAD(handle, 0x12), 0);
    EXPECT_EQ(Send(handle, H("00 12 00 00 00")).sw, 0x9000);
  }
  return handle;
}

namespace {

Bytes Of(const unsigned char* data, std::size_t size) {
  return Bytes(data, data + size);
}

void Require(int handle, const Bytes& apdu) {
  const Answer a = Send(handle, apdu);
  ASSERT_EQ(a.sw, 0x9000) << "refused: " << Spaced(apdu);
}

// GET CHALLENGE and EXTERNAL AUTHENTICATE with the key; the card's status word.
int Authenticate(int handle, const unsigned char* key) {
  const Answer challenge = Send(handle, H("00 84 00 00 08"));
  if (challenge.sw != 0x9000 || challenge.data.size() < 8) return challenge.sw;
  unsigned char cryptogram[8];
  EXPECT_EQ(TripleDES(1, key, 8, challenge.data.data(), cryptogram), 0);
  return Send(handle, Concat({H("00 82 00 00 08"), Of(cryptogram, 8)})).sw;
}

Bytes WriteKey(const char* header, const Bytes& value) {
  const Bytes h = H(header);
  return Concat({H("80 D4 01 00"), {static_cast<std::uint8_t>(h.size() + value.size())}, h, value});
}

}  // namespace

void DriverTest::Format(int handle) {
  using namespace qv::config;
  const Bytes master = Of(kCardMasterKey, sizeof kCardMasterKey);
  Send(handle, H("80 E0 3F 00 0D 38 FF FF F0 F0 FF FF FF FF FF FF FF FF"));
  if (Authenticate(handle, kCardMasterKey) != 0x9000) {
    ASSERT_EQ(Authenticate(handle, kTransportKey), 0x9000);
  }
  Send(handle, H("80 0E 00 00 00"));
  Require(handle, H("80 E0 00 00 07 3F 00 1C 01 F0 FF FF"));
  Require(handle, WriteKey("39 F0 F0 0A 66", master));

  Bytes name(16, 0);
  const std::string_view label = "quorvane";
  std::copy(label.begin(), label.end(), name.begin());
  Require(handle, Concat({H("80 E0 00 01 18 38 0A 8C EF EF FF FF FF"), name}));
  Require(handle, H("00 A4 00 00 02 00 01 01"));
  Require(handle, H("80 E0 00 00 07 3F 00 96 FF EF FF FF"));
  Require(handle,
          WriteKey("39 F0 F0 0A 33", Of(kApplicationMasterKey, sizeof kApplicationMasterKey)));
  Require(handle, WriteKey("36 F0 F0 FF 33", master));
  Require(handle, WriteKey("37 F0 F0 FF 33", master));
  Require(handle, WriteKey("38 F0 F0 FF 33", master));
  Require(handle, WriteKey("3B F0 F0 00 33", Of(kUnlockKey, sizeof kUnlockKey)));
  if (Send(handle, H("80 78 04 00 00 00 00 00")).sw == 0x9000) {
    Require(handle, WriteKey("33 F0 F0 01 33", Of(kSsf33UserKey, sizeof kSsf33UserKey)));
  }
  Require(handle, WriteKey("3A F0 EF 0E 99",
                           Concat({Of(kDefaultUserPin, sizeof kDefaultUserPin), H("00 00")})));
  Require(handle, H("80 E0 00 01 07 3E 00 87 F0 F0 F0 EF"));
  Require(handle, H("80 E0 00 02 07 3D 01 4A F1 F0 FF EF"));
  Require(handle, H("80 E0 00 03 07 3E 00 87 F0 F0 F0 EF"));
  Require(handle, H("80 E0 00 04 07 3D 01 4A F1 F0 FF EF"));
}

}  // namespace zrpcscdrv::test
