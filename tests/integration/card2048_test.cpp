// A 2048-bit private-key operation of the emulated card through a real pcscd and vpcd, command
// by command as PC/SC passes them: the chained parts, the first half of the result with 61 80,
// and GET RESPONSE for the rest reach the application as the card answered them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "integration/pcsc_lab.h"
#include "qv_config.h"
#include "support/rsa_keys.h"
#include "support/vectors.h"
#include "zrpcscdrv/pcsc_api.h"

namespace qv::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One PC/SC connection to the lab's reader, released at the end.
class Connection {
 public:
  Connection() {
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_) != SCARD_S_SUCCESS) {
      return;
    }
    DWORD protocol = 0;
    if (zrpcscdrv::pcsc::Connect(context_, PcscLab::kReader, SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card_,
                                 &protocol) == SCARD_S_SUCCESS) {
      connected_ = true;
      pci_ = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
    }
  }
  ~Connection() {
    if (connected_) SCardDisconnect(card_, SCARD_LEAVE_CARD);
    if (context_ != 0) SCardReleaseContext(context_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  [[nodiscard]] bool connected() const { return connected_; }

  // The whole answer as PC/SC returns it: data and status word; empty when the call fails.
  Bytes Transmit(std::span<const std::uint8_t> apdu) {
    Bytes answer(300);
    DWORD length = static_cast<DWORD>(answer.size());
    if (SCardTransmit(card_, pci_, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr,
                      answer.data(), &length) != SCARD_S_SUCCESS) {
      return {};
    }
    answer.resize(length);
    return answer;
  }
  Bytes Transmit(const std::string& hex) { return Transmit(HexDecode(hex)); }

 private:
  SCARDCONTEXT context_ = 0;
  SCARDHANDLE card_ = 0;
  const SCARD_IO_REQUEST* pci_ = SCARD_PCI_T0;
  bool connected_ = false;
};

Bytes Concat(std::initializer_list<std::span<const std::uint8_t>> parts) {
  Bytes out;
  for (const auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Hex(std::span<const std::uint8_t> b) {
  return HexEncode(b.data(), b.size());
}

std::string StatusOf(const Bytes& answer) {
  return answer.size() < 2 ? "(no answer)" : Hex(std::span(answer).last(2));
}

using Card2048Test = PcscLabTest;

TEST_F(Card2048Test, ChainedSignatureAndGetResponsePassThroughPcscdUnchanged) {
  const std::string image = lab_.CreateImage("card.img", true);
  ASSERT_FALSE(image.empty());
  ASSERT_TRUE(lab_.StartServe(image)) << lab_.Logs();
  Connection c;
  ASSERT_TRUE(c.connected()) << lab_.Logs();
  ASSERT_EQ(StatusOf(c.Transmit("00 A4 00 00 02 00 01")), "9000");
  const std::uint8_t pin_head[] = {0x00, 0x20, 0x00, 0x00, 0x08};
  const std::uint8_t pin_tail[] = {0x00, 0x00};
  ASSERT_EQ(StatusOf(c.Transmit(Concat({pin_head, qv::config::kDefaultUserPin, pin_tail}))),
            "9000");
  ASSERT_EQ(StatusOf(c.Transmit("80 CE 01 04 00")), "9000") << lab_.Logs();

  // The public key file: 135 bytes, then the 130 after them.
  const Bytes head = c.Transmit("00 B0 83 00 87");
  ASSERT_EQ(head.size(), 137u) << Hex(head);
  const Bytes tail = c.Transmit("00 B0 00 87 82");
  ASSERT_EQ(tail.size(), 132u) << Hex(tail);
  const Bytes file = Concat({std::span(head).first(135), std::span(tail).first(130)});
  ASSERT_EQ(Hex(std::span(file).first(4)), "6e820100");
  const std::uint8_t e[] = {0x01, 0x00, 0x01};
  const Pkey pub = RsaPublicKey(std::span(file).subspan(4, 256), e);
  ASSERT_NE(pub, nullptr);

  // PKCS #1 v1.5 over SHA-256 of a message, as the block the card transforms.
  const Bytes message = {'p', 'c', 's', 'c', ' ', '2', '0', '4', '8'};
  const Bytes info = HexDecode("3031300D060960864801650304020105000420");
  std::uint8_t hash[32];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(message.data(), message.size(), hash, &n, EVP_sha256(), nullptr), 1);
  Bytes block(256, 0xFF);
  block[0] = 0x00;
  block[1] = 0x01;
  block[256 - info.size() - sizeof hash - 1] = 0x00;
  std::copy(info.begin(), info.end(), block.end() - static_cast<std::ptrdiff_t>(info.size() + 32));
  std::copy(std::begin(hash), std::end(hash), block.end() - 32);

  const std::uint8_t first[] = {0x90, 0xC2, 0x00, 0x04, 0x80};
  const std::uint8_t second[] = {0x80, 0xC2, 0x00, 0x04, 0x80};
  const std::uint8_t le[] = {0x00};
  ASSERT_EQ(StatusOf(c.Transmit(Concat({first, std::span(block).first(128)}))), "9000");
  // 128 bytes and 61 80, as the card answered them: neither pcscd nor vpcd fetched the rest.
  const Bytes part = c.Transmit(Concat({second, std::span(block).last(128), le}));
  ASSERT_EQ(part.size(), 130u) << Hex(part);
  ASSERT_EQ(StatusOf(part), "6180");
  const Bytes rest = c.Transmit("00 C0 00 00 80");
  ASSERT_EQ(rest.size(), 130u) << Hex(rest);
  ASSERT_EQ(StatusOf(rest), "9000");
  const Bytes signature = Concat({std::span(part).first(128), std::span(rest).first(128)});

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pub.get()), 1);
  EXPECT_EQ(
      EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()), 1);
  EVP_MD_CTX_free(ctx);
  // Nothing is left to fetch.
  EXPECT_EQ(StatusOf(c.Transmit("00 C0 00 00 80")), "6985");
}

}  // namespace
}  // namespace qv::test
